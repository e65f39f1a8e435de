// Cutting by hand with the keyboard alone, in English and in Arabic: import
// (Tab to the button, Enter), play with Space, J back and K stop, step frames
// with the arrows, mark in and out and delete the range, split twice with S
// and delete the piece between, undo and redo, then render. The export is
// read back frame by frame (the clip's frames carry their numbers): it must
// lose exactly the marked frames, each join to the frame. One step uses the
// mouse: a kept edge dragged, then undone. Also: how many Tab presses reach
// "Render & export", the two-column layout, the zoomed hand cut and the
// shortcuts sheet, at a large and at the smallest window.
import { copyFileSync } from 'node:fs';
import { join } from 'node:path';
import { expect, inject, it } from 'vitest';
import { frameNumbers, joinsOf, LONG_CLIP } from '../frameNumbers';
import { answerFileDialog, App, freshProfile, journey, LocalCloud, probe, scratchDir } from '../harness';

const media = inject('media');
const dir = scratchDir(media.workDir, 'keyboard-timeline');
const FPS = LONG_CLIP.fps;
let cloud: LocalCloud;
let app: App;

const TEXTS = {
  en: { importVideo: 'Import video', change: 'Change', clipLine: '320×180 · 60.0s · h264', quickPlayback: 'Quick playback', render: 'Render & export', exported: 'Exported →', original: 'Keep original quality' },
  ar: { importVideo: 'استيراد فيديو', change: 'تغيير', clipLine: '320×180 · 60.0ث · h264', quickPlayback: 'تشغيل سريع', render: 'معالجة وتصدير', exported: 'تم التصدير ←', original: 'الاحتفاظ بالجودة الأصلية' },
} as const;

/** Presses one key (or a chord) `times` times. */
async function press(key: string | string[], times = 1): Promise<void> {
  for (let i = 0; i < times; i += 1) await app.browser.keys(key);
}

async function activeText(): Promise<string> {
  return app.browser.execute(() => (document.activeElement?.textContent ?? '').trim());
}

/** Tab from the top of the page until the focus is on a button reading `label` (or one of them); answers the number of presses. */
async function tabTo(label: string | string[], limit = 60): Promise<number> {
  const labels = typeof label === 'string' ? [label] : label;
  await app.browser.execute(() => {
    (document.activeElement as HTMLElement | null)?.blur();
    window.scrollTo(0, 0);
  });
  for (let count = 1; count <= limit; count += 1) {
    await press('Tab');
    if (labels.includes(await activeText())) return count;
  }
  throw new Error(`"${labels.join('" or "')}" not reached in ${limit} Tab presses`);
}

async function video(): Promise<{ currentTime: number; paused: boolean }> {
  return app.browser.execute(() => {
    const element = document.querySelector('[data-testid=player-video]') as HTMLVideoElement;
    return { currentTime: element.currentTime, paused: element.paused };
  });
}

async function frameOnScreen(): Promise<number> {
  const { currentTime } = await video();
  return Math.floor(currentTime * FPS + 0.01);
}

/** Waits until the player shows frame `frame`. */
async function atFrame(frame: number): Promise<void> {
  await app.browser.waitUntil(async () => (await frameOnScreen()) === frame, {
    timeout: 10000,
    interval: 50,
    timeoutMsg: `the player did not reach frame ${frame} (at ${await frameOnScreen()})`,
  });
}

const results: Record<string, unknown> = {};

journey(
  'cutting by hand with the keyboard, in English and Arabic',
  () => {
    it('signs up', async () => {
      cloud = await LocalCloud.start(dir);
      app = await App.launch({ profile: freshProfile(dir), cloud: cloud.settings, journey: 'keyboard-timeline' });
      await app.browser.setWindowSize(1920, 1080);
      await app.signUp('Keys', 'keys@example.com', 'keys-pass-1');
      await app.waitForText('Import video');
    });

    for (const language of ['en', 'ar'] as const) {
      const texts = TEXTS[language];
      it(`${language}: imports, plays, marks and deletes, splits and deletes, undoes, redoes and renders, all by keyboard`, async () => {
        if (language === 'ar') {
          await app.click('عربي');
          await app.waitForDocumentDirection('rtl', 'ar');
        }
        const clip = join(dir, `long-${language}.mp4`);
        copyFileSync(media.longClip, clip);
        // Import: Tab to the button ("Change" once a file is open), Enter, then the file dialog.
        await tabTo([texts.importVideo, texts.change]);
        await press('Enter');
        await answerFileDialog('Open', clip);
        // The new file's own name heads the editor; its line is in the page's language.
        await app.waitForText(`long-${language}.mp4`, 30000);
        await app.waitForText(texts.clipLine, 30000);
        await app.browser.waitUntil(async () => (await app.browser.execute(() => (document.querySelector('[data-testid=player-video]') as HTMLVideoElement | null)?.readyState ?? 0)) >= 2, {
          timeout: 20000,
          timeoutMsg: 'the player did not load the clip',
        });
        // The player changes to its quick playback copy once that is made; frame
        // steps taken while it changes can land on the old element's position.
        await app.waitForText(texts.quickPlayback, 120000);
        await app.browser.waitUntil(async () => (await app.browser.execute(() => (document.querySelector('[data-testid=player-video]') as HTMLVideoElement | null)?.readyState ?? 0)) >= 2, {
          timeout: 20000,
          timeoutMsg: 'the player did not load its quick playback copy',
        });
        await app.browser.execute(() => (document.activeElement as HTMLElement | null)?.blur());

        // Space plays and pauses; the page does not scroll.
        const scrollBefore = await app.browser.execute(() => document.querySelector('main')?.scrollTop ?? 0);
        await press(' ');
        await app.browser.waitUntil(async () => !(await video()).paused && (await video()).currentTime > 0.3, { timeout: 10000, timeoutMsg: 'Space did not play' });
        await press(' ');
        await app.browser.waitUntil(async () => (await video()).paused, { timeout: 5000, timeoutMsg: 'Space did not pause' });
        expect(await app.browser.execute(() => document.querySelector('main')?.scrollTop ?? 0)).toBe(scrollBefore);

        // J plays backwards from 10 s, K stops.
        await press('Home');
        await atFrame(0);
        await press(['Shift', 'ArrowRight'], 10);
        await atFrame(150);
        await press('j');
        await app.browser.waitUntil(async () => (await video()).currentTime < 9.4, { timeout: 20000, timeoutMsg: 'J did not play backwards' });
        await press('k');
        await app.browser.waitUntil(async () => (await video()).paused, { timeout: 5000, timeoutMsg: 'K did not stop' });
        const stoppedAt = (await video()).currentTime;
        await new Promise((resume) => setTimeout(resume, 600));
        expect((await video()).currentTime).toBeCloseTo(stoppedAt, 2);

        // Home, then ten seconds and three frames on: frame 153.
        await press('Home');
        await atFrame(0);
        await press(['Shift', 'ArrowRight'], 10);
        await press('ArrowRight', 3);
        await atFrame(153);
        await press('i');
        await press(['Shift', 'ArrowRight'], 2);
        await atFrame(183);
        await press('o');
        await app.browser.$('[data-testid=timeline-marked]').waitForExist({ timeout: 5000 });
        await press('Delete');
        await app.browser.$('[data-testid=timeline-hand-cut]').waitForExist({ timeout: 5000 });

        // Split at 30 s and 33 s, step back into the piece between and delete it.
        await press('Home');
        await atFrame(0);
        await press(['Shift', 'ArrowRight'], 30);
        await atFrame(450);
        await press('s');
        await press(['Shift', 'ArrowRight'], 3);
        await atFrame(495);
        await press('s');
        await press(['Shift', 'ArrowLeft']);
        await atFrame(480);
        await press('Delete');
        const handCuts = async () => app.browser.execute(() => document.querySelectorAll('[data-testid=timeline-hand-cut]').length);
        await app.browser.waitUntil(async () => (await handCuts()) === 2, { timeout: 5000, timeoutMsg: 'the piece between the splits was not deleted' });

        // Undo brings the piece back, redo takes it out again.
        await press(['Control', 'z']);
        await app.browser.waitUntil(async () => (await handCuts()) === 1, { timeout: 5000, timeoutMsg: 'Ctrl+Z did not undo the delete' });
        await press(['Control', 'Shift', 'z']);
        await app.browser.waitUntil(async () => (await handCuts()) === 2, { timeout: 5000, timeoutMsg: 'Ctrl+Shift+Z did not redo the delete' });

        // The mouse: the kept stretch's end before the first hand cut, dragged 60 px to the
        // left, cuts more (the cut now starts earlier, its end stays); Ctrl+Z takes the drag back.
        const firstCut = async () => app.browser.execute(() => document.querySelector('[data-testid=timeline-hand-cut]')?.getAttribute('title') ?? '');
        expect(await firstCut()).toBe('0:10.2–0:12.3');
        const keptEnd = (await app.browser.$$('[data-testid=kept-edge]'))[1]!;
        await app.browser
          .action('pointer', { parameters: { pointerType: 'mouse' } })
          .move({ origin: keptEnd })
          .down({ button: 0 })
          .move({ origin: 'pointer', x: -20, y: 0, duration: 150 })
          .move({ origin: 'pointer', x: -20, y: 0, duration: 150 })
          .move({ origin: 'pointer', x: -20, y: 0, duration: 150 })
          .up({ button: 0 })
          .perform();
        await app.browser.waitUntil(async () => (await firstCut()) !== '0:10.2–0:12.3', { timeout: 5000, timeoutMsg: 'dragging the kept edge changed nothing' });
        const [draggedStart, draggedEnd] = (await firstCut()).split('–');
        results[`dragged-${language}`] = await firstCut();
        expect(draggedEnd).toBe('0:12.3');
        const [minutes, seconds] = (draggedStart ?? '').split(':').map(Number);
        expect((minutes ?? 0) * 60 + (seconds ?? 0)).toBeLessThan(9.5);
        await press(['Control', 'z']);
        await app.browser.waitUntil(async () => (await firstCut()) === '0:10.2–0:12.3', { timeout: 5000, timeoutMsg: 'Ctrl+Z did not take the drag back' });
        expect(await handCuts()).toBe(2);

        // The hand cut on a zoomed timeline, and the shortcuts sheet.
        await press('Home');
        await press(['Shift', 'ArrowRight'], 11);
        await press('+', 4);
        await app.screenshot(`${language}-1920-hand-cut-zoomed`);
        await press('?');
        await app.browser.$('[data-testid=shortcuts-sheet]').waitForExist({ timeout: 5000 });
        await app.screenshot(`${language}-1920-shortcuts`);
        await press('Escape');
        await press('0');

        // The clip's own size and frame rate (the last quality): a 1080p render of it takes
        // minutes on a busy machine and proves nothing more about where the cuts land.
        // The quality pills are one Tab stop, on the chosen one; End goes to the last.
        await tabTo(['1080p', texts.original]);
        await press('End');
        expect(await activeText()).toBe(texts.original);
        await press('Enter');
        await app.browser.waitUntil(async () => app.browser.execute(() => document.activeElement?.getAttribute('aria-pressed') === 'true'), {
          timeout: 5000,
          timeoutMsg: 'Enter did not choose the original quality',
        });

        // Render & export by keyboard.
        const tabs = await tabTo(texts.render);
        results[`tabs-${language}`] = tabs;
        expect(tabs).toBeLessThanOrEqual(15);
        await app.screenshot(`${language}-1920-two-column`);
        const output = join(dir, `cut-${language}.mp4`);
        await press('Enter');
        await answerFileDialog('Save', output);
        await app.waitForText(`${texts.exported} cut-${language}.mp4`, 420000);

        // 900 frames less 31 (153–183) and 45 (450–494): 824 frames, read back by
        // the numbers the clip's frames carry, so every join is known to the frame.
        const numbers = frameNumbers(output);
        const joins = joinsOf(numbers);
        results[`cuts-${language}`] = {
          marks: { in: 153, out: 183, splits: [450, 495] },
          joins,
          outputFrames: numbers.length,
          durationSec: probe(output).durationSec,
        };
        expect({ first: numbers[0], last: numbers.at(-1), count: numbers.length, joins }).toEqual({
          first: 0,
          last: 899,
          count: 824,
          joins: [
            { outputFrame: 153, before: 152, after: 184 },
            { outputFrame: 419, before: 449, after: 495 },
          ],
        });
        expect(Math.round(probe(output).durationSec * FPS)).toBe(824);
      }, 600000);
    }

    it('at 1440×900 and 940×600, in both languages, the picture has its size and Render & export is near', async () => {
      for (const size of [
        { width: 1440, height: 900 },
        { width: 940, height: 600 },
      ]) {
        await app.browser.setWindowSize(size.width, size.height);
        for (const language of ['en', 'ar'] as const) {
          await app.click(language === 'en' ? 'EN' : 'عربي');
          await app.waitForDocumentDirection(language === 'en' ? 'ltr' : 'rtl', language);
          await app.browser.execute(() => document.querySelector('main')?.scrollTo(0, 0));
          await app.screenshot(`${language}-${size.width}-top`);
          const tabs = await tabTo(TEXTS[language].render);
          results[`tabs-${language}-${size.width}`] = tabs;
          expect(tabs).toBeLessThanOrEqual(15);
          const box = await app.browser.execute(() => {
            const rect = document.querySelector('[data-testid=player-video]')!.getBoundingClientRect();
            return { width: rect.width, height: rect.height };
          });
          expect(box.width).toBeGreaterThan(100);
          expect(box.height).toBeGreaterThan(60);
          if (size.width === 940) {
            // The smallest window: the hand cut on the zoomed timeline, and the shortcuts sheet.
            await app.browser.execute(() => {
              (document.activeElement as HTMLElement | null)?.blur();
              document.querySelector('[data-testid=timeline-strip]')?.scrollIntoView({ block: 'center' });
            });
            await press('Home');
            await press(['Shift', 'ArrowRight'], 11);
            await press('+', 4);
            await app.screenshot(`${language}-940-hand-cut-zoomed`);
            await press('?');
            await app.browser.$('[data-testid=shortcuts-sheet]').waitForExist({ timeout: 5000 });
            await app.screenshot(`${language}-940-shortcuts`);
            await press('Escape');
            await press('0');
          }
        }
      }
      console.log(`keyboard-timeline results: ${JSON.stringify(results)}`);
    });
  },
  async () => {
    await app?.close();
    await cloud?.stop();
  },
);
