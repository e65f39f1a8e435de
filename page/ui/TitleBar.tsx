// The window's top bar: it doubles as the drag region that moves the window.
import { DRAG_REGION_ATTRIBUTE } from '../bridge/drag';
import { useI18n } from './common/i18n';
import type { Locale } from './common/texts';
import './TitleBar.css';

export function TitleBar({
  fileName,
  email,
  onSignOut,
}: {
  fileName: string | null;
  /** Present only while signed in. */
  email: string | null;
  onSignOut: (() => void) | null;
}) {
  const { t, locale, setLocale } = useI18n();
  const dragRegion = { [DRAG_REGION_ATTRIBUTE]: 'true' };
  return (
    <header {...dragRegion} class="ql-title-bar">
      <img src="/brand/quarlo-mark.png" width={18} height={18} alt="Quarlo" class="ql-title-bar-mark" />
      <span class="ql-title-bar-name">Quarlo</span>
      <span class="ql-fine-print">
        {fileName ?? t('localEditor')}
      </span>
      <span class="ql-grow" />
      <div class="ql-language-switch">
        <LanguageButton label="EN" code="en" current={locale} onPick={setLocale} />
        <LanguageButton label="عربي" code="ar" current={locale} onPick={setLocale} />
      </div>
      {email !== null && onSignOut && (
        <>
          <span class="ql-fine-print">{email}
          </span>
          <button type="button" onClick={onSignOut} class="ql-button-secondary ql-title-bar-button">
            {t('signOut')}
          </button>
        </>
      )}
    </header>
  );
}

function LanguageButton({
  label,
  code,
  current,
  onPick,
}: {
  label: string;
  code: Locale;
  current: Locale;
  onPick: (code: Locale) => void;
}) {
  const active = code === current;
  return (
    <button
      type="button"
      lang={code}
      aria-pressed={active}
      onClick={() => onPick(code)}
      class={active ? 'ql-language ql-language-active' : 'ql-language'}
    >
      {label}
    </button>
  );
}
