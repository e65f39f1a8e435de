// Global setup of the end-to-end run: one scratch folder and the clips every
// journey imports, made once with FFmpeg's generated sources.
import { execFileSync } from 'node:child_process';
import { mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import type { TestProject } from 'vitest/node';
import { FRAME_NUMBER_BITS, FRAME_NUMBER_STRIP_HEIGHT, LONG_CLIP } from './frameNumbers';

export interface E2eMedia {
  /** Scratch folder of this run; every journey makes its own subfolder here. */
  workDir: string;
  /** 20 s, 640×360 at 15 fps: red for 10 s, a hard cut to blue; speech from 1 s; AAC. */
  speechClip: string;
  /** 8 s, 640×360: a test pattern with speech; AAC. */
  shortSpeechClip: string;
  /** 4 s, 640×360 of one dark flat colour, silent audio track. */
  flatClip: string;
  /**
   * 60 s of a small test pattern (320×180, 15 fps, 900 frames, every one different, each
   * stamped with its number: see frameNumbers): long enough that a 4K render is stopped midway.
   */
  longClip: string;
  /** Text bytes under a video name: FFprobe cannot read it. */
  garbageFile: string;
}

declare module 'vitest' {
  export interface ProvidedContext {
    media: E2eMedia;
  }
}

function ffmpeg(args: string[]): void {
  execFileSync('ffmpeg', ['-hide_banner', '-loglevel', 'error', '-y', ...args], { stdio: ['ignore', 'ignore', 'inherit'] });
}

const SPEECH =
  'hello there this is a short test of the editor we will cut a few words from the middle and keep the rest of the sentence';

let workDir: string | undefined;

export function setup(project: TestProject): void {
  workDir = mkdtempSync(join(tmpdir(), 'quarlo-e2e-'));
  const speechWav = join(workDir, 'speech.wav');
  execFileSync('espeak-ng', ['-s', '150', '-w', speechWav, SPEECH]);

  const speechClip = join(workDir, 'interview.mp4');
  ffmpeg([
    '-f', 'lavfi', '-i', 'color=c=red:s=640x360:r=15:d=10',
    '-f', 'lavfi', '-i', 'color=c=blue:s=640x360:r=15:d=10',
    '-i', speechWav,
    '-filter_complex',
    '[0:v][1:v]concat=n=2:v=1:a=0[v];[2:a]adelay=1000|1000,apad,atrim=0:20,aresample=48000[a]',
    '-map', '[v]', '-map', '[a]',
    '-c:v', 'libx264', '-preset', 'ultrafast', '-pix_fmt', 'yuv420p', '-c:a', 'aac', '-t', '20',
    speechClip,
  ]);

  const shortSpeechClip = join(workDir, 'explainer.mp4');
  ffmpeg([
    '-f', 'lavfi', '-i', 'testsrc2=s=640x360:r=15:d=8',
    '-i', speechWav,
    '-filter_complex', '[1:a]apad,atrim=0:8,aresample=48000[a]',
    '-map', '0:v', '-map', '[a]',
    '-c:v', 'libx264', '-preset', 'ultrafast', '-pix_fmt', 'yuv420p', '-c:a', 'aac', '-t', '8',
    shortSpeechClip,
  ]);

  const flatClip = join(workDir, 'flat.mp4');
  ffmpeg([
    '-f', 'lavfi', '-i', 'color=c=0x203040:s=640x360:r=15:d=4',
    '-f', 'lavfi', '-i', 'anullsrc=r=48000:cl=stereo',
    '-c:v', 'libx264', '-preset', 'ultrafast', '-pix_fmt', 'yuv420p', '-c:a', 'aac', '-t', '4',
    flatClip,
  ]);

  const longClip = join(workDir, 'long.mp4');
  // Along the bottom, each frame carries its own number as FRAME_NUMBER_BITS
  // black or white blocks (bit 0 at the left), which survive any encoder.
  const bitWidth = LONG_CLIP.width / FRAME_NUMBER_BITS;
  const numberStrip =
    `color=c=black:s=${LONG_CLIP.width}x${FRAME_NUMBER_STRIP_HEIGHT}:r=${LONG_CLIP.fps}:d=60,format=gray,` +
    `geq=lum='if(mod(floor(N/pow(2\\,floor(X/${bitWidth})))\\,2)\\,235\\,16)'`;
  ffmpeg([
    '-f', 'lavfi', '-i', `testsrc2=s=${LONG_CLIP.width}x${LONG_CLIP.height}:r=${LONG_CLIP.fps}:d=60`,
    '-f', 'lavfi', '-i', numberStrip,
    '-f', 'lavfi', '-i', 'sine=f=440:r=48000:d=60',
    '-filter_complex', `[0:v][1:v]overlay=0:${LONG_CLIP.height - FRAME_NUMBER_STRIP_HEIGHT}:shortest=1,format=yuv420p[v]`,
    '-map', '[v]', '-map', '2:a',
    '-c:v', 'libx264', '-preset', 'ultrafast', '-pix_fmt', 'yuv420p', '-c:a', 'aac', '-t', '60',
    longClip,
  ]);

  const garbageFile = join(workDir, 'not-a-video.mp4');
  writeFileSync(garbageFile, 'this is plain text, not a video\n'.repeat(64));

  project.provide('media', { workDir, speechClip, shortSpeechClip, flatClip, longClip, garbageFile });
}

export function teardown(): void {
  if (workDir && !process.env.QUARLO_E2E_KEEP) rmSync(workDir, { recursive: true, force: true });
}
