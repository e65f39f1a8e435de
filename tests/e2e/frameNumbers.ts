// The long clip's frames carry their own numbers, so an export can be read
// back frame by frame: which source frame each output frame shows, and so
// where every cut landed, exactly, whatever the encoder did to the pixels.
import { execFileSync } from 'node:child_process';

export const LONG_CLIP = { width: 320, height: 180, fps: 15 } as const;
/** Ten bits number up to 1023 frames: the 900 of the long clip. */
export const FRAME_NUMBER_BITS = 10;
export const FRAME_NUMBER_STRIP_HEIGHT = 20;

/**
 * The number stamped on every frame of `path`, in decoding order. The video
 * is scaled back to the clip's size first, so an export at another size reads too.
 */
export function frameNumbers(path: string): number[] {
  const { width, height } = LONG_CLIP;
  const gray = execFileSync(
    'ffmpeg',
    ['-hide_banner', '-loglevel', 'error', '-i', path, '-map', '0:v:0', '-vf', `scale=${width}:${height},format=gray`, '-f', 'rawvideo', '-'],
    { maxBuffer: 1024 * 1024 * 1024 },
  );
  const frameSize = width * height;
  const bitWidth = width / FRAME_NUMBER_BITS;
  const stripTop = height - FRAME_NUMBER_STRIP_HEIGHT;
  const numbers: number[] = [];
  for (let start = 0; start + frameSize <= gray.length; start += frameSize) {
    let value = 0;
    for (let bit = 0; bit < FRAME_NUMBER_BITS; bit += 1) {
      // The block's middle only: its edges blur into the neighbours.
      let sum = 0;
      let count = 0;
      for (let y = stripTop + 5; y < height - 5; y += 1) {
        for (let x = bit * bitWidth + 8; x < (bit + 1) * bitWidth - 8; x += 1) {
          sum += gray[start + y * width + x] ?? 0;
          count += 1;
        }
      }
      if (sum / count > 128) value |= 1 << bit;
    }
    numbers.push(value);
  }
  return numbers;
}

/**
 * Where a run of frame numbers jumps: for every join, the last frame before
 * it and the first after it, with the output frame where the jump happens.
 */
export function joinsOf(numbers: readonly number[]): Array<{ outputFrame: number; before: number; after: number }> {
  const joins: Array<{ outputFrame: number; before: number; after: number }> = [];
  for (let i = 1; i < numbers.length; i += 1) {
    const before = numbers[i - 1] ?? 0;
    const after = numbers[i] ?? 0;
    if (after !== before + 1) joins.push({ outputFrame: i, before, after });
  }
  return joins;
}
