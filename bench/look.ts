// Looks as YUV tables (quarlo-look-stage) against the looks' own FFmpeg
// filters: CPU per 1080p frame and picture quality per look, and a graded
// stretch run as decode | stage | encode against the plain encode. Every
// pair is run alternately in the same rounds; CPU is user + sys of every
// child, read by time(1).
import { mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { COLOR_LOOKS, encoderSettingsFor, lookPreviewParts } from '../page/render/index';
import { fixed, limitRow, plainRow, run, runChecked, runs, summarize, withSpread, type Row } from './common';

const WIDTH = 1920;
const HEIGHT = 1080;
const FRAMES = 120;

interface Cost {
  wallSec: number;
  cpuSec: number;
}

/** A shell pipeline under time(1); its arguments are passed as $1…, never spliced into the script. */
async function measuredShell(script: string, args: string[], env: NodeJS.ProcessEnv): Promise<Cost> {
  const finished = await run('/usr/bin/time', ['-f', 'QUARLO_COST %e %U %S', 'bash', '-o', 'pipefail', '-c', script, 'bench', ...args], {
    timeoutMs: 20 * 60_000,
    env,
  });
  const cost = /QUARLO_COST (\S+) (\S+) (\S+)\s*$/.exec(finished.stderr);
  if (finished.code !== 0 || !cost) throw new Error(`exited ${finished.code ?? finished.signal}: ${finished.stderr.trim().split('\n').slice(-5).join('\n')}`);
  return { wallSec: Number(cost[1]), cpuSec: Number(cost[2]) + Number(cost[3]) };
}

/** Alternates two measurements for `rounds` rounds; answers their costs in order. */
async function alternated(first: () => Promise<Cost>, second: () => Promise<Cost>, rounds: number): Promise<[Cost[], Cost[]]> {
  const a: Cost[] = [];
  const b: Cost[] = [];
  for (let round = 0; round < rounds; round++) {
    if (round % 2 === 0) {
      a.push(await first());
      b.push(await second());
    } else {
      b.push(await second());
      a.push(await first());
    }
  }
  return [a, b];
}

const RAW = ['-f', 'rawvideo', '-pix_fmt', 'yuv420p', '-s', `${WIDTH}x${HEIGHT}`];

async function psnr(a: string, b: string): Promise<string> {
  const finished = await runChecked('ffmpeg', ['-hide_banner', '-nostdin', ...RAW, '-i', a, ...RAW, '-i', b, '-lavfi', 'psnr', '-f', 'null', '-']);
  const match = /PSNR y:(\S+) u:(\S+) v:(\S+)/.exec(finished.stderr);
  return match ? `${match[1]!.slice(0, 5)} / ${match[2]!.slice(0, 5)} / ${match[3]!.slice(0, 5)}` : '?';
}

export async function lookStageFigures(media: string, stage: string, log: (line: string) => void): Promise<Row[]> {
  const work = mkdtempSync(join(tmpdir(), 'quarlo-bench-look-'));
  const rows: Row[] = [];
  const env = { ...process.env, XDG_CACHE_HOME: join(work, 'cache') };
  const colorspace = 'unknown';
  try {
    const source = join(media, 'short-1080p30.mp4');
    const frames = join(work, 'frames.yuv');
    await runChecked('ffmpeg', ['-hide_banner', '-nostdin', '-v', 'error', '-i', source, '-frames:v', String(FRAMES), '-pix_fmt', 'yuv420p', '-f', 'rawvideo', frames]);
    const stageArgs = (filter: string) => ['--size', `${WIDTH}x${HEIGHT}`, '--colorspace', colorspace, '--filter', filter];

    // What a run costs before its first frame: reading the cached table.
    const cinematicArgs = stageArgs(lookPreviewParts('cinematic').perPixel);
    await runChecked(stage, cinematicArgs, { env, stdio: ['ignore', 'pipe', 'pipe'] });
    const loads = await alternated(() => measuredShell('"$1" "${@:2}" < /dev/null', [stage, ...cinematicArgs], env), () => measuredShell('true', [], env), runs(3));
    const loadSec = summarize(loads[0].map((cost, i) => cost.cpuSec - loads[1][i]!.cpuSec)).median;

    for (const look of COLOR_LOOKS) {
      const filter = lookPreviewParts(look).perPixel;
      log(`look: ${look} through its table and through its filters`);
      // Bakes the table once; every measured run then reads it from the cache.
      await runChecked(stage, [...stageArgs(filter)], { env, stdio: ['ignore', 'pipe', 'pipe'] });
      const staged = join(work, `${look}-stage.yuv`);
      const exact = join(work, `${look}-exact.yuv`);
      const stageRun = (out: string) => measuredShell('"$1" "${@:4}" < "$2" > "$3"', [stage, frames, out, ...stageArgs(filter)], env);
      const filterRun = (out: string) =>
        measuredShell('ffmpeg -hide_banner -nostdin -v error -y -f rawvideo -pix_fmt yuv420p -s "$1" -i "$2" -vf "$3" -f rawvideo "$4"', [
          `${WIDTH}x${HEIGHT}`,
          frames,
          `setparams=range=tv:colorspace=${colorspace},${filter},format=yuv420p`,
          out,
        ], env);
      // Timed into /dev/null (writing a new file of this size costs the
      // writer whatever the page cache has to give back first); the files
      // for the comparison are written once more, untimed.
      const [table, filters] = await alternated(() => stageRun('/dev/null'), () => filterRun('/dev/null'), runs(3));
      await stageRun(staged);
      await filterRun(exact);
      const perFrame = (costs: Cost[]) => summarize(costs.map((cost) => (cost.cpuSec * 1000) / FRAMES));
      const tableMs = perFrame(table);
      const ratio = summarize(table.map((cost, i) => cost.cpuSec / filters[i]!.cpuSec));
      rows.push(
        limitRow(
          `Look table, ${look}: CPU per 1080p frame (table / the look's filters)`,
          `${withSpread(tableMs, 'ms', 1)} per frame; ${withSpread(ratio, '×')} of the filters' ${withSpread(perFrame(filters), 'ms', 1)}; PSNR Y / U / V ${await psnr(staged, exact)} dB`,
          tableMs.median,
          10,
          '≤ 10 ms, ≥ 45 / 42 / 42 dB',
          `${FRAMES} frames of the 1080p test pattern, raw yuv420p from a file; includes loading the cached table (${fixed(loadSec * 1000, 0)} ms CPU once per run)`,
        ),
      );
      rmSync(staged, { force: true });
      rmSync(exact, { force: true });
    }

    // A graded stretch: the picture decoded, graded by the stage, encoded.
    const seconds = 10;
    const enc = encoderSettingsFor('1080p', false);
    const encoder = ['-c:v', enc.vcodec, '-crf', String(enc.crf), '-preset', enc.preset, '-pix_fmt', enc.pixFmt, '-an'];
    const cinematic = lookPreviewParts('cinematic').perPixel;
    log('look: 10 s graded through decode | stage | encode against the plain encode');
    const [graded, floor] = await alternated(
      () =>
        measuredShell(
          // $6…$11: the stage's arguments; $12…: the encoder's.
          'ffmpeg -hide_banner -nostdin -v error -threads 1 -t "$1" -i "$2" -map 0:v:0 -f rawvideo -pix_fmt yuv420p - | "$3" "${@:6:6}" | ' +
            'ffmpeg -hide_banner -nostdin -v error -y -f rawvideo -pix_fmt yuv420p -s "$4" -framerate 30 -i - "${@:12}" "$5"',
          [String(seconds), source, stage, `${WIDTH}x${HEIGHT}`, join(work, 'graded.mp4'), ...stageArgs(cinematic), ...encoder],
          env,
        ),
      () =>
        measuredShell('ffmpeg -hide_banner -nostdin -v error -y -threads 1 -t "$1" -i "$2" -map 0:v:0 "${@:4}" "$3"', [
          String(seconds),
          source,
          join(work, 'floor.mp4'),
          ...encoder,
        ], env),
      runs(3),
    );
    const cpu = summarize(graded.map((cost, i) => cost.cpuSec / floor[i]!.cpuSec));
    const wall = summarize(graded.map((cost, i) => cost.wallSec / floor[i]!.wallSec));
    rows.push(
      limitRow(
        'Graded stretch, cinematic: decode | look stage | encode / plain encode',
        `CPU ${withSpread(cpu, '×')}; wall ${withSpread(wall, '×')}; graded ${withSpread(summarize(graded.map((c) => c.cpuSec)), 's', 1)} CPU, floor ${withSpread(summarize(floor.map((c) => c.cpuSec)), 's', 1)} CPU`,
        cpu.median,
        1.3,
        '≤ 1.30× CPU',
        `${seconds} s of 1080p30, libx264 ${enc.preset} CRF ${enc.crf}; CPU of all three processes`,
      ),
      plainRow('Look table: size of a cached table', `${fixed(3 * 256 ** 3 / 2 ** 20, 0)} MB per look and colour matrix`, 'baked once in about a second'),
    );
  } finally {
    rmSync(work, { recursive: true, force: true });
  }
  return rows;
}
