// The preview's look tables against real renders: a colour chart rendered
// with each look, every patch's colour in the export against the source
// patch's colour looked up in the table the preview draws through.
import { spawnSync } from 'node:child_process';
import { existsSync, mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join, resolve } from 'node:path';
import { afterAll, beforeAll, expect, it } from 'vitest';
import { buildRenderJob, COLOR_LOOKS, lookPreviewParts, type PlanStep } from '../../render/index';
import { keep, planOf, range } from '../../render/testPlans';
import { applyLookTable, deltaE2000, rgbToLab, type LookTable } from './lookColours';

const quarloCmd = resolve(__dirname, '../../../build/bin/quarlo-cmd');
const WIDTH = 480;
const HEIGHT = 320;
const PATCH = 80;
// The classic 24-patch colour chart, in sRGB.
const CHART = [
  0x735244, 0xc29682, 0x627a9d, 0x576c43, 0x8580b1, 0x67bdaa,
  0xd67e2c, 0x505ba6, 0xc15a63, 0x5e3c6c, 0x9dbc40, 0xe0a32e,
  0x383d96, 0x469449, 0xaf363c, 0xe7c71f, 0xbb5695, 0x0885a1,
  0xf3f3f2, 0xc8c8c8, 0xa0a0a0, 0x7a7a79, 0x555555, 0x343434,
];
let workDir = '';
let chart = '';

function ffmpeg(args: string[]): Buffer {
  const result = spawnSync('ffmpeg', ['-hide_banner', '-nostdin', '-v', 'error', '-y', ...args], { maxBuffer: 1 << 26 });
  if (result.status !== 0) throw new Error(result.stderr.toString().slice(-2000));
  return result.stdout;
}

/** The mean colour of each patch's middle (a quarter of its area) in a frame of `file` at 0.5 s. */
function patchColours(file: string): Array<[number, number, number]> {
  const rgb = ffmpeg(['-ss', '0.5', '-i', file, '-frames:v', '1', '-vf', `scale=${WIDTH}:${HEIGHT}`, '-f', 'rawvideo', '-pix_fmt', 'rgb24', '-']);
  return CHART.map((_, i) => {
    const x0 = (i % 6) * PATCH + PATCH / 4;
    const y0 = Math.floor(i / 6) * PATCH + PATCH / 4;
    const sum: [number, number, number] = [0, 0, 0];
    for (let y = y0; y < y0 + PATCH / 2; y++) {
      for (let x = x0; x < x0 + PATCH / 2; x++) for (let c = 0; c < 3; c++) sum[c] = sum[c]! + rgb[(y * WIDTH + x) * 3 + c]!;
    }
    return sum.map((value) => value / (PATCH / 2) ** 2) as [number, number, number];
  });
}

function previewTable(filter: string): LookTable {
  const result = spawnSync(quarloCmd, [], { input: JSON.stringify({ command: 'look_preview_lut', args: { filter } }) + '\n', encoding: 'utf8', maxBuffer: 1 << 26 });
  const reply = JSON.parse(result.stdout.split('\n')[0]!) as { reply?: { size: number; rgb: string }; error?: string };
  if (!reply.reply) throw new Error(`look_preview_lut failed: ${reply.error ?? result.stderr}`);
  return { size: reply.reply.size, rgb: new Uint8Array(Buffer.from(reply.reply.rgb, 'base64')) };
}

beforeAll(() => {
  workDir = mkdtempSync(join(tmpdir(), 'look-table-'));
  chart = join(workDir, 'chart.mp4');
  const boxes = CHART.map(
    (colour, i) => `drawbox=x=${(i % 6) * PATCH}:y=${Math.floor(i / 6) * PATCH}:w=${PATCH}:h=${PATCH}:t=fill:c=0x${colour.toString(16).padStart(6, '0')}`,
  ).join(',');
  ffmpeg([
    '-f', 'lavfi', '-i', `color=c=black:s=${WIDTH}x${HEIGHT}:r=10:d=1,format=rgb24,${boxes}`,
    '-f', 'lavfi', '-i', 'anullsrc=r=48000:cl=stereo', '-t', '1',
    '-c:v', 'libx264', '-qp', '0', '-pix_fmt', 'yuv420p', '-c:a', 'aac', chart,
  ]);
});

afterAll(() => {
  if (workDir) rmSync(workDir, { recursive: true, force: true });
});

it.runIf(existsSync(quarloCmd))('every look table gives each chart patch the colour its render gives it (ΔE2000 < 3 unless a vignette changes it)', () => {
  const source = patchColours(chart);
  const rows: string[] = [];
  const failures: string[] = [];
  for (const look of COLOR_LOOKS) {
    const steps: PlanStep[] = [keep(0, 1000), { type: 'grade', range: range(0, 1000), lut: look }];
    const output = join(workDir, `${look}.mp4`);
    const job = buildRenderJob({
      inputPath: chart,
      outputPath: output,
      assPath: join(workDir, `${look}.ass`),
      plan: planOf(steps),
      render: { preset: 'custom', quality: '1080p', burnCaptions: true },
      sourceDurationSec: 1,
      sourceDimensions: { width: WIDTH, height: HEIGHT },
    });
    if (job.ass) writeFileSync(job.ass.path, job.ass.content, 'utf8');
    ffmpeg(job.args.filter((arg, i, all) => arg !== '-progress' && all[i - 1] !== '-progress').map((arg, i, all) => (all[i - 1] === '-crf' ? '0' : arg)));
    const parts = lookPreviewParts(look);
    const table = previewTable(parts.perPixel);
    const exported = patchColours(output);
    const differences = source.map((colour, i) => deltaE2000(rgbToLab(applyLookTable(table, colour)), rgbToLab(exported[i]!)));
    const worst = Math.max(...differences);
    const mean = differences.reduce((a, b) => a + b, 0) / differences.length;
    rows.push(`${look}: mean ΔE2000 ${mean.toFixed(2)}, worst ${worst.toFixed(2)}${parts.leftOut.length ? ` (without ${parts.leftOut.join(', ')})` : ''}`);
    // Grain and sharpening leave a flat patch's mean alone; a vignette darkens it away from the centre,
    // which the table cannot hold (the preview draws it over the frame, apart from the table).
    if (!parts.leftOut.includes('vignette') && !(worst < 3)) failures.push(rows[rows.length - 1]!);
  }
  console.log(rows.join('\n'));
  expect(failures).toEqual([]);
});
