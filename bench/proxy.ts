// The player proxy's choice: codec and size candidates made from the 30 s
// 1080p30 source, each with the CPU of making it as a ratio to one full
// decode of the source (alternated with it), its megabytes a minute, and in
// the real program the seek time and the memory while it plays, as ratios to
// the original in launches alternated with them. Then the program's own
// proxy (quarlo-cmd media_proxy) against the same decode.
import { mkdirSync, mkdtempSync, rmSync, statSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join, resolve } from 'node:path';
import { fixed, plainRow, quantile, run, runs, sleep, summarize, type Row } from './common';
import { signUpAndOpen, waitForVideo } from './player';
import { close, Display, launch, memoryOf, type ShellSetup } from './shell';

interface Candidate {
  name: string;
  /** Video arguments after the shared input, mapping and scale. */
  video: string[];
  height: number;
}

const CANDIDATES: Candidate[] = [
  { name: 'H.264 all-intra, ultrafast + fastdecode, CRF 23, 540p (chosen)', height: 540, video: ['-c:v', 'libx264', '-preset', 'ultrafast', '-tune', 'fastdecode', '-g', '1', '-crf', '23', '-pix_fmt', 'yuv420p'] },
  { name: 'MJPEG q 5, 540p', height: 540, video: ['-c:v', 'mjpeg', '-q:v', '5', '-pix_fmt', 'yuvj420p'] },
  { name: 'H.264 all-intra, ultrafast + fastdecode, CRF 23, 360p', height: 360, video: ['-c:v', 'libx264', '-preset', 'ultrafast', '-tune', 'fastdecode', '-g', '1', '-crf', '23', '-pix_fmt', 'yuv420p'] },
];

interface Timed {
  wallSec: number;
  cpuSec: number;
}

async function timed(program: string, args: string[], input?: string): Promise<Timed> {
  const shell = input === undefined ? ['/usr/bin/time', '-f', '%e %U %S', program, ...args] : ['sh', '-c', `printf '%s' "$0" | /usr/bin/time -f '%e %U %S' "$@" >/dev/null`, input, program, ...args];
  const finished = await run(shell[0]!, shell.slice(1), { timeoutMs: 30 * 60_000 });
  if (finished.code !== 0) throw new Error(`${program} failed: ${finished.stderr.trim().split('\n').slice(-3).join(' ')}`);
  const last = finished.stderr.trim().split('\n').at(-1)!.split(' ').map(Number);
  return { wallSec: last[0]!, cpuSec: last[1]! + last[2]! };
}

/** The same input side as the program's proxies: no loop filter, every frame kept with its time, the sound copied. */
function proxyArgs(source: string, output: string, candidate: Candidate): string[] {
  const side = String(candidate.height);
  const scale = `scale=w='if(gt(iw,ih),-2,min(${side},trunc(iw/2)*2))':h='if(gt(iw,ih),min(${side},trunc(ih/2)*2),-2)':flags=fast_bilinear`;
  return ['-v', 'error', '-nostdin', '-y', '-skip_loop_filter', 'all', '-i', source, '-map', '0:V:0', '-map', '0:a:0?', '-vsync', 'passthrough', '-vf', scale, ...candidate.video, '-c:a', 'copy', '-movflags', '+faststart', '-f', 'mp4', output];
}

interface PlayerFigures {
  seekMs: number[];
  playingPssMb: number;
}

/** Opens `file` in the real program: seeks to the given points, then plays for 8 s. */
async function inProgram(setup: ShellSetup, display: Display, home: string, file: string, points: number[]): Promise<PlayerFigures> {
  // A file where the proxy folder would be: the program makes no proxy and
  // plays exactly the file it was given.
  mkdirSync(join(home, 'cache', 'quarlo'), { recursive: true });
  writeFileSync(join(home, 'cache', 'quarlo', 'proxies'), '');
  const started = await launch(setup, display, home, {}, [file]);
  try {
    const browser = started.browser;
    await signUpAndOpen(browser);
    await waitForVideo(browser);
    await browser.setTimeout({ script: 60_000 });
    const seekMs: number[] = [];
    for (const at of points) {
      seekMs.push(
        (await browser.executeAsync((target: number, done: (ms: number) => void) => {
          const video = document.querySelector<HTMLVideoElement>('[data-testid=player-video]')!;
          const began = performance.now();
          video.addEventListener('seeked', () => requestAnimationFrame(() => done(performance.now() - began)), { once: true });
          video.currentTime = target;
        }, at)) as number,
      );
    }
    await browser.execute(() => void document.querySelector<HTMLVideoElement>('[data-testid=player-video]')!.play());
    await sleep(8000);
    return { seekMs, playingPssMb: memoryOf(started.programPid).pssMb };
  } finally {
    await close(started);
  }
}

export async function proxyFigures(setup: ShellSetup, cmd: string, media: string, log: (line: string) => void): Promise<Row[]> {
  const source = resolve(join(media, 'short-1080p30.mp4'));
  const work = mkdtempSync(join(tmpdir(), 'quarlo-bench-proxy-'));
  const rows: Row[] = [];
  try {
    const files = CANDIDATES.map((_, i) => join(work, `candidate-${i}.mp4`));
    const decodes: Timed[] = [];
    const makes: Timed[][] = CANDIDATES.map(() => []);
    const programMakes: Timed[] = [];
    const rounds = runs(2);
    for (let round = 0; round < rounds; round++) {
      for (let i = 0; i < CANDIDATES.length; i++) {
        log(`proxy: full decode, then candidate ${i + 1}, round ${round + 1}`);
        decodes.push(await timed('ffmpeg', ['-v', 'error', '-nostdin', '-i', source, '-f', 'null', '-']));
        makes[i]!.push(await timed('ffmpeg', proxyArgs(source, files[i]!, CANDIDATES[i]!)));
        log(`proxy: decode ${fixed(decodes.at(-1)!.cpuSec, 2)} s CPU, candidate ${fixed(makes[i]!.at(-1)!.cpuSec, 2)} s CPU, ${fixed(statSync(files[i]!).size / 1e6, 1)} MB`);
      }
      // The program's own proxy, from an empty cache each time.
      const cache = join(work, `cache-${round}`);
      const lines = [{ command: 'import_media', args: { path: source } }, { command: 'media_proxy', args: { path: source } }];
      programMakes.push(await timed('env', [`XDG_CACHE_HOME=${cache}`, cmd], lines.map((line) => JSON.stringify(line)).join('\n') + '\n'));
      rmSync(cache, { recursive: true, force: true });
    }
    const decodeCpu = summarize(decodes.map((t) => t.cpuSec)).median;
    const sourceMinutes = 0.5;

    // Seeks and playing memory in the real program: the original and each
    // candidate in turn, twice, at the same random points.
    const points = Array.from({ length: runs(12) }, () => Math.random() * 28);
    const display = await Display.start();
    const seen = new Map<string, PlayerFigures[]>();
    let launches = 0;
    try {
      for (let round = 0; round < rounds; round++) {
        for (const [name, file] of [['original', source], ...CANDIDATES.map((c, i) => [c.name, files[i]!])] as Array<[string, string]>) {
          log(`proxy: ${name} in the program, round ${round + 1}`);
          // A launch the loaded machine lets time out is tried once more.
          let figures: PlayerFigures | null = null;
          for (let attempt = 0; attempt < 2 && !figures; attempt++) {
            try {
              figures = await inProgram(setup, display, join(work, `home-${(launches += 1)}`), file, points);
            } catch (error) {
              log(`proxy: ${name} launch failed (${error instanceof Error ? error.message.split('\n')[0] : String(error)})`);
            }
          }
          if (figures) seen.set(name, [...(seen.get(name) ?? []), figures]);
        }
      }
    } finally {
      display.stop();
    }
    if (!seen.has('original')) throw new Error('the original never played in the program');
    const seekMedian = (name: string) => summarize(seen.get(name)!.flatMap((f) => f.seekMs)).median;
    const seekP95 = (name: string) => quantile(seen.get(name)!.flatMap((f) => f.seekMs).sort((a, b) => a - b), 0.95);
    const playing = (name: string) => summarize(seen.get(name)!.map((f) => f.playingPssMb)).median;
    const originalSeek = seekMedian('original');
    const originalPlaying = playing('original');
    rows.push(
      plainRow(
        'Proxy choice: the original (reference)',
        `seek ${fixed(originalSeek, 0)} ms median (p95 ${fixed(seekP95('original'), 0)}); playing ${fixed(originalPlaying, 0)} MB PSS`,
        `30 s 1080p30 H.264, key frame every 2 s; full decode ${fixed(decodeCpu, 2)} s CPU`,
      ),
    );
    CANDIDATES.forEach((candidate, i) => {
      if (!seen.has(candidate.name)) return;
      const cpu = summarize(makes[i]!.map((t) => t.cpuSec)).median;
      const wall = summarize(makes[i]!.map((t) => t.wallSec)).median;
      const mbPerMinute = statSync(files[i]!).size / 1e6 / sourceMinutes;
      rows.push(
        plainRow(
          `Proxy choice: ${candidate.name}`,
          `seek ×${fixed(seekMedian(candidate.name) / originalSeek, 2)} of the original (${fixed(seekMedian(candidate.name), 0)} ms, p95 ${fixed(seekP95(candidate.name), 0)}); playing ×${fixed(playing(candidate.name) / originalPlaying, 2)} (${fixed(playing(candidate.name), 0)} MB); CPU ×${fixed(cpu / decodeCpu, 2)} of a full decode; ${fixed(mbPerMinute, 1)} MB/min`,
          `making: ${fixed(wall, 1)} s wall, ${fixed(cpu, 2)} s CPU (goal ≤ 0.5 of a full decode's CPU)`,
        ),
      );
    });
    const program = summarize(programMakes.map((t) => t.cpuSec)).median;
    const programWall = summarize(programMakes.map((t) => t.wallSec)).median;
    rows.push(
      plainRow(
        'Proxy made by the program (import + media_proxy, empty cache)',
        `CPU ×${fixed(program / decodeCpu, 2)} of a full decode; ${fixed(programWall / 30, 2)} s wall per second of footage`,
        `${fixed(programWall, 1)} s wall, ${fixed(program, 2)} s CPU for 30 s of 1080p30`,
      ),
    );
  } finally {
    rmSync(work, { recursive: true, force: true });
  }
  return rows;
}
