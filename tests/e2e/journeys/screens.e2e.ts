// The editor at the smallest window the program allows and at a large one, in
// both languages: nothing spills sideways, every control can be reached, and
// each screen is kept as a screenshot for review.
import { expect, inject, it } from 'vitest';
import { App, freshProfile, journey, LocalCloud, scratchDir } from '../harness';

const media = inject('media');
const dir = scratchDir(media.workDir, 'screens');
let cloud: LocalCloud;
let app: App;

const SIZES = [
  { name: 'small', width: 940, height: 600 },
  { name: 'large', width: 1900, height: 1160 },
] as const;

/** Labels that must be reachable on the editor, in each language. */
const CONTROLS = {
  en: ['Change', 'Preview edit', 'Render & export', 'Generate', '↶ Undo', 'عربي'],
  ar: ['تغيير', 'معاينة التعديل', 'معالجة وتصدير', 'توليد', '↶ تراجع', 'EN'],
} as const;

interface Layout {
  overflowX: number;
  viewportWidth: number;
  viewportHeight: number;
}

async function layout(): Promise<Layout> {
  return app.browser.execute(() => {
    const root = document.scrollingElement ?? document.documentElement;
    return { overflowX: root.scrollWidth - root.clientWidth, viewportWidth: window.innerWidth, viewportHeight: window.innerHeight };
  });
}

/** Scrolls the button into view and answers whether it then lies wholly inside the window. */
async function reachable(label: string): Promise<boolean> {
  return app.browser.execute((text: string) => {
    const button = [...document.querySelectorAll('button')].find((b) => b.textContent?.replace('✓', '').trim() === text);
    if (!button) return false;
    button.scrollIntoView({ block: 'center', inline: 'center' });
    const box = button.getBoundingClientRect();
    return box.width > 0 && box.left >= 0 && box.top >= 0 && box.right <= window.innerWidth + 0.5 && box.bottom <= window.innerHeight + 0.5;
  }, label);
}

journey(
  'the editor at the smallest and a large window, in English and Arabic',
  () => {
    it('opens the editor with a clip and a plan', async () => {
      cloud = await LocalCloud.start(dir);
      app = await App.launch({ profile: freshProfile(dir), cloud: cloud.settings, journey: 'screens' });
      await app.signUp('Screens', 'screens@example.com', 'screens-pass');
      await app.chooseFile('Import video', 'Open', media.shortSpeechClip);
      await app.waitForText('640×360 · 8.0s · h264');
      await app.browser.$('//button[.//span[normalize-space(.)="Clean Explainer Short"]]').click();
      await app.click('Generate');
      await app.waitForText('AI PLAN', 120000);
    });

    for (const size of SIZES) {
      for (const language of ['en', 'ar'] as const) {
        it(`${size.width}×${size.height}, ${language === 'en' ? 'English' : 'Arabic'}: no sideways spill, every control reachable`, async () => {
          await app.browser.setWindowSize(size.width, size.height);
          if (language === 'ar') {
            await app.click('عربي');
            await app.waitForDocumentDirection('rtl', 'ar');
          }
          // The new size reaches the page a moment after the call returns.
          await app.browser
            .waitUntil(async () => (await app.browser.execute(() => window.innerWidth)) > size.width - 40, { timeout: 5000 })
            .catch(() => undefined);
          // The window manager may keep a few pixels for itself; the page must use what it got.
          const seen = await layout();
          expect(seen.viewportWidth).toBeLessThanOrEqual(size.width);
          expect(seen.viewportWidth).toBeGreaterThan(size.width - 40);
          expect(seen.overflowX).toBeLessThanOrEqual(0);
          const unreachable: string[] = [];
          for (const label of CONTROLS[language]) if (!(await reachable(label))) unreachable.push(label);
          expect(unreachable).toEqual([]);

          await app.browser.execute(() => window.scrollTo(0, 0));
          await app.screenshot(`${size.name}-${language}-top`);
          const planTitle = language === 'en' ? 'AI PLAN' : 'خطة الذكاء الاصطناعي';
          await app.screenshot(`${size.name}-${language}-plan`, planTitle);
          await app.screenshot(`${size.name}-${language}-render`, language === 'en' ? 'Render & export' : 'معالجة وتصدير');
          if (language === 'ar') {
            await app.click('EN');
            await app.waitForDocumentDirection('ltr', 'en');
          }
        });
      }
    }
  },
  async () => {
    await app?.close();
    await cloud?.stop();
  },
);
