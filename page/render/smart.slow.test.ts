// Smart render with the real FFmpeg and the native command: a cut-only edit
// copied from an H.264 source shows the same frames at the same times as the
// exact job, with the same sound; sources that cannot be copied exactly fall
// back to the fast job and the log says why.
import { spawn, spawnSync } from 'node:child_process';
import { existsSync, mkdtempSync, readFileSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join, resolve } from 'node:path';
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import { buildRenderJob, buildSmartRenderJob, type PlanStep, type RenderRequest, type SourceInfo } from './index';
import { h264Source, keep, planOf } from './testPlans';

const quarloCmd = resolve(__dirname, '../../build/bin/quarlo-cmd');
let workDir = '';
const SECONDS = 12;

function ffmpeg(args: string[]): string {
  const result = spawnSync('ffmpeg', ['-hide_banner', '-nostdin', '-y', ...args], { encoding: 'utf8', maxBuffer: 1 << 26 });
  if (result.status !== 0) throw new Error(result.stderr.slice(-2000));
  return result.stderr;
}

const sources = {
  /** H.264 from x264 with B-frames and a closed half-second GOP, as cameras and editors write it. */
  closedGop: ['-c:v', 'libx264', '-preset', 'veryfast', '-crf', '23', '-g', '15', '-sc_threshold', '0'],
  /** The same without B-frames, as fast encoder settings write it: copies may end anywhere in a GOP. */
  noBFrames: ['-c:v', 'libx264', '-preset', 'veryfast', '-crf', '23', '-bf', '0', '-g', '15', '-sc_threshold', '0'],
  /** H.264 with B-frames and open GOPs: pictures after a key frame refer to the GOP before it. */
  openGop: ['-c:v', 'libx264', '-preset', 'veryfast', '-x264-params', 'open-gop=1:keyint=30:min-keyint=30:scenecut=0:bframes=3'],
  /** HEVC as a phone writes it. */
  hevc: ['-c:v', 'libx265', '-preset', 'ultrafast', '-x265-params', 'keyint=30:log-level=error'],
  /** H.264 from x264 at an average bit rate, whose parameter sets a rate factor cannot reproduce. */
  averageBitRate: ['-c:v', 'libx264', '-preset', 'veryfast', '-b:v', '400k', '-g', '15'],
  /** A clip whose frames come at uneven times. */
  variableRate: ['-vf', "setpts='N/30/TB+if(eq(mod(N,7),3),0.012,0)'", '-fps_mode', 'passthrough', '-c:v', 'libx264', '-preset', 'veryfast', '-g', '15'],
} as const;
type SourceName = keyof typeof sources;
const paths = {} as Record<SourceName, string>;

function sourceInfo(): SourceInfo {
  return h264Source({ durationSec: SECONDS, width: 320, height: 240, colorRange: 'tv' });
}

function request(source: string, outputPath: string, steps: PlanStep[]): RenderRequest {
  return {
    inputPath: source,
    outputPath,
    plan: planOf(steps),
    render: { preset: 'custom', quality: 'original', burnCaptions: false },
    sourceDurationSec: SECONDS,
    sourceDimensions: { width: 320, height: 240 },
    sourceHasAudio: true,
    sourceInfo: sourceInfo(),
  };
}

/** Runs one smart render through the native command table; answers the render's log. */
function smartRender(source: string, name: string, steps: PlanStep[]): Promise<{ output: string; log: string[] }> {
  const output = join(workDir, `${name}.mp4`);
  const job = buildSmartRenderJob(request(source, output, steps));
  if (!job) throw new Error('the edit does not qualify for smart render');
  const child = spawn(quarloCmd, [], { stdio: ['pipe', 'pipe', 'inherit'] });
  const call = (command: string, args: object = {}) => child.stdin.write(`${JSON.stringify({ command, args })}\n`);
  return new Promise((resolvePromise, reject) => {
    let buffered = '';
    child.stdout.setEncoding('utf8');
    child.stdout.on('data', (chunk: string) => {
      buffered += chunk;
      for (;;) {
        const end = buffered.indexOf('\n');
        if (end < 0) break;
        const line = JSON.parse(buffered.slice(0, end)) as { event?: string; payload?: unknown; reply?: unknown; error?: string };
        buffered = buffered.slice(end + 1);
        if (line.error) reject(new Error(line.error));
        if (line.event === 'render-error') reject(new Error(String(line.payload)));
        if (line.event === 'render-done') call('render_log');
        if (Array.isArray(line.reply)) {
          child.stdin.end();
          resolvePromise({ output, log: line.reply as string[] });
        }
      }
    });
    call('run_smart_plan', {
      args: job.fallback.args,
      totalMs: job.fallback.outputMs,
      source: job.source,
      plannerGraph: job.plannerGraph,
      plannerVideo: job.plannerVideo,
      plannerAudio: job.plannerAudio,
      pictureOutputs: job.pictureOutputs,
      frameRate: job.frameRate,
    });
  });
}

/** The exact job, encoded losslessly: its frames are the source's decoded frames, placed as the exact job places them. */
function exactRender(source: string, name: string, steps: PlanStep[]): string {
  const output = join(workDir, `${name}-exact.mp4`);
  const args = buildRenderJob(request(source, output, steps))
    .args.filter((arg, i, all) => arg !== '-progress' && all[i - 1] !== '-progress')
    .map((arg, i, all) => (all[i - 1] === '-crf' ? '0' : all[i - 1] === '-preset' ? 'ultrafast' : arg));
  ffmpeg(args);
  return output;
}

/** Per decoded frame of one stream: its timestamp and MD5. */
function frames(path: string, stream: 'v' | 'a'): Array<{ pts: string; md5: string }> {
  const out = ffmpeg(['-v', 'error', '-i', path, '-map', `0:${stream}:0`, '-f', 'framemd5', join(workDir, 'frames.md5')]);
  expect(out).toBe('');
  return readFileSync(join(workDir, 'frames.md5'), 'utf8')
    .split('\n')
    .filter((line) => line !== '' && !line.startsWith('#'))
    .map((line) => {
      const fields = line.split(',').map((field) => field.trim());
      return { pts: fields[2]!, md5: fields[5]! };
    });
}

/** Luma PSNR of every frame of `path` against `reference`; Infinity where they are identical. */
function framePsnr(path: string, reference: string): number[] {
  const stats = join(workDir, 'psnr.log');
  ffmpeg(['-i', path, '-i', reference, '-lavfi', `psnr=stats_file=${stats}`, '-f', 'null', '-']);
  return readFileSync(stats, 'utf8')
    .split('\n')
    .filter(Boolean)
    .map((line) => {
      const y = /psnr_y:(\S+)/.exec(line)?.[1] ?? '0';
      return y === 'inf' ? Infinity : Number(y);
    });
}

function startTimes(path: string): { video: number; audio: number } {
  const out = spawnSync('ffprobe', ['-v', 'error', '-show_entries', 'stream=codec_type,start_time', '-of', 'json', path], { encoding: 'utf8' });
  const streams = (JSON.parse(out.stdout) as { streams: Array<{ codec_type: string; start_time: string }> }).streams;
  const start = (type: string) => Number(streams.find((stream) => stream.codec_type === type)?.start_time);
  return { video: start('video'), audio: start('audio') };
}

beforeAll(() => {
  workDir = mkdtempSync(join(tmpdir(), 'smart-render-'));
  for (const [name, encoder] of Object.entries(sources) as Array<[SourceName, readonly string[]]>) {
    if (name === 'hevc' && !spawnSync('ffmpeg', ['-hide_banner', '-encoders'], { encoding: 'utf8' }).stdout.includes('libx265')) continue;
    paths[name] = join(workDir, `${name}.mp4`);
    ffmpeg([
      '-f', 'lavfi', '-i', `testsrc2=size=320x240:rate=30:d=${SECONDS}`,
      '-f', 'lavfi', '-i', `anoisesrc=d=${SECONDS}:c=pink:r=48000:a=0.3`,
      ...encoder, '-pix_fmt', 'yuv420p', '-c:a', 'aac', paths[name],
    ]);
  }
});

afterAll(() => {
  if (workDir) rmSync(workDir, { recursive: true, force: true });
});

const plans: Record<string, PlanStep[]> = {
  'one keep': [keep(1210, 9480)],
  // Edges off the frame grid (the exact job then repeats a frame where the
  // sound outlasts the picture), a keep too short to hold a whole GOP, and
  // one running to the end.
  'six keeps': [keep(300, 1450), keep(2000, 3370), keep(4100, 4500), keep(5010, 7990), keep(8500, 9000), keep(9700, 12000)],
  // "Remove pauses" at its most: fifty short keeps, most of them re-encoded whole.
  'fifty keeps': Array.from({ length: 50 }, (_, i) => keep(i * 235 + (i % 3) * 11, i * 235 + 170 + (i % 7) * 9)),
};

describe.runIf(existsSync(quarloCmd))('smart render', () => {
  it.each<[SourceName, string]>([
    ['closedGop', 'one keep'],
    ['closedGop', 'six keeps'],
    // Every re-encoded stretch comes out of one encoder run, split at the key
    // frames forced where each starts; with B-frames too.
    ['closedGop', 'fifty keeps'],
    ['noBFrames', 'six keeps'],
    ['noBFrames', 'fifty keeps'],
  ])('copies the %s source with %s frame-exactly against the exact job', async (sourceName, planName) => {
    const steps = plans[planName]!;
    const { output, log } = await smartRender(paths[sourceName], `${sourceName}-${planName}`, steps);
    const exact = exactRender(paths[sourceName], `${sourceName}-${planName}`, steps);
    expect(log.join('\n')).toMatch(/^smart render: copied \d+ of \d+ frames/);
    const copied = Number(/copied (\d+)/.exec(log[0]!)![1]);

    const smartVideo = frames(output, 'v');
    const exactVideo = frames(exact, 'v');
    expect(smartVideo.map((frame) => frame.pts)).toEqual(exactVideo.map((frame) => frame.pts));
    // Copied frames decode to the source's own pixels; re-encoded ones stay close.
    const identical = smartVideo.filter((frame, i) => frame.md5 === exactVideo[i]!.md5).length;
    expect(identical).toBeGreaterThanOrEqual(copied);
    if (planName !== 'fifty keeps') expect(copied).toBeGreaterThan(smartVideo.length / 2);
    expect(Math.min(...framePsnr(output, exact))).toBeGreaterThanOrEqual(45);
    // The same sound, decoded sample for sample, starting with the picture.
    expect(frames(output, 'a')).toEqual(frames(exact, 'a'));
    const smartStart = startTimes(output);
    const exactStart = startTimes(exact);
    expect(Math.abs(smartStart.audio - smartStart.video - (exactStart.audio - exactStart.video))).toBeLessThanOrEqual(1 / 30);
  });

  const fallbacks: Array<[SourceName, RegExp]> = [
    ['openGop', /open GOPs/],
    ['variableRate', /frame rate varies/],
    ['hevc', /the video is hevc; only H.264 video is copied/],
    ['averageBitRate', /abr rate control/],
  ];
  it.each(fallbacks)('falls back to the fast job for the %s source, saying why', async (name, reason) => {
    if (!paths[name]) return; // no HEVC encoder in this FFmpeg
    const steps = plans['six keeps']!;
    const { output, log } = await smartRender(paths[name], `fallback-${name}`, steps);
    expect(log[0]).toMatch(/^smart render not used: /);
    expect(log[0]).toMatch(reason);
    expect(spawnSync('ffmpeg', ['-v', 'error', '-i', output, '-f', 'null', '-'], { encoding: 'utf8' }).stderr).toBe('');
  });
});
