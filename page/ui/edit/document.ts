// The edit document: everything the user has decided about one edit of one
// source file. It is immutable; `editReducer` is the only way to a changed
// copy, one named action at a time, so every change can be undone, saved and
// restored.
import type { MediaInfo } from '../../bridge/media';
import type { PlanStep, Quality, TransitionKind, TranscriptWord } from '../../render/index';
import { cutsFromDeletedWords } from '../workflow';

export type TransitionChoice = 'none' | TransitionKind;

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
}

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
  | { type: 'saveSrtToggled' };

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
  }
}
