// First start: sign up, import, sign out and in again with the editor as it
// was, then a restart that keeps the session and the chosen language.
import { expect, inject, it } from 'vitest';
import { App, freshProfile, journey, LocalCloud, scratchDir } from '../harness';

const media = inject('media');
const dir = scratchDir(media.workDir, 'account');
const email = 'first.start@example.com';
const password = 'secret-pass-1';
let cloud: LocalCloud;
let app: App;
let profile: string;

journey(
  'first start, account and restart',
  () => {
    it('starts on the sign-in form with nobody signed in', async () => {
      cloud = await LocalCloud.start(dir);
      profile = freshProfile(dir);
      app = await App.launch({ profile, cloud: cloud.settings, journey: 'account' });
      await app.waitForText('Sign in');
      expect(await app.bodyText()).toContain('Sync your projects and use the AI command engine from desktop.');
      expect(await app.button('Sign out').isExisting()).toBe(false);
      await app.waitForDocumentDirection('ltr', 'en');
      await app.screenshot('sign-in-form');
    });

    it('refuses a short password without sending anything, then signs up', async () => {
      await app.click("Don't have an account? Sign up");
      await app.waitForText('Create your account');
      await app.input('Your name').setValue('First Start');
      await app.browser.$('input[type=email]').setValue(email);
      await app.browser.$('input[type=password]').setValue('12345');
      await app.click('Create account');
      // The web view's own validation keeps the form; no request, no busy label.
      expect(
        await app.browser.execute(() => (document.querySelector('input[type=password]') as HTMLInputElement).validity.tooShort),
      ).toBe(true);
      await app.screenshot('short-password-refused');
      await app.browser.$('input[type=password]').setValue(password);
      await app.click('Create account');
      await app.waitForText('Import footage to begin');
      expect(await app.bodyText()).toContain(email);
      await app.screenshot('signed-up-import-card');
    });

    it('keeps the editor as it was across sign-out and sign-in', async () => {
      await app.chooseFile('Import video', 'Open', media.flatClip, 'open-dialog');
      await app.waitForText('flat.mp4');
      await app.click('4K');
      await app.input('e.g. مرحبا بك / Welcome').setValue('Kept caption');
      await app.screenshot('editor-before-sign-out');

      await app.click('Sign out');
      // The form comes back as it was left: in sign-up mode, its fields filled.
      await app.waitForText('Create your account');
      expect(await app.input('Your name').getValue()).toBe('First Start');
      expect(await app.browser.$('input[type=email]').getValue()).toBe(email);
      await app.screenshot('signed-out');

      await app.click('Already have an account? Sign in');
      await app.waitForText('Sign in');
      expect(await app.browser.$('input[type=password]').getValue()).toBe(password);
      await app.browser.$('form button[type=submit]').click();
      await app.waitForText('flat.mp4');
      expect(await app.isPressed('4K')).toBe(true);
      expect(await app.input('e.g. مرحبا بك / Welcome').getValue()).toBe('Kept caption');
      await app.screenshot('signed-in-again');
    });

    it('stays signed in after a restart and keeps the chosen language', async () => {
      await app.click('عربي');
      await app.waitForText('تسجيل الخروج');
      await app.close();

      app = await App.launch({ profile, cloud: cloud.settings, journey: 'account' });
      // Nothing of the edit is kept on disk: the import card again, in Arabic.
      await app.waitForText('ابدأ باستيراد لقطاتك');
      await app.waitForDocumentDirection('rtl', 'ar');
      expect(await app.bodyText()).toContain(email);
      expect(await app.button('تسجيل الخروج').isDisplayed()).toBe(true);
      await app.screenshot('restarted-arabic-signed-in');
    });
  },
  async () => {
    await app?.close();
    await cloud?.stop();
  },
);
