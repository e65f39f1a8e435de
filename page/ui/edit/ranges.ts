// Kept ranges split where a zoom or a look starts or ends. The compiler gives
// each segment the first zoom and the first look that overlaps it, for the
// whole segment; once every segment lies wholly inside or wholly outside each
// zoom and look, that rule applies each of them to exactly its own range, and
// the plan list, the timeline, the preview and the export agree.
import type { CaptionStep, PlanStep, RangeStep } from '../../render/index';

interface Span {
  startMs: number;
  endMs: number;
}

/**
 * A split closer than this to a keep's end would sit within the 1 ms in which
 * a transition step finds its cut point, and take the transition from the
 * real cut; such slivers hold a frame at most, so they are not split off.
 */
const MIN_PIECE_MS = 2;

/**
 * Where the first frame at or after `ms` starts, in whole milliseconds, for
 * frames every `frameMs` from 0: cutting there gives the new piece exactly the
 * frames from `ms` on, and every piece whole frames, so no piece is left
 * without a picture and no frame is repeated at a join. Unchanged when the
 * frame length is unknown.
 */
export function frameBoundaryAtOrAfter(ms: number, frameMs?: number): number {
  if (frameMs === undefined || !(frameMs > 0) || !Number.isFinite(ms)) return ms;
  const frame = Math.ceil(ms / frameMs - 1e-6);
  return Math.floor(frame * frameMs + 1e-6);
}

function hasRange(step: PlanStep): step is RangeStep {
  const range = (step as { range?: unknown }).range;
  return typeof range === 'object' && range !== null;
}

function isEffect(step: PlanStep): step is Extract<PlanStep, { type: 'zoom' | 'grade' }> {
  return (step.type === 'zoom' || step.type === 'grade') && hasRange(step);
}

/** Pieces of `span` cut at the points strictly inside it (points ascending). */
function piecesOf(span: Span, points: readonly number[]): Span[] {
  const pieces: Span[] = [];
  let start = span.startMs;
  for (const point of points) {
    if (point <= start || point >= span.endMs) continue;
    pieces.push({ startMs: start, endMs: point });
    start = point;
  }
  pieces.push({ startMs: start, endMs: span.endMs });
  return pieces;
}

/**
 * The steps with every keep split at the zoom and look boundaries inside it.
 *
 * - Zoom and look ranges are moved to frame boundaries (`frameMs`, when known),
 *   and keeps are split there.
 * - Keeps play in order of their start; a piece never starts after the next
 *   keep's start, so overlapping keeps keep their order (their overlap is not
 *   split and follows the compiler's first-overlap rule).
 * - A caption crossing a split is split with it: the compiler ends a caption
 *   at its segment's end, so each piece carries the same text on.
 * - Transitions are untouched: they sit at the output time of a cut, and
 *   splitting moves nothing on the output timeline.
 *
 * Plans without keep steps (cuts only) come back with only the effect ranges
 * moved to frame boundaries.
 */
export function splitKeepsAtEffects(steps: readonly PlanStep[], frameMs?: number): PlanStep[] {
  const snap = (ms: number) => frameBoundaryAtOrAfter(ms, frameMs);
  const snapped = steps.map((step): PlanStep => {
    if (!isEffect(step)) return step;
    const startMs = snap(step.range.startMs);
    const endMs = snap(step.range.endMs);
    return startMs === step.range.startMs && endMs === step.range.endMs
      ? step
      : { ...step, range: { ...step.range, startMs, endMs } };
  });

  const points = [
    ...new Set(
      snapped.filter(isEffect).flatMap((step) =>
        step.range.endMs > step.range.startMs ? [step.range.startMs, step.range.endMs] : [],
      ),
    ),
  ]
    .filter(Number.isFinite)
    .sort((a, b) => a - b);

  // Keeps in play order (sorted by start, equal starts in plan order).
  const keeps = snapped
    .map((step, index) => ({ step, index }))
    .filter((entry): entry is { step: Extract<PlanStep, { type: 'keep' }>; index: number } => entry.step.type === 'keep' && hasRange(entry.step))
    .sort((a, b) => a.step.range.startMs - b.step.range.startMs || a.index - b.index);
  if (keeps.length === 0 || points.length === 0) return snapped;

  const splitKeeps: Array<{ span: Span; points: number[] }> = keeps.map(({ step }, order) => {
    const span = { startMs: step.range.startMs, endMs: step.range.endMs };
    const nextStart = keeps[order + 1]?.step.range.startMs ?? Infinity;
    const inside = points.filter(
      (point) => point > span.startMs && span.endMs - point >= MIN_PIECE_MS && point <= nextStart,
    );
    return { span, points: inside };
  });

  const result: PlanStep[] = [];
  // Keeps go first, in play order, so equal starts keep that order when the compiler sorts them.
  for (const [order, { span, points: inside }] of splitKeeps.entries()) {
    const original = keeps[order]!.step;
    for (const piece of piecesOf(span, inside)) {
      result.push({ ...original, range: { ...original.range, startMs: piece.startMs, endMs: piece.endMs } });
    }
  }
  for (const step of snapped) {
    if (step.type === 'keep' && hasRange(step)) continue;
    if (step.type === 'caption' && hasRange(step) && step.style !== 'none') result.push(...splitCaption(step, splitKeeps));
    else result.push(step);
  }
  return result;
}

/** A caption cut at the splits of the keep it is shown through. */
function splitCaption(step: CaptionStep, keeps: ReadonlyArray<{ span: Span; points: number[] }>): CaptionStep[] {
  const { startMs, endMs } = step.range;
  const home = keeps.find(({ span }) => startMs >= span.startMs && startMs < span.endMs);
  if (!home || home.points.length === 0) return [step];
  const shownEnd = Math.min(endMs, home.span.endMs);
  const pieces = piecesOf({ startMs, endMs: shownEnd }, home.points);
  if (pieces.length === 1) return [step];
  return pieces.map((piece, i) => ({
    ...step,
    // The last piece keeps the step's own end; the compiler cuts it at the keep's end as before.
    range: { ...step.range, startMs: piece.startMs, endMs: i === pieces.length - 1 ? endMs : piece.endMs },
  }));
}
