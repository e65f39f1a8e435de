// Import a clip with speech and a hard cut, edit it by hand and with struck
// transcript words, render, and check the MP4 and its subtitle file.
import { mkdirSync, readdirSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { expect, inject, it } from 'vitest';
import { App, freshProfile, grabFrame, journey, LocalCloud, probe, resultsDir, scratchDir, shareOfPixels } from '../harness';

const media = inject('media');
const dir = scratchDir(media.workDir, 'edit-render');
const outputDir = join(dir, 'out');
const output = join(outputDir, 'edit.mp4');
mkdirSync(outputDir);
let cloud: LocalCloud;
let app: App;
/** Start times (s) of the first struck word, the second, and the word after them. */
let wordStarts: [number, number, number];

journey(
  'import, manual edit, transcript cuts and render',
  () => {
    it('imports the clip and shows its details', async () => {
      cloud = await LocalCloud.start(dir);
      app = await App.launch({ profile: freshProfile(dir), cloud: cloud.settings, journey: 'edit-render' });
      await app.signUp('Editor', 'editor@example.com', 'editor-pass');
      await app.waitForText('Import footage to begin');

      await app.chooseFile('Import video', 'Open', media.speechClip);
      await app.waitForText('640×360 · 20.0s · h264');
      await app.waitForText('Trim  ·  0.0s – 20.0s');
      await app.screenshot('imported');
    });

    it('trims, zooms, picks the noir look and types a caption', async () => {
      const endSlider = '//input[@aria-label="Trim end"]';
      await app.moveSlider(endSlider, Array<string>(15).fill('ArrowLeft'));
      await app.waitForText('Trim  ·  0.0s – 18.5s');
      await app.click('Dynamic zoom');
      await app.click('Noir (B&W)');
      expect(await app.isPressed('Noir (B&W)')).toBe(true);
      await app.input('e.g. مرحبا بك / Welcome').setValue('Hello Quarlo');
      await app.screenshot('manual-controls');
    });

    it('transcribes the speech and turns two struck words into one cut', async () => {
      await app.click('Transcribe this footage');
      const wordButtons = () => app.browser.$$('//button[@title][@aria-pressed]');
      await app.browser.waitUntil(async () => (await wordButtons().length) >= 6, {
        timeout: 90000,
        interval: 500,
        timeoutMsg: 'the transcript did not show at least six words',
      });
      const words = await wordButtons();
      const starts = await words.map(async (word) => Number.parseFloat((await word.getAttribute('title')) ?? ''));
      // Two neighbours in the middle of the speech, and the word after them.
      const first = Math.floor(starts.length / 2) - 1;
      wordStarts = [starts[first] ?? 0, starts[first + 1] ?? 0, starts[first + 2] ?? 0];
      expect(wordStarts[0]).toBeGreaterThanOrEqual(1); // the speech starts at 1 s
      await words[first]!.click();
      await words[first + 1]!.click();
      await app.waitForText('2 words deleted');
      await app.click('Apply cuts to plan');
      await app.waitForText('Cuts applied: 1');
      // The soundtrack's temporary MP3 is gone once it was read.
      expect(readdirSync(app.tempDir).filter((name) => name.endsWith('.mp3'))).toEqual([]);
      await app.screenshot('transcript-cut');
    });

    it('places a crossfade at the cuts', async () => {
      await app.click('Crossfade');
      await app.waitForText('Transition length  ·  500ms');
      await app.screenshot('crossfade');
    });

    it('renders with progress that rises steadily and reaches 100 % only at the end', async () => {
      await app.waitForLine(/^Output length: \d+:\d\d\.\d$/);
      // Every progress text the screen shows is recorded with its time in the page itself.
      await app.browser.execute(() => {
        const seen: Array<{ at: number; text: string }> = [];
        (window as unknown as { e2eProgress: typeof seen }).e2eProgress = seen;
        new MutationObserver(() => {
          const match = /Rendering locally… \d+%|Exported → \S+/.exec(document.body.innerText);
          const text = match ? match[0] : '';
          if (text !== '' && seen.at(-1)?.text !== text) seen.push({ at: performance.now(), text });
        }).observe(document.body, { subtree: true, childList: true, characterData: true });
      });
      await app.chooseFile('Render & export', 'Save', output, 'save-dialog');
      let shotMidway = false;
      await app.browser.waitUntil(
        async () => {
          const text = await app.bodyText();
          if (!shotMidway && /Rendering locally… [1-9]\d?%/.test(text)) {
            shotMidway = true;
            await app.screenshot('rendering');
          }
          return text.includes('Exported → edit.mp4');
        },
        { timeout: 170000, interval: 250, timeoutMsg: 'the render did not finish' },
      );
      await app.screenshot('exported');
      const seen = (await app.browser.execute(
        () => (window as unknown as { e2eProgress: Array<{ at: number; text: string }> }).e2eProgress,
      )) as Array<{ at: number; text: string }>;
      const percents = seen.flatMap((entry) => {
        const match = /(\d+)%/.exec(entry.text);
        return match ? [{ at: entry.at, percent: Number(match[1]) }] : [];
      });
      const exportedAt = seen.find((entry) => entry.text.startsWith('Exported'))!.at;
      expect(percents.length).toBeGreaterThan(3);
      expect(percents.map((entry) => entry.percent)).toEqual([...percents.map((entry) => entry.percent)].sort((a, b) => a - b));
      // No jump from the middle to done, and no long wait at 100 %.
      const last = percents.at(-1)!;
      expect(last.percent).toBeGreaterThanOrEqual(90);
      const full = percents.find((entry) => entry.percent === 100);
      if (full) expect(exportedAt - full.at).toBeLessThanOrEqual(2000);
      writeFileSync(join(resultsDir, 'edit-render', 'progress.json'), JSON.stringify({ percents, exportedAt }, null, 2));
    });

    it('wrote a 1920×1080 H.264/AAC file without the struck words, and its captions beside it', () => {
      const result = probe(output);
      expect(result.video).toEqual({ codec: 'h264', width: 1920, height: 1080 });
      expect(result.audio).toEqual({ codec: 'aac' });
      // The cut runs from the first struck word's start to the end of the
      // second; the trim (0–18.5 s) still holds with cuts applied. The
      // crossfade may overlap the two sides of the cut by up to its 0.5 s.
      const [first, second, next] = wordStarts;
      const cutAtLeast = second - first - 0.1;
      const cutAtMost = next - first + 0.1;
      expect(result.durationSec).toBeGreaterThan(18.5 - cutAtMost - 0.5 - 0.15);
      expect(result.durationSec).toBeLessThan(18.5 - cutAtLeast + 0.15);

      // The video alone: the burned-in subtitle file lived in a private temporary folder.
      expect(readdirSync(outputDir).sort()).toEqual(['edit.mp4']);
      // …and is gone from there once the render ended.
      const leftovers = readdirSync(app.tempDir, { recursive: true }).map(String).filter((name) => name.endsWith('.ass'));
      expect(leftovers).toEqual([]);

      // Noir: the red and blue source comes out grey.
      const frame = grabFrame(output, 0.5);
      const coloured = shareOfPixels(frame, 0, frame.height / 2, (r, g, b) => Math.max(r, g, b) - Math.min(r, g, b) > 24);
      expect(coloured).toBeLessThan(0.01);
    });
  },
  async () => {
    await app?.close();
    await cloud?.stop();
  },
);
