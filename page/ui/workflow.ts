// Pure pieces of the editor's operations: the plan that gets rendered, the
// numbers derived from the trim range, and the cuts made from struck words.
import { buildSegments } from '../render/index';
import type { CutStep, EditPlan, PlanStep, TransitionKind, TranscriptWord } from '../render/index';

export type TransitionChoice = 'none' | TransitionKind;

/** Last component after the final "/", or the whole path when it has none. */
export function fileNameOf(path: string): string {
  const slash = path.lastIndexOf('/');
  return slash < 0 ? path : path.slice(slash + 1);
}

/** One decimal, as the screen shows seconds. */
export function oneDecimal(value: number): string {
  return value.toFixed(1);
}

/** The trim end after an import: the duration to the nearest whole second, halves up. */
export function initialTrimEnd(durationSec: number): number {
  return Math.floor(durationSec + 0.5);
}

/** Expected output length for the progress percentage: the trim length, at least 1 ms. */
export function totalMsFor(trimStartSec: number, trimEndSec: number): number {
  return Math.max(1, Math.round((trimEndSec - trimStartSec) * 1000));
}

/** The subtitle file beside the output: a final lower-case ".mp4" is replaced by ".ass". */
export function subtitlePathFor(outputPath: string): string {
  const base = outputPath.endsWith('.mp4') ? outputPath.slice(0, -'.mp4'.length) : outputPath;
  return `${base}.ass`;
}

/** Text of a failure as the screen shows it: "Error: …" for errors, strings unchanged. */
export function failureText(failure: unknown): string {
  return String(failure);
}

/** One cut per maximal run of consecutive struck words, in word order. */
export function cutsFromDeletedWords(
  words: readonly TranscriptWord[],
  deleted: ReadonlySet<number>,
  mediaAssetId: string,
): CutStep[] {
  const cuts: CutStep[] = [];
  let i = 0;
  while (i < words.length) {
    if (!deleted.has(i)) {
      i += 1;
      continue;
    }
    const first = words[i]!;
    const startMs = first.startMs;
    let endMs = first.endMs;
    let j = i + 1;
    while (j < words.length && deleted.has(j)) {
      endMs = Math.max(endMs, words[j]!.endMs);
      j += 1;
    }
    cuts.push({ type: 'cut', range: { mediaAssetId, startMs, endMs } });
    i = j;
  }
  return cuts;
}

export interface PlanInputs {
  media: { path: string; durationSec: number };
  /** Steps of the current AI plan, or null without one. */
  aiSteps: readonly PlanStep[] | null;
  trimStartSec: number;
  trimEndSec: number;
  zoomOn: boolean;
  gradeOn: boolean;
  look: string;
  captionText: string;
  transitionKind: TransitionChoice;
  transitionMs: number;
  transcriptCuts: readonly PlanStep[];
  selectedProjectId: string | null;
  renderPreset: string;
}

export const PLAN_CREATED_AT = new Date(0).toISOString();

/** The plan that Render and export hands to the compiler. */
export function buildPlan(inputs: PlanInputs, newId: () => string = () => crypto.randomUUID()): EditPlan {
  const { media } = inputs;
  const startMs = Math.round(inputs.trimStartSec * 1000);
  const endMs = Math.round(inputs.trimEndSec * 1000);
  const range = (from: number, to: number) => ({ mediaAssetId: media.path, startMs: from, endMs: to });

  let steps: PlanStep[];
  if (inputs.aiSteps) {
    steps = [...inputs.aiSteps];
  } else {
    steps = [{ type: 'keep', range: range(startMs, endMs) }];
    if (inputs.zoomOn) steps.push({ type: 'zoom', range: range(startMs, endMs), intensity: 1.3 });
    if (inputs.gradeOn) steps.push({ type: 'grade', range: range(startMs, endMs), lut: inputs.look });
    const caption = inputs.captionText.trim();
    if (caption !== '') {
      steps.push({
        type: 'caption',
        range: range(startMs, Math.min(endMs, startMs + 4000)),
        style: 'glass_liquid',
        text: caption,
      });
    }
  }

  // Struck words replace every keep and cut step, whoever made them.
  if (inputs.transcriptCuts.length > 0) {
    steps = [...inputs.transcriptCuts, ...steps.filter((step) => step.type !== 'keep' && step.type !== 'cut')];
  }

  const plan: EditPlan = {
    id: newId(),
    projectId: inputs.selectedProjectId ?? 'desktop',
    versionId: newId(),
    parentVersionId: null,
    steps,
    renderPreset: inputs.renderPreset as EditPlan['renderPreset'],
    createdAt: PLAN_CREATED_AT,
  };

  const kind = inputs.transitionKind;
  if (kind !== 'none') {
    const segments = buildSegments(plan, media.durationSec);
    const transitions: PlanStep[] = [];
    segments.slice(0, -1).forEach((segment) => {
      if (segment.inEndMs === undefined || segment.inEndMs === null) return;
      transitions.push({
        type: 'transition',
        atMs: segment.outStartMs + (segment.inEndMs - segment.inStartMs),
        kind,
        durationMs: inputs.transitionMs,
      });
    });
    plan.steps = [...steps, ...transitions];
  }
  return plan;
}
