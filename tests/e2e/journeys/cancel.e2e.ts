// Cancelling a long 4K render: "Cancelling…" at once, "Render cancelled" when
// FFmpeg has stopped, no partial video left, and a new render can start.
import { existsSync, readdirSync } from 'node:fs';
import { join } from 'node:path';
import { expect, inject, it } from 'vitest';
import { App, freshProfile, journey, LocalCloud, probe, scratchDir } from '../harness';

const media = inject('media');
const dir = scratchDir(media.workDir, 'cancel');
let cloud: LocalCloud;
let app: App;

interface ScreenState {
  progressCard: boolean;
  cancelling: boolean;
  cancelled: boolean;
  alert: boolean;
}

declare global {
  interface Window {
    e2eRenderStates?: ScreenState[];
  }
}

journey(
  'cancelling a 4K render',
  () => {
    it('starts a 4K render of a long clip and shows rising progress', async () => {
      cloud = await LocalCloud.start(dir);
      app = await App.launch({ profile: freshProfile(dir), cloud: cloud.settings, journey: 'cancel' });
      await app.signUp('Canceller', 'cancel@example.com', 'cancel-pass');
      await app.chooseFile('Import video', 'Open', media.longClip);
      await app.waitForText('320×180 · 60.0s · h264');
      await app.click('4K');

      await app.chooseFile('Render & export', 'Save', join(dir, 'big.mp4'));
      await app.waitForLine(/^Rendering locally… [1-9]\d?%$/, 120000);
      await app.screenshot('rendering-4k');
    });

    it('shows "Cancelling…" at once, then "Render cancelled", and leaves no partial video', async () => {
      // Escape asks first; the card keeps rendering until the user confirms.
      await app.browser.keys('Escape');
      await app.waitForText('Stop this render?');
      await app.screenshot('escape-asks');
      // Every change of the screen from here on is recorded in the page itself,
      // so no in-between state can slip past a poll.
      await app.browser.execute(() => {
        const states: ScreenState[] = [];
        window.e2eRenderStates = states;
        const record = () => {
          const text = document.body.innerText;
          states.push({
            progressCard: document.querySelector('[role=progressbar]') !== null,
            cancelling: text.includes('Cancelling…'),
            cancelled: text.includes('Render cancelled'),
            alert: document.querySelector('[role=alert]') !== null,
          });
        };
        new MutationObserver(record).observe(document.body, { subtree: true, childList: true, characterData: true });
      });
      await app.click('Stop render');
      await app.waitForText('Render cancelled', 30000);
      await app.screenshot('render-cancelled-en');

      const states = (await app.browser.execute(() => window.e2eRenderStates ?? [])) as ScreenState[];
      // The first change after the click is the "Cancelling…" card, not an error.
      expect(states[0]).toMatchObject({ progressCard: true, cancelling: true });
      expect(states.some((state) => state.alert)).toBe(false);
      expect(states.at(-1)).toMatchObject({ progressCard: false, cancelled: true });
      expect(existsSync(join(dir, 'big.mp4'))).toBe(false);
      expect(readdirSync(dir).filter((name) => name.startsWith('big'))).toEqual([]);

      await app.click('عربي');
      await app.waitForText('أُلغيت المعالجة');
      await app.screenshot('render-cancelled-ar');
      await app.click('EN');
    });

    it('starts a new render, which completes', async () => {
      await app.click('1080p');
      await app.moveSlider('//input[@aria-label="Trim end"]', ['Home', ...Array<string>(20).fill('ArrowRight')]);
      await app.waitForText('Trim  ·  0.0s – 2.0s');
      const again = join(dir, 'again.mp4');
      await app.chooseFile('Render & export', 'Save', again);
      await app.waitForText('Exported → again.mp4', 120000);
      expect(await app.bodyText()).not.toMatch(/render failed|Render cancelled/);
      await app.screenshot('new-render-done');
      const result = probe(again);
      expect(result.video).toEqual({ codec: 'h264', width: 1920, height: 1080 });
      expect(result.durationSec).toBeCloseTo(2, 0);
    });
  },
  async () => {
    await app?.close();
    await cloud?.stop();
  },
);
