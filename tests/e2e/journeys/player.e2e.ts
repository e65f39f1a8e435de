// See the video: the imported clip plays in the editor, the timeline strip
// seeks, "Preview edit" plays the edit (jumping over struck words, with the
// caption over the picture), and the rendered result plays in the same
// player. Screenshots in English and Arabic.
import { mkdirSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { expect, inject, it } from 'vitest';
import { App, freshProfile, journey, LocalCloud, resultsDir, scratchDir, sleep } from '../harness';

const media = inject('media');
const dir = scratchDir(media.workDir, 'player');
const outputDir = join(dir, 'out');
const output = join(outputDir, 'result.mp4');
mkdirSync(outputDir);
let cloud: LocalCloud;
let app: App;
/** The struck words' span in seconds: the preview must jump over it. */
let cut: { startSec: number; endSec: number };

interface VideoState {
  currentTime: number;
  duration: number;
  paused: boolean;
  readyState: number;
  src: string;
  error: number | null;
}

async function video(): Promise<VideoState> {
  return app.browser.execute(() => {
    const element = document.querySelector<HTMLVideoElement>('[data-testid=player-video]');
    if (!element) return { currentTime: -1, duration: 0, paused: true, readyState: 0, src: '', error: null };
    return {
      currentTime: element.currentTime,
      duration: element.duration,
      paused: element.paused,
      readyState: element.readyState,
      src: element.currentSrc,
      error: element.error ? element.error.code : null,
    };
  });
}

async function waitForVideo(test: (state: VideoState) => boolean, message: string, timeout = 20000): Promise<VideoState> {
  let last: VideoState | undefined;
  await app.browser.waitUntil(
    async () => {
      last = await video();
      return test(last);
    },
    { timeout, interval: 100, timeoutMsg: `${message} (last: ${JSON.stringify(last)})` },
  );
  return last!;
}

/** Clicks the timeline strip at a fraction of its width from the left edge. */
async function clickTimelineAt(fraction: number): Promise<void> {
  const strip = app.browser.$('[data-testid=timeline-strip]');
  const size = await strip.getSize();
  await strip.click({ x: Math.round((fraction - 0.5) * size.width), y: 0 });
}

async function playButton() {
  return app.browser.$('//button[@aria-label="Play" or @aria-label="تشغيل"]');
}

journey(
  'player, timeline, preview and the result',
  () => {
    it('shows the imported clip in the player with its filmstrip and waveform', async () => {
      cloud = await LocalCloud.start(dir);
      app = await App.launch({ profile: freshProfile(dir), cloud: cloud.settings, journey: 'player' });
      await app.signUp('Viewer', 'viewer@example.com', 'viewer-pass');
      await app.waitForText('Import footage to begin');
      await app.chooseFile('Import video', 'Open', media.speechClip);

      const loaded = await waitForVideo((v) => v.readyState >= 2 && v.duration > 19, 'the clip did not load in the player');
      // The original first (id 0); its proxy (the next id) once it is made.
      expect(loaded.src).toMatch(/^http:\/\/127\.0\.0\.1:\d+\/[0-9a-f]{32}\/[01]\.mp4$/);
      expect(loaded.error).toBeNull();
      await app.browser.waitUntil(
        async () =>
          (await app.browser.execute(
            () => document.querySelectorAll('[data-testid=filmstrip] img').length > 0 && !!document.querySelector('[data-testid=waveform]'),
          )) === true,
        { timeout: 20000, interval: 200, timeoutMsg: 'no filmstrip or waveform' },
      );
      await app.waitForLine(/^0:00\.0 \/ 0:20\.0$/);
      // The proxy is made in the background; the player then plays it, as long as the original.
      const proxied = await waitForVideo((v) => /\/1\.mp4$/.test(v.src) && v.readyState >= 2, 'the player did not switch to the proxy', 90000);
      expect(proxied.duration).toBeGreaterThan(19);
      await app.waitForText('Quick playback');
      await app.screenshot('player-en');
    });

    it('plays and pauses', async () => {
      await (await playButton()).click();
      await waitForVideo((v) => !v.paused && v.currentTime > 0.5, 'playback did not start');
      await app.browser.$('//button[@aria-label="Pause"]').click();
      await waitForVideo((v) => v.paused, 'playback did not pause');
    });

    it('seeks where the timeline is clicked, also in a mirrored screen', async () => {
      await clickTimelineAt(0.75);
      const there = await waitForVideo((v) => Math.abs(v.currentTime - 15) < 0.3, 'no seek to 15 s');
      expect(there.paused).toBe(true);
      await app.waitForLine(/^0:15\.\d \/ 0:20\.0$/);
      // The strip is not mirrored in Arabic: the left edge is still the start.
      await app.click('عربي');
      await app.waitForDocumentDirection('rtl', 'ar');
      await clickTimelineAt(0.25);
      await waitForVideo((v) => Math.abs(v.currentTime - 5) < 0.3, 'no seek to 5 s in Arabic');
      await app.screenshot('player-ar');
      await app.click('EN');
      await app.waitForDocumentDirection('ltr', 'en');
    });

    it('draws a plan on the timeline: struck words dimmed, the caption with its text', async () => {
      await app.input('e.g. مرحبا بك / Welcome').setValue('Hello Quarlo');
      await app.click('Transcribe this footage');
      const wordButtons = () => app.browser.$$('//button[@title][@aria-pressed]');
      await app.browser.waitUntil(async () => (await wordButtons().length) >= 6, {
        timeout: 90000,
        interval: 500,
        timeoutMsg: 'the transcript did not show at least six words',
      });
      const words = await wordButtons();
      const starts = await words.map(async (word) => Number.parseFloat((await word.getAttribute('title')) ?? ''));
      const first = Math.floor(starts.length / 2) - 1;
      await words[first]!.click();
      await words[first + 1]!.click();
      await app.waitForText('2 words deleted');
      // Pressing a word also took the player there.
      const atWord = await video();
      expect(Math.abs(atWord.currentTime - (starts[first + 1] ?? 0))).toBeLessThan(0.3);
      cut = { startSec: starts[first] ?? 0, endSec: starts[first + 2] ?? 0 };
      await app.browser.waitUntil(
        async () => (await app.browser.execute(() => document.querySelectorAll('[data-testid=timeline-cut]').length)) >= 1,
        { timeout: 5000, timeoutMsg: 'the struck words are not dimmed on the timeline' },
      );
      await app.waitForText('Hello Quarlo');
      await app.screenshot('plan-on-timeline-en', 'Hello Quarlo');
    });

    it('"Preview edit" jumps over the struck words and shows the caption over the picture', async () => {
      // Every frame's time is recorded in the page while the preview plays.
      await app.browser.execute(() => {
        const element = document.querySelector<HTMLVideoElement>('[data-testid=player-video]')!;
        const samples: number[] = [];
        (window as unknown as { e2eTimes: number[] }).e2eTimes = samples;
        const sample = () => {
          if (!element.paused) samples.push(element.currentTime);
          requestAnimationFrame(sample);
        };
        requestAnimationFrame(sample);
      });
      await app.click('Preview edit');
      // The look is drawn over the picture: through the render's own table, or with CSS filters and a mark saying so.
      await app.browser.waitUntil(
        async () => {
          const drawing = await app.browser.$('[data-testid=player-video]').getAttribute('data-look-drawing');
          return drawing === 'table' || (drawing === 'css' && (await app.bodyText()).includes('look colours approximated'));
        },
        { timeout: 15000, interval: 200, timeoutMsg: 'the look is not drawn over the preview' },
      );
      await app.browser.waitUntil(
        async () => (await app.browser.execute(() => document.querySelector('[data-testid=preview-captions]')?.textContent ?? '')) === 'Hello Quarlo',
        { timeout: 10000, interval: 100, timeoutMsg: 'no caption over the picture' },
      );
      await app.screenshot('preview-caption-en');
      await waitForVideo((v) => v.currentTime > cut.endSec + 0.5, 'the preview did not get past the struck words', 60000);
      const times = (await app.browser.execute(() => (window as unknown as { e2eTimes: number[] }).e2eTimes)) as number[];
      writeFileSync(join(resultsDir, 'player', 'preview-times.json'), JSON.stringify({ cut, times }, null, 1));
      expect(times.some((t) => t < cut.startSec)).toBe(true);
      expect(times.some((t) => t > cut.endSec)).toBe(true);
      // Nothing inside the struck words played (a frame of slack at each edge).
      const inside = times.filter((t) => t > cut.startSec + 0.12 && t < cut.endSec - 0.25);
      expect(inside).toEqual([]);
      await app.click('عربي');
      await app.waitForDocumentDirection('rtl', 'ar');
      await app.screenshot('preview-caption-ar');
      await app.click('EN');
      await app.waitForDocumentDirection('ltr', 'en');
      await app.click('Preview edit');
    });

    it('plays the rendered result in the same player', async () => {
      await app.chooseFile('Render & export', 'Save', output);
      await app.browser.waitUntil(async () => (await app.bodyText()).includes('Exported → result.mp4'), {
        timeout: 170000,
        interval: 250,
        timeoutMsg: 'the render did not finish',
      });
      const sourceSrc = (await waitForVideo(() => true, 'no player')).src;
      await app.browser.$('[data-testid=play-result]').click();
      const playing = await waitForVideo(
        (v) => v.src !== sourceSrc && /\/\d+\.mp4$/.test(v.src) && !v.paused && v.currentTime > 1,
        'the result did not play',
        60000,
      );
      expect(playing.error).toBeNull();
      await app.waitForText('The rendered video');
      await app.screenshot('result-en');
      await app.click('عربي');
      await app.waitForDocumentDirection('rtl', 'ar');
      await app.waitForText('الفيديو المُصدَّر');
      await app.screenshot('result-ar');
      await app.click('EN');
      await sleep(200);
    });
  },
  async () => {
    await app?.close();
    await cloud?.stop();
  },
);
