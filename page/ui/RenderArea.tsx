// Render & export: the rendered length, the progress and stop question while
// it runs, and the result (play it, show it in its folder) or the problem.
import { useState } from 'preact/hooks';
import { showInFolder } from '../bridge/preview';
import { fileNameOf, formatClock } from './common/format';
import { useI18n, type I18nContextValue } from './common/i18n';
import { CheckToggle } from './controls';
import type { Activity } from './edit/activity';
import type { EditDocument } from './edit/document';
import { keepsSomething, outputMsOfDocument, shownPlanOf } from './edit/renderRequest';
import { useEditStore } from './edit/store';
import type { EditorOperations } from './hooks/useEditorOperations';
import type { PlayerModel } from './player/playerModel';
import { ProblemLine } from './ProblemLine';
import { SelectablePath } from './SelectablePath';
import './RenderArea.css';

/** After a render: the output in the player, and in the file manager. */
function ResultButtons({ path, player }: { path: string; player: PlayerModel }) {
  const { t } = useI18n();
  // Neither the file manager nor an application for folders answered: say where the file is instead.
  const [folderFailed, setFolderFailed] = useState(false);
  return (
    <>
      <button
        type="button"
        class="ql-button-secondary ql-render-result-button"
        data-testid="play-result"
        onClick={() => {
          void player.show(path, 'result');
          document.getElementById('player')?.scrollIntoView({ block: 'nearest' });
        }}
      >
        {`▶ ${t('playResult')}`}
      </button>
      <button
        type="button"
        class="ql-button-secondary ql-render-result-button"
        onClick={() => {
          setFolderFailed(false);
          showInFolder(path).catch(() => setFolderFailed(true));
        }}
      >
        {t('showInFolder')}
      </button>
      {folderFailed && (
        <div role="status" data-testid="folder-failed" class="ql-render-folder-failed">
          {t('msgFolderNotOpened')}
          <SelectablePath path={path} />
        </div>
      )}
    </>
  );
}

/** The rendered video's length, or why nothing would render. */
function OutputLength({ doc, i18n }: { doc: EditDocument; i18n: I18nContextValue }) {
  const plan = shownPlanOf(doc);
  if (!plan) return null;
  if (!keepsSomething(plan)) {
    return <ProblemLine problem={{ key: 'nothingToRender', detail: null }} class="ql-render-length-problem" />;
  }
  return (
    <div class="ql-render-length" data-testid="output-length">
      {`${i18n.t('outputLengthLabel')}: `}
      <output dir="ltr" class="ql-render-length-value">
        {formatClock(outputMsOfDocument(doc))}
      </output>
    </div>
  );
}

export function RenderArea({
  doc,
  activity,
  operations,
  i18n,
  player,
}: {
  doc: EditDocument;
  activity: Activity;
  operations: EditorOperations;
  i18n: I18nContextValue;
  player: PlayerModel;
}) {
  const { t } = i18n;
  const store = useEditStore();
  // A finished render's outcome belongs to the clip it was made from; a running one shows whatever is open.
  const running = activity.renderStatus === 'rendering' || activity.renderStatus === 'cancelling';
  const status = running || activity.renderSourcePath === doc.source?.path ? activity.renderStatus : 'idle';
  if (status === 'rendering' || status === 'cancelling') {
    const cancelling = status === 'cancelling';
    return (
      <section class="ql-card" aria-live="polite">
        <div class="ql-render-progress-title">
          {cancelling ? t('cancelling') : `${t('renderingLocally')} ${activity.progress}%`}
        </div>
        <div
          role="progressbar"
          aria-label={t('renderingLocally')}
          aria-valuemin={0}
          aria-valuemax={100}
          aria-valuenow={activity.progress}
          class="ql-render-progress-track"
        >
          <div class="ql-render-progress-fill" style={{ width: `${activity.progress}%` }} />
        </div>
        {activity.confirmingCancel && !cancelling ? (
          <div role="alertdialog" aria-label={t('confirmCancel')} class="ql-render-actions">
            <span class="ql-render-question">{t('confirmCancel')}</span>
            <button type="button" class="ql-button-primary" autoFocus onClick={() => void operations.cancel()}>
              {t('stopRender')}
            </button>
            <button type="button" class="ql-button-secondary" onClick={() => operations.keepRendering()}>
              {t('keepRendering')}
            </button>
          </div>
        ) : (
          <button type="button" class="ql-button-secondary" disabled={cancelling} onClick={() => void operations.cancel()}>
            {cancelling ? t('cancelling') : t('cancel')}
          </button>
        )}
      </section>
    );
  }
  return (
    <section class="ql-card" aria-label={t('renderExport')}>
      <OutputLength doc={doc} i18n={i18n} />
      <div class="ql-render-length-problem">
        <CheckToggle label={t('saveSrt')} on={doc.saveSrt} onToggle={() => store.edit({ type: 'saveSrtToggled' })} />
      </div>
      <div class="ql-render-export-row">
        <button type="button" class="ql-button-primary" onClick={() => void operations.renderAndExport()}>
          {t('renderExport')}
        </button>
        {status === 'done' && activity.lastOutputPath && (
          <span class="ql-render-done">
            {`${t('exported')} `}
            <bdi>{fileNameOf(activity.lastOutputPath)}</bdi>
          </span>
        )}
        {status === 'done' && activity.lastOutputPath && (
          <ResultButtons path={activity.lastOutputPath} player={player} />
        )}
        {status === 'cancelled' && (
          <span role="status" class="ql-render-cancelled">
            {t('renderCancelled')}
          </span>
        )}
        {status === 'error' && activity.renderProblem && (
          <ProblemLine
            problem={activity.renderProblem}
            class="ql-render-problem"
            // A failed export never touches the chosen file; people saving over
            // an earlier export need to hear that it is still there.
            {...(activity.renderProblem.key === 'nothingToRender' ? {} : { note: t('renderSavedNothing') })}
          />
        )}
      </div>
    </section>
  );
}
