import { describe, expect, it } from 'vitest';
import { PlayerModel } from './playerModel';
import { frameAtPosition, frameAtPresentation, frameCentreSec } from './frames';

/**
 * An element that shows, after each seek, the frame a decoder shows at that
 * position: the last frame starting at or before it, at the exact rate.
 */
function fakeVideo(exactFps: number, reportsFrames: boolean) {
  const callbacks: Array<(now: number, metadata: { mediaTime: number }) => void> = [];
  const video = {
    currentTime: 0,
    duration: 3600,
    paused: true,
    ended: false,
    seeking: false,
    volume: 1,
    pause() {},
    addEventListener() {},
    shownFrame: () => Math.floor(video.currentTime * exactFps + 1e-9),
    present() {
      const metadata = { mediaTime: video.shownFrame() / exactFps };
      for (const callback of callbacks.splice(0)) callback(0, metadata);
    },
    ...(reportsFrames ? { requestVideoFrameCallback: (callback: (now: number, metadata: { mediaTime: number }) => void) => callbacks.push(callback) } : {}),
  };
  return video;
}

describe('frame stepping', () => {
  it.each([
    ['30 fps, frame times reported', 30, 30, true],
    ['30 fps, position only', 30, 30, false],
    ['NTSC 30000/1001 given as 29.97', 30000 / 1001, 29.97, true],
    ['NTSC position only', 30000 / 1001, 29.97, false],
    ['25 fps', 25, 25, true],
    ['23.976 fps', 24000 / 1001, 23.98, true],
  ])('%s: next/previous presses land on consecutive frames', (_name, exactFps, fps, reports) => {
    for (const startSec of [12.0, 0, 601.3]) {
      const video = fakeVideo(exactFps, reports);
      const model = new PlayerModel(async () => 'http://x');
      model.attach(video as unknown as HTMLVideoElement);
      model.seek(startSec);
      video.present();
      const first = video.shownFrame();
      const presses = [1, 1, -1, -1, 1, 1, 1, 1, 1, -1, -1, -1, 1, -1, 1, 1, -1, -1, -1, -1];
      const seen: number[] = [];
      let expected = first;
      for (const press of presses) {
        model.step(press, fps);
        video.present();
        expected = Math.max(0, expected + press);
        seen.push(video.shownFrame());
      }
      expect(seen).toEqual(
        presses.reduce<number[]>((list, press) => [...list, Math.max(0, (list.at(-1) ?? first) + press)], []),
      );
      expect(seen.at(-1)).toBe(expected);
    }
  });

  it.each([
    [12.0, 30, 360],
    [11.99999, 30, 360],
    [12.0166, 30, 360],
    [12.034, 30, 361],
  ])('position %s s at %s fps shows frame %s', (sec, fps, frame) => {
    expect(frameAtPosition(sec, fps)).toBe(frame);
  });

  it('reads reported frame starts to the nearest frame and seeks to centres', () => {
    // Frame 30000 of a 30000/1001 file starts at 1001 s; 29.97 alone would say 29999.97.
    expect(frameAtPresentation(1001 - 1e-7, 29.97)).toBe(30000);
    expect(frameAtPresentation(360 / 30 - 1e-9, 30)).toBe(360);
    expect(frameCentreSec(360, 30)).toBeCloseTo(12.0166667, 6);
    expect(frameCentreSec(-3, 30)).toBeCloseTo(1 / 60, 9);
  });
});
