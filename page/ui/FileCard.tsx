// The open file: its name (the page's heading), its facts, Change, and recent edits.
import { fileNameOf, mediaSummary } from './common/format';
import { useI18n } from './common/i18n';
import type { Activity } from './edit/activity';
import type { LoadedMedia } from './edit/document';
import type { RecentEdit } from './edit/persistence';
import type { EditorOperations } from './hooks/useEditorOperations';
import { ProblemLine } from './ProblemLine';
import { RecentEdits } from './RecentEdits';
import './FileCard.css';

export function FileCard({
  source,
  activity,
  operations,
  recent,
}: {
  source: LoadedMedia;
  activity: Activity;
  operations: EditorOperations;
  recent: readonly RecentEdit[];
}) {
  const { t } = useI18n();
  return (
    <section class="ql-card">
      <div class="ql-row-spread">
        <div>
          {/* The file is what this screen is about: its name is the page's heading. */}
          <h1 class="ql-file-card-name">
            <bdi>{fileNameOf(source.path)}</bdi>
          </h1>
          <div dir="ltr" class="ql-file-card-details">
            {mediaSummary(source, t)}
          </div>
        </div>
        <button type="button" class="ql-button-secondary" onClick={() => void operations.importVideo()}>
          {t('change')}
        </button>
      </div>
      {activity.importProblem && <ProblemLine problem={activity.importProblem} class="ql-below" />}
      <RecentEdits recent={recent} currentPath={source.path} onOpen={(path) => void operations.openPath(path)} />
    </section>
  );
}
