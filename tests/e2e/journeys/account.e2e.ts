// First start: sign up, import, undo and redo, sign out to a clean form that
// a second user finds empty, the first user's edit back on signing in, and a
// restart that keeps the session, the edit and the chosen language.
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

    it('undoes and redoes an edit with the keyboard and the buttons', async () => {
      await app.chooseFile('Import video', 'Open', media.flatClip, 'open-dialog');
      await app.waitForText('flat.mp4');
      await app.click('4K');
      await app.typeInto(app.input('e.g. مرحبا بك / Welcome'), 'Kept caption');
      await app.click('Dynamic zoom');
      expect(await app.isPressed('4K')).toBe(true);

      // Ctrl+Z takes back the zoom, the button the caption; redo brings the caption back.
      await app.browser.keys(['Control', 'z']);
      await app.browser.waitUntil(async () => (await app.browser.$('//button[@role="checkbox"][normalize-space(.)="Dynamic zoom"]').getAttribute('aria-checked')) === 'false', { timeout: 5000 });
      await app.click('↶ Undo');
      await app.browser.waitUntil(async () => (await app.input('e.g. مرحبا بك / Welcome').getValue()) === '', { timeout: 5000 });
      await app.browser.keys(['Control', 'Shift', 'z']);
      await app.browser.waitUntil(async () => (await app.input('e.g. مرحبا بك / Welcome').getValue()) === 'Kept caption', { timeout: 5000 });
      expect(await app.isPressed('4K')).toBe(true);
      await app.screenshot('after-undo-redo');
      expect(await app.checkAccessibility('editor-en')).toEqual([]);
    });

    it('signs out to an empty sign-in form; the next user sees nothing of the first', async () => {
      await app.click('Sign out');
      await app.waitForText('Sign in');
      expect(await app.browser.$('input[type=email]').getValue()).toBe('');
      expect(await app.browser.$('input[type=password]').getValue()).toBe('');
      expect(await app.input('Your name').isExisting()).toBe(false);
      await app.screenshot('signed-out');
      expect(await app.checkAccessibility('sign-in-en')).toEqual([]);

      await app.signUp('Second User', 'second.user@example.com', 'second-pass-2');
      await app.waitForText('Import footage to begin');
      const body = await app.bodyText();
      expect(body).not.toContain('flat.mp4');
      expect(body).not.toContain('Kept caption');
      await app.screenshot('second-user-empty');
      expect(await app.checkAccessibility('import-card-en')).toEqual([]);
      await app.click('Sign out');
    });

    it('gives the first user their edit back on signing in', async () => {
      await app.waitForText('Sign in');
      await app.browser.$('input[type=email]').setValue(email);
      await app.browser.$('input[type=password]').setValue(password);
      await app.browser.$('form button[type=submit]').click();
      await app.waitForText('flat.mp4');
      expect(await app.isPressed('4K')).toBe(true);
      expect(await app.input('e.g. مرحبا بك / Welcome').getValue()).toBe('Kept caption');
      await app.screenshot('signed-in-again');
    });

    it('stays signed in after a restart, with the edit and the chosen language', async () => {
      await app.click('عربي');
      await app.waitForText('تسجيل الخروج');
      await app.close();

      app = await App.launch({ profile, cloud: cloud.settings, journey: 'account' });
      await app.waitForDocumentDirection('rtl', 'ar');
      await app.waitForText('flat.mp4');
      expect(await app.bodyText()).toContain(email);
      expect(await app.button('تسجيل الخروج').isDisplayed()).toBe(true);
      expect(await app.input('مثال: مرحبا بك / Welcome').getValue()).toBe('Kept caption');
      expect(await app.isPressed('4K')).toBe(true);
      await app.screenshot('restored-after-restart-ar');
      expect(await app.checkAccessibility('editor-ar')).toEqual([]);
      await app.click('EN');
      await app.waitForText('Sign out');
      await app.screenshot('restored-after-restart-en');
    });
  },
  async () => {
    await app?.close();
    await cloud?.stop();
  },
);
