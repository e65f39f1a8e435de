// What the editor shows before a file is open: import, the last problem, and recent edits.
import { useI18n } from './common/i18n';
import type { Activity } from './edit/activity';
import type { RecentEdit } from './edit/persistence';
import type { EditorOperations } from './hooks/useEditorOperations';
import { ProblemLine } from './ProblemLine';
import { RecentEdits } from './RecentEdits';
import './ImportStart.css';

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
    <div class="ql-import-start">
      <h1 class="ql-import-title">
        {t('importTitle')}
      </h1>
      <p class="ql-import-intro">{t('importSubtitle')}</p>
      <button type="button" class="ql-button-primary" onClick={() => void operations.importVideo()}>
        {t('importVideo')}
      </button>
      {activity.importProblem && (
        <ProblemLine problem={activity.importProblem} class="ql-import-problem" />
      )}
      <RecentEdits recent={recent} currentPath={null} onOpen={(path) => void operations.openPath(path)} />
    </div>
  );
}
