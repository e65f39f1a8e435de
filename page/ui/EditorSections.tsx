// The signed-in body: the import card until a file is loaded, then the
// editor's sections from the media card down to the render row.
import { PLAN_TEMPLATES, COLOR_LOOKS } from '../render/index';
import type { PlanStep, Quality } from '../render/index';
import type { PlanResponse } from '../cloud/types';
import { CheckToggle, LabeledField, SegmentedControl, type SegmentOption } from './controls';
import type { EditorActions, EditorState } from './EditorScreen';
import { useI18n, type I18nContextValue } from './i18n';
import { TranscriptCard } from './TranscriptCard';
import type { TextKey } from './texts';
import { badgeStyle, cardStyle, errorLineStyle, inputStyle, primaryButtonStyle, secondaryButtonStyle } from './styles';
import { fileNameOf, oneDecimal, type TransitionChoice } from './workflow';

const PLATFORMS: ReadonlyArray<{ id: string; key: TextKey }> = [
  { id: 'youtube_16_9', key: 'platformYoutube' },
  { id: 'shorts_9_16', key: 'platformShorts' },
  { id: 'tiktok_9_16', key: 'platformTiktok' },
];

// The same in both languages.
const QUALITY_OPTIONS: readonly SegmentOption[] = [
  { id: '1080p', label: '1080p' },
  { id: '4k', label: '4K' },
  { id: '4k_hdr', label: '4K HDR' },
];

const TRANSITION_CHOICES = ['crossfade', 'wipe', 'slide'] as const;

export function EditorSections({ state, actions }: { state: EditorState; actions: EditorActions }) {
  const i18n = useI18n();
  const { t } = i18n;
  const { media } = state;

  if (!media) {
    return (
      <div style={{ textAlign: 'center', marginTop: '60px' }}>
        <h1 style={{ fontSize: '26px', fontWeight: 500, letterSpacing: '-0.02em', margin: '0 0 8px' }}>
          {t('importTitle')}
        </h1>
        <p style={{ fontSize: '14.5px', color: 'var(--ql-text-body)', margin: '0 0 24px' }}>{t('importSubtitle')}</p>
        <button type="button" style={primaryButtonStyle} onClick={() => void actions.importVideo()}>
          {t('importVideo')}
        </button>
        {state.generalError && (
          <div style={{ color: 'var(--ql-danger)', fontSize: '13px', marginTop: '16px' }}>{state.generalError}</div>
        )}
      </div>
    );
  }

  const sec = t('secondsShort');
  const platformOptions = PLATFORMS.map(({ id, key }) => ({ id, label: t(key) }));
  const platformLabel = (preset: string) => platformOptions.find((option) => option.id === preset)?.label ?? preset;

  return (
    <>
      <section style={{ ...cardStyle, display: 'flex', justifyContent: 'space-between', alignItems: 'center' }}>
        <div>
          <div style={{ fontSize: '15px', fontWeight: 600 }}>{fileNameOf(media.path)}</div>
          <div dir="ltr" style={{ fontSize: '12.5px', color: 'var(--ql-text-muted)' }}>
            {`${media.width}×${media.height} · ${oneDecimal(media.durationSec)}${sec} · ${media.videoCodec}`}
          </div>
        </div>
        <button type="button" style={secondaryButtonStyle} onClick={() => void actions.importVideo()}>
          {t('change')}
        </button>
      </section>

      <TranscriptCard
        words={state.words}
        deletedWords={state.deletedWords}
        transcriptCuts={state.transcriptCuts}
        transcribing={state.transcribing}
        transcriptError={state.transcriptError}
        onTranscribe={() => void actions.transcribe()}
        onToggleWord={actions.toggleWord}
        onApplyCuts={actions.applyCuts}
      />

      {state.projects.length > 0 && (
        <section style={cardStyle}>
          <LabeledField label={t('projectLabel')}>
            <div style={{ position: 'relative' }}>
              {/* The native menu look would override the input style, so the arrow is drawn here. */}
              <select
                style={{ ...inputStyle, appearance: 'none', WebkitAppearance: 'none', paddingInlineEnd: '36px' }}
                value={state.selectedProjectId ?? ''}
                onChange={(event) => actions.patch({ selectedProjectId: event.currentTarget.value || null })}
              >
                <option value="">{t('projectUnsaved')}</option>
                {state.projects.map((project) => (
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
      )}

      <section style={cardStyle}>
        <div style={{ fontSize: '15px', fontWeight: 600, marginBottom: '4px' }}>{t('templatesSectionTitle')}</div>
        <div style={{ fontSize: '12.5px', color: 'var(--ql-text-muted)', marginBottom: '14px' }}>
          {t('templatesSectionSub')}
        </div>
        <div style={{ display: 'grid', gridTemplateColumns: '1fr 1fr', gap: '10px' }}>
          {PLAN_TEMPLATES.map((template) => {
            const selected = state.selectedTemplateId === template.id;
            return (
              <button
                key={template.id}
                type="button"
                aria-pressed={selected}
                onClick={() => actions.pickTemplate(template.id)}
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

      <section style={cardStyle}>
        <LabeledField label={t('describeEdit')}>
          <div style={{ display: 'flex', gap: '8px' }}>
            <input
              type="text"
              dir="auto"
              style={{ ...inputStyle, flex: 1 }}
              placeholder={t('describePh')}
              value={state.command}
              onInput={(event) => actions.patch({ command: event.currentTarget.value })}
            />
            <button
              type="button"
              style={{ ...primaryButtonStyle, flexShrink: 0 }}
              disabled={state.generating || state.command.trim() === ''}
              onClick={() => void actions.generate()}
            >
              {state.generating ? t('thinking') : t('generate')}
            </button>
          </div>
        </LabeledField>
        {state.planError && <div style={errorLineStyle}>{state.planError}</div>}
        {state.aiPlan && <AiPlanList plan={state.aiPlan} i18n={i18n} />}
      </section>

      <section style={{ ...cardStyle, display: 'grid', gap: '18px' }}>
        <LabeledField label={t('platform')}>
          <SegmentedControl
            options={platformOptions}
            value={state.renderPreset}
            onChange={(renderPreset) => actions.patch({ renderPreset })}
          />
        </LabeledField>
        <LabeledField label={t('qualityLabel')}>
          <SegmentedControl
            options={QUALITY_OPTIONS}
            value={state.quality}
            onChange={(quality) => actions.patch({ quality: quality as Quality })}
          />
        </LabeledField>
        <LabeledField
          label={`${t('trim')}  ·  ${oneDecimal(state.trimStartSec)}${sec} – ${oneDecimal(state.trimEndSec)}${sec}`}
        >
          <div style={{ display: 'flex', gap: '12px' }}>
            <input
              type="range"
              min={0}
              max={media.durationSec}
              step={0.1}
              value={state.trimStartSec}
              style={{ flex: 1 }}
              onInput={(event) => {
                const value = Number(event.currentTarget.value);
                actions.patch((current) => ({ trimStartSec: Math.min(value, current.trimEndSec) }));
              }}
            />
            <input
              type="range"
              min={0}
              max={media.durationSec}
              step={0.1}
              value={state.trimEndSec}
              style={{ flex: 1 }}
              onInput={(event) => {
                const value = Number(event.currentTarget.value);
                actions.patch((current) => ({ trimEndSec: Math.max(value, current.trimStartSec) }));
              }}
            />
          </div>
        </LabeledField>
        {state.aiPlan === null ? (
          <ManualControls state={state} actions={actions} i18n={i18n} />
        ) : (
          <div>
            <button
              type="button"
              style={secondaryButtonStyle}
              onClick={() => actions.patch({ aiPlan: null })}
            >
              {t('clearAiPlan')}
            </button>
          </div>
        )}
      </section>

      <RenderArea state={state} actions={actions} i18n={i18n} />
    </>
  );
}

function AiPlanList({ plan, i18n }: { plan: PlanResponse; i18n: I18nContextValue }) {
  const steps: unknown[] = Array.isArray(plan.steps) ? plan.steps : [];
  return (
    <div style={{ marginTop: '14px', display: 'flex', flexDirection: 'column', gap: '6px' }}>
      <div style={{ display: 'flex', justifyContent: 'space-between', alignItems: 'center' }}>
        <span style={{ fontSize: '11px', fontWeight: 700, color: 'var(--ql-violet-700)' }}>{i18n.t('aiPlanLabel')}</span>
        <span style={badgeStyle}>{plan.modelUsed ?? ''}</span>
      </div>
      {steps.map((step, index) => (
        <div
          key={index}
          dir="auto"
          style={{
            fontSize: '12.5px',
            color: 'var(--ql-text-body)',
            padding: '6px 10px',
            background: 'var(--ql-surface-inset)',
            borderRadius: 'var(--ql-radius-sm)',
          }}
        >
          <b>{i18n.stepTypeLabel(String((step as PlanStep | null)?.type))}</b>
          {stepDetail(step as PlanStep, i18n)}
        </div>
      ))}
    </div>
  );
}

/** The text after a plan step's type label in the AI plan list. */
export function stepDetail(step: PlanStep, i18n: Pick<I18nContextValue, 'lutLabel' | 'transitionKindLabel' | 't'>): string {
  if (!step || typeof step !== 'object') return '';
  switch (step.type) {
    case 'caption':
      return step.text ? ` · "${step.text}"` : '';
    case 'grade':
      return ` · ${i18n.lutLabel(String(step.lut))}`;
    case 'transition':
      return ` · ${i18n.transitionKindLabel(String(step.kind))} · ${oneDecimal(Number(step.atMs) / 1000)}${i18n.t('secondsShort')}`;
    default:
      return '';
  }
}

function ManualControls({
  state,
  actions,
  i18n,
}: {
  state: EditorState;
  actions: EditorActions;
  i18n: I18nContextValue;
}) {
  const { t } = i18n;
  const transitionOptions: SegmentOption[] = [
    { id: 'none', label: t('transitionNone') },
    ...TRANSITION_CHOICES.map((kind) => ({ id: kind, label: i18n.transitionKindLabel(kind) })),
  ];
  return (
    <>
      <div style={{ display: 'flex', flexWrap: 'wrap', gap: '20px' }}>
        <CheckToggle label={t('dynamicZoom')} on={state.zoomOn} onToggle={() => actions.patch((s) => ({ zoomOn: !s.zoomOn }))} />
        <CheckToggle label={t('colorGrade')} on={state.gradeOn} onToggle={() => actions.patch((s) => ({ gradeOn: !s.gradeOn }))} />
      </div>
      {state.gradeOn && (
        <LabeledField label={t('colorGradeLut')}>
          <SegmentedControl
            options={COLOR_LOOKS.map((look) => ({ id: look, label: i18n.lutLabel(look) }))}
            value={state.look}
            onChange={(look) => actions.patch({ look })}
          />
        </LabeledField>
      )}
      <LabeledField label={t('captionLabel')}>
        <input
          type="text"
          dir="auto"
          style={inputStyle}
          placeholder={t('captionPh')}
          value={state.captionText}
          onInput={(event) => actions.patch({ captionText: event.currentTarget.value })}
        />
      </LabeledField>
      <LabeledField label={t('transitionLabel')}>
        <SegmentedControl
          options={transitionOptions}
          value={state.transitionKind}
          onChange={(kind) => actions.patch({ transitionKind: kind as TransitionChoice })}
        />
      </LabeledField>
      {state.transitionKind !== 'none' && (
        <LabeledField label={`${t('transitionDurationLabel')}  ·  ${state.transitionMs}ms`}>
          <input
            type="range"
            min={150}
            max={2000}
            step={50}
            value={state.transitionMs}
            style={{ width: '100%' }}
            onInput={(event) => actions.patch({ transitionMs: Number(event.currentTarget.value) })}
          />
        </LabeledField>
      )}
    </>
  );
}

function RenderArea({ state, actions, i18n }: { state: EditorState; actions: EditorActions; i18n: I18nContextValue }) {
  const { t } = i18n;
  if (state.renderStatus === 'rendering') {
    return (
      <section style={cardStyle}>
        <div style={{ fontSize: '14px', fontWeight: 600, marginBottom: '10px' }}>
          {`${t('renderingLocally')} ${state.progress}%`}
        </div>
        <div
          role="progressbar"
          aria-valuemin={0}
          aria-valuemax={100}
          aria-valuenow={state.progress}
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
              width: `${state.progress}%`,
              background: 'var(--ql-gradient-violet)',
              transition: 'width 0.12s',
            }}
          />
        </div>
        <button type="button" style={secondaryButtonStyle} onClick={() => void actions.cancel()}>
          {t('cancel')}
        </button>
      </section>
    );
  }
  return (
    <div style={{ display: 'flex', gap: '12px', alignItems: 'center' }}>
      <button type="button" style={primaryButtonStyle} onClick={() => void actions.renderAndExport()}>
        {t('renderExport')}
      </button>
      {state.renderStatus === 'done' && state.lastOutputPath && (
        <span style={{ fontSize: '13px', fontWeight: 600, color: 'var(--ql-success)' }}>
          {`${t('exported')} ${fileNameOf(state.lastOutputPath)}`}
        </span>
      )}
      {state.renderStatus === 'error' && state.generalError && (
        <span style={{ fontSize: '13px', color: 'var(--ql-danger)' }}>{state.generalError}</span>
      )}
    </div>
  );
}
