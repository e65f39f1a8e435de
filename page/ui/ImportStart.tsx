// What the editor shows before a file is open: import, the last problem, and recent edits.
import { useI18n } from './common/i18n';
import { primaryButtonStyle } from './common/styles';
import type { Activity } from './edit/activity';
import type { RecentEdit } from './edit/persistence';
import type { EditorOperations } from './hooks/useEditorOperations';
import { ProblemLine } from './ProblemLine';
import { RecentEdits } from './RecentEdits';

export function ImportStart({
  activity,
  operations,
  recent,
}: {
  activity: Activity;
  operations: EditorOperations;
  recent: readonly RecentEdit[];
}) {
  const { t } = useI18n();
  return (
    <div style={{ textAlign: 'center', marginTop: '60px' }}>
      <h1 style={{ fontSize: '26px', fontWeight: 500, letterSpacing: '-0.02em', margin: '0 0 8px' }}>
        {t('importTitle')}
      </h1>
      <p style={{ fontSize: '14.5px', color: 'var(--ql-text-body)', margin: '0 0 24px' }}>{t('importSubtitle')}</p>
      <button type="button" style={primaryButtonStyle} onClick={() => void operations.importVideo()}>
        {t('importVideo')}
      </button>
      {activity.importProblem && (
        <ProblemLine problem={activity.importProblem} style={{ fontSize: '13px', marginTop: '16px' }} />
      )}
      <RecentEdits recent={recent} currentPath={null} onOpen={(path) => void operations.openPath(path)} />
    </div>
  );
}
