// The other files with a saved edit, to open again.
import { fileNameOf } from './common/format';
import { useI18n } from './common/i18n';
import type { RecentEdit } from './edit/persistence';
import './RecentEdits.css';

export function RecentEdits({
  recent,
  currentPath,
  onOpen,
}: {
  recent: readonly RecentEdit[];
  currentPath: string | null;
  onOpen: (path: string) => void;
}) {
  const { t } = useI18n();
  const others = recent.filter((entry) => entry.path !== currentPath);
  if (others.length === 0) return null;
  return (
    <nav aria-label={t('recentEdits')} class="ql-recent-edits">
      <div class="ql-list-caption">
        {t('recentEdits')}
      </div>
      <ul class="ql-chip-list">
        {others.map((entry) => (
          <li key={entry.path}>
            <button
              type="button"
              title={entry.path}
              class="ql-button-secondary ql-button-chip"
              onClick={() => onOpen(entry.path)}
            >
              <bdi>{fileNameOf(entry.path)}</bdi>
            </button>
          </li>
        ))}
      </ul>
    </nav>
  );
}
