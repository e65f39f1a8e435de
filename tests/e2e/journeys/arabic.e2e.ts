// The whole way in Arabic: mirrored document, the Arabic texts on every
// screen, and an Arabic caption burned into the picture.
import { join } from 'node:path';
import { expect, inject, it } from 'vitest';
import { App, freshProfile, grabFrame, journey, LocalCloud, probe, scratchDir, shareOfPixels } from '../harness';

const media = inject('media');
const dir = scratchDir(media.workDir, 'arabic');
const output = join(dir, 'arabic.mp4');
const caption = 'مرحبا بالعالم';
let cloud: LocalCloud;
let app: App;

/** Texts the screen must show, and English ones that must be gone. */
async function expectTexts(shown: string[], placeholders: string[] = []): Promise<void> {
  const body = await app.bodyText();
  for (const text of shown) expect(body, `"${text}" is missing`).toContain(text);
  for (const placeholder of placeholders) expect(await app.input(placeholder).isExisting(), placeholder).toBe(true);
  for (const english of ['Sign in', 'Sign out', 'Import video', 'Render & export', 'Transcript', 'Platform', 'Generate']) {
    expect(body).not.toContain(english);
  }
}

journey(
  'Arabic from the first screen to the burned-in caption',
  () => {
    it('mirrors the sign-in form and speaks Arabic', async () => {
      cloud = await LocalCloud.start(dir);
      app = await App.launch({ profile: freshProfile(dir), cloud: cloud.settings, journey: 'arabic' });
      await app.waitForText('Sign in');
      await app.click('عربي');
      await app.waitForText('تسجيل الدخول');
      await app.waitForDocumentDirection('rtl', 'ar');
      expect(await app.browser.execute(() => document.getElementById('root')?.querySelector('[dir]')?.getAttribute('dir'))).toBe('rtl');
      await expectTexts([
        'محرر محلي',
        'تسجيل الدخول',
        'زامن مشاريعك واستخدم محرك الأوامر بالذكاء الاصطناعي من سطح المكتب.',
        'ليس لديك حساب؟ أنشئ حساباً',
      ], ['••••••••']);
      await app.screenshot('sign-in-arabic');
      expect(await app.checkAccessibility('sign-in-ar')).toEqual([]);

      await app.click('ليس لديك حساب؟ أنشئ حساباً');
      await app.waitForText('أنشئ حسابك');
      await expectTexts(['أنشئ حسابك', 'إنشاء حساب', 'لديك حساب بالفعل؟ سجّل الدخول'], ['اسمك']);
      await app.input('اسمك').setValue('مستخدم');
      await app.browser.$('input[type=email]').setValue('arabic@example.com');
      await app.browser.$('input[type=password]').setValue('arabic-pass');
      await app.screenshot('sign-up-arabic');
      expect(await app.checkAccessibility('sign-up-ar')).toEqual([]);
      await app.click('إنشاء حساب');
      await app.waitForText('ابدأ باستيراد لقطاتك');
      await expectTexts([
        'ابدأ باستيراد لقطاتك',
        'كل شيء يُعالج محلياً على جهازك — فيديوك لا يغادر جهازك أبداً.',
        'استيراد فيديو',
        'تسجيل الخروج',
      ]);
      await app.screenshot('import-card-arabic');
      expect(await app.checkAccessibility('import-card-ar')).toEqual([]);
    });

    it('shows the editor in Arabic with the details line left-to-right', async () => {
      await app.chooseFile('استيراد فيديو', 'Open', media.flatClip);
      await app.waitForText('640×360 · 4.0ث · h264');
      // Always left-to-right: the size comes first, on the left, the codec last.
      const details = await app.browser.execute(() => {
        const line = [...document.querySelectorAll('div')].find((element) => element.textContent === '640×360 · 4.0ث · h264');
        const text = line?.firstChild;
        if (!line || !text) return null;
        const leftOf = (from: number, to: number) => {
          const range = document.createRange();
          range.setStart(text, from);
          range.setEnd(text, to);
          return range.getBoundingClientRect().left;
        };
        const content = text.textContent ?? '';
        return {
          direction: getComputedStyle(line).direction,
          sizeLeft: leftOf(0, 3),
          codecLeft: leftOf(content.indexOf('h264'), content.length),
        };
      });
      expect(details?.direction).toBe('ltr');
      expect(details!.sizeLeft).toBeLessThan(details!.codecLeft);
      await app.click('تلاشي');
      await app.waitForText('مدة الانتقال  ·  500ms');
      await app.waitForText('التقليم  ·  0.0ث – 4.0ث');
      await expectTexts(
        [
          'تغيير', 'النص المفرّغ', 'فرّغ هذه اللقطات صوتياً', 'ابدأ من قالب', 'يملأ أسلوباً جاهزاً — عدّله ثم ولّد.',
          'فلوق سريع بحبكة', 'تريلر سينمائي', 'شورت توضيحي نظيف', 'بودكاست طويل',
          'صف التعديل (محرك الأوامر بالذكاء الاصطناعي)', 'توليد', 'المنصة',
          'يوتيوب · 16:9', 'شورتس / ريلز · 9:16', 'تيك توك · 9:16', 'الجودة', '1080p', '4K', '4K HDR',
          'زوم ديناميكي', 'تدرّج الألوان', 'النمط',
          'سينمائي', 'كلاسيكي', 'نابض بالحياة', 'أبيض وأسود', 'دافئ', 'بارد',
          'الترجمة (المكتوبة: أي لغة — يدعم RTL)',
          'الترجمة من الكلام: الخدمة دون اتصال تفهم الإنجليزية فقط، والخدمة المستضافة اللغات التي تقدّمها.',
          'الانتقال بين المقاطع', 'بلا', 'تلاشي', 'مسح', 'انزلاق', 'معالجة وتصدير',
        ],
        ['مثال: أضف زوم قوي على ردود الأفعال، ترجمة زجاجية', 'مثال: مرحبا بك / Welcome'],
      );
      await app.screenshot('editor-arabic');
    });

    it('transcribes, plans and clears the plan in Arabic', async () => {
      // The clip is silent: an empty transcript.
      await app.click('فرّغ هذه اللقطات صوتياً');
      await app.waitForText('لم يتم رصد أي كلمات.', 60000);

      await app.browser.$('//button[.//span[normalize-space(.)="شورت توضيحي نظيف"]]').click();
      expect(await app.input('مثال: أضف زوم قوي على ردود الأفعال، ترجمة زجاجية').getValue()).toBe(
        'اصنع شورت توضيحي رأسي نظيف: إيقاع هادئ، وقطعات قليلة هادفة، وترجمة واضحة مقروءة.',
      );
      await app.click('توليد');
      await app.waitForText('خطة الذكاء الاصطناعي', 60000);
      // The template asks for captions and the clip is silent: the plan says why it has none.
      await app.waitForText('لم تُضف الترجمة. لم يُعثر على كلام لترجمته؛ ضع نص الترجمة بين علامتي تنصيص في الأمر.', 5000);
      const rows = await app.browser.$$('//div[b]').map((row) => row.getText());
      expect(rows.length).toBeGreaterThan(0);
      for (const row of rows) expect(row).toMatch(/^(إبقاء|قص|زوم|ترجمة|تدرّج ألوان|انتقال)/);
      await app.screenshot('ai-plan-arabic', 'خطة الذكاء الاصطناعي');

      await app.click('إلغاء خطة الذكاء الاصطناعي — استخدم التحكم اليدوي');
      await app.button('زوم ديناميكي').waitForDisplayed();
      await app.click('يوتيوب · 16:9');
    });

    it('burns an Arabic caption into the lower third', async () => {
      await app.click('بلا'); // one kept stretch: no transition needed
      await app.click('تدرّج الألوان'); // grading off: the flat background stays as it is
      await app.input('مثال: مرحبا بك / Welcome').setValue(caption);
      expect(await app.input('مثال: مرحبا بك / Welcome').getValue()).toBe(caption);
      await app.screenshot('caption-typed');
      await app.chooseFile('معالجة وتصدير', 'Save', output);
      await app.waitForLine(/^جارِ المعالجة محلياً… \d+%$/, 30000);
      expect(await app.button('إلغاء').isDisplayed()).toBe(true);
      await app.screenshot('rendering-arabic');
      await app.waitForText('تم التصدير ← arabic.mp4', 120000);
      await app.screenshot('exported-arabic');

      expect(probe(output).video).toEqual({ codec: 'h264', width: 1920, height: 1080 });
      // The source is one flat colour (32, 48, 64): anything else is caption.
      const frame = grabFrame(output, 1.5);
      const notBackground = (r: number, g: number, b: number) => Math.abs(r - 32) + Math.abs(g - 48) + Math.abs(b - 64) > 60;
      const third = Math.floor(frame.height / 3);
      expect(shareOfPixels(frame, 2 * third, frame.height, notBackground)).toBeGreaterThan(0.002);
      expect(shareOfPixels(frame, 0, third, notBackground)).toBeLessThan(0.0005);
    });
  },
  async () => {
    await app?.close();
    await cloud?.stop();
  },
);
