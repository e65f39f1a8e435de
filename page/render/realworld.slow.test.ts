// Files as phones, cameras and broadcast recorders write them, generated
// with FFmpeg beside a plain twin holding the same picture and sound: each
// goes through the editor's own path (FFprobe's answer, the import reader,
// the compiler with the imported info, FFmpeg) in both jobs, and is compared
// with the twin's render and between the jobs.
import { execFile } from 'node:child_process';
import { existsSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join, resolve } from 'node:path';
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import { readMediaInfo, type MediaInfo } from '../bridge/media';
import { buildFastRenderJob, buildRenderJob, rgbStagesOfPlan, type PlanStep, type RenderJob, type RenderRequest } from './index';
import { keep, planOf, range } from './testPlans';

const quarloCmd = resolve(__dirname, '../../build/bin/quarlo-cmd');
const RENDER_TIME_LIMIT_MS = 120_000;
let workDir = '';

interface Ran {
  status: number | null;
  stdout: Buffer;
  stderr: string;
}

// Asynchronous, so the test worker stays responsive during long renders.
function run(program: string, args: string[], timeout = RENDER_TIME_LIMIT_MS): Promise<Ran> {
  return new Promise((done) => {
    execFile(program, args, { encoding: 'buffer', maxBuffer: 1 << 28, timeout }, (error, stdout, stderr) => {
      const status = error ? (typeof error.code === 'number' ? error.code : null) : 0;
      done({ status, stdout, stderr: stderr.toString('utf8') });
    });
  });
}

async function ffmpeg(args: string[]): Promise<string> {
  const result = await run('ffmpeg', ['-hide_banner', '-nostdin', '-y', ...args]);
  if (result.status !== 0) throw new Error(result.stderr.slice(-2000));
  return result.stderr;
}

const file = (name: string) => join(workDir, name);

// A picture that moves every frame and a tone switched on and off ever
// faster, so no two stretches of its loudness look alike to a
// cross-correlation. `from` starts the sound that many seconds into it.
const PICTURE = 'testsrc2=size=320x180:rate=30';
const sound = (seconds: number, from = 0) =>
  `aevalsrc='0.4*sin(2*PI*440*t)*lt(mod(1.7*(t+${from})*(t+${from}),1),0.5)':s=48000:d=${seconds}`;
const H264 = ['-c:v', 'libx264', '-preset', 'ultrafast', '-g', '30', '-pix_fmt', 'yuv420p'];

async function makePlain(name: string, seconds = 4): Promise<void> {
  await ffmpeg(['-f', 'lavfi', '-i', `${PICTURE}:d=${seconds}`, '-f', 'lavfi', '-i', sound(seconds), ...H264, '-c:a', 'aac', file(name)]);
}

function boxSize(bytes: Buffer, at: number): number {
  return bytes.readUInt32BE(at);
}

/**
 * Moves the MP4's user data (where FFmpeg stores a cover picture) to the
 * front of its index, as phones and downloaders write it: the cover then
 * comes first among the file's video streams. Sizes do not change, so every
 * offset in the index still holds.
 */
function coverStoredFirst(mp4: Buffer): Buffer {
  let moov = 0;
  while (mp4.toString('latin1', moov + 4, moov + 8) !== 'moov') moov += boxSize(mp4, moov);
  const end = moov + boxSize(mp4, moov);
  const children: Buffer[] = [];
  for (let at = moov + 8; at < end; at += boxSize(mp4, at)) children.push(mp4.subarray(at, at + boxSize(mp4, at)));
  const isUserData = (box: Buffer) => box.toString('latin1', 4, 8) === 'udta';
  const [header, ...rest] = children.filter((box) => !isUserData(box));
  const ordered = [header!, ...children.filter(isUserData), ...rest];
  return Buffer.concat([mp4.subarray(0, moov + 8), ...ordered, mp4.subarray(end)]);
}

// Each kind of input, written from the plain twin's picture and sound.
const INPUTS: Record<string, () => Promise<unknown>> = {
  'thumbnail-first.mp4': async () => {
    await ffmpeg(['-f', 'lavfi', '-i', 'color=c=red:s=160x90', '-frames:v', '1', file('cover.png')]);
    await ffmpeg(['-i', file('plain.mp4'), '-i', file('cover.png'), '-map', '0:v', '-map', '0:a', '-map', '1:v', '-c', 'copy',
      '-c:v:1', 'mjpeg', '-disposition:v:1', 'attached_pic', file('cover-last.mp4')]);
    writeFileSync(file('thumbnail-first.mp4'), coverStoredFirst(readFileSync(file('cover-last.mp4'))));
  },
  'mono-8k.mp4': () =>
    ffmpeg(['-f', 'lavfi', '-i', `${PICTURE}:d=4`, '-f', 'lavfi', '-i', sound(4).replace('s=48000', 's=8000'), ...H264, '-c:a', 'aac',
      file('mono-8k.mp4')]),
  'sound-ends-at-half.mp4': () =>
    ffmpeg(['-f', 'lavfi', '-i', `${PICTURE}:d=4`, '-f', 'lavfi', '-i', sound(2), ...H264, '-c:a', 'aac', file('sound-ends-at-half.mp4')]),
  'sound-starts-late.mp4': () =>
    ffmpeg(['-f', 'lavfi', '-i', `${PICTURE}:d=4`, '-itsoffset', '1', '-f', 'lavfi', '-i', sound(3, 1), ...H264, '-c:a', 'aac',
      file('sound-starts-late.mp4')]),
  // As recorders that must survive a crash write it: the index holds no samples and each fragment says how long it
  // is. (Without delay_moov there is no edit list, so the file itself starts its picture and sound 21 ms later
  // than the twin, by the AAC priming.)
  'fragmented.mp4': () =>
    ffmpeg(['-i', file('plain.mp4'), '-c', 'copy', '-movflags', 'frag_keyframe+empty_moov+delay_moov', file('fragmented.mp4')]),
  // Timestamps start 1.7 s before the 33-bit clock wraps.
  'wrap.ts': () =>
    ffmpeg(['-i', file('plain.mp4'), ...H264, '-c:a', 'aac', '-f', 'mpegts', '-output_ts_offset', String(2 ** 33 / 90000 - 1.7), file('wrap.ts')]),
  // The plain picture as HLG, through the inverse of the path that brings HLG to SDR.
  'hlg.mp4': () =>
    ffmpeg(['-f', 'lavfi', '-i', `${PICTURE}:d=4`, '-f', 'lavfi', '-i', sound(4),
      '-vf', 'setparams=color_primaries=bt709:color_trc=bt709:colorspace=bt709:range=tv,zscale=t=linear:npl=203,format=gbrpf32le,' +
        'zscale=p=bt2020:t=smpte2084:m=bt2020nc:npl=203,format=gbrpf32le,zscale=t=arib-std-b67:m=bt2020nc:r=tv:npl=1000,format=yuv420p10le',
      '-c:v', 'libx265', '-preset', 'ultrafast', '-crf', '12', '-x265-params', 'log-level=error', '-color_primaries', 'bt2020',
      '-color_trc', 'arib-std-b67', '-colorspace', 'bt2020nc', '-c:a', 'aac', file('hlg.mp4')]),
  // Top field first, each field a moment of its own (60 a second).
  'interlaced.mpg': () =>
    ffmpeg(['-f', 'lavfi', '-i', 'testsrc2=size=320x180:rate=60:d=4,tinterlace=mode=interleave_top', '-f', 'lavfi', '-i', sound(4),
      '-c:v', 'mpeg2video', '-q:v', '2', '-flags', '+ilme+ildct', '-top', '1', '-c:a', 'mp2', '-b:a', '192k', file('interlaced.mpg')]),
  'wide-8000x200.mp4': () =>
    ffmpeg(['-f', 'lavfi', '-i', 'testsrc2=size=8000x200:rate=30:d=2', '-f', 'lavfi', '-i', sound(2), ...H264, '-c:a', 'aac',
      file('wide-8000x200.mp4')]),
};

async function importClip(name: string): Promise<MediaInfo> {
  const probe = await run('ffprobe', ['-v', 'quiet', '-print_format', 'json', '-show_format', '-show_streams', file(name)]);
  expect(probe.status).toBe(0);
  return readMediaInfo(probe.stdout.toString('utf8'));
}

type Build = (request: RenderRequest) => RenderJob;

interface Rendered {
  path: string;
  job: RenderJob;
  videoSec: number;
  audioSec: number;
  streams: string;
}

async function render(build: Build, name: string, info: MediaInfo, steps: PlanStep[], tag: string, extra: Partial<RenderRequest> = {}, lossless = false): Promise<Rendered> {
  const path = file(`out-${name}-${tag}.mp4`);
  const job = build({
    inputPath: file(name),
    outputPath: path,
    plan: planOf(steps),
    render: { preset: 'custom', quality: '1080p', burnCaptions: false, proxy: true },
    sourceDurationSec: info.durationSec,
    sourceDimensions: { width: info.width, height: info.height },
    sourceHasAudio: info.hasAudio,
    sourceInfo: info,
    cpuCount: 2,
    ...extra,
  });
  let args = job.args.filter((arg, i, all) => arg !== '-progress' && all[i - 1] !== '-progress');
  // Lossless: a comparison then sees the filter graphs, not two encodes' noise.
  if (lossless) args = args.map((arg, i, all) => (all[i - 1] === '-crf' ? '0' : all[i - 1] === '-preset' ? 'ultrafast' : arg));
  const result = await run('ffmpeg', args);
  expect(result.status, result.stderr.slice(-2000)).toBe(0);
  const probe = await run('ffprobe', ['-v', 'error', '-print_format', 'json', '-show_streams', path]);
  const streams = (JSON.parse(probe.stdout.toString('utf8')) as { streams: Array<Record<string, string>> }).streams;
  const duration = (type: string) => Number(streams.find((s) => s.codec_type === type)?.duration ?? NaN);
  return { path, job, videoSec: duration('video'), audioSec: duration('audio'), streams: streams.map((s) => s.codec_name).join('+') };
}

/** Mean luma PSNR over the frame pairs until the shorter video ends, `b` brought to `a`'s size. */
async function psnr(a: string, b: string): Promise<number> {
  const log = await ffmpeg(['-i', a, '-i', b, '-lavfi', '[1:v][0:v]scale2ref[b][a];[a][b]psnr=shortest=1', '-f', 'null', '-']);
  const average = /PSNR y:(inf|[\d.]+)/.exec(log)?.[1];
  expect(average, log.slice(-500)).toBeDefined();
  return average === 'inf' ? Infinity : Number(average);
}

async function videoFrameMd5s(path: string): Promise<string[]> {
  const result = await run('ffmpeg', ['-v', 'error', '-i', path, '-map', '0:v', '-f', 'framemd5', '-']);
  return result.stdout.toString('utf8').split('\n').filter((line) => line !== '' && !line.startsWith('#'));
}

/** Loudness of the sound per millisecond, mono. */
async function envelope(path: string): Promise<number[]> {
  const result = await run('ffmpeg', ['-v', 'error', '-i', path, '-map', '0:a', '-ac', '1', '-ar', '48000', '-f', 's16le', '-']);
  const samples = new Int16Array(result.stdout.buffer, result.stdout.byteOffset, Math.floor(result.stdout.length / 2));
  const levels: number[] = [];
  for (let at = 0; at + 48 <= samples.length; at += 48) {
    let sum = 0;
    for (let i = at; i < at + 48; i++) sum += Math.abs(samples[i]!);
    levels.push(sum / 48);
  }
  return levels;
}

/** How many ms `b`'s sound plays late against `a`'s: the lag, within ±300 ms, at which their loudness correlates best. */
function soundOffsetMs(a: number[], b: number[]): number {
  let best = 0;
  let bestScore = -Infinity;
  for (let lag = -300; lag <= 300; lag++) {
    const from = Math.max(0, -lag);
    const to = Math.min(a.length, b.length - lag);
    if (to - from < 500) continue;
    let sumA = 0;
    let sumB = 0;
    for (let i = from; i < to; i++) {
      sumA += a[i]!;
      sumB += b[i + lag]!;
    }
    const meanA = sumA / (to - from);
    const meanB = sumB / (to - from);
    let product = 0;
    let squaresA = 0;
    let squaresB = 0;
    for (let i = from; i < to; i++) {
      const x = a[i]! - meanA;
      const y = b[i + lag]! - meanB;
      product += x * y;
      squaresA += x * x;
      squaresB += y * y;
    }
    const score = product / Math.sqrt(squaresA * squaresB || 1);
    if (score > bestScore) {
      bestScore = score;
      best = lag;
    }
  }
  return best;
}

/** Bakes through the native command, as the editor does, into a private cache. */
async function bake(stages: string[]): Promise<Record<string, string>> {
  const input = stages.map((filter) => JSON.stringify({ command: 'bake_look_lut', args: { filter } })).join('\n') + '\n';
  const child = execFile(quarloCmd, [], { env: { ...process.env, XDG_CACHE_HOME: join(workDir, 'cache') } });
  let stdout = '';
  child.stdout!.on('data', (chunk: Buffer) => (stdout += chunk.toString('utf8')));
  child.stdin!.end(input);
  await new Promise((done) => child.on('close', done));
  const replies = stdout.split('\n').filter(Boolean).map((line) => JSON.parse(line) as { reply?: string });
  return Object.fromEntries(stages.map((stage, i) => [stage, replies[i]!.reply!]));
}

// Three keeps, a zoom on the second and a crossfade at the first cut: the
// editor's typical plan. The trim-only plan keeps the whole file.
// The first keep and the crossfade end between frames.
const typicalPlan = (info: MediaInfo): PlanStep[] => [
  keep(480, 1500),
  keep(1800, 3000),
  keep(3200, Math.min(4000, info.durationSec * 1000)),
  { type: 'zoom', range: range(1800, 3000), intensity: 1.3 },
  { type: 'transition', atMs: 1020, kind: 'crossfade', durationMs: 300 },
];
const trimPlan = (info: MediaInfo): PlanStep[] => [keep(0, info.durationSec * 1000)];

const table: string[] = [];

beforeAll(async () => {
  workDir = mkdtempSync(join(tmpdir(), 'real-world-'));
  await makePlain('plain.mp4');
  for (const make of Object.values(INPUTS)) await make();
});

afterAll(() => {
  if (table.length > 0) console.log(['input | plan | import | exact (video/audio s, streams) | fast | PSNR exact vs twin | fast vs exact | sound offset ms', ...table].join('\n'));
  if (workDir) rmSync(workDir, { recursive: true, force: true });
});

describe('real-world files render as their plain twin does, the same in both jobs', () => {
  it.each<[string, (info: MediaInfo) => void, number]>([
    ['thumbnail-first.mp4', (info) => expect(info).toMatchObject({ width: 320, height: 180, videoStream: 1, coverArt: false }), 30],
    ['mono-8k.mp4', (info) => expect(info).toMatchObject({ durationSec: 4, hasAudio: true }), 30],
    ['sound-ends-at-half.mp4', (info) => expect(info).toMatchObject({ durationSec: 4, soundDurationSec: 2 }), 30],
    ['sound-starts-late.mp4', (info) => expect(info.soundStartSec).toBeCloseTo(1, 1), 30],
    ['fragmented.mp4', (info) => expect(info.durationSec).toBeCloseTo(4, 1), 30],
    ['wrap.ts', (info) => expect(info).toMatchObject({ seekable: false, width: 320, height: 180 }), 30],
    ['hlg.mp4', (info) => expect(info).toMatchObject({ colorTransfer: 'arib-std-b67', pixelFormat: 'yuv420p10le' }), 28],
    // Deinterlaced from one field: half the lines of the twin's picture.
    ['interlaced.mpg', (info) => expect(info).toMatchObject({ fieldOrder: 'tt', seekable: false }), 22],
  ])('%s', async (name, checkImport, minimumPsnr) => {
    const info = await importClip(name);
    checkImport(info);
    const twinInfo = await importClip('plain.mp4');
    const shown = `${info.width}×${info.height} ${info.durationSec.toFixed(2)} s, video stream ${info.videoStream}, sound ${info.soundStartSec?.toFixed(2)}+${info.soundDurationSec?.toFixed(2)} s, ${info.fieldOrder}, ${info.colorTransfer}${info.seekable ? '' : ', no seeking'}`;
    for (const [planName, plan] of [['trim', trimPlan], ['typical', typicalPlan]] as const) {
      const steps = plan(info);
      const exact = await render(buildRenderJob, name, info, steps, `${planName}-exact`);
      const fast = await render(buildFastRenderJob, name, info, steps, `${planName}-fast`);
      const twin = await render(buildRenderJob, 'plain.mp4', twinInfo, steps, `${planName}-twin-${name}`);
      const psnrTwin = await psnr(exact.path, twin.path);
      const [exactFrames, fastFrames] = await Promise.all([videoFrameMd5s(exact.path), videoFrameMd5s(fast.path)]);
      const identical = exactFrames.length === fastFrames.length && exactFrames.every((line, i) => line === fastFrames[i]);
      const fastVsExact = identical ? Infinity : await psnr(fast.path, exact.path);
      const offset = soundOffsetMs(await envelope(twin.path), await envelope(exact.path));
      const fastOffset = soundOffsetMs(await envelope(twin.path), await envelope(fast.path));
      table.push(
        `${name} | ${planName} | ${shown} | ${exact.videoSec.toFixed(3)}/${exact.audioSec.toFixed(3)} ${exact.streams} | ` +
          `${fast.videoSec.toFixed(3)}/${fast.audioSec.toFixed(3)} ${fast.streams} | ${psnrTwin.toFixed(1)} dB | ` +
          `${identical ? 'identical frames' : `${fastVsExact.toFixed(1)} dB`} | ${offset} (fast ${fastOffset})`,
      );
      const outputSec = exact.job.outputMs / 1000;
      for (const output of [exact, fast]) {
        expect(output.streams).toBe('h264+aac');
        expect(Math.abs(output.videoSec - outputSec)).toBeLessThanOrEqual(0.034);
        expect(Math.abs(output.audioSec - outputSec)).toBeLessThanOrEqual(0.034 + 0.022);
      }
      expect(psnrTwin).toBeGreaterThan(minimumPsnr);
      expect(identical).toBe(true);
      expect(Math.abs(offset)).toBeLessThanOrEqual(2);
      expect(Math.abs(fastOffset)).toBeLessThanOrEqual(2);
    }
  });

  // Overlapping keeps make the fast job read the second one from an input of
  // its own, seeking: the crossfade then blends two inputs, where frames
  // after the join had run one early on these sources.
  it.each(['plain.mp4', 'mono-8k.mp4', 'sound-ends-at-half.mp4', 'sound-starts-late.mp4'])(
    '%s: a crossfade between two seeking inputs of the fast job shows the exact job\'s frames and sound',
    async (name) => {
      const info = await importClip(name);
      const steps: PlanStep[] = [keep(500, 2500), keep(1500, 3500), { type: 'transition', atMs: 2000, kind: 'crossfade', durationMs: 300 }];
      const exact = await render(buildRenderJob, name, info, steps, 'two-inputs-exact');
      const fast = await render(buildFastRenderJob, name, info, steps, 'two-inputs-fast');
      expect(fast.job.args.filter((arg) => arg === '-i').length).toBeGreaterThan(1);
      const [exactFrames, fastFrames] = await Promise.all([videoFrameMd5s(exact.path), videoFrameMd5s(fast.path)]);
      expect(fastFrames.filter((line, i) => line !== exactFrames[i]).slice(0, 3)).toEqual([]);
      expect(fastFrames.length).toBe(exactFrames.length);
      expect(Math.abs(fast.audioSec - exact.audioSec)).toBeLessThanOrEqual(0.022);
      if (info.hasAudio) expect(soundOffsetMs(await envelope(exact.path), await envelope(fast.path))).toBe(0);
    },
  );

  it.runIf(existsSync(quarloCmd))('graded and zoomed: the fast job with its baked look stays within 45 dB of the exact one', async () => {
    const info = await importClip('plain.mp4');
    const steps = [...typicalPlan(info), { type: 'grade', range: range(0, 4000), lut: 'cinematic' } as PlanStep];
    const lookLuts = await bake(rgbStagesOfPlan(planOf(steps), info.durationSec));
    const exact = await render(buildRenderJob, 'plain.mp4', info, steps, 'graded-exact', {}, true);
    const fast = await render(buildFastRenderJob, 'plain.mp4', info, steps, 'graded-fast', { lookLuts }, true);
    const db = await psnr(fast.path, exact.path);
    table.push(`plain.mp4 | typical graded | — | ${exact.videoSec.toFixed(3)} | ${fast.videoSec.toFixed(3)} | — | ${db.toFixed(1)} dB | —`);
    expect(db).toBeGreaterThanOrEqual(45);
  });

  it('leaves no combing in the frames of an interlaced source', async () => {
    const info = await importClip('interlaced.mpg');
    const out = await render(buildRenderJob, 'interlaced.mpg', info, trimPlan(info), 'combing', {}, true);
    // FFmpeg's interlace detector: without deinterlacing it calls nearly every frame top field first.
    const log = await ffmpeg(['-i', out.path, '-vf', 'idet', '-f', 'null', '-']);
    const [, tff, bff, progressive] = /Multi frame detection: TFF:\s*(\d+) BFF:\s*(\d+) Progressive:\s*(\d+)/.exec(log)!.map(Number);
    table.push(`interlaced.mpg | combing | frames read as interlaced ${tff! + bff!}, as progressive ${progressive}`);
    expect(progressive).toBeGreaterThan(10 * (tff! + bff!));
  });

  it('brings HLG reference white to SDR white and its grey to SDR grey', async () => {
    // 75 % (reference white) on the left, 38 % (18 % grey) on the right, 10-bit limited range.
    await ffmpeg(['-f', 'lavfi', '-i', "color=black:s=128x64:r=30:d=1,format=yuv420p10le,geq=lum='if(lt(X,64),721,397)':cb=512:cr=512",
      '-c:v', 'libx265', '-preset', 'ultrafast', '-x265-params', 'log-level=error:lossless=1', '-color_primaries', 'bt2020',
      '-color_trc', 'arib-std-b67', '-colorspace', 'bt2020nc', '-an', file('hlg-patches.mp4')]);
    const info = await importClip('hlg-patches.mp4');
    const out = await render(buildRenderJob, 'hlg-patches.mp4', info, [keep(0, 500)], 'patches', {
      render: { preset: 'custom', quality: '1080p', burnCaptions: false, proxy: false },
    });
    const frame = (await run('ffmpeg', ['-v', 'error', '-i', out.path, '-frames:v', '1', '-f', 'rawvideo', '-pix_fmt', 'yuv420p', '-'])).stdout;
    const [white, grey] = [frame[32 * 128 + 32]!, frame[32 * 128 + 96]!];
    table.push(`hlg-patches.mp4 | HLG 75 % → Y ${white}, HLG 38 % → Y ${grey} (8-bit, 16–235)`);
    expect(white).toBeGreaterThanOrEqual(233);
    expect(white).toBeLessThanOrEqual(235);
    expect(grey).toBeGreaterThanOrEqual(104);
    expect(grey).toBeLessThanOrEqual(114);
  });

  it('crops a very wide picture in its own pixels before scaling it to the frame', async () => {
    const info = await importClip('wide-8000x200.mp4');
    const settings = { render: { preset: 'youtube_16_9', quality: '1080p', burnCaptions: false, proxy: true } } as const;
    const steps = [keep(0, 2000)];
    const out = await render(buildRenderJob, 'wide-8000x200.mp4', info, steps, 'wide', settings);
    expect(out.job.args.join(' ')).toContain('crop=354:200:3822:0,scale=1920:1080');
    const fast = await render(buildFastRenderJob, 'wide-8000x200.mp4', info, steps, 'wide-fast', settings);
    expect(await videoFrameMd5s(fast.path)).toEqual(await videoFrameMd5s(out.path));
    expect(Math.abs(out.videoSec - 2)).toBeLessThanOrEqual(0.034);
  });
});
