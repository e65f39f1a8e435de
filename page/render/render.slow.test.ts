// Compiles representative plans and runs the real FFmpeg on them.
import { spawnSync } from 'node:child_process';
import { mkdirSync, mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import { buildRenderJob, COLOR_LOOKS, type PlanStep, type RenderRequest, type RenderSettings } from './index';
import { keep, planOf, range } from './testPlans';

const FRAME_SECONDS = 1 / 30;
let workDir = '';
let source = '';
let silentSource = '';
let patches = '';

function run(program: string, args: string[]): { status: number | null; stdout: string; stderr: string } {
  const result = spawnSync(program, args, { encoding: 'utf8', maxBuffer: 64 * 1024 * 1024 });
  if (result.error) throw result.error;
  return { status: result.status, stdout: result.stdout, stderr: result.stderr };
}

function generate(path: string, seconds: number, withAudio: boolean): void {
  const args = ['-hide_banner', '-nostdin', '-y', '-f', 'lavfi', '-i', `testsrc2=size=320x240:rate=30:duration=${seconds}`];
  if (withAudio) args.push('-f', 'lavfi', '-i', `sine=frequency=440:sample_rate=48000:duration=${seconds}`);
  args.push('-c:v', 'libx264', '-preset', 'ultrafast', '-pix_fmt', 'yuv420p');
  if (withAudio) args.push('-c:a', 'aac');
  args.push(path);
  const result = run('ffmpeg', args);
  if (result.status !== 0) throw new Error(result.stderr);
}

interface ProbedStream {
  codec_type: string;
  codec_name: string;
  width?: number;
  height?: number;
  pix_fmt?: string;
  duration?: string;
  color_primaries?: string;
  color_transfer?: string;
  color_space?: string;
}

function probe(path: string): { durationSec: number; video: ProbedStream; audio: ProbedStream | undefined } {
  const result = run('ffprobe', ['-v', 'error', '-print_format', 'json', '-show_format', '-show_streams', path]);
  expect(result.status).toBe(0);
  const parsed = JSON.parse(result.stdout) as { format: { duration: string }; streams: ProbedStream[] };
  const video = parsed.streams.find((s) => s.codec_type === 'video');
  if (!video) throw new Error(`no video stream in ${path}`);
  return {
    durationSec: Number(parsed.format.duration),
    video,
    audio: parsed.streams.find((s) => s.codec_type === 'audio'),
  };
}

/** Compile, write the subtitle file as the runner would, run FFmpeg; the job must succeed. */
function render(name: string, steps: PlanStep[], options: { settings?: Partial<RenderSettings>; request?: Partial<RenderRequest>; dir?: string } = {}) {
  const dir = options.dir ?? workDir;
  const outputPath = join(dir, `${name}.mp4`);
  const job = buildRenderJob({
    inputPath: source,
    outputPath,
    assPath: join(dir, `${name}.ass`),
    plan: planOf(steps),
    render: { preset: 'custom', quality: '1080p', burnCaptions: true, proxy: true, ...options.settings },
    sourceDurationSec: 6,
    sourceDimensions: { width: 320, height: 240 },
    ...options.request,
  });
  if (job.ass) writeFileSync(job.ass.path, job.ass.content, 'utf8');
  const result = run('ffmpeg', job.args);
  expect(result.status, result.stderr.slice(-3000)).toBe(0);
  return { job, media: probe(outputPath) };
}

// The picture lasts the sum of the segment lengths to within one frame; the
// sound may run on by part of an AAC frame (1024 samples), which the
// container's duration then shows.
const AAC_FRAME_SECONDS = 1024 / 48000;

function expectLength(media: ReturnType<typeof probe>, expectedMs: number): void {
  const expected = expectedMs / 1000;
  const report = `video ${media.video.duration}, audio ${media.audio?.duration}, file ${media.durationSec}, expected ${expected}`;
  expect(Math.abs(Number(media.video.duration) - expected), report).toBeLessThanOrEqual(FRAME_SECONDS + 1e-6);
  expect(Math.abs(Number(media.audio?.duration) - expected), report).toBeLessThanOrEqual(FRAME_SECONDS + AAC_FRAME_SECONDS);
  expect(Math.abs(media.durationSec - expected), report).toBeLessThanOrEqual(FRAME_SECONDS + AAC_FRAME_SECONDS);
}

function expectH264(media: ReturnType<typeof probe>, width = 320, height = 240): void {
  expect(media.video).toMatchObject({ codec_name: 'h264', width, height, pix_fmt: 'yuv420p' });
  expect(media.audio?.codec_name).toBe('aac');
}

/** One 320 × 240 frame as 8-bit luma. */
function grayFrameAt(path: string, seconds: number): Buffer {
  const result = spawnSync('ffmpeg', ['-hide_banner', '-nostdin', '-v', 'error', '-ss', String(seconds), '-i', path, '-frames:v', '1', '-f', 'rawvideo', '-pix_fmt', 'gray', '-'], { maxBuffer: 1 << 24 });
  expect(result.status).toBe(0);
  expect(result.stdout.length).toBe(320 * 240);
  return result.stdout;
}

/** Every frame, shrunk to 80 × 60, as 8-bit RGB. */
function rgbFrames(path: string): Buffer[] {
  const result = spawnSync('ffmpeg', ['-hide_banner', '-nostdin', '-v', 'error', '-i', path, '-vf', 'scale=80:60', '-f', 'rawvideo', '-pix_fmt', 'rgb24', '-'], { maxBuffer: 1 << 26 });
  expect(result.status).toBe(0);
  const size = 80 * 60 * 3;
  return Array.from({ length: result.stdout.length / size }, (_, i) => result.stdout.subarray(i * size, (i + 1) * size));
}

/** Luma code values of one 10-bit frame at two points. */
function lumaCodesAt(path: string, points: Array<[number, number]>, width: number): number[] {
  const result = spawnSync('ffmpeg', ['-hide_banner', '-nostdin', '-v', 'error', '-i', path, '-frames:v', '1', '-f', 'rawvideo', '-pix_fmt', 'yuv420p10le', '-'], { maxBuffer: 1 << 24 });
  expect(result.status).toBe(0);
  return points.map(([x, y]) => result.stdout.readUInt16LE(2 * (y * width + x)));
}

beforeAll(() => {
  workDir = mkdtempSync(join(tmpdir(), 'render-compiler-'));
  source = join(workDir, 'source.mp4');
  silentSource = join(workDir, 'silent.mp4');
  generate(source, 6, true);
  generate(silentSource, 4, false);
  // Left half white, right half mid grey (8-bit limited-range luma 235 and 126).
  patches = join(workDir, 'patches.mp4');
  const made = run('ffmpeg', ['-hide_banner', '-nostdin', '-y', '-f', 'lavfi', '-i', 'color=c=white:s=160x240:r=30:d=1[w];color=c=0x808080:s=160x240:r=30:d=1[g];[w][g]hstack', '-c:v', 'libx264', '-preset', 'ultrafast', '-pix_fmt', 'yuv420p', patches]);
  if (made.status !== 0) throw new Error(made.stderr);
});

afterAll(() => {
  if (workDir) rmSync(workDir, { recursive: true, force: true });
});

describe('rendering compiled plans with FFmpeg', () => {
  it('concatenates keeps given out of order', () => {
    const { job, media } = render('plain', [keep(3000, 4500), keep(0, 1000)]);
    expect(job.args).toContain('[cv]');
    expectLength(media, 2500);
    expectH264(media);
  });

  it('joins segments with a crossfade, a wipe and a slide without moving the timeline', () => {
    const steps: PlanStep[] = [
      keep(0, 1000),
      keep(1500, 2500),
      keep(3000, 3800),
      keep(4000, 5000),
      { type: 'transition', atMs: 1000, kind: 'crossfade', durationMs: 300 },
      { type: 'transition', atMs: 2000, kind: 'wipe', durationMs: 250 },
      { type: 'transition', atMs: 2800, kind: 'slide', durationMs: 200 },
    ];
    const { job, media } = render('transitions', steps);
    const graph = job.args[job.args.indexOf('-filter_complex') + 1]!;
    for (const name of ['transition=fade', 'transition=wipeleft', 'transition=slideleft']) expect(graph).toContain(name);
    expectLength(media, 3800);
    expectH264(media);
  });

  it('changes the picture of each segment by its look and its zoom', () => {
    // Six 500 ms segments; segment i gets look i, or zoom 1 + 0.3 i.
    const keeps = COLOR_LOOKS.map((_look, i) => keep(i * 800, i * 800 + 500));
    const looks = COLOR_LOOKS.map((lut, i): PlanStep => ({ type: 'grade', range: range(i * 800, i * 800 + 500), lut }));
    const zooms = COLOR_LOOKS.map((_look, i): PlanStep => ({ type: 'zoom', range: range(i * 800, i * 800 + 500), intensity: 1 + i * 0.3 }));
    render('untouched', keeps);
    const { media } = render('looks', [...keeps, ...looks]);
    expectLength(media, COLOR_LOOKS.length * 500);
    expectH264(media);
    render('zooms', [...keeps, ...zooms]);

    // Mean difference per colour sample against the untouched edit, mid-segment.
    const untouched = rgbFrames(join(workDir, 'untouched.mp4'));
    const frames = { looks: rgbFrames(join(workDir, 'looks.mp4')), zooms: rgbFrames(join(workDir, 'zooms.mp4')) };
    const difference = (name: keyof typeof frames, i: number) => {
      const frame = (i * 500 + 250) / (FRAME_SECONDS * 1000);
      const a = frames[name][Math.round(frame)]!;
      const b = untouched[Math.round(frame)]!;
      let sum = 0;
      for (let k = 0; k < a.length; k++) sum += Math.abs(a[k]! - b[k]!);
      return sum / a.length;
    };
    const lookDifferences = COLOR_LOOKS.map((_look, i) => difference('looks', i));
    const zoomDifferences = COLOR_LOOKS.map((_look, i) => difference('zooms', i));
    // The saturated test picture leaves the vibrant look least room (about 2).
    for (const value of lookDifferences) expect(value, `looks ${lookDifferences.join(', ')}`).toBeGreaterThan(1.5);
    // Zoom 1 leaves the picture as it is; every larger one moves it.
    expect(zoomDifferences[0], `zooms ${zoomDifferences.join(', ')}`).toBeLessThan(0.5);
    for (const value of zoomDifferences.slice(1)) expect(value, `zooms ${zoomDifferences.join(', ')}`).toBeGreaterThan(10);
  });

  it('burns Arabic and English captions next to an output in a hostile folder', () => {
    const hostile = join(workDir, "Bob's clips: v2, [final]; 50% =take \\ ملفات الفيديو");
    mkdirSync(hostile);
    const steps: PlanStep[] = [
      keep(0, 1500),
      keep(2000, 3000),
      { type: 'caption', range: range(100, 1400), style: 'kinetic', text: 'مرحبا بكم في {العرض}' },
      { type: 'caption', range: range(2100, 2900), style: 'glass_liquid', text: 'Hello\nand welcome' },
      { type: 'transition', atMs: 1500, kind: 'crossfade', durationMs: 200 },
    ];
    const { job, media } = render('captions', steps, { dir: hostile });
    expect(job.ass?.path.startsWith(hostile)).toBe(true);
    expect(job.args).toContain('[ov]');
    expectLength(media, 2500);
    expectH264(media);

    // The same edit without captions: the captioned picture differs in the
    // lower part of the frame, where the bottom-centred text sits.
    render('no-captions', steps, { dir: hostile, settings: { burnCaptions: false } });
    const captioned = grayFrameAt(join(hostile, 'captions.mp4'), 0.5);
    const plain = grayFrameAt(join(hostile, 'no-captions.mp4'), 0.5);
    const changedRows = (from: number, to: number) => {
      let changed = 0;
      for (let i = from * 320; i < to * 320; i++) if (Math.abs(captioned[i]! - plain[i]!) > 40) changed++;
      return changed;
    };
    expect(changedRows(150, 240)).toBeGreaterThan(200);
    expect(changedRows(0, 100)).toBeLessThan(50);
  });

  it('gives a source without sound a silent AAC track', () => {
    const steps: PlanStep[] = [keep(0, 1200), keep(2000, 3000), { type: 'transition', atMs: 1200, kind: 'slide', durationMs: 300 }];
    const { media } = render('no-sound', steps, { request: { inputPath: silentSource, sourceDurationSec: 4, sourceHasAudio: false } });
    expectLength(media, 2200);
    expectH264(media);
  });

  it('writes 10-bit HEVC for 4k_hdr with SDR white at 203 cd/m² on the PQ curve', () => {
    const { media } = render('hdr', [keep(0, 400)], { settings: { quality: '4k_hdr', proxy: false }, request: { inputPath: patches, sourceHasAudio: false } });
    expect(media.video).toMatchObject({
      codec_name: 'hevc',
      width: 320,
      height: 240,
      pix_fmt: 'yuv420p10le',
      color_primaries: 'bt2020',
      color_transfer: 'smpte2084',
      color_space: 'bt2020nc',
    });
    expect(media.audio?.codec_name).toBe('aac');
    expectLength(media, 400);
    // PQ, 10-bit limited range: 203 cd/m² is code 572.7; the grey (BT.1886
    // display light 19 % of white, 38.9 cd/m²) is code 429. Relabelled SDR
    // would read 940 and 504.
    const [white, grey] = lumaCodesAt(join(workDir, 'hdr.mp4'), [[80, 120], [240, 120]], 320);
    expect(Math.abs(white! - 573), `white ${white}`).toBeLessThanOrEqual(4);
    expect(Math.abs(grey! - 429), `grey ${grey}`).toBeLessThanOrEqual(4);
  });
});
