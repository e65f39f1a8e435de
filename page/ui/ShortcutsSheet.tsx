// The "?" sheet: every key of the editor and what it does.
import { useEffect, useRef } from 'preact/hooks';
import { SHORTCUT_ROWS } from './player/keyMap';
import { useI18n } from './common/i18n';
import type { TimelineModel } from './player/timelineModel';
import { useTimelineState } from './player/useTimelineState';
import { cardStyle, secondaryButtonStyle } from './common/styles';
import type { TextKey } from './common/texts';

export function ShortcutsSheet({ timeline }: { timeline: TimelineModel }) {
  const { t } = useI18n();
  const { shortcutsOpen } = useTimelineState(timeline);
  const closeRef = useRef<HTMLButtonElement>(null);
  const returnTo = useRef<Element | null>(null);
  useEffect(() => {
    if (!shortcutsOpen) return;
    returnTo.current = document.activeElement;
    closeRef.current?.focus();
    return () => (returnTo.current as HTMLElement | null)?.focus?.();
  }, [shortcutsOpen]);
  if (!shortcutsOpen) return null;
  return (
    <div
      role="dialog"
      aria-modal="true"
      aria-labelledby="ql-shortcuts-title"
      data-testid="shortcuts-sheet"
      onKeyDown={(event) => {
        if (event.key === 'Escape') {
          event.preventDefault();
          timeline.showShortcuts(false);
        } else if (event.key === 'Tab') {
          // The sheet holds the focus while it is open: its one button.
          event.preventDefault();
          closeRef.current?.focus();
        }
      }}
      onClick={(event) => event.target === event.currentTarget && timeline.showShortcuts(false)}
      style={{ position: 'fixed', inset: 0, background: 'rgba(23,21,33,0.35)', display: 'flex', alignItems: 'center', justifyContent: 'center', zIndex: 20 }}
    >
      <div style={{ ...cardStyle, marginBottom: 0, width: 'min(560px, calc(100vw - 40px))', maxHeight: 'calc(100vh - 40px)', overflowY: 'auto', boxSizing: 'border-box' }}>
        <div style={{ display: 'flex', justifyContent: 'space-between', alignItems: 'center', marginBottom: '12px' }}>
          <h2 id="ql-shortcuts-title" style={{ fontSize: '15px', fontWeight: 600, margin: 0 }}>
            {t('shortcutsTitle')}
          </h2>
          <button ref={closeRef} type="button" style={{ ...secondaryButtonStyle, padding: '4px 12px', fontSize: '12px' }} onClick={() => timeline.showShortcuts(false)}>
            {t('closeLabel')}
          </button>
        </div>
        <table style={{ width: '100%', borderCollapse: 'collapse', fontSize: '13px' }}>
          <tbody>
            {SHORTCUT_ROWS.map((row) => (
              <tr key={row.keys} style={{ borderTop: '1px solid var(--ql-border-hairline)' }}>
                <td style={{ padding: '6px 8px 6px 0', whiteSpace: 'nowrap' }}>
                  <kbd dir="ltr" style={{ fontFamily: 'inherit', fontWeight: 700, fontSize: '12px', background: 'var(--ql-surface-inset)', border: '1px solid var(--ql-border-control)', borderRadius: '6px', padding: '2px 6px' }}>
                    {row.keys}
                  </kbd>
                </td>
                <td style={{ padding: '6px 0', color: 'var(--ql-text-body)' }}>{t(row.text as TextKey)}</td>
              </tr>
            ))}
          </tbody>
        </table>
      </div>
    </div>
  );
}
