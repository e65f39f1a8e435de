#!/usr/bin/env node
// Draws the product marks into page/public/brand/: a violet rounded tile with
// a white play-shaped "Q" cut-out. Re-running it gives the same bytes.
//   node tools/make-brand-marks.mjs [--out DIR]
import { PNG } from 'pngjs';
import { mkdirSync, writeFileSync } from 'node:fs';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';

// `--out DIR` draws the page's marks elsewhere (the test compares them with the committed ones).
const outAt = process.argv.indexOf('--out');
const outDir = outAt !== -1 ? process.argv[outAt + 1] : join(dirname(fileURLToPath(import.meta.url)), '..', 'page', 'public', 'brand');
if (!outDir) throw new Error('usage: make-brand-marks.mjs [--out DIR]');

const VIOLET_LIGHT = [0x8a, 0x6b, 0xff];
const VIOLET_DEEP = [0x5b, 0x3d, 0xe0];
const WHITE = [0xff, 0xff, 0xff];

// Signed distances in unit space (shape fits the box [0,1]²); negative inside.
function roundedBox(x, y, cx, cy, hw, hh, r) {
  const qx = Math.abs(x - cx) - hw + r;
  const qy = Math.abs(y - cy) - hh + r;
  return Math.hypot(Math.max(qx, 0), Math.max(qy, 0)) + Math.min(Math.max(qx, qy), 0) - r;
}

function ring(x, y, cx, cy, radius, thickness) {
  return Math.abs(Math.hypot(x - cx, y - cy) - radius) - thickness / 2;
}

// Rounded triangle pointing right (the play symbol) inside the ring.
function play(x, y) {
  const cx = 0.475;
  const cy = 0.5;
  const size = 0.13;
  const px = x - cx;
  const py = y - cy;
  const edges = [
    [-1, 0, -size * 0.9],
    [0.5, 0.866, -size * 0.55],
    [0.5, -0.866, -size * 0.55],
  ];
  let d = -Infinity;
  for (const [nx, ny, off] of edges) d = Math.max(d, px * nx + py * ny + off);
  return d - 0.015;
}

// The tail of the "Q": a short stroke leaving the ring at the lower right.
function tail(x, y) {
  const ax = 0.63, ay = 0.63, bx = 0.76, by = 0.76;
  const dx = bx - ax, dy = by - ay;
  const t = Math.max(0, Math.min(1, ((x - ax) * dx + (y - ay) * dy) / (dx * dx + dy * dy)));
  return Math.hypot(x - (ax + t * dx), y - (ay + t * dy)) - 0.045;
}

function coverage(distance, pixel) {
  return Math.max(0, Math.min(1, 0.5 - distance / pixel));
}

function drawMark(width, height, variant) {
  const png = new PNG({ width, height });
  png.data.fill(0);
  const scale = Math.min(width, height);
  const pixel = 1 / scale;
  const offX = (width - scale) / 2;
  const offY = (height - scale) / 2;
  for (let py = 0; py < height; py++) {
    for (let px = 0; px < width; px++) {
      const x = (px + 0.5 - offX) / scale;
      const y = (py + 0.5 - offY) / scale;
      const tile = coverage(roundedBox(x, y, 0.5, 0.5, 0.48, 0.48, 0.22), pixel);
      const glyphDistance = Math.min(ring(x, y, 0.5, 0.5, 0.24, 0.085), play(x, y), tail(x, y));
      const glyph = coverage(glyphDistance, pixel);
      const t = Math.max(0, Math.min(1, (x + y) / 2));
      const tileColour = variant === 'light' ? mix(WHITE, VIOLET_LIGHT, 0.12 + 0.1 * t) : mix(VIOLET_LIGHT, VIOLET_DEEP, t);
      const glyphColour = variant === 'light' ? mix(VIOLET_LIGHT, VIOLET_DEEP, t) : WHITE;
      const colour = mix(tileColour, glyphColour, glyph);
      const i = (py * width + px) * 4;
      if (tile === 0) continue; // fully transparent: leave zero bytes, which compress best
      png.data[i] = colour[0];
      png.data[i + 1] = colour[1];
      png.data[i + 2] = colour[2];
      png.data[i + 3] = Math.round(255 * tile);
    }
  }
  return PNG.sync.write(png, { colorType: 6 });
}

function mix(a, b, t) {
  return a.map((value, k) => Math.round(value + (b[k] - value) * t));
}

// `--icons DIR [NAME]`: the desktop icons instead, square, at the sizes the
// icon theme looks for: DIR/<n>x<n>/apps/NAME.png.
const iconsAt = process.argv.indexOf('--icons');
if (iconsAt !== -1) {
  const iconDir = process.argv[iconsAt + 1];
  const name = process.argv[iconsAt + 2] ?? 'com.quarlo.desktop';
  if (!iconDir) throw new Error('usage: make-brand-marks.mjs --icons DIR [NAME]');
  for (const size of [16, 24, 32, 48, 64, 128, 256, 512]) {
    const dir = join(iconDir, `${size}x${size}`, 'apps');
    mkdirSync(dir, { recursive: true });
    writeFileSync(join(dir, `${name}.png`), drawMark(size, size, 'violet'));
  }
} else {
  mkdirSync(outDir, { recursive: true });
  writeFileSync(join(outDir, 'quarlo-mark.png'), drawMark(325, 317, 'violet'));
  writeFileSync(join(outDir, 'quarlo-mark-light.png'), drawMark(954, 930, 'light'));
  console.log(`brand marks written to ${outDir}`);
}
