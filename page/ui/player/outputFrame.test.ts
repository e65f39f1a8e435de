import { describe, expect, it } from 'vitest';
import { COLOR_LOOKS, lookVignetteAngle, vignetteAngleOf } from '../../render/index';
import { assColorToCss, captionLayout, previewFrame, vignetteGradient } from './outputFrame';

/** The source pixels a frame box shows: where its edges fall in the source picture. */
function shownSourceRect(box: { left: number; top: number; width: number; height: number }, source: { width: number; height: number }) {
  const x = ((0 - box.left) / box.width) * source.width;
  const y = ((0 - box.top) / box.height) * source.height;
  return [x, y, (100 / box.width) * source.width, (100 / box.height) * source.height].map((v) => Math.round(v * 100) / 100);
}

describe('the preview frame of each preset', () => {
  it.each<[string, string, [number, number], number, [number, number], [number, number, number, number]]>([
    ['16:9 source on YouTube', 'youtube_16_9', [1920, 1080], 1, [1920, 1080], [0, 0, 1920, 1080]],
    ['16:9 source on Shorts: the centre is cut out', 'shorts_9_16', [1920, 1080], 1, [1080, 1920], [656, 0, 606, 1080]],
    ['16:9 source on TikTok with a ×1.5 zoom', 'tiktok_9_16', [1920, 1080], 1.5, [1080, 1920], [758, 180, 404, 720]],
    ['portrait source on YouTube: a band across the middle', 'youtube_16_9', [1080, 1920], 1, [1920, 1080], [0, 656, 1080, 606]],
    ['16:9 source on YouTube with a ×1.2 zoom', 'youtube_16_9', [1920, 1080], 1.2, [1920, 1080], [160, 90, 1600, 900]],
    ['4:3 custom keeps the source frame', 'custom', [640, 480], 1, [640, 480], [0, 0, 640, 480]],
  ])('%s', (_name, preset, [width, height], zoom, frame, rect) => {
    const preview = previewFrame(preset, '1080p', { width, height }, zoom);
    expect([preview.frame.width, preview.frame.height]).toEqual(frame);
    expect(shownSourceRect(preview.picture, { width, height })).toEqual(rect);
    // The outline over the whole source marks the same rectangle.
    expect([preview.kept.left * width, preview.kept.top * height, preview.kept.width * width, preview.kept.height * height].map((v) => Math.round(v) / 100)).toEqual(rect);
  });

  it('frames a sound-only source (cover or dark frame) as the frame itself', () => {
    const preview = previewFrame('shorts_9_16', '1080p', { width: 0, height: 0 }, 1);
    expect(preview.picture).toEqual({ left: 0, top: 0, width: 100, height: 100 });
  });
});

describe('captions in the preview', () => {
  it.each<[string, [number, number], number, number, number, boolean]>([
    // style, frame, line height (px), outline (px), bottom margin (px), box
    ['clean', [1920, 1080], 56, 2, 86, false],
    ['kinetic', [1920, 1080], 64, 3, 86, false],
    ['glass_liquid', [1920, 1080], 56, 0, 86, true],
    ['clean', [1080, 1920], 100, 2, 154, false],
    ['glass_liquid', [3840, 2160], 112, 0, 173, true],
  ])('%s in a %j frame', (style, [width, height], linePx, outlinePx, bottomPx, boxed) => {
    const layout = captionLayout(style, { width, height });
    const px = (percent: number) => Math.round(((percent * height) / 100) * 1000) / 1000;
    expect([px(layout.lineHeight), px(layout.outline), px(layout.bottom), layout.boxed]).toEqual([linePx, outlinePx, bottomPx, boxed]);
    expect((layout.side * width) / 100).toBeCloseTo(60, 9);
    expect(layout.fontSize / layout.lineHeight).toBeCloseTo(0.859, 3);
  });

  it.each([
    ['&H00FFFFFF', 'rgba(255, 255, 255, 1)'],
    ['&H66211D33', 'rgba(51, 29, 33, 0.6)'],
    ['&H80000000', 'rgba(0, 0, 0, 0.498)'],
  ])('reads the subtitle colour %s as %s', (ass, css) => {
    expect(assColorToCss(ass)).toBe(css);
  });
});

describe('a look’s vignette drawn over the frame', () => {
  /** The opacity the gradient gives at distance `d` (over the corner's), interpolated between its stops as CSS does. */
  function opacityAt(gradient: string, d: number): number {
    const stops = [...gradient.matchAll(/rgba\(0, 0, 0, ([0-9.]+)\) ([0-9.]+)%/g)].map((m) => ({ alpha: Number(m[1]), at: Number(m[2]) / 100 }));
    const after = stops.findIndex((stop) => stop.at >= d);
    if (after <= 0) return stops[Math.max(0, after)]!.alpha;
    const [a, b] = [stops[after - 1]!, stops[after]!];
    return a.alpha + ((b.alpha - a.alpha) * (d - a.at)) / (b.at - a.at);
  }

  // Measured: a flat 640×360 picture through FFmpeg's vignette=PI/5 (RGB in, RGB out); [d, level in, level out].
  it.each([
    [0, 130, 130],
    [0.436, 130, 112],
    [0.696, 205, 138],
    [0.83, 152, 86],
    [0.996, 205, 88],
    [1, 130, 55],
  ])('at %f of the corner distance, %i becomes %i', (d, before, after) => {
    const gradient = vignetteGradient(vignetteAngleOf('vignette=PI/5')!);
    expect(gradient).toMatch(/^radial-gradient\(circle farthest-corner at 50% 50%, /);
    expect(Math.abs(before * (1 - opacityAt(gradient, d)) - after)).toBeLessThan(1);
  });

  it.each([
    ['vignette', Math.PI / 5],
    ['vignette=PI/4', Math.PI / 4],
    ['vignette=angle=PI/3', Math.PI / 3],
    ['vignette=a=0.5', 0.5],
    ['vignette=PI/5:mode=backward', null],
    ['vignette=angle=PI/5:x0=w/3', null],
    ['vignette=2', null],
    ['vignette=PI*0.2', null],
  ])('%s: angle %s', (filter, angle) => {
    expect(vignetteAngleOf(filter)).toBe(angle);
  });

  it('only the vintage look has one', () => {
    expect(Object.fromEntries(COLOR_LOOKS.map((look) => [look, lookVignetteAngle(look)]))).toEqual({
      cinematic: null,
      vintage: Math.PI / 5,
      vibrant: null,
      noir: null,
      warm: null,
      cool: null,
    });
  });
});
