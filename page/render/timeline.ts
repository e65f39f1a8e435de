// Lays the kept stretches of the source back to back on the output timeline
// and answers the per-segment and per-boundary questions of the graph
// builder and the subtitle writer.
import {
  TRANSITION_KINDS,
  type CaptionCue,
  type EditPlan,
  type PlanStep,
  type TimelineSegment,
  type TransitionKind,
  type TransitionPlacement,
} from './model';
import { roundHalfUp } from './numbers';

interface TimeRange {
  startMs: number;
  endMs?: number | undefined;
}

/** The plan's steps; a plan without a steps list cannot be compiled. */
export function stepsOf(plan: EditPlan): PlanStep[] {
  const steps: unknown = (plan as Partial<EditPlan> | null | undefined)?.steps;
  if (!Array.isArray(steps)) throw new Error('the edit plan has no steps list');
  return steps as PlanStep[];
}

/** The range of a range step; plans come from outside, so say which step lacks one. */
function rangeOf(step: PlanStep, index: number): { startMs: number; endMs: number } {
  const range = (step as { range?: { startMs: number; endMs: number } | null }).range;
  if (range === undefined || range === null || typeof range !== 'object') {
    throw new Error(`step ${index + 1} of the edit plan ("${step.type}") has no range`);
  }
  return range;
}

function endOrInfinity(segment: TimelineSegment): number {
  return segment.inEndMs === undefined ? Infinity : segment.inEndMs;
}

/** Ranges between the cuts, from 0 to `totalMs`; may hold empty ranges for cuts past the end. */
export function complementOfCuts(
  cuts: ReadonlyArray<{ startMs: number; endMs: number }>,
  totalMs: number,
): Array<{ startMs: number; endMs: number }> {
  const sorted = [...cuts].sort((a, b) => a.startMs - b.startMs); // stable
  const result: Array<{ startMs: number; endMs: number }> = [];
  let cursor = 0;
  for (const cut of sorted) {
    if (cut.startMs > cursor) result.push({ startMs: cursor, endMs: Math.min(cut.startMs, totalMs) });
    cursor = Math.max(cursor, cut.endMs);
  }
  if (cursor < totalMs) result.push({ startMs: cursor, endMs: totalMs });
  return result;
}

/**
 * The output timeline. Keeps win over cuts; overlapping keeps each play in
 * full; a range whose end is not after its start is dropped.
 */
export function buildSegments(plan: EditPlan, sourceDurationSec?: number): TimelineSegment[] {
  const totalMs = sourceDurationSec === undefined ? undefined : roundHalfUp(sourceDurationSec * 1000);
  const keeps: Array<{ startMs: number; endMs: number }> = [];
  const cuts: Array<{ startMs: number; endMs: number }> = [];
  stepsOf(plan).forEach((step, index) => {
    if (step.type === 'keep') keeps.push(rangeOf(step, index));
    else if (step.type === 'cut') cuts.push(rangeOf(step, index));
  });

  let chosen: TimeRange[];
  if (keeps.length > 0) chosen = [...keeps].sort((a, b) => a.startMs - b.startMs);
  else if (cuts.length > 0 && totalMs !== undefined) chosen = complementOfCuts(cuts, totalMs);
  else chosen = [{ startMs: 0, endMs: totalMs }];

  const segments: TimelineSegment[] = [];
  let position = 0;
  for (const range of chosen) {
    if (range.endMs !== undefined && !(range.endMs > range.startMs)) continue;
    segments.push({ inStartMs: range.startMs, inEndMs: range.endMs, outStartMs: position });
    if (range.endMs !== undefined) position += range.endMs - range.startMs;
  }
  return segments;
}

/** Half-open overlap; ranges that only touch do not overlap. */
export function overlapsSegment(startMs: number, endMs: number, segment: TimelineSegment): boolean {
  return startMs < endOrInfinity(segment) && endMs > segment.inStartMs;
}

/**
 * A caption's place in output time: through the first segment holding its
 * start, cut short at that segment's end. Absent when no segment holds it.
 */
export function mapCaptionRange(
  startMs: number,
  endMs: number,
  segments: readonly TimelineSegment[],
): { startMs: number; endMs: number } | undefined {
  for (const segment of segments) {
    const segmentEnd = endOrInfinity(segment);
    if (startMs >= segment.inStartMs && startMs < segmentEnd) {
      const clippedEnd = Math.min(endMs, segmentEnd);
      return {
        startMs: segment.outStartMs + (startMs - segment.inStartMs),
        endMs: segment.outStartMs + (clippedEnd - segment.inStartMs),
      };
    }
  }
  return undefined;
}

/**
 * Caption cues in plan order. A caption step without a style gets the
 * "clean" look and is grouped with the other clean cues.
 */
export function placeCaptions(plan: EditPlan, segments: readonly TimelineSegment[]): CaptionCue[] {
  const cues: CaptionCue[] = [];
  stepsOf(plan).forEach((step, index) => {
    if (step.type !== 'caption' || step.style === 'none') return;
    const range = rangeOf(step, index);
    const mapped = mapCaptionRange(range.startMs, range.endMs, segments);
    if (!mapped) return;
    cues.push({
      startMs: mapped.startMs,
      endMs: mapped.endMs,
      text: typeof step.text === 'string' ? step.text : '',
      style: typeof step.style === 'string' ? step.style : 'clean',
    });
  });
  return cues;
}

/** Intensity of the first zoom step overlapping the segment; 1 when none does. */
export function zoomFor(plan: EditPlan, segment: TimelineSegment): number {
  const steps = stepsOf(plan);
  for (let i = 0; i < steps.length; i++) {
    const step = steps[i]!;
    if (step.type !== 'zoom') continue;
    const range = rangeOf(step, i);
    if (overlapsSegment(range.startMs, range.endMs, segment)) return step.intensity;
  }
  return 1;
}

/** Look of the first grade step overlapping the segment, even when that step names none. */
export function gradeLutFor(plan: EditPlan, segment: TimelineSegment): string | undefined {
  const steps = stepsOf(plan);
  for (let i = 0; i < steps.length; i++) {
    const step = steps[i]!;
    if (step.type !== 'grade') continue;
    const range = rangeOf(step, i);
    if (overlapsSegment(range.startMs, range.endMs, segment)) {
      return typeof step.lut === 'string' ? step.lut : undefined;
    }
  }
  return undefined;
}

const TRANSITION_KIND_SET: ReadonlySet<string> = new Set(TRANSITION_KINDS);

/**
 * Transitions fixed to segment boundaries: a step goes to the first boundary
 * whose output time is within 1 ms of its `atMs`; a later step at the same
 * boundary replaces an earlier one.
 */
export function placeTransitions(
  plan: EditPlan,
  segments: readonly TimelineSegment[],
): Map<number, TransitionPlacement> {
  const placements = new Map<number, TransitionPlacement>();
  const boundaryEnds: Array<number | undefined> = [];
  for (let b = 0; b < segments.length - 1; b++) {
    const segment = segments[b]!;
    boundaryEnds.push(
      segment.inEndMs === undefined ? undefined : segment.outStartMs + (segment.inEndMs - segment.inStartMs),
    );
  }
  for (const step of stepsOf(plan)) {
    if (step.type !== 'transition' || !TRANSITION_KIND_SET.has(step.kind)) continue;
    for (let b = 0; b < boundaryEnds.length; b++) {
      const outputEnd = boundaryEnds[b];
      if (outputEnd === undefined) continue;
      if (Math.abs(outputEnd - step.atMs) <= 1) {
        placements.set(b, { kind: step.kind as TransitionKind, durationMs: step.durationMs, atMs: outputEnd });
        break;
      }
    }
  }
  return placements;
}
