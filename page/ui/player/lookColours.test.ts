import { describe, expect, it } from 'vitest';
import { applyLookTable, deltaE2000, rgbToLab } from './lookColours';

/** A table of `size`³ entries from a function of the grid colour. */
function tableOf(size: number, colour: (rgb: [number, number, number]) => [number, number, number]) {
  const rgb = new Uint8Array(size ** 3 * 3);
  const step = 255 / (size - 1);
  for (let b = 0; b < size; b++) {
    for (let g = 0; g < size; g++) {
      for (let r = 0; r < size; r++) rgb.set(colour([r * step, g * step, b * step]).map(Math.round), ((b * size + g) * size + r) * 3);
    }
  }
  return { size, rgb };
}

describe('look colours', () => {
  it('looks a colour up between grid points, red varying fastest', () => {
    const identity = tableOf(5, (rgb) => rgb);
    expect(applyLookTable(identity, [0, 128, 255]).map(Math.round)).toEqual([0, 128, 255]);
    const swapped = tableOf(5, ([r, g, b]) => [b, g, r]);
    expect(applyLookTable(swapped, [255, 0, 64]).map(Math.round)).toEqual([64, 0, 255]);
    const darker = tableOf(2, ([r, g, b]) => [r / 2, g / 2, b / 2]);
    expect(applyLookTable(darker, [100, 200, 50]).map((v) => Math.round(v))).toEqual([50, 100, 25]);
  });

  // Pairs from Sharma, Wu and Dalal's CIEDE2000 test data.
  it.each<[[number, number, number], [number, number, number], number]>([
    [[50, 2.6772, -79.7751], [50, 0, -82.7485], 2.0425],
    [[50, -1.3802, -84.2814], [50, 0, -82.7485], 1.0],
    [[50, 2.5, 0], [73, 25, -18], 27.1492],
    [[2.0776, 0.0795, -1.135], [0.9033, -0.0636, -0.5514], 0.9082],
  ])('ΔE2000 of %j and %j is %f', (a, b, expected) => {
    expect(deltaE2000(a, b)).toBeCloseTo(expected, 3);
  });

  it('converts sRGB white and a grey to L*a*b*', () => {
    expect(rgbToLab([255, 255, 255]).map((v) => Math.abs(Number(v.toFixed(2))))).toEqual([100, 0, 0]);
    expect(rgbToLab([119, 119, 119])[0]).toBeCloseTo(50, 0);
  });
});
