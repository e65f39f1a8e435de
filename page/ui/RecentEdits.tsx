// The other files with a saved edit, to open again.
import { fileNameOf } from './common/format';
import { useI18n } from './common/i18n';
import { secondaryButtonStyle } from './common/styles';
import type { RecentEdit } from './edit/persistence';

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
    <nav aria-label={t('recentEdits')} style={{ marginTop: '16px', textAlign: 'start' }}>
      <div style={{ fontSize: '12px', fontWeight: 600, color: 'var(--ql-text-muted)', marginBottom: '6px' }}>
        {t('recentEdits')}
      </div>
      <ul style={{ listStyle: 'none', margin: 0, padding: 0, display: 'flex', flexWrap: 'wrap', gap: '6px' }}>
        {others.map((entry) => (
          <li key={entry.path}>
            <button
              type="button"
              title={entry.path}
              style={{ ...secondaryButtonStyle, padding: '4px 12px', fontSize: '12px' }}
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
