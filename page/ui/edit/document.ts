// The edit document: everything the user has decided about one edit of one
// source file. It is immutable; `editReducer` is the only way to a changed
// copy, one named action at a time, so every change can be undone, saved and
// restored.
import type { MediaInfo } from '../../bridge/media';
import type { PlanStep, Quality, TranscriptWord } from '../../render/index';
import { cutsFromDeletedWords, type TransitionChoice } from './plan';
import { addSpan, normalizeSpans, spansEqual, subtractSpan, type SourceSpan } from './spans';

export type { TransitionChoice } from './plan';

/** The imported file: what the probe said plus the path chosen in the dialog. */
export type LoadedMedia = MediaInfo & { path: string };

/** A plan from the planning service, as the user has since edited it. */
export interface AiPlan {
  readonly steps: readonly PlanStep[];
  readonly modelUsed: string | null;
  /** The template whose prompt produced it, so its card stays highlighted. */
  readonly templateId: string | null;
}

export interface EditDocument {
  readonly source: LoadedMedia | null;
  readonly trimStartSec: number;
  readonly trimEndSec: number;
  readonly zoomOn: boolean;
  readonly gradeOn: boolean;
  readonly look: string;
  readonly captionText: string;
  readonly transitionKind: TransitionChoice;
  readonly transitionMs: number;
  readonly command: string;
  readonly selectedTemplateId: string | null;
  readonly aiPlan: AiPlan | null;
  /** null until a transcription answered; [] when it found no words. */
  readonly words: readonly TranscriptWord[] | null;
  /** Indexes of struck words, ascending. */
  readonly deletedWords: readonly number[];
  readonly transcriptCuts: readonly PlanStep[];
  readonly renderPreset: string;
  readonly quality: Quality;
  readonly selectedProjectId: string | null;
  /** Also write an SRT file beside the rendered video. */
  readonly saveSrt: boolean;
  /** Source stretches removed by hand on the timeline: sorted, merged, whole milliseconds. */
  readonly handCuts: readonly SourceSpan[];
  /** Split points made on the timeline (ms, ascending): they part a kept stretch into pieces to delete one by one. */
  readonly splitsMs: readonly number[];
  /** The in and out marks (ms of source), each null while unset; in < out when both are set. */
  readonly markInMs: number | null;
  readonly markOutMs: number | null;
  /**
   * Where the manual zoom, look and caption apply, dragged on the timeline;
   * null while one has not been dragged: it then covers the whole trim.
   */
  readonly manualRanges: ManualRanges;
}

/** The manual controls that show as bands on the timeline. */
export type ManualBand = 'zoom' | 'look' | 'caption';

export type ManualRanges = { readonly [band in ManualBand]: SourceSpan | null };

export const WHOLE_TRIM_RANGES: ManualRanges = Object.freeze({ zoom: null, look: null, caption: null });

export const EMPTY_DOCUMENT: EditDocument = Object.freeze({
  source: null,
  trimStartSec: 0,
  trimEndSec: 0,
  zoomOn: false,
  gradeOn: true,
  look: 'cinematic',
  captionText: '',
  transitionKind: 'none',
  transitionMs: 500,
  command: '',
  selectedTemplateId: null,
  aiPlan: null,
  words: null,
  deletedWords: [],
  transcriptCuts: [],
  renderPreset: 'youtube_16_9',
  quality: '1080p',
  selectedProjectId: null,
  saveSrt: false,
  handCuts: [],
  splitsMs: [],
  markInMs: null,
  markOutMs: null,
  manualRanges: WHOLE_TRIM_RANGES,
});

export const TRANSITION_MS_MIN = 150;
export const TRANSITION_MS_MAX = 2000;
export const ZOOM_INTENSITY_MIN = 1;
export const ZOOM_INTENSITY_MAX = 3;

/**
 * Every change to a document. `coalesce` on an action in the history lets a
 * run of the same gesture (a slider drag, typing in one field) count as one
 * step to undo.
 */
export type EditAction =
  | { type: 'sourceImported'; source: LoadedMedia }
  | { type: 'trimSet'; startSec: number; endSec: number }
  | { type: 'zoomToggled' }
  | { type: 'gradeToggled' }
  | { type: 'lookChosen'; look: string }
  | { type: 'captionTextSet'; text: string }
  | { type: 'transitionKindChosen'; kind: TransitionChoice }
  | { type: 'transitionMsSet'; ms: number }
  | { type: 'platformChosen'; preset: string }
  | { type: 'qualityChosen'; quality: Quality }
  | { type: 'commandSet'; text: string }
  | { type: 'templatePicked'; templateId: string; prompt: string; renderPreset: string }
  | { type: 'planReceived'; steps: readonly PlanStep[]; modelUsed: string | null; renderPreset: string | null }
  | { type: 'planCleared' }
  | { type: 'planStepRemoved'; index: number }
  | { type: 'planCaptionEdited'; index: number; text?: string; startMs?: number; endMs?: number }
  | { type: 'planZoomSet'; index: number; intensity: number }
  | { type: 'transcriptReceived'; words: readonly TranscriptWord[] }
  | { type: 'wordToggled'; index: number }
  | { type: 'cutsApplied' }
  | { type: 'projectChosen'; projectId: string | null }
  | { type: 'saveSrtToggled' }
  /** Split the kept stretch at a point (S). */
  | { type: 'splitAt'; ms: number }
  | { type: 'splitRemoved'; ms: number }
  | { type: 'markInSet'; ms: number }
  | { type: 'markOutSet'; ms: number }
  | { type: 'marksCleared' }
  /** Take a stretch out of the edit: the marked range, or a piece between splits. */
  | { type: 'rangeCut'; startMs: number; endMs: number }
  /** Keep only this stretch: everything before and after it is cut. */
  | { type: 'rangeKeptOnly'; startMs: number; endMs: number }
  | { type: 'handCutRemoved'; index: number }
  /**
   * An edge of a kept stretch dragged from one time to another. A trim edge
   * moves the trim; any other edge cuts what it passes over going inwards and
   * restores hand-cut material going outwards.
   */
  | { type: 'keptEdgeMoved'; side: 'start' | 'end'; fromMs: number; toMs: number }
  /** A step of the AI plan given new source times (its band dragged by an edge or its body). */
  | { type: 'planStepRangeSet'; index: number; startMs: number; endMs: number }
  /** A manual control's band given new source times; it stays inside the trim. */
  | { type: 'manualRangeSet'; band: ManualBand; startMs: number; endMs: number };

export type EditActionType = EditAction['type'];

/** The trim end an import starts with: the whole file, exact below one second. */
export function initialTrimEnd(durationSec: number): number {
  if (!Number.isFinite(durationSec) || durationSec <= 0) return 0;
  // Whole seconds read better on the slider, but rounding a clip shorter
  // than a second would leave nothing to render.
  return durationSec < 1 ? durationSec : Math.floor(durationSec + 0.5);
}

function clamp(value: number, low: number, high: number): number {
  return Math.min(high, Math.max(low, value));
}

function finiteOr(value: number, fallback: number): number {
  return Number.isFinite(value) ? value : fallback;
}

/** The trim's upper bound: the larger of the file's length and the trim end an import set. */
export function trimLimitSec(source: LoadedMedia | null): number {
  if (!source) return 0;
  const duration = finiteOr(source.durationSec, 0);
  return Math.max(duration, initialTrimEnd(duration));
}

/** The file's length in whole milliseconds (0 without a file). */
export function sourceMsOf(doc: EditDocument): number {
  return Math.round(trimLimitSec(doc.source) * 1000);
}

/** A time from the page held to the file and to whole milliseconds; null when it is no number. */
function sourceTime(doc: EditDocument, ms: number): number | null {
  return Number.isFinite(ms) ? clamp(Math.round(ms), 0, sourceMsOf(doc)) : null;
}

function withHandCuts(doc: EditDocument, handCuts: SourceSpan[]): EditDocument {
  // A split inside removed material parts nothing.
  const splitsMs = doc.splitsMs.filter((ms) => !handCuts.some((cut) => ms >= cut.startMs && ms <= cut.endMs));
  if (spansEqual(handCuts, doc.handCuts) && splitsMs.length === doc.splitsMs.length) return doc;
  return { ...doc, handCuts, splitsMs };
}

function cutRange(doc: EditDocument, startMs: number, endMs: number, keepOnly: boolean): EditDocument {
  const a = sourceTime(doc, startMs);
  const b = sourceTime(doc, endMs);
  if (a === null || b === null || a === b) return doc;
  const from = Math.min(a, b);
  const to = Math.max(a, b);
  const removed = keepOnly
    ? [{ startMs: 0, endMs: from }, { startMs: to, endMs: sourceMsOf(doc) }]
    : [{ startMs: from, endMs: to }];
  const next = withHandCuts(doc, normalizeSpans([...doc.handCuts, ...removed]));
  return next.markInMs === null && next.markOutMs === null ? next : { ...next, markInMs: null, markOutMs: null };
}

function moveKeptEdge(doc: EditDocument, side: 'start' | 'end', fromMs: number, toMs: number): EditDocument {
  const from = sourceTime(doc, fromMs);
  const to = sourceTime(doc, toMs);
  if (from === null || to === null || from === to) return doc;
  const trimStartMs = Math.round(doc.trimStartSec * 1000);
  const trimEndMs = Math.round(doc.trimEndSec * 1000);
  if (side === 'start' && from === trimStartMs) {
    return editReducer(doc, { type: 'trimSet', startSec: Math.min(to, trimEndMs) / 1000, endSec: doc.trimEndSec });
  }
  if (side === 'end' && from === trimEndMs) {
    return editReducer(doc, { type: 'trimSet', startSec: doc.trimStartSec, endSec: Math.max(to, trimStartMs) / 1000 });
  }
  const inwards = side === 'start' ? to > from : to < from;
  const span = { startMs: Math.min(from, to), endMs: Math.max(from, to) };
  return withHandCuts(doc, inwards ? addSpan(doc.handCuts, span) : subtractSpan(doc.handCuts, span));
}

function replaceStep(doc: EditDocument, index: number, change: (step: PlanStep) => PlanStep | null): EditDocument {
  const plan = doc.aiPlan;
  if (!plan || index < 0 || index >= plan.steps.length) return doc;
  const current = plan.steps[index]!;
  const next = change(current);
  if (next === current) return doc;
  const steps = next === null ? plan.steps.filter((_, i) => i !== index) : plan.steps.map((s, i) => (i === index ? next : s));
  // An edited plan is no longer what the template produced.
  return { ...doc, aiPlan: { ...plan, steps, templateId: null }, selectedTemplateId: null };
}

/** The document after one action; the same object when the action changes nothing. */
export function editReducer(doc: EditDocument, action: EditAction): EditDocument {
  switch (action.type) {
    case 'sourceImported':
      // A new file starts a new edit; the user's settings carry over.
      return {
        ...doc,
        source: action.source,
        trimStartSec: 0,
        trimEndSec: initialTrimEnd(action.source.durationSec),
        aiPlan: null,
        words: null,
        deletedWords: [],
        transcriptCuts: [],
        handCuts: [],
        splitsMs: [],
        markInMs: null,
        markOutMs: null,
        manualRanges: WHOLE_TRIM_RANGES,
      };
    case 'trimSet': {
      const limit = trimLimitSec(doc.source);
      const start = clamp(finiteOr(action.startSec, doc.trimStartSec), 0, limit);
      const end = clamp(finiteOr(action.endSec, doc.trimEndSec), start, limit);
      if (start === doc.trimStartSec && end === doc.trimEndSec) return doc;
      return { ...doc, trimStartSec: start, trimEndSec: end };
    }
    case 'zoomToggled':
      return { ...doc, zoomOn: !doc.zoomOn };
    case 'gradeToggled':
      return { ...doc, gradeOn: !doc.gradeOn };
    case 'lookChosen':
      return action.look === doc.look ? doc : { ...doc, look: action.look };
    case 'captionTextSet':
      return action.text === doc.captionText ? doc : { ...doc, captionText: action.text };
    case 'transitionKindChosen':
      return action.kind === doc.transitionKind ? doc : { ...doc, transitionKind: action.kind };
    case 'transitionMsSet': {
      const ms = clamp(Math.round(finiteOr(action.ms, doc.transitionMs)), TRANSITION_MS_MIN, TRANSITION_MS_MAX);
      return ms === doc.transitionMs ? doc : { ...doc, transitionMs: ms };
    }
    case 'platformChosen':
      return action.preset === doc.renderPreset ? doc : { ...doc, renderPreset: action.preset };
    case 'qualityChosen':
      return action.quality === doc.quality ? doc : { ...doc, quality: action.quality };
    case 'commandSet':
      if (action.text === doc.command) return doc;
      // Typed text is no longer the template's prompt.
      return { ...doc, command: action.text, selectedTemplateId: null };
    case 'templatePicked':
      if (doc.selectedTemplateId === action.templateId) return { ...doc, selectedTemplateId: null };
      return {
        ...doc,
        selectedTemplateId: action.templateId,
        command: action.prompt,
        renderPreset: action.renderPreset,
        aiPlan: null,
      };
    case 'planReceived':
      return {
        ...doc,
        aiPlan: { steps: action.steps, modelUsed: action.modelUsed, templateId: doc.selectedTemplateId },
        renderPreset: action.renderPreset ?? doc.renderPreset,
      };
    case 'planCleared':
      return doc.aiPlan ? { ...doc, aiPlan: null, selectedTemplateId: null } : doc;
    case 'planStepRemoved':
      return replaceStep(doc, action.index, () => null);
    case 'planCaptionEdited':
      return replaceStep(doc, action.index, (step) => {
        if (step.type !== 'caption') return step;
        const startMs = Math.max(0, Math.round(finiteOr(action.startMs ?? step.range.startMs, step.range.startMs)));
        const endMs = Math.max(startMs, Math.round(finiteOr(action.endMs ?? step.range.endMs, step.range.endMs)));
        const text = action.text ?? step.text;
        if (startMs === step.range.startMs && endMs === step.range.endMs && text === step.text) return step;
        return { ...step, text, range: { ...step.range, startMs, endMs } };
      });
    case 'planZoomSet':
      return replaceStep(doc, action.index, (step) => {
        if (step.type !== 'zoom') return step;
        const intensity = clamp(finiteOr(action.intensity, step.intensity), ZOOM_INTENSITY_MIN, ZOOM_INTENSITY_MAX);
        return intensity === step.intensity ? step : { ...step, intensity };
      });
    case 'transcriptReceived':
      return { ...doc, words: action.words, deletedWords: [], transcriptCuts: [] };
    case 'wordToggled': {
      if (!doc.words || action.index < 0 || action.index >= doc.words.length) return doc;
      const struck = doc.deletedWords.includes(action.index);
      const deletedWords = struck
        ? doc.deletedWords.filter((i) => i !== action.index)
        : [...doc.deletedWords, action.index].sort((a, b) => a - b);
      return { ...doc, deletedWords };
    }
    case 'cutsApplied':
      if (!doc.words || !doc.source) return doc;
      return { ...doc, transcriptCuts: cutsFromDeletedWords(doc.words, new Set(doc.deletedWords), doc.source.path) };
    case 'projectChosen':
      return action.projectId === doc.selectedProjectId ? doc : { ...doc, selectedProjectId: action.projectId };
    case 'saveSrtToggled':
      return { ...doc, saveSrt: !doc.saveSrt };
    case 'splitAt': {
      const ms = sourceTime(doc, action.ms);
      if (ms === null || ms <= 0 || ms >= sourceMsOf(doc) || doc.splitsMs.includes(ms)) return doc;
      if (doc.handCuts.some((cut) => ms >= cut.startMs && ms <= cut.endMs)) return doc;
      return { ...doc, splitsMs: [...doc.splitsMs, ms].sort((a, b) => a - b) };
    }
    case 'splitRemoved':
      return doc.splitsMs.includes(action.ms) ? { ...doc, splitsMs: doc.splitsMs.filter((ms) => ms !== action.ms) } : doc;
    case 'markInSet': {
      const ms = sourceTime(doc, action.ms);
      if (ms === null || ms === doc.markInMs) return doc;
      // A mark past the other one starts a new range.
      const markOutMs = doc.markOutMs !== null && doc.markOutMs <= ms ? null : doc.markOutMs;
      return { ...doc, markInMs: ms, markOutMs };
    }
    case 'markOutSet': {
      const ms = sourceTime(doc, action.ms);
      if (ms === null || ms === doc.markOutMs) return doc;
      const markInMs = doc.markInMs !== null && doc.markInMs >= ms ? null : doc.markInMs;
      return { ...doc, markInMs, markOutMs: ms };
    }
    case 'marksCleared':
      return doc.markInMs === null && doc.markOutMs === null ? doc : { ...doc, markInMs: null, markOutMs: null };
    case 'rangeCut':
      return cutRange(doc, action.startMs, action.endMs, false);
    case 'rangeKeptOnly':
      return cutRange(doc, action.startMs, action.endMs, true);
    case 'handCutRemoved':
      if (action.index < 0 || action.index >= doc.handCuts.length) return doc;
      return { ...doc, handCuts: doc.handCuts.filter((_, i) => i !== action.index) };
    case 'keptEdgeMoved':
      return moveKeptEdge(doc, action.side, action.fromMs, action.toMs);
    case 'planStepRangeSet': {
      const a = sourceTime(doc, action.startMs);
      const b = sourceTime(doc, action.endMs);
      if (a === null || b === null) return doc;
      return replaceStep(doc, action.index, (step) => {
        if (step.type === 'transition' || !step.range) return step;
        // A band keeps at least one millisecond, so it never vanishes under the pointer.
        const startMs = Math.min(a, Math.max(0, sourceMsOf(doc) - 1));
        const endMs = Math.max(b, startMs + 1);
        if (startMs === step.range.startMs && endMs === step.range.endMs) return step;
        return { ...step, range: { ...step.range, startMs, endMs } };
      });
    }
    case 'manualRangeSet':
      return setManualRange(doc, action.band, action.startMs, action.endMs);
  }
}

function setManualRange(doc: EditDocument, band: ManualBand, startMs: number, endMs: number): EditDocument {
  if (!Number.isFinite(startMs) || !Number.isFinite(endMs)) return doc;
  const low = Math.round(doc.trimStartSec * 1000);
  const high = Math.round(doc.trimEndSec * 1000);
  if (!(high > low)) return doc;
  // Inside the trim (outside it nothing plays) and at least one millisecond, so the band never vanishes under the pointer.
  const start = clamp(Math.round(Math.min(startMs, endMs)), low, high - 1);
  const end = clamp(Math.round(Math.max(startMs, endMs)), start + 1, high);
  const current = doc.manualRanges[band];
  if (current && current.startMs === start && current.endMs === end) return doc;
  return { ...doc, manualRanges: { ...doc.manualRanges, [band]: { startMs: start, endMs: end } } };
}
