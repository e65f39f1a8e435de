// Started like a desktop program, with no service settings at all: the
// program starts its own local cloud, the user signs up through it, a quick
// restart finds the same local cloud, and it ends by itself once the program
// has gone for good. QUARLO_PROGRAM runs the journey against another copy of
// the program, such as the one the Debian package installed.
import { readFileSync } from 'node:fs';
import { join } from 'node:path';
import { expect, inject, it } from 'vitest';
import { App, binDir, findWindow, freshProfile, journey, scratchDir, screenScreenshot, sleep } from '../harness';

const media = inject('media');
const dir = scratchDir(media.workDir, 'own-services');
const program = process.env.QUARLO_PROGRAM ?? join(binDir, 'quarlo');
const shots = process.env.QUARLO_PROGRAM ? 'own-services-installed' : 'own-services';
const email = 'own.services@example.com';
let app: App | undefined;
let profile: string;
let cloudPid = 0;

interface InstanceRecord {
  pid: number;
  port: number;
  version: string;
}

function dataDir(): string {
  return join(profile, '.local/share/quarlo-localcloud');
}

function record(): InstanceRecord {
  return JSON.parse(readFileSync(join(dataDir(), 'localcloud.lock'), 'utf8')) as InstanceRecord;
}

function running(pid: number): boolean {
  try {
    process.kill(pid, 0);
    return true;
  } catch {
    return false;
  }
}

journey(
  'no settings: the program starts its own local services',
  () => {
    it('opens its window on the sign-in form, served by the local cloud it started', async () => {
      profile = freshProfile(dir);
      app = await App.launch({ profile, program, journey: shots, environment: { QUARLO_LOCALCLOUD_IDLE_SECONDS: '20' } });
      await app.waitForText('Sign in');
      expect(await findWindow('Quarlo')).toMatch(/^\d+$/); // an X window id
      await app.screenshot('sign-in-form');
      await screenScreenshot(shots, 'sign-in-form');

      const { pid, port } = record();
      cloudPid = pid;
      expect(running(pid)).toBe(true);
      // The page talks to that instance and to nothing else.
      const settings = (await app.browser.execute(() => window.__QUARLO_SETTINGS__)) as {
        backendUrl: string;
        localCloud: { dataDir: string; reused: boolean };
      };
      expect(settings.backendUrl).toBe(`http://127.0.0.1:${port}`);
      expect(settings.localCloud).toMatchObject({ dataDir: dataDir(), reused: false });
      const health = (await (await fetch(`http://127.0.0.1:${port}/health`)).json()) as { version: string };
      expect(health.version).toBe(record().version);
    });

    it('signs up through it', async () => {
      if (!app) throw new Error('no program');
      await app.click("Don't have an account? Sign up");
      await app.waitForText('Create your account');
      await app.input('Your name').setValue('Own Services');
      await app.browser.$('input[type=email]').setValue(email);
      await app.browser.$('input[type=password]').setValue('secret-pass-1');
      await app.click('Create account');
      await app.waitForText('Import footage to begin');
      expect(await app.bodyText()).toContain(email);
      await app.screenshot('signed-up');
    });

    it('finds the same local cloud after a quick restart, still signed in, and opens the video it was given', async () => {
      await app?.close();
      // As "Open with Quarlo" starts it: the file's path on the command line.
      app = await App.launch({
        profile,
        program,
        journey: shots,
        environment: { QUARLO_LOCALCLOUD_IDLE_SECONDS: '20' },
        args: [media.flatClip],
      });
      await app.waitForText('flat.mp4');
      expect(await app.bodyText()).toContain(email);
      await app.screenshot('opened-from-command-line');
      expect(record().pid).toBe(cloudPid);
      const settings = (await app.browser.execute(() => window.__QUARLO_SETTINGS__)) as { localCloud: { reused: boolean } };
      expect(settings.localCloud.reused).toBe(true);
    });

    it('lets the local cloud end by itself once the program is gone', async () => {
      await app?.close();
      app = undefined;
      expect(running(cloudPid)).toBe(true);
      // Its idle delay here is 20 s after the last touch of the lease.
      const deadline = Date.now() + 60_000;
      while (running(cloudPid) && Date.now() < deadline) await sleep(500);
      expect(running(cloudPid)).toBe(false);
    });
  },
  async () => {
    await app?.close();
    if (cloudPid && running(cloudPid)) process.kill(cloudPid, 'SIGTERM');
  },
);
