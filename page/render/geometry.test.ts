import { describe, expect, it } from 'vitest';
import { framingRect } from './geometry';

describe('framingRect', () => {
  it.each<[string, [number, number], number, [number, number], ReturnType<typeof framingRect>]>([
    ['the whole picture when the shapes match', [320, 180], 1, [1920, 1080], { x: 0, y: 0, width: 320, height: 180 }],
    ['the middle 1/1.3 of each side, even', [320, 180], 1.3, [1920, 1080], { x: 36, y: 20, width: 246, height: 138 }],
    ['a zoom below 1 as none', [320, 180], 0.5, [1920, 1080], { x: 0, y: 0, width: 320, height: 180 }],
    ['a portrait frame from the middle of a landscape picture', [1920, 1080], 1, [1080, 1920], { x: 656, y: 0, width: 606, height: 1080 }],
    ['a thin strip of a very wide picture, before any scaling', [8000, 200], 1, [1920, 1080], { x: 3822, y: 0, width: 354, height: 200 }],
    ['odd source sides rounded down to even', [1279, 719], 1, [1278, 718], { x: 0, y: 0, width: 1278, height: 718 }],
    ['a tiny picture zoomed far keeps at least 2 × 2', [4, 4], 10, [1920, 1080], { x: 0, y: 0, width: 2, height: 2 }],
  ])('%s', (_name, [width, height], zoom, [frameWidth, frameHeight], expected) => {
    const rect = framingRect({ width, height }, zoom, { width: frameWidth, height: frameHeight });
    expect(rect).toEqual(expected);
    for (const value of Object.values(rect)) expect(value % 2).toBe(0);
    expect(rect.x + rect.width).toBeLessThanOrEqual(width);
    expect(rect.y + rect.height).toBeLessThanOrEqual(height);
  });
});
