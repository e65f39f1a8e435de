// @vitest-environment happy-dom
import { afterEach, beforeEach, describe, expect, it } from 'vitest';
import { cleanup, fireEvent, render, screen } from '@testing-library/preact';
import { I18nProvider, LOCALE_STORAGE_KEY, makeLookups, useI18n } from './i18n';
import { EN, type TextTable } from './texts';

function Probe() {
  const { t, locale, dir, setLocale } = useI18n();
  return (
    <div>
      <span data-testid="text">{`${locale} ${dir} ${t('generate')}`}</span>
      <button onClick={() => setLocale('ar')}>to-ar</button>
      <button onClick={() => setLocale('en')}>to-en</button>
    </div>
  );
}

describe('I18nProvider', () => {
  beforeEach(() => {
    localStorage.clear();
    document.documentElement.setAttribute('lang', 'en');
    document.documentElement.removeAttribute('dir');
  });
  afterEach(cleanup);

  it.each([['fr'], ['AR'], [''], [null]])('starts in English for a stored value of %j and writes nothing', (stored) => {
    if (stored !== null) localStorage.setItem(LOCALE_STORAGE_KEY, stored);
    render(
      <I18nProvider>
        <Probe />
      </I18nProvider>,
    );
    expect(screen.getByTestId('text').textContent).toBe('en ltr Generate');
    expect(localStorage.getItem(LOCALE_STORAGE_KEY)).toBe(stored);
  });

  it('restores Arabic, mirrors the document and keeps the switch across a restart', () => {
    localStorage.setItem(LOCALE_STORAGE_KEY, 'ar');
    const first = render(
      <I18nProvider>
        <Probe />
      </I18nProvider>,
    );
    expect(screen.getByTestId('text').textContent).toBe('ar rtl توليد');
    expect(document.documentElement.getAttribute('lang')).toBe('ar');
    expect(document.documentElement.getAttribute('dir')).toBe('rtl');

    fireEvent.click(screen.getByText('to-en'));
    expect(document.documentElement.getAttribute('dir')).toBe('ltr');
    expect(localStorage.getItem(LOCALE_STORAGE_KEY)).toBe('en');
    first.unmount();

    render(
      <I18nProvider>
        <Probe />
      </I18nProvider>,
    );
    expect(screen.getByTestId('text').textContent).toBe('en ltr Generate');
  });

  it('refuses to be used outside the provider', () => {
    expect(() => render(<Probe />)).toThrow('useI18n must be used within I18nProvider');
  });
});

describe('lookups', () => {
  // Arabic table with holes, to show each fallback.
  const partialArabic: Partial<TextTable> = {
    flat: { generate: 'توليد' } as TextTable['flat'],
    stepTypes: { keep: 'إبقاء' },
    luts: {},
    transitionKinds: {},
    templates: {},
  };
  const ar = makeLookups('ar', { en: EN, ar: partialArabic });

  it('falls back to English, then to the key, the id or empty text', () => {
    expect(ar.t('generate')).toBe('توليد');
    expect(ar.t('cancel')).toBe('Cancel');
    expect(makeLookups('ar', { en: { flat: {} as TextTable['flat'] }, ar: {} }).t('cancel')).toBe('cancel');
    expect(ar.lutLabel('noir')).toBe('Noir (B&W)');
    expect(ar.transitionKindLabel('wipe')).toBe('Wipe');
    expect(ar.templateName('story_vlog')).toBe('Fast-Paced Story Vlog');
    expect(ar.templatePrompt('story_vlog')).toMatch(/^Edit as a fast-paced story vlog/);
  });

  it('shows unknown names as they are, without English help for step types', () => {
    expect(ar.stepTypeLabel('keep')).toBe('إبقاء');
    expect(ar.stepTypeLabel('zoom')).toBe('zoom');
    const en = makeLookups('en');
    expect(en.stepTypeLabel('broll')).toBe('broll');
    expect(en.stepTypeLabel('constructor')).toBe('constructor');
    expect(en.lutLabel('sepia')).toBe('sepia');
    expect(en.transitionKindLabel('dissolve')).toBe('dissolve');
    expect(en.templateName('nope')).toBe('nope');
    expect(en.templatePrompt('nope')).toBe('');
  });
});
