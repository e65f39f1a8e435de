// The open file: its name (the page's heading), its facts, Change, and recent edits.
import { fileNameOf, mediaSummary } from './common/format';
import { useI18n } from './common/i18n';
import { cardStyle, secondaryButtonStyle } from './common/styles';
import type { Activity } from './edit/activity';
import type { LoadedMedia } from './edit/document';
import type { RecentEdit } from './edit/persistence';
import type { EditorOperations } from './hooks/useEditorOperations';
import { ProblemLine } from './ProblemLine';
import { RecentEdits } from './RecentEdits';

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
    <section style={cardStyle}>
      <div style={{ display: 'flex', justifyContent: 'space-between', alignItems: 'center' }}>
        <div>
          {/* The file is what this screen is about: its name is the page's heading. */}
          <h1 style={{ fontSize: '15px', fontWeight: 600, margin: 0 }}>
            <bdi>{fileNameOf(source.path)}</bdi>
          </h1>
          <div dir="ltr" style={{ fontSize: '12.5px', color: 'var(--ql-text-muted)' }}>
            {mediaSummary(source, t)}
          </div>
        </div>
        <button type="button" style={secondaryButtonStyle} onClick={() => void operations.importVideo()}>
          {t('change')}
        </button>
      </div>
      {activity.importProblem && <ProblemLine problem={activity.importProblem} style={{ marginTop: '10px' }} />}
      <RecentEdits recent={recent} currentPath={source.path} onOpen={(path) => void operations.openPath(path)} />
    </section>
  );
}
