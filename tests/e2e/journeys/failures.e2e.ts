// What the user sees when things go wrong, in sentences of their language
// with the technical text under Details: a file FFprobe cannot read, the
// local cloud gone in the middle of Generate, and an output folder that
// cannot be written. The program runs without root's permission bypass so
// file modes count.
import { chmodSync, copyFileSync, existsSync, mkdirSync } from 'node:fs';
import { join } from 'node:path';
import { expect, inject, it } from 'vitest';
import { App, freshProfile, journey, LocalCloud, scratchDir } from '../harness';

const media = inject('media');
const UNREADABLE_EN = 'This file can’t be read as a video\\.';
const UNREADABLE_AR = 'تعذّرت قراءة هذا الملف كفيديو\\.';
const UNREACHABLE_EN = 'The Quarlo service can’t be reached\\.';
const UNREACHABLE_AR = 'تعذّر الوصول إلى خدمة Quarlo\\.';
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
      await app.signUp('Unlucky', 'failures@example.com', 'failures-pass');
      await app.waitForText('Import footage to begin');

      for (const [file, shot] of [
        [unreadable, 'import-no-permission'],
        [media.garbageFile, 'import-not-a-video'],
      ] as const) {
        await app.chooseFile('Import video', 'Open', file);
        await app.waitForLine(new RegExp(`^${UNREADABLE_EN}`));
        // Nothing was loaded: still the import card.
        expect(await app.button('Import video').isDisplayed()).toBe(true);
        await app.screenshot(shot);
      }
      // The technical text stays one click away.
      await app.browser.$('//summary[normalize-space(.)="Details"]').click();
      await app.waitForLine(/exit status/);
      await app.screenshot('import-error-details-en');
      expect(await app.checkAccessibility('import-error-en')).toEqual([]);
    });

    it('says the same in Arabic for a text file renamed .mp4', async () => {
      await app.click('عربي');
      await app.chooseFile('استيراد فيديو', 'Open', media.garbageFile);
      await app.waitForLine(new RegExp(`^${UNREADABLE_AR}`));
      // The same line as before, now in Arabic: its Details may still be open.
      await app.browser.execute(() => document.querySelectorAll('details').forEach((details) => (details.open = true)));
      await app.waitForLine(/exit status/);
      await app.screenshot('import-error-details-ar');
      expect(await app.checkAccessibility('import-error-ar')).toEqual([]);
      await app.click('EN');
    });

    it('says the service cannot be reached when the local cloud stops during Generate, in both languages', async () => {
      await app.chooseFile('Import video', 'Open', media.longClip);
      await app.waitForText('320×180 · 60.0s · h264');
      // The bad file's message went with the good file.
      expect(await app.bodyText()).not.toMatch(new RegExp(UNREADABLE_EN));
      await app.input('e.g. add punchy zoom on reactions, glass captions').setValue('remove silences and add a cinematic look');
      await app.click('Generate');
      await app.waitForText('Thinking…', 5000);
      await cloud.stop('SIGKILL');
      const line = await app.waitForLine(new RegExp(`^${UNREACHABLE_EN}`), 30000);
      await app.button('Generate').waitForDisplayed({ timeout: 5000 });
      expect(await app.text('AI PLAN').isExisting()).toBe(false);
      await app.screenshot('generate-cloud-stopped', line);

      await app.click('عربي');
      await app.click('توليد');
      await app.waitForLine(new RegExp(`^${UNREACHABLE_AR}`), 30000);
      await app.screenshot('generate-cloud-stopped-ar');
      expect(await app.checkAccessibility('service-unreachable-ar')).toEqual([]);
      await app.click('EN');

      // Once the service is back, the message goes with the next answer.
      await cloud.restart();
      await app.click('Generate');
      await app.waitForText('AI PLAN', 120000);
      expect(await app.bodyText()).not.toMatch(new RegExp(UNREACHABLE_EN));
      await app.click('Clear AI plan — use manual controls');
    });

    it('shows the render failure for an output folder that cannot be written', async () => {
      const readOnly = join(dir, 'read-only');
      mkdirSync(readOnly);
      chmodSync(readOnly, 0o555);
      // With a caption the subtitle file is written first and fails; without
      // one FFmpeg itself cannot open the output.
      for (const [caption, shot] of [
        ['Nope', 'render-unwritable-captions'],
        ['', 'render-unwritable-ffmpeg'],
      ] as const) {
        await app.typeInto(app.input('e.g. مرحبا بك / Welcome'), caption);
        await app.chooseFile('Render & export', 'Save', join(readOnly, 'out.mp4'));
        await app.waitForLine(/^Quarlo can’t write to this folder\. Choose a folder you can save to\.$/, 60000);
        expect(await app.button('Render & export').isDisplayed()).toBe(true);
        await app.screenshot(shot);
      }
      await app.browser.$('//summary[normalize-space(.)="Details"]').click();
      await app.waitForLine(/Permission denied/);
      await app.screenshot('render-error-details-en', 'Details');
      expect(existsSync(join(readOnly, 'out.mp4'))).toBe(false);
    });
  },
  async () => {
    await app?.close();
    await cloud?.stop();
  },
);
