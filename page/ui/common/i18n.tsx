// Localisation context: the current language, its text lookups and the
// document-wide direction. The choice survives restarts in local storage.
import { createContext } from 'preact';
import type { ComponentChildren } from 'preact';
import { useContext, useLayoutEffect, useMemo, useState } from 'preact/hooks';
import { TABLES, type Locale, type TextKey, type TextTable } from './texts';

export type { Locale, TextKey } from './texts';
export type Direction = 'ltr' | 'rtl';

export const LOCALE_STORAGE_KEY = 'quarlo-desktop-locale';

export interface I18nContextValue {
  locale: Locale;
  setLocale(locale: Locale): void;
  t(key: TextKey): string;
  stepTypeLabel(type: string): string;
  lutLabel(lut: string): string;
  transitionKindLabel(kind: string): string;
  templateName(templateId: string): string;
  templatePrompt(templateId: string): string;
  dir: Direction;
}

const I18nContext = createContext<I18nContextValue | null>(null);

export function directionOf(locale: Locale): Direction {
  return locale === 'ar' ? 'rtl' : 'ltr';
}

function readStoredLocale(): Locale {
  try {
    return globalThis.localStorage?.getItem(LOCALE_STORAGE_KEY) === 'ar' ? 'ar' : 'en';
  } catch {
    // Storage can be unavailable (blocked or broken); the page still works in English.
    return 'en';
  }
}

function writeStoredLocale(locale: Locale): void {
  try {
    globalThis.localStorage?.setItem(LOCALE_STORAGE_KEY, locale);
  } catch {
    // Not remembering the choice is better than failing the switch.
  }
}

/** The lookups for one language over the given tables, English as fallback. */
export function makeLookups(
  locale: Locale,
  tables: Record<Locale, Partial<TextTable>> = TABLES,
): Omit<I18nContextValue, 'setLocale'> {
  const current = tables[locale];
  const english = tables.en;
  return {
    locale,
    dir: directionOf(locale),
    t: (key) => current.flat?.[key] ?? english.flat?.[key] ?? key,
    stepTypeLabel: (type) => own(current.stepTypes, type) ?? type,
    lutLabel: (lut) => own(current.luts, lut) ?? own(english.luts, lut) ?? lut,
    transitionKindLabel: (kind) => own(current.transitionKinds, kind) ?? own(english.transitionKinds, kind) ?? kind,
    templateName: (id) => own(current.templates, id)?.name ?? own(english.templates, id)?.name ?? id,
    templatePrompt: (id) => own(current.templates, id)?.prompt ?? own(english.templates, id)?.prompt ?? '',
  };
}

// Only the table's own entries count: a step type such as "constructor" or
// "toString" coming from the planning service must not reach the prototype.
function own<V>(table: Record<string, V> | undefined, key: string): V | undefined {
  return table && Object.prototype.hasOwnProperty.call(table, key) ? table[key] : undefined;
}

export function I18nProvider({ children }: { children?: ComponentChildren }) {
  const [locale, setCurrent] = useState<Locale>(readStoredLocale);

  // Before paint, so the document's direction flips in the same frame as the texts.
  useLayoutEffect(() => {
    const root = document.documentElement;
    root.setAttribute('lang', locale);
    root.setAttribute('dir', directionOf(locale));
  }, [locale]);

  const value = useMemo<I18nContextValue>(
    () => ({
      ...makeLookups(locale),
      setLocale: (next: Locale) => {
        setCurrent(next);
        writeStoredLocale(next);
      },
    }),
    [locale],
  );

  return <I18nContext.Provider value={value}>{children}</I18nContext.Provider>;
}

export function useI18n(): I18nContextValue {
  const value = useContext(I18nContext);
  if (!value) throw new Error('useI18n must be used within I18nProvider');
  return value;
}

/** A text with its "{name}" places filled in; an unknown name stays as written. */
export function fillText(text: string, values: Readonly<Record<string, string | number>>): string {
  return text.replace(/\{(\w+)\}/g, (whole, name: string) =>
    Object.prototype.hasOwnProperty.call(values, name) ? String(values[name]) : whole,
  );
}
