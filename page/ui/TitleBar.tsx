// The window's top bar: it doubles as the drag region that moves the window.
import { DRAG_REGION_ATTRIBUTE } from '../bridge/drag';
import { useI18n } from './common/i18n';
import type { Locale } from './common/texts';
import { secondaryButtonStyle } from './common/styles';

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
    <header
      {...dragRegion}
      style={{
        height: '44px',
        flexShrink: 0,
        display: 'flex',
        alignItems: 'center',
        gap: '10px',
        // The window's own buttons sit at the top-left in both directions, so
        // the reserve for them stays on the left even when the page mirrors.
        paddingLeft: '84px',
        paddingRight: '16px',
        borderBottom: '1px solid var(--ql-border-hairline)',
        background: 'var(--ql-surface-card)',
        userSelect: 'none',
        WebkitUserSelect: 'none',
        boxSizing: 'border-box',
      }}
    >
      <img src="/brand/quarlo-mark.png" width={18} height={18} alt="Quarlo" style={{ width: '18px', height: '18px' }} />
      <span style={{ fontWeight: 700, fontSize: '14px', letterSpacing: '-0.01em' }}>Quarlo</span>
      <span style={{ fontSize: '12px', color: 'var(--ql-text-muted)' }}>
        {fileName ?? t('localEditor')}
      </span>
      <span style={{ flex: 1 }} />
      <div
        style={{
          display: 'flex',
          background: 'var(--ql-surface-chip)',
          padding: '2px',
          gap: '2px',
          borderRadius: 'var(--ql-radius-pill)',
        }}
      >
        <LanguageButton label="EN" code="en" current={locale} onPick={setLocale} />
        <LanguageButton label="عربي" code="ar" current={locale} onPick={setLocale} />
      </div>
      {email !== null && onSignOut && (
        <>
          <span style={{ fontSize: '12px', color: 'var(--ql-text-muted)' }}>{email}
          </span>
          <button
            type="button"
            onClick={onSignOut}
            style={{ ...secondaryButtonStyle, padding: '5px 12px', fontSize: '11.5px' }}
          >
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
      style={{
        border: 'none',
        cursor: 'pointer',
        fontFamily: 'inherit',
        fontSize: '10.5px',
        fontWeight: 700,
        padding: '3px 9px',
        borderRadius: 'var(--ql-radius-pill)',
        background: active ? 'var(--ql-surface-raised)' : 'transparent',
        color: active ? 'var(--ql-text-primary)' : 'var(--ql-text-muted)',
      }}
    >
      {label}
    </button>
  );
}
