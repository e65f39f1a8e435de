// Smart render against the floor: the same cut-only edit rendered by
// run_smart_plan (copying the source's untouched GOPs) and by the fast job
// (what the editor runs for any other edit, and what smart render falls
// back to), alternated in the same rounds. CPU is that of every child the
// render ran (user + sys, through time(1) on quarlo-cmd), wall is the whole
// render. Each smart output is checked against the fast job's: the same
// frame count and timestamps, the same sound.
import { spawn, spawnSync } from 'node:child_process';
import { mkdtempSync, readFileSync, rmSync } from 'node:fs';
import { cpus, tmpdir } from 'node:os';
import { join } from 'node:path';
import { buildFastRenderJob, buildSmartRenderJob, type PlanStep, type RenderRequest } from '../page/render/index';
import { h264Source, planOf } from '../page/render/testPlans';
import { fixed, limitRow, nowMs, probeDurationSec, run, runs, summarize, withSpread, type Row } from './common';

interface Cost {
  wallSec: number;
  cpuSec: number;
}

const span = (source: string, startMs: number, endMs: number) => ({ mediaAssetId: source, startMs, endMs });


/** Runs one smart render through quarlo-cmd under time(1); answers its cost and its log. */
function smartRun(request: RenderRequest): Promise<Cost & { log: string[] }> {
  const job = buildSmartRenderJob(request);
  if (!job) throw new Error('the bench edit does not qualify for smart render');
  const started = nowMs();
  const child = spawn('/usr/bin/time', ['-f', 'QUARLO_COST %e %U %S', process.env.QUARLO_BENCH_QUARLO_CMD!], { stdio: ['pipe', 'pipe', 'pipe'] });
  const call = (command: string, args: object = {}) => child.stdin.write(`${JSON.stringify({ command, args })}\n`);
  let log: string[] = [];
  let failure = '';
  let stderr = '';
  let buffered = '';
  child.stderr.on('data', (chunk: Buffer) => (stderr += chunk.toString()));
  child.stdout.setEncoding('utf8');
  child.stdout.on('data', (chunk: string) => {
    buffered += chunk;
    for (let end = buffered.indexOf('\n'); end >= 0; end = buffered.indexOf('\n')) {
      const line = JSON.parse(buffered.slice(0, end)) as { event?: string; payload?: unknown; reply?: unknown; error?: string };
      buffered = buffered.slice(end + 1);
      if (line.error) failure = line.error;
      if (line.event === 'render-error') failure = String(line.payload);
      if (line.event === 'render-done' || line.event === 'render-error') call('render_log');
      if (Array.isArray(line.reply)) {
        log = line.reply as string[];
        child.stdin.end();
      }
    }
  });
  call('run_smart_plan', {
    args: job.fallback.args.filter((arg, i, all) => arg !== '-progress' && all[i - 1] !== '-progress'),
    totalMs: job.fallback.outputMs,
    source: job.source,
    plannerGraph: job.plannerGraph,
    plannerVideo: job.plannerVideo,
    plannerAudio: job.plannerAudio,
    pictureOutputs: job.pictureOutputs,
    frameRate: job.frameRate,
  });
  return new Promise((resolve, reject) => {
    child.on('close', () => {
      const cost = /QUARLO_COST (\S+) (\S+) (\S+)\s*$/.exec(stderr);
      if (failure || !cost) return reject(new Error(`smart render failed: ${failure || stderr.slice(-500)}`));
      resolve({ wallSec: (nowMs() - started) / 1000, cpuSec: Number(cost[2]) + Number(cost[3]), log });
    });
  });
}

async function fastRun(request: RenderRequest): Promise<Cost> {
  const args = buildFastRenderJob(request).args.filter((arg, i, all) => arg !== '-progress' && all[i - 1] !== '-progress');
  const finished = await run('/usr/bin/time', ['-f', 'QUARLO_COST %e %U %S', 'ffmpeg', '-nostats', ...args], { timeoutMs: 60 * 60_000 });
  const cost = /QUARLO_COST (\S+) (\S+) (\S+)\s*$/.exec(finished.stderr);
  if (finished.code !== 0 || !cost) throw new Error(`the fast job failed: ${finished.stderr.slice(-500)}`);
  return { wallSec: Number(cost[1]), cpuSec: Number(cost[2]) + Number(cost[3]) };
}

/** Timestamps of every decoded frame of one stream, and the MD5s of the sound. */
function decoded(path: string, stream: 'v' | 'a', work: string): string[] {
  const out = join(work, 'frames.md5');
  spawnSync('ffmpeg', ['-v', 'error', '-nostdin', '-y', '-i', path, '-map', `0:${stream}:0`, '-f', 'framemd5', out]);
  return readFileSync(out, 'utf8')
    .split('\n')
    .filter((line) => line !== '' && !line.startsWith('#'))
    .map((line) => {
      const fields = line.split(',').map((field) => field.trim());
      return stream === 'v' ? fields[2]! : `${fields[2]} ${fields[5]}`;
    });
}

async function smartAgainstFloor(name: string, source: string, sourceSec: number, steps: PlanStep[], rounds: number, work: string, log: (line: string) => void): Promise<Row> {
  const request = (which: string): RenderRequest => ({
    inputPath: source,
    outputPath: join(work, `${name}-${which}.mp4`),
    plan: planOf(steps),
    render: { preset: 'youtube_16_9', quality: '1080p', burnCaptions: false },
    sourceDurationSec: sourceSec,
    sourceDimensions: { width: 1920, height: 1080 },
    sourceHasAudio: true,
    sourceInfo: h264Source({ durationSec: sourceSec }),
    cpuCount: cpus().length,
  });
  const smart: Cost[] = [];
  const floor: Cost[] = [];
  let smartLog: string[] = [];
  for (let round = 0; round < rounds; round++) {
    const order = round % 2 === 0 ? (['smart', 'floor'] as const) : (['floor', 'smart'] as const);
    for (const which of order) {
      if (which === 'smart') {
        const result = await smartRun(request('smart'));
        smartLog = result.log;
        smart.push(result);
      } else {
        floor.push(await fastRun(request('floor')));
      }
      const cost = which === 'smart' ? smart.at(-1)! : floor.at(-1)!;
      log(`  ${name} ${which}: ${fixed(cost.cpuSec, 1)} s CPU, ${fixed(cost.wallSec, 1)} s wall`);
    }
  }
  // The fast job's frames and sound are the exact job's (tested elsewhere).
  const smartOut = request('smart').outputPath;
  const floorOut = request('floor').outputPath;
  const sameFrames = JSON.stringify(decoded(smartOut, 'v', work)) === JSON.stringify(decoded(floorOut, 'v', work));
  const sameSound = JSON.stringify(decoded(smartOut, 'a', work)) === JSON.stringify(decoded(floorOut, 'a', work));
  const cleanDecode = spawnSync('ffmpeg', ['-v', 'error', '-nostdin', '-i', smartOut, '-f', 'null', '-'], { encoding: 'utf8' }).stderr === '';
  const cpuSaving = summarize(smart.map((cost, i) => floor[i]!.cpuSec / cost.cpuSec));
  const wallSaving = summarize(smart.map((cost, i) => floor[i]!.wallSec / cost.wallSec));
  const cpu = (costs: Cost[]) => withSpread(summarize(costs.map((c) => c.cpuSec)), 's', 1);
  const exact = sameFrames && sameSound && cleanDecode;
  const value =
    `${withSpread(cpuSaving, '×')} less CPU; ${withSpread(wallSaving, '×')} less wall; smart ${cpu(smart)} CPU, floor ${cpu(floor)} CPU; ` +
    `${smartLog[0] ?? 'no log'}; frame timestamps ${sameFrames ? 'equal' : 'DIFFER'}, sound ${sameSound ? 'equal' : 'DIFFERS'}, decode ${cleanDecode ? 'clean' : 'ERRORS'}`;
  // The goal is at least 10× less CPU, frame-exact: measured / target is 10 / saving.
  const row = limitRow(`Smart render, ${name} / fast job`, value, exact ? 10 / cpuSaving.median : Infinity, 1, '≥ 10× less CPU, frame-exact', 'floor: the fast job, libx264 medium CRF 21; source GOP 2 s, no B-frames; CPU of every child, user + sys');
  return row;
}

/** Six keeps of a cut-only edit, and a "remove pauses" edit of many short keeps. */
export async function smartFigures(media: string, quarloCmd: string, log: (line: string) => void): Promise<Row[]> {
  process.env.QUARLO_BENCH_QUARLO_CMD = quarloCmd;
  const work = mkdtempSync(join(tmpdir(), 'quarlo-bench-smart-'));
  const rows: Row[] = [];
  try {
    // The default size runs in a few minutes on two cores: the 30 s clip.
    // QUARLO_BENCH_SMART_LONG=1 runs the goal's size, the 10-minute clip.
    const long = process.env.QUARLO_BENCH_SMART_LONG === '1';
    const source = join(media, long ? 'long-1080p30.mp4' : 'short-1080p30.mp4');
    const sourceSec = probeDurationSec(source);
    const keep = (startMs: number, endMs: number): PlanStep => ({ type: 'keep', range: span(source, startMs, endMs) });
    // Six keeps with edges off the GOP and frame grids: on the 10-minute clip
    // 95 s of output as in the goal, on the 30 s clip 22 s.
    const six = (long
      ? [[30000, 44210], [120330, 138250], [215070, 230390], [300500, 317130], [410040, 423450], [520710, 538330]]
      : [[1210, 4730], [6020, 9480], [11130, 15905], [17300, 19020], [21075, 25540], [26010, 29800]]
    ).map(([a, b]) => keep(a!, b!));
    log(`smart render: six keeps over ${fixed(sourceSec, 0)} s`);
    rows.push(await smartAgainstFloor(`6 keeps over ${fixed(sourceSec / 60, 1)} min 1080p30`, source, sourceSec, six, runs(long ? 2 : 3), work, log));
    // "Remove pauses": up to 50 keeps of 2–8 s with pauses of 3–9 s between them.
    const pauses: PlanStep[] = [];
    for (let at = 500, i = 0; at < sourceSec * 1000 - 2000 && pauses.length < 50; i++) {
      const end = Math.min(at + 2000 + ((i * 2654435761) % 6000), sourceSec * 1000);
      pauses.push(keep(at, end));
      at = end + 3000 + ((i * 40503) % 6000);
    }
    log(`smart render: ${pauses.length} keeps ("remove pauses") over ${fixed(sourceSec, 0)} s`);
    rows.push(await smartAgainstFloor(`${pauses.length} keeps ("remove pauses") over ${fixed(sourceSec / 60, 1)} min 1080p30`, source, sourceSec, pauses, runs(long ? 1 : 2), work, log));
    return rows;
  } finally {
    rmSync(work, { recursive: true, force: true });
  }
}
