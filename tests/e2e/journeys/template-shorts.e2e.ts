// A template fills the command and the platform; Generate brings an AI plan
// from the local planner; the render comes out portrait.
import { join } from 'node:path';
import { expect, inject, it } from 'vitest';
import { App, freshProfile, journey, LocalCloud, probe, scratchDir } from '../harness';

const media = inject('media');
const dir = scratchDir(media.workDir, 'template-shorts');
const output = join(dir, 'short.mp4');
const cleanShortPrompt =
  'Make a clean vertical explainer short: calm pacing, minimal purposeful cuts, and clean legible captions.';
let cloud: LocalCloud;
let app: App;

journey(
  'template, AI plan and a portrait render',
  () => {
    it('picks "Clean Explainer Short": the command and Shorts are filled in', async () => {
      cloud = await LocalCloud.start(dir);
      app = await App.launch({ profile: freshProfile(dir), cloud: cloud.settings, journey: 'template-shorts' });
      await app.signUp('Shorts Maker', 'shorts@example.com', 'shorts-pass');
      await app.chooseFile('Import video', 'Open', media.shortSpeechClip);
      await app.waitForText('640×360 · 8.0s · h264');
      expect(await app.isPressed('YouTube · 16:9')).toBe(true);

      const template = app.browser.$('//button[.//span[normalize-space(.)="Clean Explainer Short"]]');
      await template.click();
      expect(await template.getAttribute('aria-pressed')).toBe('true');
      expect(await app.input('e.g. add punchy zoom on reactions, glass captions').getValue()).toBe(cleanShortPrompt);
      expect(await app.isPressed('Shorts · 9:16')).toBe(true);
      await app.screenshot('template-picked');
    });

    it('generates an AI plan, its model in a tooltip, and hides the manual controls', async () => {
      // Enter in the command box generates.
      await app.input('e.g. add punchy zoom on reactions, glass captions').click();
      await app.browser.keys('Enter');
      await app.waitForText('AI PLAN', 120000);
      expect(await app.text('AI PLAN').getAttribute('title')).toBe('Model: quarlo-local-planner/1.0');
      expect(await app.bodyText()).not.toContain('quarlo-local-planner/1.0');
      expect(await app.button('Clear AI plan — use manual controls').isDisplayed()).toBe(true);
      expect(await app.button('Dynamic zoom').isExisting()).toBe(false);
      // One row per step: its type, its source times and length, what it does.
      const rows = await app.browser.$$('//li[@data-step-type]/div[b]').map((row) => row.getText());
      expect(rows.length).toBeGreaterThan(0);
      for (const row of rows) {
        expect(row).toMatch(/^(keep|cut|zoom|caption|grade|transition)\s*\d+:\d\d\.\d(–\d+:\d\d\.\d)? · \d+\.\ds\s*\S/);
      }
      expect(await app.isPressed('Shorts · 9:16')).toBe(true);
      await app.waitForLine(/^Output length: \d+:\d\d\.\d$/);
      await app.screenshot('ai-plan-en', 'AI PLAN');
      expect(await app.checkAccessibility('plan-list-en')).toEqual([]);
    });

    it('lets a step be removed and undone, the template highlight following the plan', async () => {
      const template = app.browser.$('//button[.//span[normalize-space(.)="Clean Explainer Short"]]');
      expect(await template.getAttribute('aria-pressed')).toBe('true');
      const rowCount = async () => (await app.browser.$$('//li[@data-step-type]')).length;
      const before = await rowCount();
      await app.browser.$('(//li[@data-step-type]//button[normalize-space(.)="Remove"])[1]').click();
      await app.browser.waitUntil(async () => (await rowCount()) === before - 1, { timeout: 5000 });
      // An edited plan is no longer what the template made.
      expect(await template.getAttribute('aria-pressed')).toBe('false');
      await app.click('↶ Undo');
      await app.browser.waitUntil(async () => (await rowCount()) === before, { timeout: 5000 });
      expect(await template.getAttribute('aria-pressed')).toBe('true');

      await app.click('عربي');
      await app.waitForText('خطة الذكاء الاصطناعي');
      await app.waitForLine(/^مدة الناتج: \d+:\d\d\.\d$/);
      await app.screenshot('ai-plan-ar', 'خطة الذكاء الاصطناعي');
      expect(await app.checkAccessibility('plan-list-ar')).toEqual([]);
      await app.click('EN');
      await app.waitForText('AI PLAN');
    });

    it('renders the plan as a 1080×1920 video', async () => {
      await app.chooseFile('Render & export', 'Save', output);
      await app.waitForText('Exported → short.mp4', 170000);
      await app.screenshot('exported');
      const result = probe(output);
      expect(result.video).toEqual({ codec: 'h264', width: 1080, height: 1920 });
      expect(result.audio).toEqual({ codec: 'aac' });
      expect(result.durationSec).toBeGreaterThan(1);
      expect(result.durationSec).toBeLessThanOrEqual(8.2);
    });
  },
  async () => {
    await app?.close();
    await cloud?.stop();
  },
);
