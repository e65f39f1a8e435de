// The plan that gets rendered, built from the edit's inputs, the spans it
// keeps, and the cuts made from struck words. Pure.
import { buildSegments, complementOfCuts } from '../../render/index';
import type { CutStep, EditPlan, MediaRange, PlanStep, TimelineSegment, TransitionKind, TranscriptWord } from '../../render/index';
import { splitKeepsAtEffects } from './ranges';

export type TransitionChoice = 'none' | TransitionKind;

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
  /** `fps` (0 or absent when unknown) puts zoom and look boundaries on frame boundaries. */
  media: { path: string; durationSec: number; fps?: number };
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
  /** Stretches cut by hand on the timeline. */
  handCuts?: readonly Span[];
  /** Where the manual zoom, look and caption apply; a missing or null one covers the whole trim. */
  manualRanges?: { readonly zoom: Span | null; readonly look: Span | null; readonly caption: Span | null };
  selectedProjectId: string | null;
  renderPreset: string;
}

/** How far the manual zoom magnifies. */
export const MANUAL_ZOOM_INTENSITY = 1.3;

export const PLAN_CREATED_AT = new Date(0).toISOString();

type Span = { startMs: number; endMs: number };

function totalMsOf(durationSec: number): number | undefined {
  return Number.isFinite(durationSec) && durationSec >= 0 ? Math.round(durationSec * 1000) : undefined;
}

function rangesOf(steps: readonly PlanStep[], type: 'keep' | 'cut'): Span[] {
  const spans: Span[] = [];
  for (const step of steps) {
    if (step.type === type && step.range) spans.push({ startMs: step.range.startMs, endMs: step.range.endMs });
  }
  return spans;
}

/** What remains of `span` once every cut is taken out of it. */
function withoutCuts(span: Span, cuts: readonly Span[]): Span[] {
  let pieces = [span];
  for (const cut of cuts) {
    if (!(cut.endMs > cut.startMs)) continue;
    pieces = pieces.flatMap((piece) => {
      if (cut.endMs <= piece.startMs || cut.startMs >= piece.endMs) return [piece];
      const left = { startMs: piece.startMs, endMs: Math.min(piece.endMs, cut.startMs) };
      const right = { startMs: Math.max(piece.startMs, cut.endMs), endMs: piece.endMs };
      return [left, right].filter((part) => part.endMs > part.startMs);
    });
  }
  return pieces;
}

function segmentEnd(segment: TimelineSegment): number | undefined {
  return segment.inEndMs === undefined || segment.inEndMs === null ? undefined : segment.inEndMs;
}

/**
 * The stretches of the source a plan keeps, in play order, before the trim:
 * its keeps (sorted by start, as the compiler plays them), else what lies
 * between its cuts, else the whole file.
 */
function keptBeforeTrim(steps: readonly PlanStep[], totalMs: number | undefined, trimEndMs: number): Span[] {
  const keeps = rangesOf(steps, 'keep').filter((span) => span.endMs > span.startMs);
  if (keeps.length > 0) return keeps.map((span, index) => ({ span, index })).sort((a, b) => a.span.startMs - b.span.startMs || a.index - b.index).map(({ span }) => span);
  const whole = totalMs ?? trimEndMs;
  const cuts = rangesOf(steps, 'cut');
  if (cuts.length > 0 && totalMs !== undefined) return complementOfCuts(cuts, totalMs);
  return [{ startMs: 0, endMs: whole }];
}

/**
 * The stretches of the source the edit keeps, in play order. The sources of
 * an edit combine in one fixed order: the AI plan's or template's kept
 * stretches (the whole file without one), clipped to the trim, less what was
 * cut by hand on the timeline, less the struck words.
 */
export function keptSpansOf(inputs: Pick<PlanInputs, 'media' | 'aiSteps' | 'trimStartSec' | 'trimEndSec' | 'transcriptCuts' | 'handCuts'>): Span[] {
  const trim: Span = {
    startMs: Math.round(inputs.trimStartSec * 1000),
    endMs: Math.round(inputs.trimEndSec * 1000),
  };
  const cuts = [...(inputs.handCuts ?? []), ...rangesOf(inputs.transcriptCuts, 'cut')];
  return keptBeforeTrim(inputs.aiSteps ?? [], totalMsOf(inputs.media.durationSec), trim.endMs)
    .map((span) => ({ startMs: Math.max(span.startMs, trim.startMs), endMs: Math.min(span.endMs, trim.endMs) }))
    .filter((span) => span.endMs > span.startMs)
    .flatMap((span) => withoutCuts(span, cuts));
}

function overlap(a: Span, b: Span): Span | null {
  const startMs = Math.max(a.startMs, b.startMs);
  const endMs = Math.min(a.endMs, b.endMs);
  return endMs > startMs ? { startMs, endMs } : null;
}

/** Where a manual control applies: its dragged range inside the trim, or the whole trim; null when nothing of it is left. */
export function manualSpan(dragged: Span | null, trim: Span): Span | null {
  return dragged ? overlap(dragged, trim) : trim.endMs > trim.startMs ? trim : null;
}

/**
 * The plan that Render and export hands to the compiler. Whatever made the
 * plan (the manual controls, a template or AI plan, struck words), the output
 * holds only source time inside the trim range: the plan's kept stretches are
 * clipped to the trim, struck words are taken out of them, and a manual
 * caption runs over its range (the whole trim until dragged). Last, the kept stretches are split at
 * zoom and look boundaries, so each applies to exactly its own range.
 */
export function buildPlan(inputs: PlanInputs, newId: () => string = () => crypto.randomUUID()): EditPlan {
  const { media } = inputs;
  const trim: Span = {
    startMs: Math.round(inputs.trimStartSec * 1000),
    endMs: Math.round(inputs.trimEndSec * 1000),
  };
  const range = (span: Span): MediaRange => ({ mediaAssetId: media.path, startMs: span.startMs, endMs: span.endMs });

  const kept = keptSpansOf(inputs);

  const steps: PlanStep[] = kept.map((span) => ({ type: 'keep', range: range(span) }));
  if (inputs.aiSteps) {
    for (const step of inputs.aiSteps) {
      if (step.type === 'keep' || step.type === 'cut' || step.type === 'transition') continue;
      // A caption that starts before the trim would fall in no segment and vanish.
      if (step.type === 'caption' && step.range && step.range.startMs < trim.startMs && step.range.endMs > trim.startMs) {
        steps.push({ ...step, range: { ...step.range, startMs: trim.startMs } });
      } else {
        steps.push(step);
      }
    }
  } else {
    const zoomSpan = manualSpan(inputs.manualRanges?.zoom ?? null, trim);
    if (inputs.zoomOn && zoomSpan) steps.push({ type: 'zoom', range: range(zoomSpan), intensity: MANUAL_ZOOM_INTENSITY });
    const lookSpan = manualSpan(inputs.manualRanges?.look ?? null, trim);
    if (inputs.gradeOn && lookSpan) steps.push({ type: 'grade', range: range(lookSpan), lut: inputs.look });
    const caption = inputs.captionText.trim();
    const captionSpan = manualSpan(inputs.manualRanges?.caption ?? null, trim);
    // The compiler ends a caption at its segment's end, so one per kept stretch keeps it on screen throughout.
    if (caption !== '' && captionSpan) {
      for (const span of kept) {
        const part = overlap(span, captionSpan);
        if (part) steps.push({ type: 'caption', range: range(part), style: 'glass_liquid', text: caption });
      }
    }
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

  const segments = buildSegments(plan, media.durationSec);
  const boundaries: Array<{ sourceEndMs: number; outputMs: number }> = [];
  segments.slice(0, -1).forEach((segment) => {
    const end = segmentEnd(segment);
    if (end !== undefined) boundaries.push({ sourceEndMs: end, outputMs: segment.outStartMs + (end - segment.inStartMs) });
  });
  const transitions: PlanStep[] = inputs.aiSteps ? movedTransitions(inputs.aiSteps, media.durationSec, boundaries) : [];
  const kind = inputs.transitionKind;
  if (kind !== 'none') {
    for (const boundary of boundaries) {
      transitions.push({ type: 'transition', atMs: boundary.outputMs, kind, durationMs: inputs.transitionMs });
    }
  }
  const frameMs = media.fps !== undefined && media.fps > 0 ? 1000 / media.fps : undefined;
  plan.steps = splitKeepsAtEffects([...steps, ...transitions], frameMs);
  return plan;
}

/**
 * The AI plan's own transitions, moved to where their cut point now lies on
 * the output: a transition belongs to the cut at the source time where its
 * segment ends; one whose cut the trim or struck words removed is dropped.
 */
function movedTransitions(
  aiSteps: readonly PlanStep[],
  durationSec: number,
  boundaries: ReadonlyArray<{ sourceEndMs: number; outputMs: number }>,
): PlanStep[] {
  const original = buildSegments({ steps: [...aiSteps] } as EditPlan, durationSec);
  const moved: PlanStep[] = [];
  for (const step of aiSteps) {
    if (step.type !== 'transition') continue;
    const at = original.slice(0, -1).find((segment) => {
      const end = segmentEnd(segment);
      return end !== undefined && Math.abs(segment.outStartMs + (end - segment.inStartMs) - step.atMs) <= 1;
    });
    const sourceEnd = at ? segmentEnd(at) : undefined;
    const boundary = boundaries.find((candidate) => candidate.sourceEndMs === sourceEnd);
    if (boundary) moved.push({ ...step, atMs: boundary.outputMs });
  }
  return moved;
}

/** Length of the output the plan makes, from its segments, in milliseconds. */
export function keptLengthMs(plan: EditPlan, durationSec: number): number {
  let total = 0;
  for (const segment of buildSegments(plan, durationSec)) {
    const end = segmentEnd(segment);
    if (end !== undefined) total += end - segment.inStartMs;
  }
  return total;
}
