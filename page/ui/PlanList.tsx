// The AI plan as a list the user can correct: each step with its times, its
// length and what it does, a caption's text and times, a zoom's strength,
// and a button to drop the step.
import type { JSX } from 'preact';
import type { PlanStep } from '../render/index';
import type { AiPlan } from './edit/document';
import { ZOOM_INTENSITY_MAX, ZOOM_INTENSITY_MIN } from './edit/document';
import { useEditStore } from './edit/store';
import { useContext, useEffect, useState } from 'preact/hooks';
import { TimelineContext, type TimelineModel, type TimelineSelection } from './player/timelineModel';
import { useRoving } from './common/roving';
import { fillText, useI18n, type I18nContextValue } from './common/i18n';
import { formatClock, oneDecimal } from './common/format';
import './PlanList.css';

function isFiniteNumber(value: unknown): value is number {
  return typeof value === 'number' && Number.isFinite(value);
}

/** "0:01.0–0:04.0 · 3.0s" for a source range, or the output time of a transition. */
export function stepTimes(step: PlanStep, secondsShort: string): string {
  if (step.type === 'transition') {
    return isFiniteNumber(step.atMs) ? `${formatClock(step.atMs)} · ${oneDecimal((step.durationMs ?? 0) / 1000)}${secondsShort}` : '';
  }
  const range = step.range;
  if (!range || !isFiniteNumber(range.startMs) || !isFiniteNumber(range.endMs)) return '';
  const length = Math.max(0, range.endMs - range.startMs);
  return `${formatClock(range.startMs)}–${formatClock(range.endMs)} · ${oneDecimal(length / 1000)}${secondsShort}`;
}

/** What a step does, in the user's words. */
/** Why the planner put a step in the plan, in the words it answered with. */
function reasonOf(step: PlanStep): string {
  const reason = (step as { reason?: unknown }).reason;
  return typeof reason === 'string' ? reason.trim() : '';
}

export function stepDescription(step: PlanStep, i18n: Pick<I18nContextValue, 't' | 'lutLabel' | 'transitionKindLabel'>): string {
  const { t } = i18n;
  switch (step.type) {
    case 'keep':
      return t('stepKeepDesc');
    case 'cut':
      return t('stepCutDesc');
    case 'zoom':
      return fillText(t('stepZoomDesc'), { n: isFiniteNumber(step.intensity) ? step.intensity.toFixed(2) : '?' });
    case 'caption':
      return t('stepCaptionDesc');
    case 'grade':
      return fillText(t('stepGradeDesc'), { look: i18n.lutLabel(String(step.lut)) });
    case 'transition':
      return fillText(t('stepTransitionDesc'), {
        kind: i18n.transitionKindLabel(String(step.kind)),
        ms: isFiniteNumber(step.durationMs) ? Math.round(step.durationMs) : '?',
      });
    default:
      return '';
  }
}

export function PlanList({ plan }: { plan: AiPlan }): JSX.Element {
  const i18n = useI18n();
  const { t } = i18n;
  const store = useEditStore();
  // One Tab stop: arrows move along the steps; the chosen step is the one selected on the timeline.
  const timeline = useContext(TimelineContext);
  const selection = useSelection(timeline);
  const selected = selection?.kind === 'aiStep' ? selection.index : null;
  const roving = useRoving(plan.steps.length, i18n.dir);
  useEffect(() => {
    if (selected === null) return;
    roving.setIndex(selected);
    // A band chosen on the timeline brings its step into view here, to be edited.
    (roving.containerRef.current?.querySelector(`[data-roving="${selected}"]`) as HTMLElement | null)?.scrollIntoView?.({ block: 'nearest' });
  }, [selected]);
  const sec = t('secondsShort');
  const model = plan.modelUsed ?? '';
  return (
    <div class="ql-plan">
      <div class="ql-row-spread">
        <span class="ql-plan-title" title={model ? fillText(t('modelUsedTitle'), { model }) : undefined}>
          {t('aiPlanLabel')}
        </span>
      </div>
      <ol
        ref={(element) => {
          roving.containerRef.current = element;
        }}
        onKeyDown={(event) => {
          if ((event.target as HTMLElement).tagName === 'LI') roving.onKeyDown(event);
          if (event.defaultPrevented || (event.target as HTMLElement).tagName !== 'LI') return;
          if (event.key === 'Delete' || event.key === 'Backspace') {
            event.preventDefault();
            store.edit({ type: 'planStepRemoved', index: roving.index });
            timeline?.select(null);
          }
        }}
        class="ql-plan-list"
      >
        {plan.steps.map((step, index) => {
          const type = String((step as PlanStep | null)?.type);
          const label = i18n.stepTypeLabel(type);
          // The controls inside a step are reached from the step the list is on.
          const inner = roving.index === index ? 0 : -1;
          return (
            <li
              key={index}
              class={selected === index ? 'ql-plan-step ql-plan-step-selected' : 'ql-plan-step'}
              data-step-type={type}
              aria-current={selected === index ? 'true' : undefined}
              {...roving.itemProps(index)}
              onFocus={() => {
                roving.setIndex(index);
                if (step.type !== 'transition' && timeline && selected !== index) timeline.select({ kind: 'aiStep', index });
              }}
            >
              <div class="ql-plan-step-head">
                <b dir="auto">{label}</b>
                <span dir="ltr" class="ql-tabular">
                  {stepTimes(step, sec)}
                </span>
                <span dir="auto" class="ql-grow">
                  {stepDescription(step, i18n)}
                </span>
                <button
                  type="button"
                  tabIndex={inner}
                  class="ql-button-secondary ql-plan-step-button"
                  aria-label={`${t('removeStep')} ${index + 1}: ${label}`}
                  onClick={() => store.edit({ type: 'planStepRemoved', index })}
                >
                  {t('removeStep')}
                </button>
              </div>
              {reasonOf(step) && (
                <div dir="auto" class="ql-fine-print">
                  {reasonOf(step)}
                </div>
              )}
              {step.type === 'caption' && step.range && <CaptionEditor step={step} index={index} tabIndex={inner} />}
              {step.type === 'zoom' && isFiniteNumber(step.intensity) && (
                <label class="ql-plan-step-field">
                  <span>{t('zoomIntensityLabel')}</span>
                  <input
                    type="range"
                    tabIndex={inner}
                    min={ZOOM_INTENSITY_MIN}
                    max={ZOOM_INTENSITY_MAX}
                    step={0.05}
                    value={step.intensity}
                    class="ql-grow"
                    onInput={(event) =>
                      store.edit({ type: 'planZoomSet', index, intensity: Number(event.currentTarget.value) }, `zoom-${index}`)
                    }
                    onChange={() => store.dispatch({ type: 'seal' })}
                  />
                  <output dir="ltr">{`×${step.intensity.toFixed(2)}`}</output>
                </label>
              )}
            </li>
          );
        })}
      </ol>
    </div>
  );
}

/** A caption edge in seconds, one decimal; ignores what is not a number. */
function SecondsField({ label, ms, onSeconds, tabIndex }: { label: string; ms: number; onSeconds: (seconds: number) => void; tabIndex: number }) {
  return (
    <label class="ql-plan-small-field">
      <span class="ql-plan-small-label">{label}</span>
      <input
        type="number"
        tabIndex={tabIndex}
        dir="ltr"
        min={0}
        step={0.1}
        class="ql-input ql-plan-small-input"
        value={(ms / 1000).toFixed(1)}
        onChange={(event) => {
          const value = Number(event.currentTarget.value);
          if (Number.isFinite(value)) onSeconds(value);
        }}
      />
    </label>
  );
}

function CaptionEditor({ step, index, tabIndex }: { step: Extract<PlanStep, { type: 'caption' }>; index: number; tabIndex: number }) {
  const { t } = useI18n();
  const store = useEditStore();
  const seal = () => store.dispatch({ type: 'seal' });
  return (
    <div class="ql-plan-caption-fields">
      <label class="ql-plan-small-field">
        <span class="ql-plan-small-label">{t('captionTextLabel')}</span>
        <input
          type="text"
          tabIndex={tabIndex}
          dir="auto"
          class="ql-input ql-plan-small-input"
          value={step.text ?? ''}
          onInput={(event) => store.edit({ type: 'planCaptionEdited', index, text: event.currentTarget.value }, `caption-text-${index}`)}
          onBlur={seal}
        />
      </label>
      <SecondsField tabIndex={tabIndex} label={t('captionStartLabel')} ms={step.range.startMs} onSeconds={(value) => store.edit({ type: 'planCaptionEdited', index, startMs: value * 1000 })} />
      <SecondsField tabIndex={tabIndex} label={t('captionEndLabel')} ms={step.range.endMs} onSeconds={(value) => store.edit({ type: 'planCaptionEdited', index, endMs: value * 1000 })} />
    </div>
  );
}

function useSelection(timeline: TimelineModel | null): TimelineSelection {
  const [selection, setSelection] = useState<TimelineSelection>(timeline?.state.selection ?? null);
  useEffect(() => {
    if (!timeline) return undefined;
    setSelection(timeline.state.selection);
    return timeline.subscribe(() => setSelection(timeline.state.selection));
  }, [timeline]);
  return selection;
}
