// Import a clip with speech and a hard cut, edit it by hand and with struck
// transcript words, render, and check the MP4 and its subtitle file.
import { mkdirSync, readdirSync, readFileSync } from 'node:fs';
import { join } from 'node:path';
import { expect, inject, it } from 'vitest';
import { App, freshProfile, grabFrame, journey, LocalCloud, probe, scratchDir, shareOfPixels } from '../harness';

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
      await app.click("Don't have an account? Sign up");
      await app.input('Your name').setValue('Editor');
      await app.browser.$('input[type=email]').setValue('editor@example.com');
      await app.browser.$('input[type=password]').setValue('editor-pass');
      await app.click('Create account');
      await app.waitForText('Import footage to begin');

      await app.chooseFile('Import video', 'Open', media.speechClip);
      await app.waitForText('640×360 · 20.0s · h264');
      await app.waitForText('Trim  ·  0.0s – 20.0s');
      await app.screenshot('imported');
    });

    it('trims, zooms, picks the noir look and types a caption', async () => {
      const endSlider = '(//input[@type="range"])[2]';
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

    it('renders with rising progress and reports the export', async () => {
      await app.chooseFile('Render & export', 'Save', output, 'save-dialog');
      const seen: number[] = [];
      let shotMidway = false;
      await app.browser.waitUntil(
        async () => {
          const text = await app.bodyText();
          const progress = /Rendering locally… (\d+)%/.exec(text);
          if (progress) {
            seen.push(Number(progress[1]));
            if (!shotMidway && seen.at(-1)! > 0) {
              shotMidway = true;
              await app.screenshot('rendering');
            }
          }
          return text.includes('Exported → edit.mp4');
        },
        { timeout: 170000, interval: 250, timeoutMsg: 'the render did not finish' },
      );
      await app.screenshot('exported');
      expect(seen.length).toBeGreaterThan(1);
      expect(seen).toEqual([...seen].sort((a, b) => a - b));
      expect(seen.some((percent) => percent > 0 && percent < 100)).toBe(true);
    });

    it('wrote a 1920×1080 H.264/AAC file without the struck words, and its captions beside it', () => {
      const result = probe(output);
      expect(result.video).toEqual({ codec: 'h264', width: 1920, height: 1080 });
      expect(result.audio).toEqual({ codec: 'aac' });
      // The cut runs from the first struck word's start to the end of the
      // second; with cuts applied the whole source outside them is kept.
      const [first, second, next] = wordStarts;
      const cutAtLeast = second - first - 0.1;
      const cutAtMost = next - first + 0.1;
      expect(result.durationSec).toBeGreaterThan(20 - cutAtMost - 0.15);
      expect(result.durationSec).toBeLessThan(20 - cutAtLeast + 0.15);

      // The video and its subtitle file, nothing else.
      expect(readdirSync(outputDir).sort()).toEqual(['edit.ass', 'edit.mp4']);
      const subtitles = readFileSync(join(outputDir, 'edit.ass'), 'utf8');
      expect(subtitles).toContain('[Events]');
      expect(subtitles).toContain('Hello Quarlo');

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
