// The same picture in another container renders the same: clips generated
// with FFmpeg in the shapes real files come in are probed with FFprobe, read
// by the import reader and compiled with their media info; each render is
// compared with the render of the plain clip.
import { execFile } from 'node:child_process';
import { mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import { mediaProblemOf, readMediaInfo, type MediaInfo } from '../bridge/media';
import { buildRenderJob, type PlanStep, type RenderJob, type RenderSettings } from './index';
import { keep, planOf } from './testPlans';

const VARIANTS_SCRIPT = fileURLToPath(new URL('../../tools/make-media-variants.sh', import.meta.url));
// A render that waits for frames that never come must fail, not hang the suite.
const RENDER_TIME_LIMIT_MS = 60_000;
let workDir = '';

interface Ran {
  status: number | null;
  stdout: string;
  stderr: string;
}

// Asynchronous, so the test worker stays responsive during long renders.
function run(program: string, args: string[], timeout = 0): Promise<Ran> {
  return new Promise((resolve) => {
    execFile(program, args, { encoding: 'utf8', maxBuffer: 64 * 1024 * 1024, timeout }, (error, stdout, stderr) => {
      const status = error ? (typeof error.code === 'number' ? error.code : null) : 0;
      resolve({ status, stdout, stderr: error && status === null ? `${String(error)}\n${stderr}` : stderr });
    });
  });
}

function runBytes(program: string, args: string[]): Promise<Buffer> {
  return new Promise((resolve, reject) => {
    execFile(program, args, { encoding: 'buffer', maxBuffer: 1 << 26 }, (error, stdout) => (error ? reject(error) : resolve(stdout)));
  });
}

async function importClip(name: string): Promise<MediaInfo> {
  const probe = await run('ffprobe', ['-v', 'quiet', '-print_format', 'json', '-show_format', '-show_streams', join(workDir, name)]);
  expect(probe.status).toBe(0);
  return readMediaInfo(probe.stdout);
}

interface Streams {
  video: { width: number; height: number; durationSec: number; codec: string; pixFmt: string; transfer?: string } | undefined;
  audio: { durationSec: number; codec: string } | undefined;
}

async function probeOutput(path: string): Promise<Streams> {
  const result = await run('ffprobe', ['-v', 'error', '-print_format', 'json', '-show_streams', path]);
  expect(result.status).toBe(0);
  const streams = (JSON.parse(result.stdout) as { streams: Array<Record<string, string | number>> }).streams;
  const video = streams.find((s) => s.codec_type === 'video');
  const audio = streams.find((s) => s.codec_type === 'audio');
  return {
    video: video && {
      width: Number(video.width),
      height: Number(video.height),
      durationSec: Number(video.duration),
      codec: String(video.codec_name),
      pixFmt: String(video.pix_fmt),
      transfer: video.color_transfer === undefined ? undefined : String(video.color_transfer),
    },
    audio: audio && { durationSec: Number(audio.duration), codec: String(audio.codec_name) },
  };
}

// Two keeps joined by a crossfade, the second running to the end of the
// file as the media info gives it, the way the editor's trim does.
const planFor = (info: MediaInfo): PlanStep[] => [
  keep(0, 1200),
  keep(1500, info.durationSec * 1000),
  { type: 'transition', atMs: 1200, kind: 'crossfade', durationMs: 300 },
];

interface Rendered {
  job: RenderJob;
  output: Streams;
  path: string;
}

/** Compile with the imported info, as the editor does, and run FFmpeg. */
async function render(name: string, info: MediaInfo, settings: Partial<RenderSettings> = {}, steps = planFor(info)): Promise<Rendered> {
  const path = join(workDir, `out-${name}-${settings.quality ?? '1080p'}.mp4`);
  const job = buildRenderJob({
    inputPath: join(workDir, name),
    outputPath: path,
    plan: planOf(steps),
    render: { preset: 'custom', quality: '1080p', burnCaptions: false, proxy: true, ...settings },
    sourceDurationSec: info.durationSec,
    sourceDimensions: { width: info.width, height: info.height },
    sourceHasAudio: info.hasAudio,
    sourceInfo: info,
  });
  const result = await run('ffmpeg', job.args, RENDER_TIME_LIMIT_MS);
  expect(result.status, result.stderr.slice(-2000)).toBe(0);
  return { job, output: await probeOutput(path), path };
}

/** Mean PSNR over the frame pairs until the shorter video ends, both brought to 384 × 216. */
async function psnr(a: string, b: string): Promise<number> {
  const fit = 'scale=384:216,setsar=1,format=yuv420p';
  const result = await run('ffmpeg', ['-hide_banner', '-nostdin', '-i', a, '-i', b, '-lavfi', `[0:v]${fit}[a];[1:v]${fit}[b];[a][b]psnr=shortest=1`, '-f', 'null', '-']);
  expect(result.status, result.stderr.slice(-2000)).toBe(0);
  const average = /PSNR .* average:(inf|[\d.]+)/.exec(result.stderr)?.[1];
  expect(average, result.stderr.slice(-500)).toBeDefined();
  return average === 'inf' ? Infinity : Number(average);
}

/** Average 8-bit luma of the frame at `seconds`. */
async function meanLuma(path: string, seconds: number): Promise<number> {
  const frame = await runBytes('ffmpeg', ['-hide_banner', '-nostdin', '-v', 'error', '-ss', String(seconds), '-i', path, '-frames:v', '1', '-f', 'rawvideo', '-pix_fmt', 'gray', '-']);
  return frame.reduce((sum, value) => sum + value, 0) / frame.length;
}

function expectLength(streams: Streams, outputMs: number): void {
  // Whole frames at 30 fps; AAC ends on a 1024-sample frame.
  expect(Math.abs(streams.video!.durationSec * 1000 - outputMs)).toBeLessThanOrEqual(34);
  expect(Math.abs(streams.audio!.durationSec * 1000 - outputMs)).toBeLessThanOrEqual(34 + 22);
}

let plain: Rendered;

beforeAll(async () => {
  workDir = mkdtempSync(join(tmpdir(), 'sources-'));
  const made = await run('bash', [VARIANTS_SCRIPT, workDir]);
  expect(made.status, made.stderr).toBe(0);
  plain = await render('plain.mp4', await importClip('plain.mp4'));
});

afterAll(() => {
  if (workDir) rmSync(workDir, { recursive: true, force: true });
});

describe('the same picture in another container renders the same', () => {
  it.each<[string, { width: number; height: number }, number]>([
    // Stored 216 × 384 with a quarter turn: rendered upright at its display size.
    ['rotated.mp4', { width: 384, height: 216 }, 35],
    // 720 × 576 with 64:45 pixels: 1024 × 576 on screen, nothing stretched.
    ['anamorphic.mp4', { width: 1024, height: 576 }, 30],
    // The container starts at 9.978 s and claims 13 s; without the video's own
    // length the last keep would run 10 s past the last frame under a crossfade.
    ['offset.mp4', { width: 384, height: 216 }, 35],
    // A second audio track of 8 s makes the container claim 8 s.
    ['dual-audio.mp4', { width: 384, height: 216 }, 35],
    ['matroska.mkv', { width: 384, height: 216 }, 35],
  ])('%s', async (name, size, minimumPsnr) => {
    const { job, output, path } = await render(name, await importClip(name));
    expect(job.outputMs).toBe(plain.job.outputMs);
    expect(output.video).toMatchObject({ ...size, codec: 'h264' });
    expect(output.audio?.codec).toBe('aac');
    expectLength(output, job.outputMs);
    expect(await psnr(path, plain.path)).toBeGreaterThan(minimumPsnr);
  });

  it('renders the plain clip at its own length', () => {
    expect(plain.job.outputMs).toBe(2700);
    expect(plain.output.video).toMatchObject({ width: 384, height: 216 });
    expectLength(plain.output, 2700);
  });

  it('renders a 0.2 s clip whole, with the crossfade past its end dropped', async () => {
    const { job, output, path } = await render('tiny.mp4', await importClip('tiny.mp4'));
    expect(job.outputMs).toBe(200);
    expect(job.args.join(' ')).not.toContain('xfade');
    expectLength(output, 200);
    expect(await psnr(path, plain.path)).toBeGreaterThan(35); // the first 6 frames of the same picture
  });

  it('renders a music file over its cover picture, and plain sound over a dark frame', async () => {
    const cover = await render('cover-art.mp3', await importClip('cover-art.mp3'));
    expect(cover.output.video).toMatchObject({ width: 384, height: 216 });
    expectLength(cover.output, cover.job.outputMs);
    // The cover is the plain clip's first frame, held.
    const still = await run('ffmpeg', ['-hide_banner', '-nostdin', '-y', '-v', 'error', '-loop', '1', '-i', join(workDir, 'still.png'), '-t', '1', '-pix_fmt', 'yuv420p', join(workDir, 'still.mp4')]);
    expect(still.status).toBe(0);
    expect(await psnr(cover.path, join(workDir, 'still.mp4'))).toBeGreaterThan(35);

    const dark = await render('audio-only.m4a', await importClip('audio-only.m4a'));
    expect(dark.job.outputMs).toBe(2700);
    expect(dark.output.video).toMatchObject({ width: 1920, height: 1080 });
    expectLength(dark.output, 2700);
    expect(await meanLuma(dark.path, 1)).toBeLessThan(20);
  });

  it('refuses a still image and a file cut short at import', async () => {
    expect(mediaProblemOf(await importClip('still.png'))).toBe('still_image');
    expect(mediaProblemOf(await importClip('truncated.mp4'))).toBe('damaged');
  });

  it('passes an HDR10 source through 4k_hdr untouched, matching the converted SDR clip', async () => {
    // Short: the HDR encoder runs at its slow preset.
    const steps = [keep(0, 500)];
    const sdr = await render('plain.mp4', await importClip('plain.mp4'), { quality: '4k_hdr', proxy: false }, steps);
    const hdr = await render('hdr10.mp4', await importClip('hdr10.mp4'), { quality: '4k_hdr', proxy: false }, steps);
    for (const { output } of [sdr, hdr]) expect(output.video).toMatchObject({ codec: 'hevc', pixFmt: 'yuv420p10le', transfer: 'smpte2084' });
    expect(hdr.job.args.join(' ')).not.toContain('zscale');
    // Converting the PQ pixels a second time would lift them far from these.
    expect(await psnr(hdr.path, sdr.path)).toBeGreaterThan(35);
    // At an SDR quality the PQ source comes back to the plain clip's picture.
    const back = await render('hdr10.mp4', await importClip('hdr10.mp4'));
    expect(back.output.video).toMatchObject({ codec: 'h264', pixFmt: 'yuv420p' });
    expect(back.output.video?.transfer).not.toBe('smpte2084');
    // Relabelled PQ reads about 15 dB here.
    expect(await psnr(back.path, plain.path)).toBeGreaterThan(27);
  });
});
