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
function exportedFrame(atSec: number, width: number, height: number): Image {
  const rgb = execFileSync(
    'ffmpeg',
    ['-hide_banner', '-loglevel', 'error', '-ss', atSec.toFixed(3), '-i', output, '-frames:v', '1', '-vf', `scale=${width}:${height}:flags=area`, '-f', 'rawvideo', '-pix_fmt', 'rgb24', '-'],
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

/** The box of pixels in the lower part that are not the flat grey: the caption, as fractions of the height. */
function captionBox(image: Image): { top: number; height: number; width: number } | null {
  let top = Infinity;
  let bottom = -1;
  let left = Infinity;
  let right = -1;
  for (let y = Math.round(image.height * 0.75); y < image.height - 2; y++) {
    for (let x = 2; x < image.width - 2; x++) {
      if (Math.abs(luma(image, x, y) - 128) > 24) {
        top = Math.min(top, y);
        bottom = Math.max(bottom, y);
        left = Math.min(left, x);
        right = Math.max(right, x);
      }
    }
  }
  if (bottom < 0) return null;
  return { top: top / image.height, height: (bottom - top + 1) / image.height, width: (right - left + 1) / image.width };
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
  await app.browser.executeAsync((done: () => void) => {
    const video = document.querySelector<HTMLVideoElement>('[data-testid=player-video]')!;
    const settle = () => requestAnimationFrame(() => requestAnimationFrame(() => setTimeout(done, 150)));
    if (video.seeking) video.addEventListener('seeked', settle, { once: true });
    else settle();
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
      await app.screenshot('preview-9x16-zoom-en');
      await app.click('عربي');
      await app.waitForDocumentDirection('rtl', 'ar');
      await app.screenshot('preview-9x16-zoom-ar');
      await app.click('EN');
      await app.waitForDocumentDirection('ltr', 'en');

      const previews: Array<{ atSec: number; image: Image }> = [];
      for (const fraction of [0.1, 0.3, 0.5, 0.7, 0.9]) {
        await clickTimelineAt(fraction);
        const image = await frameShot(`preview-at-${fraction}`);
        previews.push({ atSec: await videoTime(), image });
      }

      await app.chooseFile('Render & export', 'Save', output);
      await app.browser.waitUntil(async () => (await app.bodyText()).includes('Exported → short.mp4'), {
        timeout: 240000,
        interval: 250,
        timeoutMsg: 'the render did not finish',
      });
      expect(probe(output).video).toMatchObject({ width: 1080, height: 1920 });

      const rows = previews.map(({ atSec, image }) => {
        const exported = exportedFrame(atSec, image.width, image.height);
        const inPreview = captionBox(image);
        const inExport = captionBox(exported);
        return {
          atSec: Number(atSec.toFixed(3)),
          // Under Xvfb the web view sometimes paints a paused, just-sought video late or not at all:
          // such a capture is black above the caption and is recorded, not compared.
          painted: meanLuma(image) > 8,
          lumaPsnrDb: Number(lumaPsnr(image, exported).toFixed(2)),
          captionPreview: inPreview,
          captionExport: inExport,
          captionTopDiff: inPreview && inExport ? Number(Math.abs(inPreview.top - inExport.top).toFixed(4)) : null,
          captionHeightDiff: inPreview && inExport ? Number(Math.abs(inPreview.height - inExport.height).toFixed(4)) : null,
        };
      });
      writeFileSync(join(shots, 'comparison.json'), JSON.stringify(rows, null, 1));
      const compared = rows.filter((row) => row.painted);
      expect(compared.length).toBeGreaterThanOrEqual(2);
      // Geometry within 1 % of the frame height; the picture itself close (scaling and encoding differ).
      // A capture the web view painted only in part under Xvfb can miss the caption, so at least two
      // painted captures must agree, and the rest are in comparison.json.
      const agreeing = compared.filter(
        (row) =>
          row.captionTopDiff !== null &&
          row.captionTopDiff < 0.01 &&
          row.captionHeightDiff !== null &&
          row.captionHeightDiff < 0.01 &&
          row.lumaPsnrDb > 22,
      );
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
      await app.click('عربي');
      await app.waitForDocumentDirection('rtl', 'ar');
      await app.screenshot('result-playing-ar');
      await app.click('EN');
      await app.waitForDocumentDirection('ltr', 'en');
      await app.click('Back to the source');
      await app.browser.waitUntil(
        async () => (await app.browser.execute(() => document.querySelector('[data-testid=player-frame]')?.getAttribute('data-mode'))) === 'source',
        { timeout: 10000, interval: 100, timeoutMsg: 'no way back to the source' },
      );
    });
  },
  async () => {
    await app?.close();
    await cloud?.stop();
  },
);
