// What you see is what you render: frame stepping lands on consecutive
// frames (read from a frame number drawn into every frame as a row of
// blocks), the 9:16 preview shows the centre the export keeps, and the
// preview and the exported file agree at several output times (luma PSNR
// and the caption box). Figures go to results/preview-export/.
import { execFileSync } from 'node:child_process';
import { mkdirSync, readFileSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { PNG } from 'pngjs';
import { expect, inject, it } from 'vitest';
import { deltaE2000, rgbToLab } from '../../../page/ui/player/lookColours';
import { App, freshProfile, journey, LocalCloud, probe, resultsDir, runTool, scratchDir, sleep } from '../harness';

const media = inject('media');
const dir = scratchDir(media.workDir, 'preview-export');
const shots = join(resultsDir, 'preview-export');
const clip = join(dir, 'counter.mp4');
const output = join(dir, 'short.mp4');
let cloud: LocalCloud;
let app: App;

const WIDTH = 1280;
const HEIGHT = 720;
const BLOCK = 80; // sixteen blocks across the top band, one bit of the frame number each
const GREY_FROM = 420; // the rows below are flat grey, where a caption box stands out

interface Image {
  width: number;
  height: number;
  rgb: Buffer;
}

function readPng(file: string): Image {
  const png = PNG.sync.read(readFileSync(file));
  const rgb = Buffer.alloc(png.width * png.height * 3);
  for (let i = 0; i < png.width * png.height; i++) png.data.copy(rgb, i * 3, i * 4, i * 4 + 3);
  return { width: png.width, height: png.height, rgb };
}

const luma = (image: Image, x: number, y: number) => {
  const i = (Math.min(image.height - 1, Math.max(0, y)) * image.width + Math.min(image.width - 1, Math.max(0, x))) * 3;
  return 0.299 * image.rgb[i]! + 0.587 * image.rgb[i + 1]! + 0.114 * image.rgb[i + 2]!;
};

/** The frame number drawn into the top band of a picture that shows the whole source. */
function frameNumberIn(image: Image): number {
  let value = 0;
  const y = Math.round(((BLOCK / 2) / HEIGHT) * image.height);
  for (let bit = 0; bit < WIDTH / BLOCK; bit++) {
    const x = Math.round(((bit * BLOCK + BLOCK / 2) / WIDTH) * image.width);
    if (luma(image, x, y) > 128) value += 2 ** bit;
  }
  return value;
}

/** A frame of the exported file at `atSec`, scaled to `width` × `height`. */
function exportedFrame(atSec: number, width: number, height: number, file = output): Image {
  const rgb = execFileSync(
    'ffmpeg',
    ['-hide_banner', '-loglevel', 'error', '-ss', atSec.toFixed(3), '-i', file, '-frames:v', '1', '-vf', `scale=${width}:${height}:flags=area`, '-f', 'rawvideo', '-pix_fmt', 'rgb24', '-'],
    { maxBuffer: 64 * 1024 * 1024 },
  );
  return { width, height, rgb };
}

function lumaPsnr(a: Image, b: Image): number {
  let sum = 0;
  for (let y = 0; y < a.height; y++) for (let x = 0; x < a.width; x++) sum += (luma(a, x, y) - luma(b, x, y)) ** 2;
  const mse = sum / (a.width * a.height);
  return mse === 0 ? 99 : 10 * Math.log10((255 * 255) / mse);
}

/**
 * The box of pixels in the lower part that are not the flat grey: the caption, as fractions of the height
 * (its width too). The frame's rounded corners are left out: a caption keeps its side margins clear.
 */
function captionBox(image: Image): { top: number; height: number; width: number } | null {
  let top = Infinity;
  let bottom = -1;
  let left = Infinity;
  let right = -1;
  const side = Math.round(image.width * 0.02) + 4;
  for (let y = Math.round(image.height * 0.75); y < image.height - 2; y++) {
    for (let x = side; x < image.width - side; x++) {
      if (Math.abs(luma(image, x, y) - 128) > 24) {
        top = Math.min(top, y);
        bottom = Math.max(bottom, y);
        left = Math.min(left, x);
        right = Math.max(right, x);
      }
    }
  }
  if (bottom < 0) return null;
  return { top: top / image.height, height: (bottom - top + 1) / image.height, width: (right - left + 1) / image.height };
}

/**
 * The player's frame box as the screen shows it. Cut from a screenshot of
 * the window: an element screenshot places the video layer wrongly.
 */
async function frameShot(name: string, painted: (image: Image) => boolean = () => true): Promise<Image> {
  // A software-painted view may show the new frame a moment late (black at first).
  for (let attempt = 0; ; attempt++) {
    const image = await frameShotOnce(name);
    if (attempt >= 12 || (meanLuma(image) > 8 && painted(image))) return image;
    await sleep(300);
  }
}

/** Mean brightness of the upper two thirds, where no caption sits. */
function meanLuma(image: Image): number {
  let sum = 0;
  let count = 0;
  for (let y = 0; y < (image.height * 2) / 3; y += 4) {
    for (let x = 0; x < image.width; x += 4) {
      sum += luma(image, x, y);
      count += 1;
    }
  }
  return sum / count;
}

async function frameShotOnce(name: string): Promise<Image> {
  // Every picture in the frame (a transition's outgoing one too) has finished seeking and painted.
  await app.browser.executeAsync((done: () => void) => {
    const videos = Array.from(document.querySelectorAll<HTMLVideoElement>('[data-testid=player-frame] video'));
    const settle = () => requestAnimationFrame(() => requestAnimationFrame(() => setTimeout(done, 250)));
    const waitFor = (index: number): void => {
      const video = videos[index];
      if (!video) {
        settle();
        return;
      }
      if (video.seeking) video.addEventListener('seeked', () => waitFor(index + 1), { once: true });
      else waitFor(index + 1);
    };
    waitFor(0);
  });
  const box = await app.browser.execute(() => {
    const frame = document.querySelector('[data-testid=player-frame]')!;
    // The page's header stays at the top while the page scrolls: a frame partly under it is brought below it.
    const covered = Math.max(0, ...Array.from(document.querySelectorAll('header')).map((header) => header.getBoundingClientRect().bottom));
    if (frame.getBoundingClientRect().top < covered) frame.scrollIntoView({ block: 'center' });
    const rect = document.querySelector('[data-testid=player-frame]')!.getBoundingClientRect();
    const scale = window.devicePixelRatio || 1;
    return { x: rect.left * scale, y: rect.top * scale, width: rect.width * scale, height: rect.height * scale };
  });
  const page = PNG.sync.read(Buffer.from(await app.browser.takeScreenshot(), 'base64'));
  const x0 = Math.ceil(box.x);
  const y0 = Math.ceil(box.y);
  const width = Math.floor(box.x + box.width) - x0;
  const height = Math.floor(box.y + box.height) - y0;
  const cut = new PNG({ width, height });
  PNG.bitblt(page, cut, x0, y0, width, height, 0, 0);
  const file = join(shots, `${name}.png`);
  writeFileSync(file, PNG.sync.write(cut));
  return readPng(file);
}

async function videoTime(): Promise<number> {
  return app.browser.execute(() => document.querySelector<HTMLVideoElement>('[data-testid=player-video]')!.currentTime);
}

async function clickTimelineAt(fraction: number): Promise<void> {
  const strip = app.browser.$('[data-testid=timeline-strip]');
  const size = await strip.getSize();
  await strip.click({ x: Math.round((fraction - 0.5) * size.width), y: 0 });
}


// The second clip: 6 s at 30 fps, 640 × 360; a colour chart of 18 patches in
// the upper left (for looks), moving test pictures elsewhere (for blends).
const CHART_WIDTH = 640;
const CHART_HEIGHT = 360;
const PATCH = 80;
const CHART = [
  0x735244, 0xc29682, 0x627a9d, 0x576c43, 0x8580b1, 0x67bdaa,
  0xd67e2c, 0x505ba6, 0xc15a63, 0x5e3c6c, 0x9dbc40, 0xe0a32e,
  0x383d96, 0x469449, 0xaf363c, 0xe7c71f, 0xbb5695, 0x0885a1,
];
const chartClip = join(dir, 'chart.mp4');
const coverSong = join(dir, 'song.mp3');
const flatGrey = join(dir, 'flat-grey.mp4');

/** The mean colour of each chart patch's middle in a picture of the whole chart clip frame. */
function patchColours(image: Image): Array<[number, number, number]> {
  return CHART.map((_, i) => {
    const sx = (i % 6) * PATCH + PATCH * 0.3;
    const sy = Math.floor(i / 6) * PATCH + PATCH * 0.3;
    const x0 = Math.round((sx / CHART_WIDTH) * image.width);
    const x1 = Math.round(((sx + PATCH * 0.4) / CHART_WIDTH) * image.width);
    const y0 = Math.round((sy / CHART_HEIGHT) * image.height);
    const y1 = Math.round(((sy + PATCH * 0.4) / CHART_HEIGHT) * image.height);
    const sum: [number, number, number] = [0, 0, 0];
    for (let y = y0; y < y1; y++) {
      for (let x = x0; x < x1; x++) for (let c = 0; c < 3; c++) sum[c] = sum[c]! + image.rgb[(y * image.width + x) * 3 + c]!;
    }
    const count = (x1 - x0) * (y1 - y0);
    return sum.map((value) => value / count) as [number, number, number];
  });
}

/** ΔE2000 between the chart's patches in two pictures: of the mean colour over all patches, and the mean of the patches' own. */
function chartDifference(a: Image, b: Image): { meanColour: number; perPatch: number } {
  const pa = patchColours(a);
  const pb = patchColours(b);
  const mean = (colours: Array<[number, number, number]>) =>
    [0, 1, 2].map((c) => colours.reduce((sum, colour) => sum + colour[c]!, 0) / colours.length) as [number, number, number];
  const perPatch = pa.reduce((sum, colour, i) => sum + deltaE2000(rgbToLab(colour), rgbToLab(pb[i]!)), 0) / pa.length;
  return { meanColour: deltaE2000(rgbToLab(mean(pa)), rgbToLab(mean(pb))), perPatch };
}

/**
 * Mean luma in five rings around the centre (by distance over the corner's: where a vignette darkens), and
 * the largest difference between two pictures' rings, in levels. Grain averages out over a ring. The top and
 * bottom bands are left out: the preview's notes ("approximate" mark, player notices) lie there.
 */
function vignetteRingDifference(a: Image, b: Image): number {
  const rings = (image: Image) => {
    const sums = [0, 0, 0, 0, 0];
    const counts = [0, 0, 0, 0, 0];
    const corner = Math.hypot(image.width / 2, image.height / 2);
    for (let y = Math.round(image.height * 0.12); y < image.height * 0.86; y++) {
      for (let x = 0; x < image.width; x++) {
        const ring = Math.min(4, Math.floor((Math.hypot(x + 0.5 - image.width / 2, y + 0.5 - image.height / 2) / corner) * 5));
        sums[ring]! += luma(image, x, y);
        counts[ring]! += 1;
      }
    }
    return sums.map((sum, i) => sum / Math.max(1, counts[i]!));
  };
  const ra = rings(a);
  const rb = rings(b);
  return Math.max(...ra.map((value, i) => Math.abs(value - rb[i]!)));
}

/** Luma SSIM over 8 × 8 windows (step 4). */
function lumaSsim(a: Image, b: Image): number {
  const c1 = (0.01 * 255) ** 2;
  const c2 = (0.03 * 255) ** 2;
  let total = 0;
  let windows = 0;
  for (let y = 0; y + 8 <= a.height; y += 4) {
    for (let x = 0; x + 8 <= a.width; x += 4) {
      let ma = 0, mb = 0, va = 0, vb = 0, cov = 0;
      for (let j = 0; j < 8; j++) for (let i = 0; i < 8; i++) { ma += luma(a, x + i, y + j); mb += luma(b, x + i, y + j); }
      ma /= 64;
      mb /= 64;
      for (let j = 0; j < 8; j++) {
        for (let i = 0; i < 8; i++) {
          const da = luma(a, x + i, y + j) - ma;
          const db = luma(b, x + i, y + j) - mb;
          va += da * da;
          vb += db * db;
          cov += da * db;
        }
      }
      va /= 63;
      vb /= 63;
      cov /= 63;
      total += ((2 * ma * mb + c1) * (2 * cov + c2)) / ((ma * ma + mb * mb + c1) * (va + vb + c2));
      windows += 1;
    }
  }
  return total / windows;
}

interface Capture {
  outputSec: number;
  image: Image;
  lookDrawing: string | null;
}

/** The preview at each source time (seconds of `durationSec`), with the output time it shows and how its look is drawn. */
async function previewCaptures(plan: string, sourceSecs: number[], durationSec: number): Promise<Capture[]> {
  const captures: Capture[] = [];
  for (const [i, sec] of sourceSecs.entries()) {
    await clickTimelineAt(sec / durationSec);
    let image = await frameShot(`${plan}-preview-${i + 1}`);
    // A view left unpainted after every retry is often painted by a second seek to the same place.
    if (meanLuma(image) <= 8) {
      await clickTimelineAt(sec / durationSec);
      image = await frameShot(`${plan}-preview-${i + 1}`);
    }
    const { outputMs, lookDrawing } = await app.browser.execute(() => ({
      outputMs: Number(document.querySelector('[data-testid=player-frame]')?.getAttribute('data-output-ms') ?? 'NaN'),
      lookDrawing: document.querySelector('[data-testid=player-video]')?.getAttribute('data-look-drawing') ?? null,
    }));
    captures.push({ outputSec: outputMs / 1000, image, lookDrawing });
  }
  return captures;
}

/** Turns a switch (a button with aria-checked) on or off. */
async function setSwitch(label: string, on: boolean): Promise<void> {
  const toggle = app.browser.$(`//button[@aria-checked and contains(normalize-space(.), ${JSON.stringify(label)})]`);
  await toggle.waitForClickable({ timeout: 10000, timeoutMsg: `no switch "${label}"` });
  if ((await toggle.getAttribute('aria-checked')) !== String(on)) await toggle.click();
}

/** Makes a clip of `picture` (an FFmpeg source) with a tone, `durationSec` long, and opens it in place of the current one. */
async function openClip(file: string, picture: string, durationSec: number): Promise<void> {
  await runTool('ffmpeg', [
    '-hide_banner', '-loglevel', 'error', '-y',
    '-f', 'lavfi', '-i', picture,
    '-f', 'lavfi', '-i', `sine=f=330:r=48000:d=${durationSec}`,
    '-c:v', 'libx264', '-preset', 'ultrafast', '-crf', '10', '-g', '30', '-pix_fmt', 'yuv420p', '-c:a', 'aac', '-t', String(durationSec), file,
  ]);
  await app.chooseFile('Change', 'Open', file);
  await app.browser.waitUntil(
    async () =>
      (await app.browser.execute((seconds: number) => {
        const video = document.querySelector<HTMLVideoElement>('[data-testid=player-video]');
        return video?.src.endsWith('.mp4') && video.readyState >= 2 && Math.abs(video.duration - seconds) < 0.2;
      }, durationSec)) === true,
    { timeout: 45000, interval: 200, timeoutMsg: `${file} did not load` },
  );
  await sleep(1500);
}

/** A screenshot of the window with the UI in Arabic, then back to English. */
async function screenshotInArabic(name: string): Promise<void> {
  await app.click('عربي');
  await app.waitForDocumentDirection('rtl', 'ar');
  await app.screenshot(name);
  await app.click('EN');
  await app.waitForDocumentDirection('ltr', 'en');
}

async function exportTo(file: string): Promise<void> {
  await app.chooseFile('Render & export', 'Save', file);
  const name = file.slice(file.lastIndexOf('/') + 1);
  await app.browser.waitUntil(async () => (await app.bodyText()).includes(`Exported → ${name}`), {
    timeout: 240000,
    interval: 250,
    timeoutMsg: `the render of ${name} did not finish`,
  });
}

interface ComparisonRow {
  plan: string;
  outputSec: number;
  /** Under Xvfb the web view sometimes paints a paused, just-sought video late or not at all: such a capture is recorded, not compared. */
  painted: boolean;
  lumaPsnrDb: number;
  lumaSsim: number;
  lookDrawing: string | null;
  deltaEMeanColour: number | null;
  deltaEPerPatch: number | null;
  /** The caption box's top and height, preview against export, as fractions of the frame height (null: no caption measured). */
  captionTopDiff: number | null;
  captionHeightDiff: number | null;
  captionWidthDiff: number | null;
  /** The largest difference of a ring's mean luma around the centre (levels), where a vignette is compared. */
  vignetteRingDiff: number | null;
}

const comparison: ComparisonRow[] = [];

/** How far the caption box in a preview capture lies from the exported one's, as fractions of the frame height. */
function captionDifference(preview: Image, exported: Image): { top: number | null; height: number | null; width: number | null } {
  const inPreview = captionBox(preview);
  const inExport = captionBox(exported);
  if (!inPreview || !inExport) return { top: null, height: null, width: null };
  const difference = (key: 'top' | 'height' | 'width') => Number(Math.abs(inPreview[key] - inExport[key]).toFixed(4));
  return { top: difference('top'), height: difference('height'), width: difference('width') };
}

/** Whether a row's caption box agrees with the export's within 1 % of the frame height. */
const captionAgrees = (row: { captionTopDiff: number | null; captionHeightDiff: number | null; captionWidthDiff: number | null }) =>
  [row.captionTopDiff, row.captionHeightDiff, row.captionWidthDiff].every((difference) => difference !== null && difference < 0.01);

/**
 * Each preview capture against the exported frame shown at the same output
 * time; `measure` names what else to compare: the chart's colours, the caption box or the vignette.
 */
function compare(plan: string, captures: Capture[], file: string, measure: 'chart' | 'caption' | 'vignette' | null): ComparisonRow[] {
  const fps = 30;
  const rows = captures.map(({ outputSec, image, lookDrawing }) => {
    // The preview shows the frame whose time has come; a seeking decode starts from the first frame at or after its point.
    const frameStart = Math.floor(outputSec * fps + 1e-6) / fps;
    const exported = exportedFrame(Math.max(0, frameStart - 0.001), image.width, image.height, file);
    writePng(`${plan.replaceAll(' ', '-')}-export-${outputSec.toFixed(3)}`, exported);
    const colour = measure === 'chart' ? chartDifference(image, exported) : null;
    const caption = measure === 'caption' ? captionDifference(image, exported) : { top: null, height: null, width: null };
    return {
      plan,
      outputSec: Number(outputSec.toFixed(3)),
      painted: meanLuma(image) > 8,
      lumaPsnrDb: Number(lumaPsnr(image, exported).toFixed(2)),
      lumaSsim: Number(lumaSsim(image, exported).toFixed(4)),
      lookDrawing,
      deltaEMeanColour: colour ? Number(colour.meanColour.toFixed(2)) : null,
      deltaEPerPatch: colour ? Number(colour.perPatch.toFixed(2)) : null,
      captionTopDiff: caption.top,
      captionHeightDiff: caption.height,
      captionWidthDiff: caption.width,
      vignetteRingDiff: measure === 'vignette' ? Number(vignetteRingDifference(image, exported).toFixed(2)) : null,
    };
  });
  record(rows);
  return rows;
}

/** Adds rows to the comparison table, written out each time so a later failure keeps what was measured. */
function record(rows: ComparisonRow[]): void {
  comparison.push(...rows);
  writeFileSync(join(shots, 'comparison-plans.md'), comparisonTable(comparison) + '\n');
}

function writePng(name: string, image: Image): void {
  writeFileSync(join(shots, `${name}.png`), PNG.sync.write(Object.assign(new PNG({ width: image.width, height: image.height }), { data: rgba(image) })));
}

function rgba(image: Image): Buffer {
  const data = Buffer.alloc(image.width * image.height * 4, 255);
  for (let i = 0; i < image.width * image.height; i++) image.rgb.copy(data, i * 4, i * 3, i * 3 + 3);
  return data;
}

/** The comparison as a Markdown table, for the record. */
function comparisonTable(rows: ComparisonRow[]): string {
  const lines = [
    '| plan | output time (s) | painted | luma PSNR (dB) | luma SSIM | look drawn | ΔE2000 mean colour | ΔE2000 per patch | caption top Δ (of frame height) | caption height Δ (of frame height) | caption width Δ (of frame height) | vignette ring Δ (luma levels) |',
    '|---|---|---|---|---|---|---|---|---|---|---|---|',
    ...rows.map((row) =>
      `| ${row.plan} | ${row.outputSec.toFixed(3)} | ${row.painted ? 'yes' : 'no'} | ${row.lumaPsnrDb} | ${row.lumaSsim} | ${row.lookDrawing ?? '–'} | ${row.deltaEMeanColour ?? '–'} | ${row.deltaEPerPatch ?? '–'} | ${row.captionTopDiff ?? '–'} | ${row.captionHeightDiff ?? '–'} | ${row.captionWidthDiff ?? '–'} | ${row.vignetteRingDiff ?? '–'} |`,
    ),
  ];
  return lines.join('\n');
}

journey(
  'the preview shows what the export holds',
  () => {
    it('steps frame by frame onto consecutive frames', async () => {
      mkdirSync(shots, { recursive: true });
      // 20 s at 30 fps: the frame number in binary across the top, drawn as
      // text too, a test pattern in the middle and flat grey at the bottom.
      // Chroma rows count in their own (halved) units.
      const flatChroma = `if(lt(Y*${HEIGHT}/H,${BLOCK})+gte(Y*${HEIGHT}/H,${GREY_FROM}),128,p(X,Y))`;
      const bits = `if(lt(Y,${BLOCK}),if(mod(floor(N/pow(2,floor(X/${BLOCK}))),2),235,16),if(gte(Y,${GREY_FROM}),128,p(X,Y)))`;
      await runTool('ffmpeg', [
        '-hide_banner', '-loglevel', 'error', '-y',
        '-f', 'lavfi', '-i', `testsrc2=s=${WIDTH}x${HEIGHT}:r=30:d=20`,
        '-f', 'lavfi', '-i', 'sine=f=440:r=48000:d=20',
        '-vf', `format=yuv420p,geq=lum='${bits}':cb='${flatChroma}':cr='${flatChroma}'`,
        '-c:v', 'libx264', '-preset', 'ultrafast', '-crf', '12', '-g', '30', '-pix_fmt', 'yuv420p', '-c:a', 'aac', '-t', '20', clip,
      ]);
      cloud = await LocalCloud.start(dir);
      app = await App.launch({ profile: freshProfile(dir), cloud: cloud.settings, journey: 'preview-export' });
      await app.signUp('Viewer', 'frames@example.com', 'frames-pass');
      await app.waitForText('Import footage to begin');
      await app.chooseFile('Import video', 'Open', clip);
      await app.browser.waitUntil(
        async () => (await app.browser.execute(() => document.querySelector<HTMLVideoElement>('[data-testid=player-video]')?.readyState ?? 0)) >= 2,
        { timeout: 20000, interval: 100, timeoutMsg: 'the clip did not load' },
      );

      // The player moves to its quick-seeking copy once it is made: step on that one.
      await app.waitForText('Quick playback', 120000);
      await sleep(1000);
      await clickTimelineAt(12 / 20);
      // The view may paint nothing until the first frame step: the clicked frame comes from the position.
      const clickedSec = await videoTime();
      const start = Math.floor(clickedSec * 30 + 0.01);
      const first = frameNumberIn(await frameShot('step-00'));
      const presses = [1, 1, -1, -1, 1, 1, 1, 1, 1, -1, -1, -1, 1, -1, 1, 1, -1, -1, -1, -1];
      // null: the web view had not painted the paused, just-stepped frame (black) after every retry.
      const read: Array<number | null> = [];
      const expected: number[] = [];
      let at = start;
      for (const [i, press] of presses.entries()) {
        await app.browser.$(`//button[@aria-label=${press > 0 ? '"Next frame"' : '"Previous frame"'}]`).click();
        at += press;
        expected.push(at);
        // Frame 0 is never stepped to here: a band read as 0 is a picture not painted yet.
        const shown = await frameShot(`step-${String(i + 1).padStart(2, '0')}`, (image) => frameNumberIn(image) !== 0);
        read.push(meanLuma(shown) > 8 && frameNumberIn(shown) !== 0 ? frameNumberIn(shown) : null);
      }
      writeFileSync(join(shots, 'frame-steps.json'), JSON.stringify({ clickedSec, start, firstShown: first, presses, read, expected }, null, 1));
      expect(Math.abs(clickedSec - 12)).toBeLessThan(0.5);
      // Under Xvfb a paused, just-sought video is sometimes painted only with the next seek (seen on a
      // loaded machine: 2 of 20 captures black for 8 s, the next step painted right). Such a capture says
      // nothing about which frame the step chose; every painted one must be exactly the expected frame.
      expect(read.filter((frame) => frame !== null).length).toBeGreaterThanOrEqual(15);
      expect(read.map((frame, i) => (frame === null ? null : expected[i]))).toEqual(read);
    });

    it('previews 9:16 with a zoom and a caption as the export frames it', async () => {
      await app.click('Shorts · 9:16');
      await app.click('Dynamic zoom');
      await app.click('Color grade'); // a look is drawn approximately; this comparison is about geometry
      await app.input('e.g. مرحبا بك / Welcome').setValue('Hello Quarlo');
      await app.click('Preview edit');
      await app.browser.$('//button[@aria-label="Pause"]').click();

      const previews: Array<{ atSec: number; image: Image }> = [];
      for (const fraction of [0.1, 0.3, 0.5, 0.7, 0.9]) {
        await clickTimelineAt(fraction);
        const image = await frameShot(`preview-at-${fraction}`);
        previews.push({ atSec: await videoTime(), image });
      }
      // Taken once a capture has shown the frame painted and the player in view (right after "Preview edit"
      // the web view may not have painted the paused picture yet).
      await app.screenshot('preview-9x16-zoom-en');
      await screenshotInArabic('preview-9x16-zoom-ar');

      await app.chooseFile('Render & export', 'Save', output);
      await app.browser.waitUntil(async () => (await app.bodyText()).includes('Exported → short.mp4'), {
        timeout: 240000,
        interval: 250,
        timeoutMsg: 'the render did not finish',
      });
      expect(probe(output).video).toMatchObject({ width: 1080, height: 1920 });

      const rows = previews.map(({ atSec, image }) => {
        const exported = exportedFrame(atSec, image.width, image.height);
        writePng(`9x16-export-${atSec.toFixed(3)}`, exported);
        const caption = captionDifference(image, exported);
        return {
          atSec: Number(atSec.toFixed(3)),
          // Under Xvfb the web view sometimes paints a paused, just-sought video late or not at all:
          // such a capture is black above the caption and is recorded, not compared.
          painted: meanLuma(image) > 8,
          lumaPsnrDb: Number(lumaPsnr(image, exported).toFixed(2)),
          lumaSsim: Number(lumaSsim(image, exported).toFixed(4)),
          captionPreview: captionBox(image),
          captionExport: captionBox(exported),
          captionTopDiff: caption.top,
          captionHeightDiff: caption.height,
          captionWidthDiff: caption.width,
        };
      });
      writeFileSync(join(shots, 'comparison.json'), JSON.stringify(rows, null, 1));
      record(
        rows.map((row) => ({
          plan: '9:16, zoom, glass caption',
          outputSec: row.atSec,
          painted: row.painted,
          lumaPsnrDb: row.lumaPsnrDb,
          lumaSsim: row.lumaSsim,
          lookDrawing: null,
          deltaEMeanColour: null,
          deltaEPerPatch: null,
          captionTopDiff: row.captionTopDiff,
          captionHeightDiff: row.captionHeightDiff,
          captionWidthDiff: row.captionWidthDiff,
          vignetteRingDiff: null,
        })),
      );
      const compared = rows.filter((row) => row.painted);
      expect(compared.length).toBeGreaterThanOrEqual(2);
      // Geometry within 1 % of the frame height; the picture itself close (scaling and encoding differ).
      // A capture the web view painted only in part under Xvfb can miss the caption, so at least two
      // painted captures must agree, and the rest are in comparison.json.
      const agreeing = compared.filter((row) => captionAgrees(row) && row.lumaPsnrDb > 22);
      expect(agreeing.length, JSON.stringify(rows)).toBeGreaterThanOrEqual(2);
    });

    it('plays the exported file in its own mode, with a way back to the source', async () => {
      await app.browser.$('[data-testid=play-result]').click();
      await app.browser.waitUntil(
        async () => (await app.browser.execute(() => document.querySelector('[data-testid=player-frame]')?.getAttribute('data-mode'))) === 'result',
        { timeout: 10000, interval: 100, timeoutMsg: 'the player did not switch to the result' },
      );
      await app.browser.waitUntil(
        async () => (await app.browser.execute(() => document.querySelector<HTMLVideoElement>('[data-testid=player-video]')!.currentTime)) > 1,
        { timeout: 30000, interval: 200, timeoutMsg: 'the result did not play' },
      );
      await app.screenshot('result-playing-en');
      await screenshotInArabic('result-playing-ar');
      await app.click('Back to the source');
      await app.browser.waitUntil(
        async () => (await app.browser.execute(() => document.querySelector('[data-testid=player-frame]')?.getAttribute('data-mode'))) === 'source',
        { timeout: 10000, interval: 100, timeoutMsg: 'no way back to the source' },
      );
    });

    it('draws the kinetic and the clean caption styles where the export burns them in', async () => {
      // A user gets these styles from the AI command (the templates carry them too): a quoted
      // caption in the kinetic style, then the same caption restyled by a follow-up command.
      const command = app.input('e.g. add punchy zoom on reactions, glass captions');
      const times = [2, 6, 10, 14, 18];
      for (const style of ['kinetic', 'clean']) {
        await command.setValue(style === 'kinetic' ? 'kinetic captions "Hello Quarlo"' : 'clean captions');
        await app.click('Generate');
        await app.waitForText('AI PLAN', 120000);
        if (style === 'kinetic') {
          // The planner may choose the frame: this comparison is of a 16:9 frame, the 9:16 one is above.
          await app.click('YouTube · 16:9');
          await app.click('Preview edit');
          await app.browser.$('//button[@aria-label="Pause"]').click();
        }
        await app.browser.waitUntil(
          async () =>
            (await app.browser.execute(() => document.querySelector('[data-testid=preview-captions] [data-caption-style]')?.getAttribute('data-caption-style') ?? null)) === style,
          { timeout: 120000, interval: 250, timeoutMsg: `the preview does not draw the ${style} caption` },
        );
        const captures = await previewCaptures(`caption-${style}`, times, 20);
        await app.screenshot(`preview-caption-${style}-en`);
        const file = join(dir, `caption-${style}.mp4`);
        await exportTo(file);
        const rows = compare(`caption ${style}`, captures, file, 'caption');
        // As above: painted captures whose picture matches must agree on the caption box within 1 % of the height.
        const agreeing = rows.filter((row) => row.painted && row.lumaPsnrDb > 22 && captionAgrees(row));
        expect(agreeing.length, JSON.stringify(rows)).toBeGreaterThanOrEqual(3);
      }
      await app.click('Clear AI plan — use manual controls');
    });

    it('draws two looks through the render’s own colours on a colour chart', async () => {
      const boxes = CHART.map(
        (colour, i) => `drawbox=x=${(i % 6) * PATCH}:y=${Math.floor(i / 6) * PATCH}:w=${PATCH}:h=${PATCH}:t=fill:c=0x${colour.toString(16).padStart(6, '0')}`,
      ).join(',');
      await openClip(chartClip, `testsrc2=s=${CHART_WIDTH}x${CHART_HEIGHT}:r=30:d=6,format=rgb24,${boxes}`, 6);
      // The edit's settings carry over to a new clip: back to a plain 16:9 edit with the cinematic look.
      await app.click('YouTube · 16:9');
      await setSwitch('Dynamic zoom', false);
      await setSwitch('Color grade', true);
      await app.click('Cinematic');
      const caption = app.input('e.g. مرحبا بك / Welcome');
      await caption.click();
      await app.browser.keys(['Control', 'a']);
      await app.browser.keys('Delete');
      await app.browser.waitUntil(async () => (await caption.getValue()) === '', { timeout: 10000, timeoutMsg: 'the caption stayed' });
      await app.click('Preview edit');
      await app.browser.$('//button[@aria-label="Pause"]').click();
      const times = [0.5, 1.7, 2.9, 4.1, 5.3];
      for (const look of ['cinematic', 'warm']) {
        if (look === 'warm') await app.click('Warm');
        const captures = await previewCaptures(`look-${look}`, times, 6);
        if (look === 'warm') {
          await app.screenshot('preview-look-warm-en');
          await screenshotInArabic('preview-look-warm-ar');
        }
        const file = join(dir, `look-${look}.mp4`);
        await exportTo(file);
        const rows = compare(`look ${look}`, captures, file, 'chart');
        // Where the web view draws through the table, the colours are the render's. Only captures of the
        // same picture count (luma above 22 dB): under load one capture once cut its box out of the page
        // below the frame (8 dB), which says nothing about colour.
        const tabled = rows.filter((row) => row.painted && row.lookDrawing === 'table' && row.lumaPsnrDb > 22);
        for (const row of tabled) expect(row.deltaEMeanColour, JSON.stringify(row)).toBeLessThan(3);
        expect(tabled.length, `WebGL 2 draws the look: ${JSON.stringify(rows)}`).toBeGreaterThanOrEqual(3);
        expect(rows.filter((row) => row.lumaPsnrDb > 22).length, JSON.stringify(rows)).toBeGreaterThanOrEqual(3);
      }
    });

    it('blends a crossfade over its real length', async () => {
      await setSwitch('Color grade', false);
      // Cut 2–3 s of source with the in and out marks.
      await clickTimelineAt(2 / 6);
      await app.browser.keys('i');
      await clickTimelineAt(3 / 6);
      await app.browser.keys('o');
      await app.browser.$('[data-testid=timeline-marked]').waitForExist({ timeout: 10000 });
      await app.browser.keys('Delete');
      await app.browser.$('[data-testid=timeline-hand-cut]').waitForExist({ timeout: 10000 });
      await app.click('Crossfade');
      // Source 3.1–3.4 s plays at output 2.1–2.4 s, inside the 500 ms crossfade from the cut at 2 s.
      const captures = await previewCaptures('crossfade', [1.0, 3.1, 3.25, 3.4, 4.5], 6);
      await app.screenshot('preview-crossfade-en');
      await screenshotInArabic('preview-crossfade-ar');
      const file = join(dir, 'crossfade.mp4');
      await exportTo(file);
      const rows = compare('crossfade', captures, file, null);
      const blended = rows.filter((row) => row.outputSec >= 2 && row.outputSec < 2.5);
      expect(blended.length, JSON.stringify(rows)).toBeGreaterThanOrEqual(2);
      expect(blended.filter((row) => row.lumaPsnrDb > 22).length, JSON.stringify(rows)).toBeGreaterThanOrEqual(2);
    });

    it('shows a sound file’s cover as the export does', async () => {
      await runTool('ffmpeg', [
        '-hide_banner', '-loglevel', 'error', '-y',
        '-f', 'lavfi', '-i', 'sine=f=440:r=44100:d=4',
        '-f', 'lavfi', '-i', 'testsrc2=s=400x400:d=1,format=rgb24',
        '-map', '0:a', '-map', '1:v', '-frames:v', '1', '-c:a', 'libmp3lame', '-c:v', 'png', '-disposition:v', 'attached_pic', coverSong,
      ]);
      await app.chooseFile('Change', 'Open', coverSong);
      await app.browser.$('[data-testid=player-cover]').waitForExist({ timeout: 45000, timeoutMsg: 'no cover shown' });
      await app.click('Preview edit');
      await app.browser.$('//button[@aria-label="Pause"]').click().catch(() => undefined);
      const captures = await previewCaptures('cover', [0.4, 1.2, 2.0, 2.8, 3.6], 4);
      await app.screenshot('preview-cover-en');
      await screenshotInArabic('preview-cover-ar');
      const file = join(dir, 'cover.mp4');
      await exportTo(file);
      const rows = compare('audio with cover', captures, file, null);
      expect(rows.filter((row) => row.lumaPsnrDb > 22).length, JSON.stringify(rows)).toBeGreaterThanOrEqual(3);
    });

    it('darkens the corners as the vintage look’s vignette does', async () => {
      await openClip(flatGrey, `color=c=0x909090:s=${CHART_WIDTH}x${CHART_HEIGHT}:r=30:d=4`, 4);
      await setSwitch('Color grade', true);
      await app.click('Vintage');
      await app.click('Preview edit');
      await app.browser.$('//button[@aria-label="Pause"]').click();
      await app.browser.$('[data-testid=preview-vignette]').waitForExist({ timeout: 30000, timeoutMsg: 'no vignette drawn' });
      const captures = await previewCaptures('vignette', [0.4, 1.2, 2.0, 2.8, 3.6], 4);
      const mark = await app.browser.execute(() => document.querySelector('[data-testid=preview-approximate]')?.textContent ?? '');
      await app.screenshot('preview-vignette-en');
      await screenshotInArabic('preview-vignette-ar');
      const file = join(dir, 'vignette.mp4');
      await exportTo(file);
      const rows = compare('vintage vignette', captures, file, 'vignette');
      // The grain is still left out, the vignette no longer.
      expect(mark).not.toContain('vignette');
      const matching = rows.filter((row) => row.painted && row.vignetteRingDiff !== null && row.vignetteRingDiff < 3);
      expect(matching.length, JSON.stringify(rows)).toBeGreaterThanOrEqual(3);
      const table = comparisonTable(comparison);
      console.log(`\n${table}\n`);
    });
  },
  async () => {
    await app?.close();
    await cloud?.stop();
  },
);
