// The signed-in body: the import card until a file is loaded, then the
// editor's sections from the media card down to the render row. A view only:
// it reads the edit document and dispatches named actions.
import { useEffect, useId, useState } from 'preact/hooks';
import { showInFolder } from '../bridge/preview';
import { isReconnecting, onReconnecting } from '../cloud/connection';
import { PLAN_TEMPLATES, COLOR_LOOKS } from '../render/index';
import type { ProjectRow } from '../cloud/types';
import { CheckToggle, LabeledField, SegmentedControl, type SegmentOption } from './controls';
import { trimLimitSec, type EditDocument, type TransitionChoice } from './edit/document';
import type { RecentEdit } from './edit/persistence';
import { useEditDocument, useEditHistory, useEditStore } from './edit/store';
import { canRedo, canUndo } from './edit/history';
import type { Activity, SourceLost } from './edit/activity';
import { keepsSomething, outputMsOf, planFor } from './edit/renderRequest';
import type { EditorOperations } from './hooks/useEditorOperations';
import { useI18n, type I18nContextValue } from './common/i18n';
import { PlanList } from './PlanList';
import { ProblemLine } from './ProblemLine';
import { QualityField } from './QualityField';
import { TranscriptCard } from './TranscriptCard';
import { PlayerPanel } from './player/PlayerPanel';
import { PlayerModel } from './player/playerModel';
import { TimelineContext, TimelineModel } from './player/timelineModel';
import { HandEditList } from './HandEditList';
import { ShortcutsSheet } from './ShortcutsSheet';
import { useEditingKeys } from './hooks/useEditingKeys';
import { useRoving } from './common/roving';
import type { TextKey } from './common/texts';
import { badgeStyle, cardStyle, inputStyle, primaryButtonStyle, secondaryButtonStyle } from './common/styles';
import { fileNameOf, formatClock, mediaSummary, oneDecimal } from './common/format';

const PLATFORMS: ReadonlyArray<{ id: string; key: TextKey }> = [
  { id: 'youtube_16_9', key: 'platformYoutube' },
  { id: 'shorts_9_16', key: 'platformShorts' },
  { id: 'tiktok_9_16', key: 'platformTiktok' },
];

const TRANSITION_CHOICES = ['crossfade', 'wipe', 'slide'] as const;

export interface EditorSectionsProps {
  activity: Activity;
  operations: EditorOperations;
  projects: readonly ProjectRow[];
  recent: readonly RecentEdit[];
  /** The last save of the edit on this computer was refused. */
  saveFailed?: boolean;
}

export function EditorSections({ activity, operations, projects, recent, saveFailed = false }: EditorSectionsProps) {
  const i18n = useI18n();
  const { t } = i18n;
  const doc = useEditDocument();
  const store = useEditStore();
  const source = doc.source;
  const [player] = useState(() => new PlayerModel());
  const sourcePath = source?.path ?? null;
  // The media commands answer only for files this run has opened; a restored edit's file is opened again first.
  const ready = sourcePath !== null && activity.readyPath === sourcePath;
  useEffect(() => {
    void player.show(ready ? sourcePath : null);
  }, [player, sourcePath, ready]);
  useEffect(() => () => player.dispose(), [player]);
  const [timeline] = useState(() => new TimelineModel());
  const templateRoving = useRoving(PLAN_TEMPLATES.length, i18n.dir);
  useEditingKeys({ store, player, timeline }, source !== null);
  const playingWord = usePlayingWord(player, doc.words);

  if (!source) {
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

  const platformOptions = PLATFORMS.map(({ id, key }) => ({ id, label: t(key) }));
  const platformLabel = (preset: string) => platformOptions.find((option) => option.id === preset)?.label ?? preset;

  let plan = null;
  try {
    plan = planFor(doc);
  } catch {
    plan = null;
  }

  return (
    <TimelineContext.Provider value={timeline}>
    <div class="ql-editor">
      <div class="ql-editor-main">
      <UndoBar />
      {saveFailed && <ProblemLine problem={{ key: 'msgSaveFailed', detail: null }} style={{ marginBottom: '12px' }} />}
      {activity.sourceLost && activity.sourceLost.path === source.path && (
        <SourceLostNotice lost={activity.sourceLost} onLocate={() => void operations.locate()} />
      )}
      <PlayerPanel
        model={player}
        ready={ready}
        source={source}
        plan={plan}
        preset={doc.renderPreset}
        quality={doc.quality}
        words={doc.words}
        deletedWords={doc.deletedWords}
        outputMs={plan && keepsSomething(plan) ? outputMsOf(plan, doc) : 0}
        timeline={timeline}
      />
      <HandEditList timeline={timeline} player={player} />
      <ShortcutsSheet timeline={timeline} />
      </div>
      <div class="ql-editor-side">
      {/* First in the side column, so it is a few Tab presses from the top however long the transcript is. */}
      <RenderArea doc={doc} activity={activity} operations={operations} i18n={i18n} player={player} />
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

      <TranscriptCard
        playingWord={playingWord}
        onWordPressed={(index) => {
          const word = doc.words?.[index];
          if (word && player.state.mode !== 'result') player.seek(word.startMs / 1000);
        }}
        words={doc.words}
        deletedWords={doc.deletedWords}
        transcriptCuts={doc.transcriptCuts}
        transcribing={activity.transcribing}
        transcribeProgress={activity.transcribeProgress}
        problem={activity.transcriptProblem}
        onTranscribe={() => void operations.transcribe()}
        onCancelTranscribe={() => operations.cancelTranscribe()}
        onToggleWord={(index) => store.edit({ type: 'wordToggled', index })}
        onApplyCuts={() => store.edit({ type: 'cutsApplied' })}
      />

      {projects.length > 0 && <ProjectCard projects={projects} selected={doc.selectedProjectId} />}

      <section style={cardStyle}>
        <div style={{ fontSize: '15px', fontWeight: 600, marginBottom: '4px' }}>{t('templatesSectionTitle')}</div>
        <div style={{ fontSize: '12.5px', color: 'var(--ql-text-muted)', marginBottom: '14px' }}>
          {t('templatesSectionSub')}
        </div>
        <div
          {...templateRoving.groupProps}
          style={{ display: 'grid', gridTemplateColumns: '1fr 1fr', gap: '10px' }}
        >
          {PLAN_TEMPLATES.map((template, index) => {
            const selected = doc.selectedTemplateId === template.id;
            return (
              <button
                key={template.id}
                type="button"
                aria-pressed={selected}
                {...templateRoving.itemProps(index)}
                onClick={() => operations.pickTemplate(template.id)}
                style={{
                  textAlign: 'start',
                  background: selected ? 'var(--ql-surface-chip-sel)' : 'var(--ql-surface-card)',
                  border: `1.5px solid ${selected ? 'var(--ql-violet-500)' : 'var(--ql-border-control)'}`,
                  borderRadius: 'var(--ql-radius-lg)',
                  padding: '12px',
                  cursor: 'pointer',
                  fontFamily: 'inherit',
                  display: 'flex',
                  flexDirection: 'column',
                  gap: '8px',
                }}
              >
                <span dir="auto" style={{ fontSize: '13px', fontWeight: 600, color: 'var(--ql-text-primary)' }}>
                  {i18n.templateName(template.id)}
                </span>
                <span style={{ ...badgeStyle, alignSelf: 'flex-start' }}>{platformLabel(template.renderPreset)}</span>
              </button>
            );
          })}
        </div>
      </section>

      <CommandCard activity={activity} operations={operations} />

      <section style={{ ...cardStyle, display: 'grid', gap: '18px' }}>
        <LabeledField label={t('platform')}>
          <SegmentedControl
            options={platformOptions}
            value={doc.renderPreset}
            onChange={(preset) => store.edit({ type: 'platformChosen', preset })}
          />
        </LabeledField>
        <QualityField doc={doc} />
        <TrimControl doc={doc} i18n={i18n} />
        {doc.aiPlan === null ? (
          <ManualControls doc={doc} i18n={i18n} />
        ) : (
          <div>
            <button type="button" style={secondaryButtonStyle} onClick={() => store.edit({ type: 'planCleared' })}>
              {t('clearAiPlan')}
            </button>
          </div>
        )}
      </section>

      </div>
    </div>
    </TimelineContext.Provider>
  );
}

/** The file of a restored edit is gone (or unreadable): where it was, and a way to point at it. */
function SourceLostNotice({ lost, onLocate }: { lost: SourceLost; onLocate: () => void }) {
  const { t } = useI18n();
  return (
    <section role="alert" data-testid="source-lost" style={{ ...cardStyle, borderColor: 'var(--ql-danger)' }}>
      {lost.missing ? (
        <div style={{ fontSize: '13.5px', fontWeight: 600, color: 'var(--ql-danger)' }}>{t('msgSourceMissing')}</div>
      ) : (
        <ProblemLine problem={lost.problem} style={{ fontSize: '13.5px' }} />
      )}
      <SelectablePath path={lost.path} />
      <button type="button" style={{ ...primaryButtonStyle, marginTop: '10px' }} onClick={onLocate}>
        {t('locateSource')}
      </button>
    </section>
  );
}

/** A path the user can select and copy, written left to right in both languages. */
function SelectablePath({ path }: { path: string }) {
  return (
    <input
      type="text"
      readOnly
      dir="ltr"
      value={path}
      data-testid="selectable-path"
      onFocus={(event) => event.currentTarget.select()}
      style={{ ...inputStyle, width: '100%', marginTop: '8px', fontSize: '12px', fontFamily: 'var(--ql-font-mono, monospace)', boxSizing: 'border-box' }}
    />
  );
}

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

/** The transcript word under the playhead; changes (and re-renders) only when the word does. */
function usePlayingWord(player: PlayerModel, words: EditDocument['words']): number | null {
  const [index, setIndex] = useState<number | null>(null);
  useEffect(() => {
    const update = () => {
      const state = player.state;
      let found: number | null = null;
      if (words && state.mode !== 'result' && state.url) {
        const ms = state.currentSec * 1000;
        const at = words.findIndex((word) => ms >= word.startMs && ms < word.endMs);
        found = at >= 0 ? at : null;
      }
      setIndex((previous) => (previous === found ? previous : found));
    };
    update();
    return player.subscribe(update);
  }, [player, words]);
  return index;
}

function UndoBar() {
  const { t, dir } = useI18n();
  const store = useEditStore();
  const history = useEditHistory();
  // One Tab stop for the pair (a disabled button takes no focus, so the other one carries the stop).
  const roving = useRoving(2, dir);
  const undoable = canUndo(history);
  const redoable = canRedo(history);
  const stop = (i: number) => ({ ...roving.itemProps(i), tabIndex: (undoable && redoable ? roving.index === i : i === (undoable ? 0 : 1)) ? 0 : -1 });
  return (
    <div
      role="toolbar"
      aria-label={`${t('undo')} / ${t('redo')}`}
      {...roving.groupProps}
      style={{ display: 'flex', gap: '8px', marginBottom: '12px' }}
    >
      <button
        {...stop(0)}
        type="button"
        style={{ ...secondaryButtonStyle, padding: '5px 12px', fontSize: '12px' }}
        disabled={!canUndo(history)}
        title={`${t('undo')} (Ctrl+Z)`}
        onClick={() => store.dispatch({ type: 'undo' })}
      >
        {`↶ ${t('undo')}`}
      </button>
      <button
        type="button"
        style={{ ...secondaryButtonStyle, padding: '5px 12px', fontSize: '12px' }}
        {...stop(1)}
        disabled={!canRedo(history)}
        title={`${t('redo')} (Ctrl+Shift+Z)`}
        onClick={() => store.dispatch({ type: 'redo' })}
      >
        {`↷ ${t('redo')}`}
      </button>
    </div>
  );
}

function RecentEdits({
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

function ProjectCard({ projects, selected }: { projects: readonly ProjectRow[]; selected: string | null }) {
  const { t } = useI18n();
  const store = useEditStore();
  const id = useId();
  return (
    <section style={cardStyle}>
      <LabeledField label={t('projectLabel')} controlId={id}>
        <div style={{ position: 'relative' }}>
          {/* The native menu look would override the input style, so the arrow is drawn here. */}
          <select
            id={id}
            style={{ ...inputStyle, appearance: 'none', WebkitAppearance: 'none', paddingInlineEnd: '36px' }}
            value={selected ?? ''}
            onChange={(event) => store.edit({ type: 'projectChosen', projectId: event.currentTarget.value || null })}
          >
            <option value="">{t('projectUnsaved')}</option>
            {projects.map((project) => (
              <option key={project.id} value={project.id}>
                {project.name}
              </option>
            ))}
          </select>
          <span
            aria-hidden="true"
            style={{
              position: 'absolute',
              insetInlineEnd: '14px',
              top: '50%',
              transform: 'translateY(-50%)',
              pointerEvents: 'none',
              color: 'var(--ql-text-muted)',
              fontSize: '11px',
            }}
          >
            ▼
          </span>
        </div>
      </LabeledField>
    </section>
  );
}

/** Whether the local services are being started again (requests wait meanwhile). */
function useReconnecting(): boolean {
  const [reconnecting, setReconnecting] = useState(isReconnecting());
  useEffect(() => onReconnecting(setReconnecting), []);
  return reconnecting;
}

function CommandCard({ activity, operations }: { activity: Activity; operations: EditorOperations }) {
  const { t } = useI18n();
  const store = useEditStore();
  const doc = useEditDocument();
  const id = useId();
  const blank = doc.command.trim() === '';
  const reconnecting = useReconnecting();
  return (
    <section style={cardStyle}>
      <LabeledField label={t('describeEdit')} controlId={id}>
        <div style={{ display: 'flex', gap: '8px' }}>
          <input
            id={id}
            type="text"
            dir="auto"
            style={{ ...inputStyle, flex: 1 }}
            placeholder={t('describePh')}
            value={doc.command}
            onInput={(event) => store.edit({ type: 'commandSet', text: event.currentTarget.value }, 'command')}
            onBlur={() => store.dispatch({ type: 'seal' })}
            onKeyDown={(event) => {
              if (event.key === 'Enter' && !event.isComposing) {
                event.preventDefault();
                store.dispatch({ type: 'seal' });
                void operations.generate();
              }
            }}
          />
          <button
            type="button"
            style={{ ...primaryButtonStyle, flexShrink: 0 }}
            disabled={activity.generating || blank}
            onClick={() => void operations.generate()}
          >
            {activity.generating ? (reconnecting ? t('reconnecting') : t('thinking')) : t('generate')}
          </button>
          {activity.generating && (
            <button type="button" style={{ ...secondaryButtonStyle, flexShrink: 0 }} onClick={() => operations.cancelGenerate()}>
              {t('cancel')}
            </button>
          )}
        </div>
      </LabeledField>
      {activity.planProblem && <ProblemLine problem={activity.planProblem} style={{ marginTop: '10px' }} />}
      {activity.planChange && doc.aiPlan?.steps === activity.planChange.steps && (
        <div role="status" dir="auto" style={{ marginTop: '10px', fontSize: '13px' }}>
          <strong>{t('planChangedTitle')}: </strong>
          {activity.planChange.text}
        </div>
      )}
      {activity.planNotice && doc.aiPlan?.steps === activity.planNotice.steps && (
        <div role="status" dir="auto" style={{ marginTop: '10px', fontSize: '13px', color: 'var(--ql-text-muted)' }}>
          {activity.planNotice.text}
        </div>
      )}
      {doc.aiPlan && <PlanList plan={doc.aiPlan} />}
    </section>
  );
}

/** One track with two handles: the start can't pass the end. */
function TrimControl({ doc, i18n }: { doc: EditDocument; i18n: I18nContextValue }) {
  const { t } = i18n;
  const store = useEditStore();
  const sec = t('secondsShort');
  const max = Math.max(0, Number.isFinite(doc.source?.durationSec) ? (doc.source?.durationSec ?? 0) : 0);
  const limit = trimLimitSec(doc.source);
  const seal = () => store.dispatch({ type: 'seal' });
  const label = `${t('trim')}  ·  ${oneDecimal(doc.trimStartSec)}${sec} – ${oneDecimal(doc.trimEndSec)}${sec}`;
  const startPct = limit > 0 ? (Math.min(doc.trimStartSec, max) / (max || 1)) * 100 : 0;
  const endPct = limit > 0 ? (Math.min(doc.trimEndSec, max) / (max || 1)) * 100 : 0;
  return (
    <LabeledField label={label}>
      <div class="ql-dual-range" dir="ltr" style={{ '--ql-range-from': `${startPct}%`, '--ql-range-to': `${endPct}%` }}>
        <input
          type="range"
          min={0}
          max={max}
          step={0.1}
          value={doc.trimStartSec}
          aria-label={t('trimStartLabel')}
          aria-valuetext={`${oneDecimal(doc.trimStartSec)}${sec}`}
          onInput={(event) =>
            store.edit(
              { type: 'trimSet', startSec: Math.min(Number(event.currentTarget.value), doc.trimEndSec), endSec: doc.trimEndSec },
              'trim-start',
            )
          }
          onChange={seal}
        />
        <input
          type="range"
          min={0}
          max={max}
          step={0.1}
          value={doc.trimEndSec}
          aria-label={t('trimEndLabel')}
          aria-valuetext={`${oneDecimal(doc.trimEndSec)}${sec}`}
          onInput={(event) =>
            store.edit(
              { type: 'trimSet', startSec: doc.trimStartSec, endSec: Math.max(Number(event.currentTarget.value), doc.trimStartSec) },
              'trim-end',
            )
          }
          onChange={seal}
        />
      </div>
      {/* The start sits under the slider's left end in both languages, as on the timeline. */}
      <div dir="ltr" style={{ display: 'flex', justifyContent: 'space-between', fontSize: '12px', color: 'var(--ql-text-muted)', marginTop: '6px' }}>
        <span>
          <bdi>{t('trimStartLabel')}</bdi>{' '}
          <output dir="ltr">{formatClock(doc.trimStartSec * 1000)}</output>
        </span>
        <span>
          <bdi>{t('trimEndLabel')}</bdi>{' '}
          <output dir="ltr">{formatClock(doc.trimEndSec * 1000)}</output>
        </span>
      </div>
    </LabeledField>
  );
}

function ManualControls({ doc, i18n }: { doc: EditDocument; i18n: I18nContextValue }) {
  const { t } = i18n;
  const store = useEditStore();
  const captionId = useId();
  const transitionId = useId();
  const transitionOptions: SegmentOption[] = [
    { id: 'none', label: t('transitionNone') },
    ...TRANSITION_CHOICES.map((kind) => ({ id: kind, label: i18n.transitionKindLabel(kind) })),
  ];
  return (
    <>
      <div style={{ display: 'flex', flexWrap: 'wrap', gap: '20px' }}>
        <CheckToggle label={t('dynamicZoom')} on={doc.zoomOn} onToggle={() => store.edit({ type: 'zoomToggled' })} />
        <CheckToggle label={t('colorGrade')} on={doc.gradeOn} onToggle={() => store.edit({ type: 'gradeToggled' })} />
      </div>
      {doc.gradeOn && (
        <LabeledField label={t('colorGradeLut')}>
          <SegmentedControl
            options={COLOR_LOOKS.map((look) => ({ id: look, label: i18n.lutLabel(look) }))}
            value={doc.look}
            onChange={(look) => store.edit({ type: 'lookChosen', look })}
          />
        </LabeledField>
      )}
      <LabeledField label={t('captionLabel')} controlId={captionId}>
        <input
          id={captionId}
          type="text"
          dir="auto"
          style={inputStyle}
          placeholder={t('captionPh')}
          aria-describedby={`${captionId}-languages`}
          value={doc.captionText}
          onInput={(event) => store.edit({ type: 'captionTextSet', text: event.currentTarget.value }, 'caption')}
          onBlur={() => store.dispatch({ type: 'seal' })}
        />
        <div id={`${captionId}-languages`} style={{ marginTop: '6px', fontSize: '12px', color: 'var(--ql-text-muted)' }}>
          {t('captionSpeechLanguages')}
        </div>
      </LabeledField>
      <LabeledField label={t('transitionLabel')}>
        <SegmentedControl
          options={transitionOptions}
          value={doc.transitionKind}
          onChange={(kind) => store.edit({ type: 'transitionKindChosen', kind: kind as TransitionChoice })}
        />
      </LabeledField>
      {doc.transitionKind !== 'none' && (
        <LabeledField label={`${t('transitionDurationLabel')}  ·  ${doc.transitionMs}ms`} controlId={transitionId}>
          <input
            id={transitionId}
            type="range"
            min={150}
            max={2000}
            step={50}
            value={doc.transitionMs}
            style={{ width: '100%' }}
            onInput={(event) => store.edit({ type: 'transitionMsSet', ms: Number(event.currentTarget.value) }, 'transition-ms')}
            onChange={() => store.dispatch({ type: 'seal' })}
          />
        </LabeledField>
      )}
    </>
  );
}

function OutputLength({ doc, i18n }: { doc: EditDocument; i18n: I18nContextValue }) {
  let plan;
  try {
    plan = planFor(doc);
  } catch {
    plan = null;
  }
  if (!plan) return null;
  if (!keepsSomething(plan)) {
    return <ProblemLine problem={{ key: 'nothingToRender', detail: null }} style={{ marginBottom: '10px' }} />;
  }
  return (
    <div style={{ fontSize: '13px', color: 'var(--ql-text-body)', marginBottom: '10px' }} data-testid="output-length">
      {`${i18n.t('outputLengthLabel')}: `}
      <output dir="ltr" style={{ fontWeight: 600 }}>
        {formatClock(outputMsOf(plan, doc))}
      </output>
    </div>
  );
}

function RenderArea({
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
