// The program's own local services die during Generate: the program starts
// them again on their port and the same Generate ends with a plan, the
// button saying "Reconnecting…" meanwhile. Then once more in Arabic.
import { readFileSync } from 'node:fs';
import { join } from 'node:path';
import { expect, inject, it } from 'vitest';
import { App, freshProfile, journey, scratchDir } from '../harness';

const media = inject('media');
const dir = scratchDir(media.workDir, 'self-healing');
let app: App;
let profile: string;

/** Kills the program's local cloud as a crash would. */
function killLocalCloud(): number {
  const lock = join(profile, '.local/share/quarlo-localcloud/localcloud.lock');
  const record = JSON.parse(readFileSync(lock, 'utf8')) as { pid: number; port: number };
  process.kill(record.pid, 'SIGKILL');
  return record.port;
}

function localCloudPort(): number {
  const lock = join(profile, '.local/share/quarlo-localcloud/localcloud.lock');
  return (JSON.parse(readFileSync(lock, 'utf8')) as { port: number }).port;
}

journey(
  'the local services heal after a crash',
  () => {
    it('finishes a Generate whose local cloud was killed', async () => {
      profile = freshProfile(dir);
      app = await App.launch({ profile, journey: 'self-healing' });
      await app.signUp('Healer', 'healer@example.com', 'healer-pass');
      await app.waitForText('Import footage to begin');
      await app.chooseFile('Import video', 'Open', media.longClip);
      await app.waitForText('320×180 · 60.0s · h264');
      await app.input('e.g. add punchy zoom on reactions, glass captions').setValue('remove silences and add a cinematic look');
      await app.click('Generate');
      await app.waitForText('Thinking…', 5000);
      const port = killLocalCloud();
      await app.waitForText('AI PLAN', 120000);
      expect(await app.bodyText()).not.toMatch(/can’t be reached/);
      expect(localCloudPort()).toBe(port);
      await app.screenshot('plan-after-crash-en');
      await app.click('Clear AI plan — use manual controls');
    });

    it('does it again in Arabic, and the next Generate just works', async () => {
      await app.click('عربي');
      await app.waitForDocumentDirection('rtl', 'ar');
      killLocalCloud();
      await app.click('توليد');
      await app.waitForText('خطة الذكاء الاصطناعي', 120000);
      expect(await app.bodyText()).not.toMatch(/تعذّر الوصول/);
      await app.screenshot('plan-after-crash-ar');
      await app.click('EN');
    });
  },
  async () => {
    await app?.close();
  },
);
