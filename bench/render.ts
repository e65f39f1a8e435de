// Render figures with the real FFmpeg: the fast job (what the editor renders
// with) against the floor, the same length of output encoded from the source
// with no filters, run alternately in the same rounds. Every figure is a
// ratio to the floor, in CPU time of the FFmpeg child (user + sys, steady on
// a shared machine) and in wall time; plus the fast-vs-exact picture quality
// of every look.
import { spawnSync } from 'node:child_process';
import { mkdirSync, mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { cpus, tmpdir } from 'node:os';
import { dirname, join } from 'node:path';
import {
  buildFastRenderJob,
  buildRenderJob,
  COLOR_LOOKS,
  encoderSettingsFor,
  rgbStagesOfPlan,
  type LookStageJob,
  type PlanStep,
  type RenderRequest,
  type RenderSettings,
} from '../page/render/index';
import { h264Source, planOf } from '../page/render/testPlans';
import { fixed, limitRow, probeDurationSec, run, runs, summarize, withSpread, type Row, type Summary } from './common';

const SETTINGS: RenderSettings = { preset: 'youtube_16_9', quality: '1080p', burnCaptions: true };
const PROXY: RenderSettings = { ...SETTINGS, burnCaptions: false, proxy: true };

const span = (source: string, startMs: number, endMs: number) => ({ mediaAssetId: source, startMs, endMs });

/** What one FFmpeg run cost, read by time(1): wall and CPU seconds, peak RSS. */
interface Cost {
  wallSec: number;
  cpuSec: number;
  rssMb: number;
}

/** Runs FFmpeg under time(1); fails with FFmpeg's own last lines when it fails. */
async function measured(args: string[], timeoutMs = 20 * 60_000): Promise<Cost> {
  const finished = await run('/usr/bin/time', ['-f', 'QUARLO_COST %e %U %S %M', 'ffmpeg', '-nostats', ...args], { timeoutMs });
  const cost = /QUARLO_COST (\S+) (\S+) (\S+) (\d+)\s*$/.exec(finished.stderr);
  if (finished.code !== 0 || !cost) {
    throw new Error(`ffmpeg exited ${finished.code ?? finished.signal}: ${finished.stderr.trim().split('\n').slice(-5).join('\n')}`);
  }
  return { wallSec: Number(cost[1]), cpuSec: Number(cost[2]) + Number(cost[3]), rssMb: Number(cost[4]) / 1024 };
}

/** Bakes the looks' RGB stages through the program's own command, into a private cache. */
function bake(quarloCmd: string, cacheHome: string, stages: string[]): Record<string, string> {
  const input = stages.map((filter) => JSON.stringify({ command: 'bake_look_lut', args: { filter } })).join('\n') + '\n';
  const result = spawnSync(quarloCmd, [], { input, encoding: 'utf8', env: { ...process.env, XDG_CACHE_HOME: cacheHome } });
  const replies = result.stdout.split('\n').filter(Boolean).map((line) => JSON.parse(line) as { reply?: string; error?: string });
  return Object.fromEntries(
    stages.map((stage, i) => {
      const reply = replies[i];
      if (typeof reply?.reply !== 'string') throw new Error(`bake_look_lut failed: ${reply?.error ?? result.stderr}`);
      return [stage, reply.reply];
    }),
  );
}

type Build = (request: RenderRequest) => ReturnType<typeof buildRenderJob>;

/** A compiled render's arguments, its subtitle file written where FFmpeg reads it, and its output length. */
function compiled(build: Build, request: Omit<RenderRequest, 'assPath'>): { args: string[]; outputSec: number } {
  const job = build({ ...request, assPath: request.outputPath.replace(/\.mp4$/, '.ass') });
  if (job.ass) writeFileSync(job.ass.path, job.ass.content);
  // Progress lines are for the program; here only the cost counts.
  const at = job.args.indexOf('-progress');
  return { args: at >= 0 ? [...job.args.slice(0, at), ...job.args.slice(at + 2)] : job.args, outputSec: job.outputMs / 1000 };
}

/** The floor: a stretch of the source as long as the output, encoded with the same settings and no filters. */
function plainEncode(source: string, startSec: number, seconds: number, out: string, settings: RenderSettings): string[] {
  const enc = encoderSettingsFor(settings.quality, settings.proxy ?? false);
  return [
    '-hide_banner', '-nostdin', '-y',
    ...(startSec > 0 ? ['-ss', String(startSec)] : []),
    '-t', fixed(seconds, 3), '-i', source,
    '-map', '0:v:0', '-map', '0:a:0',
    '-c:v', enc.vcodec, '-crf', String(enc.crf), '-preset', enc.preset, '-pix_fmt', enc.pixFmt, ...enc.extra,
    '-c:a', 'aac', '-b:a', '192k', '-movflags', '+faststart', out,
  ];
}

interface SideBySide {
  render: Cost[];
  floor: Cost[];
  cpuRatio: Summary;
  wallRatio: Summary;
}

/**
 * A graded fast job as the program runs it when the look stage is
 * installed: the decoding FFmpeg into quarlo-look-stage into the encoding
 * FFmpeg's pipe:0, under one time(1), which counts all three processes.
 * Only the encoder's exit counts, as in the program.
 */
function stagedRun(staged: LookStageJob, stage: string, cacheHome: string): () => Promise<Cost> {
  const encoder = staged.args.filter((arg, i, all) => arg !== '-progress' && all[i - 1] !== '-progress');
  const script = 'n1=$1; n2=$2; shift 2; ffmpeg "${@:1:n1}" pipe:1 | "$STAGE" "${@:n1+1:n2}" | ffmpeg -nostats "${@:n1+n2+1}"';
  return async () => {
    const finished = await run(
      '/usr/bin/time',
      ['-f', 'QUARLO_COST %e %U %S %M', 'bash', '-c', script, 'staged', String(staged.decoder.length), String(staged.stage.length), ...staged.decoder, ...staged.stage, ...encoder],
      { timeoutMs: 20 * 60_000, env: { ...process.env, STAGE: stage, XDG_CACHE_HOME: cacheHome } },
    );
    const cost = /QUARLO_COST (\S+) (\S+) (\S+) (\d+)\s*$/.exec(finished.stderr);
    if (finished.code !== 0 || !cost) throw new Error(`the staged render exited ${finished.code ?? finished.signal}: ${finished.stderr.trim().split('\n').slice(-5).join('\n')}`);
    return { wallSec: Number(cost[1]), cpuSec: Number(cost[2]) + Number(cost[3]), rssMb: Number(cost[4]) / 1024 };
  };
}

/** Render and floor in alternating order, so both see the same machine. */
async function sideBySide(renderArgs: string[] | (() => Promise<Cost>), floorArgs: string[], rounds: number, log: (line: string) => void): Promise<SideBySide> {
  const render: Cost[] = [];
  const floor: Cost[] = [];
  for (let round = 0; round < rounds; round++) {
    const order = round % 2 === 0 ? (['render', 'floor'] as const) : (['floor', 'render'] as const);
    for (const which of order) {
      const cost = which === 'floor' ? await measured(floorArgs) : typeof renderArgs === 'function' ? await renderArgs() : await measured(renderArgs);
      (which === 'render' ? render : floor).push(cost);
      log(`  ${which}: ${fixed(cost.cpuSec, 1)} s CPU, ${fixed(cost.wallSec, 1)} s wall, ${fixed(cost.rssMb, 0)} MB`);
    }
  }
  return {
    render,
    floor,
    cpuRatio: summarize(render.map((cost, i) => cost.cpuSec / floor[i]!.cpuSec)),
    wallRatio: summarize(render.map((cost, i) => cost.wallSec / floor[i]!.wallSec)),
  };
}

/** "CPU 1.21× (1.18–1.25, n=3); wall …; render … s CPU, floor … s; peak RSS …" */
function describe(result: SideBySide): string {
  const cpu = (costs: Cost[]) => withSpread(summarize(costs.map((c) => c.cpuSec)), 's', 1);
  const rss = (costs: Cost[]) => fixed(Math.max(...costs.map((c) => c.rssMb)), 0);
  return (
    `CPU ${withSpread(result.cpuRatio, '×')}; wall ${withSpread(result.wallRatio, '×')}; ` +
    `render ${cpu(result.render)} CPU, floor ${cpu(result.floor)} CPU; peak RSS ${rss(result.render)} MB (floor ${rss(result.floor)} MB)`
  );
}

/** A row whose goal is the CPU ratio to the floor. */
function ratioRow(figure: string, result: SideBySide, limit: number, note: string): Row {
  return limitRow(figure, describe(result), result.cpuRatio.median, limit, `≤ ${fixed(limit, 2)}× CPU`, note);
}

function ffmpeg(args: string[]): string {
  const result = spawnSync('ffmpeg', ['-hide_banner', '-nostdin', '-y', ...args], { encoding: 'utf8', maxBuffer: 1 << 26 });
  if (result.status !== 0) throw new Error(result.stderr.slice(-2000));
  return result.stderr;
}

/** PSNR of the fast job's picture against the exact job's, per look, on a test pattern and a natural-looking clip. */
export async function qualityFigures(quarloCmd: string, log: (line: string) => void): Promise<Row[]> {
  const work = mkdtempSync(join(tmpdir(), 'quarlo-bench-quality-'));
  try {
    return await qualityRows(quarloCmd, work, log);
  } finally {
    rmSync(work, { recursive: true, force: true });
  }
}

async function qualityRows(quarloCmd: string, work: string, log: (line: string) => void): Promise<Row[]> {
  const dir = join(work, 'quality');
  mkdirSync(dir, { recursive: true });
  const clips = {
    testsrc2: 'testsrc2=size=640x360:rate=30:d=12',
    // Soft colour gradients with film grain: skies and skin rather than test bars.
    natural: 'gradients=s=1280x720:r=30:c0=0x8a5a3c:c1=0x2f5f8f:c2=0xe8c8a0:c3=0x3a6a2a:c4=0x101418:n=5:speed=0.02:d=12,format=yuv420p,noise=alls=6:allf=t+u',
  };
  const paths: Record<string, string> = {};
  for (const [name, picture] of Object.entries(clips)) {
    paths[name] = join(dir, `${name}.mp4`);
    ffmpeg(['-f', 'lavfi', '-i', picture, '-f', 'lavfi', '-i', 'anoisesrc=d=12:c=pink:r=48000:a=0.3',
      '-c:v', 'libx264', '-preset', 'ultrafast', '-g', '30', '-pix_fmt', 'yuv420p', '-c:a', 'aac', paths[name]!]);
  }
  const rows: Row[] = [];
  for (const look of COLOR_LOOKS) {
    log(`render: quality of the ${look} look`);
    // Two keeps cut from one graded stream (one zoomed) and one on an input of its own.
    const steps: PlanStep[] = [
      { type: 'keep', range: span('clip', 1000, 2000) },
      { type: 'keep', range: span('clip', 2500, 3500) },
      { type: 'keep', range: span('clip', 8000, 9000) },
      { type: 'zoom', range: span('clip', 2500, 3500), intensity: 1.35 },
      { type: 'grade', range: span('clip', 0, 12000), lut: look },
    ];
    const lookLuts = bake(quarloCmd, join(work, 'cache'), rgbStagesOfPlan(planOf(steps), 12));
    const measuredPlanes: string[] = [];
    let worst = 0;
    for (const [name, source] of Object.entries(paths)) {
      const outputs: string[] = [];
      for (const [which, build] of [['exact', buildRenderJob], ['fast', buildFastRenderJob]] as const) {
        const outputPath = join(dir, `${name}-${look}-${which}.mp4`);
        const { args } = compiled(build, {
          inputPath: source,
          outputPath,
          plan: planOf(steps),
          render: { preset: 'custom', quality: '1080p', burnCaptions: false },
          sourceDurationSec: 12,
          sourceDimensions: name === 'testsrc2' ? { width: 640, height: 360 } : { width: 1280, height: 720 },
          sourceInfo: name === 'testsrc2' ? h264Source({ width: 640, height: 360 }) : h264Source({ width: 1280, height: 720 }),
          lookLuts,
        });
        // Lossless, so the figure compares the two graphs, not two encodes' noise.
        ffmpeg(args.map((arg, i, all) => (all[i - 1] === '-crf' ? '0' : all[i - 1] === '-preset' ? 'ultrafast' : arg)));
        outputs.push(outputPath);
      }
      const log = ffmpeg(['-i', outputs[1]!, '-i', outputs[0]!, '-lavfi', '[0:v][1:v]psnr', '-f', 'null', '-']);
      const planes = /PSNR y:(\S+) u:(\S+) v:(\S+)/.exec(log);
      const [y, u, v] = [planes?.[1], planes?.[2], planes?.[3]].map((text) => (text === 'inf' ? Infinity : Number(text)));
      worst = Math.max(worst, 45 / y!, 42 / u!, 42 / v!);
      measuredPlanes.push(`${name} ${[y, u, v].map((dB) => fixed(dB!, 1)).join(' / ')}`);
    }
    rows.push({
      figure: `Quality, fast vs exact: ${look} (PSNR Y / U / V, dB)`,
      value: measuredPlanes.join('; '),
      target: '≥ 45 / 42 / 42',
      verdict: worst <= 1 ? 'met' : 'MISSED',
      ratioToTarget: worst,
      note: 'testsrc2 640×360 and a natural-looking 1280×720 clip (gradients + grain); lossless encode; 3 keeps, one zoomed',
    });
  }
  return rows;
}

/**
 * The typical plan with its look graded by quarlo-look-stage (what the
 * program runs when the stage is installed and the source has a constant
 * frame rate) against the same floor, alternated in the same rounds.
 */
async function stagedTypicalRow(
  short: string,
  request: Omit<RenderRequest, 'assPath'>,
  stage: string,
  cacheHome: string,
  work: string,
  log: (line: string) => void,
): Promise<Row> {
  const job = buildFastRenderJob({
    ...request,
    assPath: request.outputPath.replace(/\.mp4$/, '.ass'),
    sourceInfo: { ...request.sourceInfo!, constantFrameRate: '30/1' },
  });
  if (job.ass) writeFileSync(job.ass.path, job.ass.content);
  if (!job.lookStage) throw new Error('the typical plan does not qualify for the look stage');
  // The table is baked (or found) before the rounds: the program bakes it once per look.
  spawnSync(stage, job.lookStage.stage, { input: '', env: { ...process.env, XDG_CACHE_HOME: cacheHome } });
  log('render: typical plan through the look stage against the plain encode');
  const runs3 = await sideBySide(stagedRun(job.lookStage, stage, cacheHome), plainEncode(short, 0, job.outputMs / 1000, join(work, 'typical-staged-floor.mp4'), SETTINGS), runs(3), log);
  return ratioRow(
    `Render, typical plan through the look stage (decode | stage | encode; ${fixed(job.outputMs / 1000, 1)} s out) / plain encode`,
    runs3,
    1.3,
    'libx264 medium CRF 21; CPU of all three processes; floor as above',
  );
}

export async function renderFigures(media: string, quarloCmd: string, log: (line: string) => void): Promise<Row[]> {
  const work = mkdtempSync(join(tmpdir(), 'quarlo-bench-render-'));
  const rows: Row[] = [];
  try {
    const cacheHome = join(work, 'cache');
    const short = join(media, 'short-1080p30.mp4');
    const long = join(media, 'long-1080p30.mp4');
    const longSec = probeDurationSec(long);

    // 1. A typical plan: three keeps, a zoom, a look, a caption and a crossfade.
    const typical: PlanStep[] = [
      { type: 'keep', range: span(short, 2000, 6000) },
      { type: 'keep', range: span(short, 10000, 14000) },
      { type: 'keep', range: span(short, 20000, 24000) },
      { type: 'zoom', range: span(short, 2000, 6000), intensity: 1.3 },
      { type: 'grade', range: span(short, 10000, 24000), lut: 'cinematic' },
      { type: 'caption', range: span(short, 20500, 23500), style: 'clean', text: 'A typical caption' },
      { type: 'transition', atMs: 4000, kind: 'crossfade', durationMs: 500 },
    ];
    const request = (source: string, steps: PlanStep[], name: string, settings: RenderSettings, sourceSec: number) => ({
      inputPath: source,
      outputPath: join(work, `${name}.mp4`),
      plan: planOf(steps),
      render: settings,
      sourceDurationSec: sourceSec,
      sourceHasAudio: true,
      cpuCount: cpus().length,
      // As the editor renders: the probed source frames the picture in source pixels.
      sourceInfo: h264Source({ durationSec: sourceSec }),
      lookLuts: bake(quarloCmd, cacheHome, rgbStagesOfPlan(planOf(steps), sourceSec)),
    });
    log('render: typical plan against the plain encode');
    const typicalJob = compiled(buildFastRenderJob, request(short, typical, 'typical', SETTINGS, 30));
    const typicalRuns = await sideBySide(typicalJob.args, plainEncode(short, 0, typicalJob.outputSec, join(work, 'typical-floor.mp4'), SETTINGS), runs(3), log);
    rows.push(
      ratioRow(
        `Render, typical plan (1080p30, cinematic look, zoom, caption, crossfade; ${fixed(typicalJob.outputSec, 1)} s out) / plain encode`,
        typicalRuns,
        1.3,
        'libx264 medium CRF 21; floor = the first seconds of the source, same length, same settings, no filters',
      ),
    );

    rows.push(await stagedTypicalRow(short, request(short, typical, 'typical-staged', SETTINGS, 30), join(dirname(quarloCmd), 'quarlo-look-stage'), cacheHome, work, log));

    // 2. Sparse: 20 s kept near the end of a 10-minute source.
    log('render: 20 s near the end of the 10-minute source');
    const sparseJob = compiled(
      buildFastRenderJob,
      request(long, [{ type: 'keep', range: span(long, 570000, 590000) }], 'sparse', { ...SETTINGS, burnCaptions: false }, longSec),
    );
    const sparseRuns = await sideBySide(sparseJob.args, plainEncode(long, 570, 20, join(work, 'sparse-floor.mp4'), SETTINGS), runs(2), log);
    rows.push(ratioRow('Render, 20 s kept at 9:30 of a 10-min 1080p source / those 20 s alone', sparseRuns, 1.1, 'libx264 medium CRF 21; floor seeks to 9:30'));

    // 3. Ten 2 s segments spread over the 10 minutes.
    log('render: 10 segments spread over the 10-minute source');
    const spread: PlanStep[] = Array.from({ length: 10 }, (_, i) => ({ type: 'keep', range: span(long, i * 60000 + 20000, i * 60000 + 22000) }));
    const spreadJob = compiled(buildFastRenderJob, request(long, spread, 'spread', { ...SETTINGS, burnCaptions: false }, longSec));
    const spreadRuns = await sideBySide(spreadJob.args, plainEncode(long, 300, spreadJob.outputSec, join(work, 'spread-floor.mp4'), SETTINGS), runs(2), log);
    rows.push(ratioRow('Render, 10 segments of 2 s spread over a 10-min 1080p source / 20 s alone', spreadRuns, 1.15, 'libx264 medium CRF 21; floor seeks to 5:00'));

    // 4. A transcript edit: 300 struck words (0.4 s each) over the 10 minutes.
    log('render: 300 cuts over the 10-minute source');
    const cuts: PlanStep[] = Array.from({ length: 300 }, (_, i) => ({ type: 'cut', range: span(long, i * 2000 + 800, i * 2000 + 1200) }));
    const cutsJob = compiled(buildFastRenderJob, request(long, cuts, 'cuts', PROXY, longSec));
    const cutsRuns = await sideBySide(cutsJob.args, plainEncode(long, 0, cutsJob.outputSec, join(work, 'cuts-floor.mp4'), PROXY), runs(1), log);
    const cutsRss = Math.max(...cutsRuns.render.map((cost) => cost.rssMb));
    rows.push(
      ratioRow(`Render, 300 cuts over a 10-min 1080p source (${fixed(cutsJob.outputSec, 0)} s out, proxy encode) / plain encode`, cutsRuns, 1.3, 'libx264 ultrafast CRF 30, so the graph, not the encoder, dominates'),
      limitRow('Render, 300 cuts: FFmpeg peak RSS', `${fixed(cutsRss, 0)} MB`, cutsRss, 600, '< 600 MB', 'max over the rounds, from time(1)'),
    );

    // The same edit with a look over all of it: the graded streams' LUT memory,
    // which is all allocated when the graph starts, so the first 30 s of output show it.
    log('render: 300 cuts with a look, first 30 s of output (one run)');
    const gradedCuts: PlanStep[] = [...cuts, { type: 'grade', range: span(long, 0, longSec * 1000), lut: 'cinematic' }];
    const gradedArgs = compiled(buildFastRenderJob, request(long, gradedCuts, 'graded-cuts', PROXY, longSec)).args;
    const graded = await measured([...gradedArgs.slice(0, -1), '-t', '30', ...gradedArgs.slice(-1)]);
    rows.push(
      limitRow(
        'Render, 300 cuts with the cinematic look: FFmpeg peak RSS',
        `${fixed(graded.rssMb, 0)} MB`,
        graded.rssMb,
        600,
        '< 600 MB',
        `n=1, first 30 s of the output (every LUT is loaded when the graph starts); ${fixed(graded.cpuSec, 1)} s CPU`,
      ),
    );
    return rows;
  } finally {
    rmSync(work, { recursive: true, force: true });
  }
}

