// What "Preview edit" plays: the plan's kept stretches of the source in
// play order, with the zoom, look, captions and transitions each stretch
// carries, and the mapping between source time (the <video>'s clock) and
// output time (the rendered video's clock). Pure: plan in, schedule out.
import {
  buildSegments,
  gradeLutFor,
  placeCaptions,
  placeTransitions,
  zoomFor,
  type CaptionCue,
  type EditPlan,
  type PlanStep,
  type TranscriptWord,
} from '../../render/index';

export interface PreviewSegment {
  inStartMs: number;
  inEndMs: number;
  outStartMs: number;
  zoom: number;
  look: string | null;
}

export interface PreviewTransition {
  /** Output time of the cut the transition sits on. */
  atMs: number;
  durationMs: number;
  kind: string;
}

export interface PreviewSchedule {
  segments: readonly PreviewSegment[];
  captions: readonly CaptionCue[];
  transitions: readonly PreviewTransition[];
  outputMs: number;
}

type Span = { startMs: number; endMs: number };

/** The spans of the struck words, runs of neighbours joined as one cut. */
export function struckSpans(words: readonly TranscriptWord[], deleted: readonly number[]): Span[] {
  const struck = new Set(deleted);
  const spans: Span[] = [];
  for (let i = 0; i < words.length; i++) {
    if (!struck.has(i)) continue;
    const startMs = words[i]!.startMs;
    let endMs = words[i]!.endMs;
    while (i + 1 < words.length && struck.has(i + 1)) {
      i += 1;
      endMs = Math.max(endMs, words[i]!.endMs);
    }
    spans.push({ startMs, endMs });
  }
  return spans;
}

function minus(span: Span, holes: readonly Span[]): Span[] {
  let pieces = [span];
  for (const hole of holes) {
    if (!(hole.endMs > hole.startMs)) continue;
    pieces = pieces.flatMap((piece) => {
      if (hole.endMs <= piece.startMs || hole.startMs >= piece.endMs) return [piece];
      return [
        { startMs: piece.startMs, endMs: Math.min(piece.endMs, hole.startMs) },
        { startMs: Math.max(piece.startMs, hole.endMs), endMs: piece.endMs },
      ].filter((part) => part.endMs > part.startMs);
    });
  }
  return pieces;
}

/**
 * The schedule of `plan` over a source of `durationSec`. Words struck but
 * not yet applied as cuts are skipped too: the preview plays what the user
 * has decided so far. An open-ended stretch ends at the source's end.
 */
export function buildSchedule(plan: EditPlan, durationSec: number, struck: readonly Span[] = []): PreviewSchedule {
  const sourceMs = Number.isFinite(durationSec) && durationSec > 0 ? Math.round(durationSec * 1000) : 0;
  let previewPlan = plan;
  if (struck.length > 0) {
    const steps: PlanStep[] = [];
    const keeps = plan.steps.filter((step) => step.type === 'keep');
    const spans = keeps.length > 0 ? keeps.map((step) => ({ startMs: step.range.startMs, endMs: step.range.endMs })) : [{ startMs: 0, endMs: sourceMs }];
    for (const span of spans) {
      for (const piece of minus(span, struck)) steps.push({ type: 'keep', range: { mediaAssetId: '', ...piece } });
    }
    steps.push(...plan.steps.filter((step) => step.type !== 'keep' && step.type !== 'cut'));
    previewPlan = { ...plan, steps };
  }
  const segments = buildSegments(previewPlan, durationSec);
  const closed = segments.map((segment) => ({ ...segment, inEndMs: segment.inEndMs ?? Math.max(segment.inStartMs, sourceMs) }));
  const placed = placeTransitions(previewPlan, closed);
  let outputMs = 0;
  const previewSegments = closed
    .filter((segment) => segment.inEndMs > segment.inStartMs)
    .map((segment) => {
      outputMs = Math.max(outputMs, segment.outStartMs + segment.inEndMs - segment.inStartMs);
      return {
        inStartMs: segment.inStartMs,
        inEndMs: segment.inEndMs,
        outStartMs: segment.outStartMs,
        zoom: zoomFor(previewPlan, segment),
        look: gradeLutFor(previewPlan, segment) ?? null,
      };
    });
  return {
    segments: previewSegments,
    captions: placeCaptions(previewPlan, closed),
    transitions: [...placed.values()].map((t) => ({ atMs: t.atMs, durationMs: t.durationMs, kind: t.kind })),
    outputMs,
  };
}

/** Output time of a moment of segment `index`, or null when there is no such segment. */
export function outputTimeOf(schedule: PreviewSchedule, index: number, sourceMs: number): number | null {
  const segment = schedule.segments[index];
  if (!segment) return null;
  const clamped = Math.min(Math.max(sourceMs, segment.inStartMs), segment.inEndMs);
  return segment.outStartMs + clamped - segment.inStartMs;
}

/** Which segment plays at output time `outputMs`, and the source time there. */
export function sourceTimeOf(schedule: PreviewSchedule, outputMs: number): { index: number; sourceMs: number } | null {
  const segments = schedule.segments;
  for (let i = 0; i < segments.length; i++) {
    const segment = segments[i]!;
    const length = segment.inEndMs - segment.inStartMs;
    if (outputMs < segment.outStartMs + length || i === segments.length - 1) {
      const into = Math.min(Math.max(outputMs - segment.outStartMs, 0), length);
      return { index: i, sourceMs: segment.inStartMs + into };
    }
  }
  return null;
}

/**
 * Where playback goes on from source time `sourceMs`: the segment that holds
 * it (the earliest in play order), else the next one in the source, else
 * nothing is left to play.
 */
export function segmentFrom(schedule: PreviewSchedule, sourceMs: number): { index: number; sourceMs: number } | null {
  const segments = schedule.segments;
  const holding = segments.findIndex((s) => sourceMs >= s.inStartMs && sourceMs < s.inEndMs);
  if (holding >= 0) return { index: holding, sourceMs };
  let best: number | null = null;
  segments.forEach((segment, i) => {
    if (segment.inStartMs >= sourceMs && (best === null || segment.inStartMs < segments[best]!.inStartMs)) best = i;
  });
  return best === null ? null : { index: best, sourceMs: segments[best]!.inStartMs };
}

/** The least and most a jump is made early: a frame at 50 fps, and a few frames. */
const MIN_LEAD_MS = 20;
const MAX_LEAD_MS = 100;

/**
 * How early the preview loop jumps, given how far apart its checks have been
 * running (a smoothed interval; null before the second check). The check
 * runs once per painted frame, and a busy machine paints less often: jumping
 * one interval early keeps the frames after a cut from showing.
 */
export function jumpLeadMs(checkIntervalMs: number | null): number {
  if (checkIntervalMs === null || !Number.isFinite(checkIntervalMs)) return MIN_LEAD_MS;
  return Math.min(MAX_LEAD_MS, Math.max(MIN_LEAD_MS, checkIntervalMs));
}

export type PlaybackStep =
  | { kind: 'play' }
  | { kind: 'jump'; index: number; sourceMs: number }
  | { kind: 'end' };

/**
 * What the preview does when the <video> reads `sourceMs` while segment
 * `index` plays: keep playing, jump to the next segment (over a cut or a
 * struck word; also back, when keeps overlap), or stop after the last.
 * `leadMs` jumps a little early, since the check runs once per frame.
 */
export function nextStep(schedule: PreviewSchedule, index: number, sourceMs: number, leadMs = 0): PlaybackStep {
  const segment = schedule.segments[index];
  if (!segment) return { kind: 'end' };
  if (sourceMs < segment.inStartMs - 250) {
    // Sought back before this segment by hand: follow the source time.
    const found = segmentFrom(schedule, sourceMs);
    return found ? { kind: 'jump', index: found.index, sourceMs: found.sourceMs } : { kind: 'end' };
  }
  if (sourceMs + leadMs < segment.inEndMs) return { kind: 'play' };
  const next = schedule.segments[index + 1];
  return next ? { kind: 'jump', index: index + 1, sourceMs: next.inStartMs } : { kind: 'end' };
}

/** The captions on screen at output time `outputMs`. */
export function captionsAt(schedule: PreviewSchedule, outputMs: number): CaptionCue[] {
  return schedule.captions.filter((cue) => outputMs >= cue.startMs && outputMs < cue.endMs);
}

/** A transition under way: the outgoing stretch shown over the incoming one. */
export interface TransitionMoment {
  kind: string;
  /** 0 at the cut, towards 1 at the transition's end: the incoming stretch's share. */
  progress: number;
  /** The segment blended out of, and the source time it shows now (past its own end). */
  outgoingIndex: number;
  outgoingSourceMs: number;
}

/**
 * The transition on screen at output time `outputMs`, or null. The render
 * blends over the transition's length from its cut on: the incoming
 * stretch plays from its start (as the preview's own video does), while
 * the outgoing one runs on past its end for that long.
 */
export function transitionAt(schedule: PreviewSchedule, outputMs: number): TransitionMoment | null {
  for (const transition of schedule.transitions) {
    const into = outputMs - transition.atMs;
    if (into < 0 || into >= transition.durationMs) continue;
    const outgoingIndex = schedule.segments.findIndex(
      (segment) => Math.abs(segment.outStartMs + segment.inEndMs - segment.inStartMs - transition.atMs) <= 1,
    );
    if (outgoingIndex < 0) continue;
    return {
      kind: transition.kind,
      progress: into / Math.max(transition.durationMs, 1),
      outgoingIndex,
      outgoingSourceMs: schedule.segments[outgoingIndex]!.inEndMs + into,
    };
  }
  return null;
}

/** The next transition's outgoing start in source time from output time `outputMs`: where a second picture waits. */
export function nextOutgoingStart(schedule: PreviewSchedule, outputMs: number): number | null {
  const next = schedule.transitions.filter((t) => t.atMs + t.durationMs > outputMs).sort((a, b) => a.atMs - b.atMs)[0];
  if (!next) return null;
  const segment = schedule.segments.find((s) => Math.abs(s.outStartMs + s.inEndMs - s.inStartMs - next.atMs) <= 1);
  return segment ? segment.inEndMs : null;
}
