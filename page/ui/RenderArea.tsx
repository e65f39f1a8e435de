// Render & export: the rendered length, the progress and stop question while
// it runs, and the result (play it, show it in its folder) or the problem.
import { useState } from 'preact/hooks';
import { showInFolder } from '../bridge/preview';
import { fileNameOf, formatClock } from './common/format';
import { useI18n, type I18nContextValue } from './common/i18n';
import { cardStyle, primaryButtonStyle, secondaryButtonStyle } from './common/styles';
import { CheckToggle } from './controls';
import type { Activity } from './edit/activity';
import type { EditDocument } from './edit/document';
import { keepsSomething, outputMsOfDocument, shownPlanOf } from './edit/renderRequest';
import { useEditStore } from './edit/store';
import type { EditorOperations } from './hooks/useEditorOperations';
import type { PlayerModel } from './player/playerModel';
import { ProblemLine } from './ProblemLine';
import { SelectablePath } from './SelectablePath';

/** After a render: the output in the player, and in the file manager. */
function ResultButtons({ path, player }: { path: string; player: PlayerModel }) {
  const { t } = useI18n();
  // Neither the file manager nor an application for folders answered: say where the file is instead.
  const [folderFailed, setFolderFailed] = useState(false);
  const small = { ...secondaryButtonStyle, padding: '6px 14px', fontSize: '12.5px' };
  return (
    <>
      <button
        type="button"
        style={small}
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
        style={small}
        onClick={() => {
          setFolderFailed(false);
          showInFolder(path).catch(() => setFolderFailed(true));
        }}
      >
        {t('showInFolder')}
      </button>
      {folderFailed && (
        <div role="status" data-testid="folder-failed" style={{ flexBasis: '100%', fontSize: '12.5px', color: 'var(--ql-text-body)' }}>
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
    return <ProblemLine problem={{ key: 'nothingToRender', detail: null }} style={{ marginBottom: '10px' }} />;
  }
  return (
    <div style={{ fontSize: '13px', color: 'var(--ql-text-body)', marginBottom: '10px' }} data-testid="output-length">
      {`${i18n.t('outputLengthLabel')}: `}
      <output dir="ltr" style={{ fontWeight: 600 }}>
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
      <section style={cardStyle} aria-live="polite">
        <div style={{ fontSize: '14px', fontWeight: 600, marginBottom: '10px' }}>
          {cancelling ? t('cancelling') : `${t('renderingLocally')} ${activity.progress}%`}
        </div>
        <div
          role="progressbar"
          aria-label={t('renderingLocally')}
          aria-valuemin={0}
          aria-valuemax={100}
          aria-valuenow={activity.progress}
          style={{
            height: '8px',
            borderRadius: 'var(--ql-radius-pill)',
            background: 'var(--ql-border-control)',
            overflow: 'hidden',
            marginBottom: '12px',
          }}
        >
          <div
            style={{
              height: '100%',
              width: `${activity.progress}%`,
              background: 'var(--ql-gradient-violet)',
              transition: 'width 0.12s',
            }}
          />
        </div>
        {activity.confirmingCancel && !cancelling ? (
          <div role="alertdialog" aria-label={t('confirmCancel')} style={{ display: 'flex', gap: '8px', alignItems: 'center', flexWrap: 'wrap' }}>
            <span style={{ fontSize: '13px', fontWeight: 600 }}>{t('confirmCancel')}</span>
            <button type="button" style={primaryButtonStyle} autoFocus onClick={() => void operations.cancel()}>
              {t('stopRender')}
            </button>
            <button type="button" style={secondaryButtonStyle} onClick={() => operations.keepRendering()}>
              {t('keepRendering')}
            </button>
          </div>
        ) : (
          <button type="button" style={secondaryButtonStyle} disabled={cancelling} onClick={() => void operations.cancel()}>
            {cancelling ? t('cancelling') : t('cancel')}
          </button>
        )}
      </section>
    );
  }
  return (
    <section style={cardStyle} aria-label={t('renderExport')}>
      <OutputLength doc={doc} i18n={i18n} />
      <div style={{ marginBottom: '10px' }}>
        <CheckToggle label={t('saveSrt')} on={doc.saveSrt} onToggle={() => store.edit({ type: 'saveSrtToggled' })} />
      </div>
      <div style={{ display: 'flex', gap: '12px', alignItems: 'center', flexWrap: 'wrap' }}>
        <button type="button" style={primaryButtonStyle} onClick={() => void operations.renderAndExport()}>
          {t('renderExport')}
        </button>
        {status === 'done' && activity.lastOutputPath && (
          <span style={{ fontSize: '13px', fontWeight: 600, color: 'var(--ql-success)' }}>
            {`${t('exported')} `}
            <bdi>{fileNameOf(activity.lastOutputPath)}</bdi>
          </span>
        )}
        {status === 'done' && activity.lastOutputPath && (
          <ResultButtons path={activity.lastOutputPath} player={player} />
        )}
        {status === 'cancelled' && (
          <span role="status" style={{ fontSize: '13px', fontWeight: 600, color: 'var(--ql-text-body)' }}>
            {t('renderCancelled')}
          </span>
        )}
        {status === 'error' && activity.renderProblem && (
          <ProblemLine
            problem={activity.renderProblem}
            style={{ fontSize: '13px' }}
            // A failed export never touches the chosen file; people saving over
            // an earlier export need to hear that it is still there.
            {...(activity.renderProblem.key === 'nothingToRender' ? {} : { note: t('renderSavedNothing') })}
          />
        )}
      </div>
    </section>
  );
}
