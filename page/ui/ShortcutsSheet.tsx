// The "?" sheet: every key of the editor and what it does.
import { useEffect, useRef } from 'preact/hooks';
import { SHORTCUT_ROWS } from './player/keyMap';
import { useI18n } from './common/i18n';
import type { TimelineModel } from './player/timelineModel';
import { useTimelineState } from './player/useTimelineState';
import type { TextKey } from './common/texts';
import './ShortcutsSheet.css';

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
      class="ql-shortcuts-backdrop"
    >
      <div class="ql-card ql-shortcuts-sheet">
        <div class="ql-shortcuts-head">
          <h2 id="ql-shortcuts-title" class="ql-shortcuts-title">
            {t('shortcutsTitle')}
          </h2>
          <button ref={closeRef} type="button" class="ql-button-secondary ql-button-chip" onClick={() => timeline.showShortcuts(false)}>
            {t('closeLabel')}
          </button>
        </div>
        <table class="ql-shortcuts-table">
          <tbody>
            {SHORTCUT_ROWS.map((row) => (
              <tr key={row.keys} class="ql-shortcuts-row">
                <td class="ql-shortcuts-keys">
                  <kbd dir="ltr" class="ql-shortcuts-key">
                    {row.keys}
                  </kbd>
                </td>
                <td class="ql-shortcuts-action">{t(row.text as TextKey)}</td>
              </tr>
            ))}
          </tbody>
        </table>
      </div>
    </div>
  );
}
