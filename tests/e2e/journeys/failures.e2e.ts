// What the user sees when things go wrong: a file FFprobe cannot read, the
// local cloud gone in the middle of Generate, and an output folder that
// cannot be written. The program runs without root's permission bypass so
// file modes count.
import { chmodSync, copyFileSync, existsSync, mkdirSync } from 'node:fs';
import { join } from 'node:path';
import { expect, inject, it } from 'vitest';
import { App, freshProfile, journey, LocalCloud, scratchDir } from '../harness';

const media = inject('media');
const dir = scratchDir(media.workDir, 'failures');
let cloud: LocalCloud;
let app: App;

journey(
  'failures shown where they happen',
  () => {
    it('shows FFprobe\'s failure in the import card for files it cannot read', async () => {
      const unreadable = join(dir, 'locked.mp4');
      copyFileSync(media.flatClip, unreadable);
      chmodSync(unreadable, 0o000);
      cloud = await LocalCloud.start(dir);
      app = await App.launch({
        profile: freshProfile(dir),
        cloud: cloud.settings,
        journey: 'failures',
        honourFilePermissions: true,
      });
      await app.click("Don't have an account? Sign up");
      await app.input('Your name').setValue('Unlucky');
      await app.browser.$('input[type=email]').setValue('failures@example.com');
      await app.browser.$('input[type=password]').setValue('failures-pass');
      await app.click('Create account');
      await app.waitForText('Import footage to begin');

      for (const [file, shot] of [
        [unreadable, 'import-no-permission'],
        [media.garbageFile, 'import-not-a-video'],
      ] as const) {
        await app.chooseFile('Import video', 'Open', file);
        await app.waitForText('ffprobe exited with exit status: 1');
        // Nothing was loaded: still the import card.
        expect(await app.button('Import video').isDisplayed()).toBe(true);
        await app.screenshot(shot);
      }
    });

    it('shows "Error: …" in the command card when the local cloud stops during Generate', async () => {
      await app.chooseFile('Import video', 'Open', media.longClip);
      await app.waitForText('320×180 · 60.0s · h264');
      await app.input('e.g. add punchy zoom on reactions, glass captions').setValue('remove silences and add a cinematic look');
      await app.click('Generate');
      await app.waitForText('Thinking…', 5000);
      await cloud.stop('SIGKILL');
      const line = await app.waitForLine(/Error: /, 30000);
      expect(line).toMatch(/^\w*Error: \S/);
      await app.button('Generate').waitForDisplayed({ timeout: 5000 });
      expect(await app.text('AI PLAN').isExisting()).toBe(false);
      await app.screenshot('generate-cloud-stopped', line);
    });

    it('shows the render failure for an output folder that cannot be written', async () => {
      const readOnly = join(dir, 'read-only');
      mkdirSync(readOnly);
      chmodSync(readOnly, 0o555);
      // With a caption the subtitle file is written first and fails; without
      // one FFmpeg itself cannot open the output.
      for (const [caption, expected, shot] of [
        ['Nope', /^could not write captions: .*Permission denied/, 'render-unwritable-captions'],
        ['', /^render failed \(ffmpeg exited exit status: \d+\)$/, 'render-unwritable-ffmpeg'],
      ] as const) {
        await app.typeInto(app.input('e.g. مرحبا بك / Welcome'), caption);
        await app.chooseFile('Render & export', 'Save', join(readOnly, 'out.mp4'));
        const line = await app.waitForLine(expected, 60000);
        expect(line).toMatch(expected);
        expect(await app.button('Render & export').isDisplayed()).toBe(true);
        await app.screenshot(shot);
      }
      expect(existsSync(join(readOnly, 'out.mp4'))).toBe(false);
    });
  },
  async () => {
    await app?.close();
    await cloud?.stop();
  },
);
