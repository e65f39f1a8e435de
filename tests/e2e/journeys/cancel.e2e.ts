// Cancelling a long 4K render: the progress card stays until the error event
// arrives, the message shows in the render row, and a new render can start.
import { join } from 'node:path';
import { expect, inject, it } from 'vitest';
import { App, freshProfile, journey, LocalCloud, probe, scratchDir } from '../harness';

const media = inject('media');
const dir = scratchDir(media.workDir, 'cancel');
let cloud: LocalCloud;
let app: App;

interface ScreenState {
  progressCard: boolean;
  renderButton: boolean;
  errorLine: string | null;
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
      await app.click("Don't have an account? Sign up");
      await app.input('Your name').setValue('Canceller');
      await app.browser.$('input[type=email]').setValue('cancel@example.com');
      await app.browser.$('input[type=password]').setValue('cancel-pass');
      await app.click('Create account');
      await app.chooseFile('Import video', 'Open', media.longClip);
      await app.waitForText('320×180 · 60.0s · h264');
      await app.click('4K');

      await app.chooseFile('Render & export', 'Save', join(dir, 'big.mp4'));
      await app.waitForLine(/^Rendering locally… [1-9]\d?%$/, 120000);
      await app.screenshot('rendering-4k');
    });

    it('keeps the progress card until the error event, then shows its message', async () => {
      // Every change of the screen from here on is recorded in the page itself,
      // so no in-between state can slip past a poll.
      await app.browser.execute(() => {
        const states: ScreenState[] = [];
        window.e2eRenderStates = states;
        const record = () => {
          const row = [...document.querySelectorAll('button')].find((b) => b.textContent === 'Render & export');
          const error = row?.parentElement?.querySelector('span');
          states.push({
            progressCard: document.querySelector('[role=progressbar]') !== null,
            renderButton: row !== undefined,
            errorLine: error?.textContent ?? null,
          });
        };
        new MutationObserver(record).observe(document.body, { subtree: true, childList: true, characterData: true });
      });
      await app.click('Cancel');
      await app.button('Render & export').waitForDisplayed({ timeout: 30000 });
      await app.screenshot('cancelled');

      const states = (await app.browser.execute(() => window.e2eRenderStates ?? [])) as ScreenState[];
      const firstWithoutCard = states.findIndex((state) => !state.progressCard);
      expect(firstWithoutCard).toBeGreaterThanOrEqual(0);
      // The card never gave way to an empty render row.
      for (const state of states.slice(firstWithoutCard)) {
        expect(state.renderButton).toBe(true);
        expect(state.errorLine).toMatch(/^render failed \(ffmpeg exited .+\)$/);
      }
      expect(await app.bodyText()).toMatch(/render failed \(ffmpeg exited .+\)/);
    });

    it('starts a new render, which completes', async () => {
      await app.click('1080p');
      await app.moveSlider('(//input[@type="range"])[2]', ['Home', ...Array<string>(20).fill('ArrowRight')]);
      await app.waitForText('Trim  ·  0.0s – 2.0s');
      const again = join(dir, 'again.mp4');
      await app.chooseFile('Render & export', 'Save', again);
      await app.waitForText('Exported → again.mp4', 120000);
      expect(await app.bodyText()).not.toMatch(/render failed/);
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
