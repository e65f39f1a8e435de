// The page under its Content-Security-Policy: the policy arrives as a header
// and as a meta tag, eval and injected inline scripts do nothing, and the
// whole editor still works in both languages (sign-up, import, player,
// filmstrip, fonts). The web view's storage is owner-only.
import { readdirSync, statSync } from 'node:fs';
import { join } from 'node:path';
import { expect, inject, it } from 'vitest';
import { App, freshProfile, journey, LocalCloud, scratchDir } from '../harness';

const media = inject('media');
const dir = scratchDir(media.workDir, 'guarded');
let cloud: LocalCloud;
let app: App;
let profile: string;

journey(
  'the page under its content security policy',
  () => {
    it('carries the policy and refuses eval and inline scripts', async () => {
      cloud = await LocalCloud.start(dir);
      profile = freshProfile(dir);
      app = await App.launch({ profile, cloud: cloud.settings, journey: 'guarded' });
      const policy = await app.browser.execute(
        () => document.querySelector('meta[http-equiv="Content-Security-Policy"]')?.getAttribute('content') ?? '',
      );
      const service = new URL(cloud.settings.serviceBaseUrl).origin;
      expect(policy).toMatch(/^default-src 'none'; script-src 'self'; style-src 'self'; font-src 'self'; /);
      expect(policy).toContain(`connect-src 'self' ${service}`);
      expect(policy).not.toContain('unsafe');
      const header = await app.browser.executeAsync((done: (value: string) => void) => {
        void fetch('/index.html').then((response) => done(response.headers.get('content-security-policy') ?? ''));
      });
      expect(header).toBe(policy);
      const attempts = await app.browser.executeAsync((done: (value: Record<string, string>) => void) => {
        const result: Record<string, string> = {};
        try {
          result.eval = String((0, eval)('"ran"'));
        } catch (error) {
          result.eval = (error as Error).name;
        }
        const inline = document.createElement('script');
        inline.textContent = 'window.__inlineRan = true';
        document.body.appendChild(inline);
        void fetch('https://example.invalid/').then(
          () => { result.outside = 'reached'; },
          () => { result.outside = 'refused'; },
        ).finally(() => {
          result.inline = (window as unknown as { __inlineRan?: boolean }).__inlineRan ? 'ran' : 'blocked';
          done(result);
        });
      });
      expect(attempts).toEqual({ eval: 'EvalError', inline: 'blocked', outside: 'refused' });
    });

    it('works in English: sign-up, import, player and filmstrip', async () => {
      await app.signUp('Guard', 'guard@example.com', 'guard-pass');
      await app.waitForText('Import footage to begin');
      await app.chooseFile('Import video', 'Open', media.flatClip);
      await app.browser.waitUntil(
        async () =>
          (await app.browser.execute(() => {
            const video = document.querySelector<HTMLVideoElement>('[data-testid=player-video]');
            return !!video && video.readyState >= 2 && document.querySelectorAll('[data-testid=filmstrip] img').length > 0;
          })) === true,
        { timeout: 30000, interval: 200, timeoutMsg: 'the player or the filmstrip did not load under the policy' },
      );
      expect(await app.browser.execute(() => document.fonts.check('16px "DM Sans"'))).toBe(true);
      await app.screenshot('editor-en-under-policy');
    });

    it('works in Arabic', async () => {
      await app.click('عربي');
      await app.waitForDocumentDirection('rtl', 'ar');
      await app.waitForText('تسجيل الخروج');
      await app.screenshot('editor-ar-under-policy');
      await app.click('EN');
      await app.waitForDocumentDirection('ltr', 'en');
    });

    it('keeps the web view storage owner-only', async () => {
      for (const folder of [join(profile, '.local/share/quarlo'), join(profile, '.cache/quarlo')]) {
        expect((statSync(folder).mode & 0o777).toString(8), folder).toBe('700');
      }
      const storage = join(profile, '.local/share/quarlo/localstorage');
      expect((statSync(storage).mode & 0o777).toString(8)).toBe('700');
      // The signed-in session is in there: no file of it is open to others.
      const files = readdirSync(storage);
      expect(files.length).toBeGreaterThan(0);
      for (const file of files) expect((statSync(join(storage, file)).mode & 0o077).toString(8), file).toBe('0');
    });
  },
  async () => {
    await app?.close();
    await cloud?.stop();
  },
);
