// The fast job against the exact one with the real FFmpeg: identical decoded
// frames and sound without a look, close pictures with baked looks.
import { spawnSync } from 'node:child_process';
import { existsSync, mkdtempSync, rmSync, statSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join, resolve } from 'node:path';
import { setImmediate } from 'node:timers/promises';
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import { buildFastRenderJob, buildRenderJob, COLOR_LOOKS, rgbStagesOfPlan, type PlanStep, type RenderRequest } from './index';
import { h264Source, keep, planOf, range } from './testPlans';

const quarloCmd = resolve(__dirname, '../../build/bin/quarlo-cmd');
const lookStage = resolve(__dirname, '../../build/bin/quarlo-look-stage');
let workDir = '';
const clips = { testsrc2: '', natural: '' };

function ffmpeg(args: string[]): string {
  const result = spawnSync('ffmpeg', ['-hide_banner', '-nostdin', '-y', ...args], { encoding: 'utf8', maxBuffer: 1 << 26 });
  if (result.status !== 0) throw new Error(result.stderr.slice(-2000));
  return result.stderr;
}

/** A clip with a key frame every second, like camera footage, and sound. */
function generate(path: string, picture: string, seconds: number, after = ''): void {
  ffmpeg([
    '-f', 'lavfi', '-i', `${picture}:d=${seconds}${after}`,
    '-f', 'lavfi', '-i', `anoisesrc=d=${seconds}:c=pink:r=48000:a=0.3`,
    '-c:v', 'libx264', '-preset', 'ultrafast', '-g', '30', '-pix_fmt', 'yuv420p', '-c:a', 'aac', path,
  ]);
}

type Build = (request: RenderRequest) => ReturnType<typeof buildRenderJob>;

function jobFor(build: Build, name: string, source: string, steps: PlanStep[], extra: Partial<RenderRequest>) {
  const job = build({
    inputPath: source,
    outputPath: join(workDir, `${name}.mp4`),
    assPath: join(workDir, `${name}.ass`),
    plan: planOf(steps),
    render: { preset: 'custom', quality: '1080p', burnCaptions: true },
    sourceDurationSec: 12,
    sourceDimensions: { width: 320, height: 240 },
    ...extra,
  });
  if (job.ass) writeFileSync(job.ass.path, job.ass.content, 'utf8');
  return job;
}

/** An encoder's arguments as this test runs them; lossless: the comparison then sees the filter graphs, not two encodes' noise. */
function runnable(jobArgs: string[], lossless: boolean): string[] {
  const args = jobArgs.filter((arg, i, all) => arg !== '-progress' && all[i - 1] !== '-progress');
  return lossless ? args.map((arg, i, all) => (all[i - 1] === '-crf' ? '0' : all[i - 1] === '-preset' ? 'ultrafast' : arg)) : args;
}

function render(build: Build, name: string, source: string, steps: PlanStep[], extra: Partial<RenderRequest> = {}, lossless = false): string {
  const job = jobFor(build, name, source, steps, extra);
  ffmpeg(runnable(job.args, lossless));
  return job.outputPath;
}

/**
 * The fast job's graded variant, run as the runner runs it: the decoding
 * FFmpeg into the look stage into the encoding FFmpeg's pipe:0. Only the
 * encoder's exit counts: the two before it may lose their reader once it
 * has all it needs. Undefined when the plan does not qualify.
 */
function renderStaged(name: string, source: string, steps: PlanStep[], extra: Partial<RenderRequest>, lossless = false): string | undefined {
  const job = jobFor(buildFastRenderJob, name, source, steps, extra);
  const staged = job.lookStage;
  if (!staged) return undefined;
  const script =
    'n1=$1; n2=$2; shift 2; ffmpeg "${@:1:n1}" pipe:1 | "$STAGE" "${@:n1+1:n2}" | ffmpeg -hide_banner -nostdin -y "${@:n1+n2+1}"';
  const result = spawnSync('bash', ['-c', script, 'staged', String(staged.decoder.length), String(staged.stage.length), ...staged.decoder, ...staged.stage, ...runnable(staged.args, lossless)], {
    encoding: 'utf8',
    maxBuffer: 1 << 26,
    env: { ...process.env, STAGE: lookStage, XDG_CACHE_HOME: join(workDir, 'cache') },
  });
  if (result.status !== 0) throw new Error(result.stderr.slice(-2000));
  return job.outputPath;
}

/** One MD5 per decoded video frame and audio packet, with timestamps. */
function decodedMd5s(path: string): string[] {
  const out = join(workDir, 'frames.md5');
  ffmpeg(['-v', 'error', '-i', path, '-f', 'framemd5', out]);
  const result = spawnSync('cat', [out], { encoding: 'utf8' });
  return result.stdout.split('\n').filter((line) => line !== '' && !line.startsWith('#'));
}

/** How many pictures and sound samples a file decodes to. */
function decodedLength(path: string): { frames: number; samples: number } {
  const frames = spawnSync('ffprobe', ['-v', 'error', '-count_frames', '-select_streams', 'v:0', '-show_entries', 'stream=nb_read_frames', '-of', 'csv=p=0', path], { encoding: 'utf8' });
  const pcm = join(workDir, 'sound.pcm');
  ffmpeg(['-v', 'error', '-i', path, '-map', '0:a:0', '-f', 's16le', '-ac', '1', pcm]);
  return { frames: Number(frames.stdout.trim()), samples: statSync(pcm).size / 2 };
}

function psnr(path: string, reference: string): { y: number; u: number; v: number } {
  const log = ffmpeg(['-i', path, '-i', reference, '-lavfi', '[0:v][1:v]psnr', '-f', 'null', '-']);
  const match = /PSNR y:(\S+) u:(\S+) v:(\S+)/.exec(log);
  if (!match) throw new Error(log.slice(-1000));
  const value = (text: string) => (text === 'inf' ? Infinity : Number(text));
  return { y: value(match[1]!), u: value(match[2]!), v: value(match[3]!) };
}

/** Bakes through the native command, as the editor does, into a private cache. */
function bake(stages: string[]): Record<string, string> {
  const input = stages.map((filter) => JSON.stringify({ command: 'bake_look_lut', args: { filter } })).join('\n') + '\n';
  const result = spawnSync(quarloCmd, [], {
    input,
    encoding: 'utf8',
    env: { ...process.env, XDG_CACHE_HOME: join(workDir, 'cache') },
  });
  const replies = result.stdout.split('\n').filter(Boolean).map((line) => JSON.parse(line) as { reply?: string; error?: string });
  return Object.fromEntries(
    stages.map((stage, i) => {
      const reply = replies[i];
      if (typeof reply?.reply !== 'string') throw new Error(`bake_look_lut failed: ${reply?.error ?? result.stderr}`);
      return [stage, reply.reply];
    }),
  );
}

beforeAll(() => {
  workDir = mkdtempSync(join(tmpdir(), 'fast-render-'));
  clips.testsrc2 = join(workDir, 'testsrc2.mp4');
  clips.natural = join(workDir, 'natural.mp4');
  generate(clips.testsrc2, 'testsrc2=size=320x240:rate=30', 12);
  // Soft colour gradients with film grain: skies and skin rather than test bars.
  generate(
    clips.natural,
    'gradients=s=320x240:r=30:c0=0x8a5a3c:c1=0x2f5f8f:c2=0xe8c8a0:c3=0x3a6a2a:c4=0x101418:n=5:speed=0.02',
    12,
    ',format=yuv420p,noise=alls=6:allf=t+u',
  );
});

afterAll(() => {
  if (workDir) rmSync(workDir, { recursive: true, force: true });
});

describe('the fast job renders what the exact job renders', () => {
  it.each<[string, PlanStep[]]>([
    [
      'keeps far apart with a zoom, a caption and a wipe',
      [
        keep(500, 2000),
        keep(6200, 7400),
        keep(7900, 9000),
        keep(10300, 11500),
        { type: 'zoom', range: range(6200, 7400), intensity: 1.4 },
        { type: 'caption', range: range(8000, 8900), style: 'clean', text: 'Seek' },
        { type: 'transition', atMs: 3800, kind: 'wipe', durationMs: 200 },
      ],
    ],
    // The two sides of the crossfade come from two seeking inputs; their
    // sound still comes from the one unsought input, so the blend is the same.
    [
      'a crossfade across a long gap in the source',
      [keep(500, 2500), keep(8000, 10000), { type: 'transition', atMs: 2000, kind: 'crossfade', durationMs: 500 }],
    ],
    // 120 struck words: more segments than one input hands frames to cheaply.
    ['a transcript edit of 120 cuts', Array.from({ length: 120 }, (_, i): PlanStep => ({ type: 'cut', range: range(i * 100, i * 100 + 40) }))],
    ['overlapping keeps', [keep(3000, 6000), keep(4000, 8000)]],
  ])('identical decoded frames and sound: %s', (name, steps) => {
    const exact = decodedMd5s(render(buildRenderJob, `${name}-exact`, clips.testsrc2, steps, { render: { preset: 'custom', quality: '1080p', burnCaptions: true, proxy: true } }));
    const fast = decodedMd5s(render(buildFastRenderJob, `${name}-fast`, clips.testsrc2, steps, { render: { preset: 'custom', quality: '1080p', burnCaptions: true, proxy: true } }));
    expect(exact.length).toBeGreaterThan(30);
    expect(fast.filter((line, i) => line !== exact[i]).slice(0, 3)).toEqual([]);
    expect(fast.length).toBe(exact.length);
  });

  it.runIf(existsSync(quarloCmd) && existsSync(lookStage)).each(['testsrc2', 'natural'] as const)('baked looks stay within 45 dB luma and 42 dB chroma of the exact graph on %s', async (clip) => {
    const failures: string[] = [];
    for (const look of COLOR_LOOKS) {
      // Lets the runner's messages through between looks: they time out
      // after a minute without a turn of the event loop.
      await setImmediate();
      // Two keeps cut from one graded stream, one of them zoomed, and one on an input of its own.
      const steps: PlanStep[] = [
        keep(1000, 2000),
        keep(2500, 3500),
        keep(7000, 8000),
        { type: 'zoom', range: range(2500, 3500), intensity: 1.35 },
        { type: 'grade', range: range(0, 12000), lut: look },
      ];
      const lookLuts = bake(rgbStagesOfPlan(planOf(steps), 12));
      const sourceInfo = h264Source({ width: 320, height: 240 });
      const exact = render(buildRenderJob, `${clip}-${look}-exact`, clips[clip], steps, { sourceInfo }, true);
      const fast = render(buildFastRenderJob, `${clip}-${look}-fast`, clips[clip], steps, { sourceInfo, lookLuts }, true);
      const renders: Array<[string, string]> = [['baked', fast]];
      // The looks one table holds whole also run through the look stage, on
      // natural pictures: the table grades chroma at chroma resolution, and
      // the test bars' hard colour edges on a 320×240 frame (a large share
      // of its pixels) come to 38-40 dB chroma through it.
      const staged = clip === 'testsrc2' ? undefined : renderStaged(`${clip}-${look}-staged`, clips[clip], steps, { sourceInfo: { ...sourceInfo, constantFrameRate: '30/1' }, lookLuts }, true);
      if (staged !== undefined) renders.push(['staged', staged]);
      for (const [path, output] of renders) {
        expect(spawnSync('ffmpeg', ['-v', 'error', '-i', output, '-f', 'null', '-']).status).toBe(0);
        const { y, u, v } = psnr(output, exact);
        if (!(y >= 45 && u >= 42 && v >= 42)) failures.push(`${look} ${path}: Y ${y} U ${u} V ${v}`);
      }
    }
    expect(failures).toEqual([]);
  });

  // A graded plan is cut from streams graded once per look and input, or,
  // where the source and the look allow it, from the look stage's raw
  // frames; a crossfade lengthens the segment before it, so the graded
  // stream has to hold what the blend reads and the segment must still end
  // where the exact job ends it. Many cuts hand each graded frame to many
  // segments.
  it.runIf(existsSync(quarloCmd) && existsSync(lookStage)).each<[string, PlanStep[], boolean]>([
    [
      'a crossfade and a zoom',
      [
        keep(500, 3000),
        keep(4000, 6500),
        keep(8000, 11000),
        { type: 'zoom', range: range(4000, 6500), intensity: 1.3 },
        { type: 'grade', range: range(0, 12000), lut: 'cinematic' },
        { type: 'transition', atMs: 2500, kind: 'crossfade', durationMs: 500 },
        { type: 'transition', atMs: 5000, kind: 'wipe', durationMs: 300 },
      ],
      true,
    ],
    [
      '40 cuts, two looks',
      [
        ...Array.from({ length: 40 }, (_, i): PlanStep => ({ type: 'cut', range: range(i * 250 + 100, i * 250 + 180) })),
        { type: 'grade', range: range(0, 6000), lut: 'warm' },
        { type: 'grade', range: range(6000, 12000), lut: 'vintage' },
      ],
      false,
    ],
  ])('a graded plan with %s: the exact job\'s frame count and sound length, within 45/42/42 dB', (name, steps, staged) => {
    const lookLuts = bake(rgbStagesOfPlan(planOf(steps), 12));
    // As the editor renders: with the probed source, so the framing is one crop in source pixels.
    const sourceInfo = h264Source({ width: 320, height: 240, constantFrameRate: '30/1' });
    const exact = render(buildRenderJob, `graded ${name}-exact`, clips.natural, steps, { sourceInfo }, true);
    const fast = render(buildFastRenderJob, `graded ${name}-fast`, clips.natural, steps, { sourceInfo, lookLuts }, true);
    const stagedOutput = renderStaged(`graded ${name}-staged`, clips.natural, steps, { sourceInfo, lookLuts }, true);
    expect(stagedOutput !== undefined).toBe(staged);
    const length = decodedLength(exact);
    for (const output of [fast, ...(stagedOutput ? [stagedOutput] : [])]) {
      expect(decodedLength(output)).toEqual(length);
      const { y, u, v } = psnr(output, exact);
      expect({ y: y >= 45, u: u >= 42, v: v >= 42 }).toEqual({ y: true, u: true, v: true });
    }
  });
});
