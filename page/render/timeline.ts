// Lays the kept stretches of the source back to back on the output timeline
// and answers the per-segment and per-boundary questions of the graph
// builder and the subtitle writer.
import {
  TRANSITION_KINDS,
  type CaptionCue,
  type EditPlan,
  type GradeStep,
  type ZoomStep,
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

/**
 * The segments cut down to the content, [0, `contentMs`) of plan time, and
 * laid back to back again: a range reaching past the last frame would leave
 * FFmpeg waiting for frames that never come. Segments left empty are dropped.
 */
export function clipSegmentsToContent(segments: readonly TimelineSegment[], contentMs: number): TimelineSegment[] {
  const clipped: TimelineSegment[] = [];
  let position = 0;
  for (const segment of segments) {
    const start = Math.max(0, segment.inStartMs);
    const end = Math.min(segment.inEndMs ?? contentMs, contentMs);
    if (!(end > start)) continue;
    clipped.push({ inStartMs: start, inEndMs: end, outStartMs: position });
    position += end - start;
  }
  return clipped;
}

/**
 * Transitions shortened to what the source can give: each blends the
 * segment's extension past its cut point with the start of the next run, so
 * it can last no longer than the content after the cut, nor than the run it
 * leads into. One shorter than a frame is dropped.
 */
export function fitTransitionsToContent(
  placements: ReadonlyMap<number, TransitionPlacement>,
  segments: readonly TimelineSegment[],
  contentMs: number,
  frameMs: number,
): Map<number, TransitionPlacement> {
  const fitted = new Map<number, TransitionPlacement>();
  const boundaries = [...placements.keys()].sort((a, b) => a - b);
  for (const [i, b] of boundaries.entries()) {
    const placement = placements.get(b)!;
    const before = segments[b]!;
    // The incoming run reaches to the next placed boundary, or to the end.
    const runEnd = i + 1 < boundaries.length ? boundaries[i + 1]! : segments.length - 1;
    let runMs = 0;
    for (let k = b + 1; k <= runEnd; k++) runMs += segmentLengthMs(segments[k]!);
    const durationMs = Math.min(placement.durationMs, contentMs - (before.inEndMs ?? contentMs), runMs);
    if (durationMs >= frameMs) fitted.set(b, { ...placement, durationMs });
  }
  return fitted;
}

function segmentLengthMs(segment: TimelineSegment): number {
  return segment.inEndMs === undefined ? Infinity : segment.inEndMs - segment.inStartMs;
}

/**
 * How long the segments play back to back, in whole milliseconds; 0 when one
 * of them runs to an end nobody knows. Transitions blend each segment's
 * extension past its cut point, so they add nothing to this length.
 */
export function outputLengthMs(segments: readonly TimelineSegment[]): number {
  let total = 0;
  for (const segment of segments) {
    if (segment.inEndMs === undefined) return 0;
    total += segment.inEndMs - segment.inStartMs;
  }
  return Math.round(total);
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

/**
 * Steps of one type in plan order, with their ranges laid out flat so that
 * scanning them for every segment of a long plan stays cheap.
 */
class StepScan<T extends PlanStep> {
  private readonly steps: T[] = [];
  private readonly planIndexes: number[] = [];
  private readonly starts: number[] = [];
  private readonly ends: number[] = [];
  private readonly hasRange: boolean[] = [];

  constructor(plan: EditPlan, type: T['type']) {
    stepsOf(plan).forEach((step, index) => {
      if (step.type !== type) return;
      const range = (step as { range?: { startMs: number; endMs: number } | null }).range;
      const present = range !== undefined && range !== null && typeof range === 'object';
      this.steps.push(step as T);
      this.planIndexes.push(index);
      this.starts.push(present ? range.startMs : NaN);
      this.ends.push(present ? range.endMs : NaN);
      this.hasRange.push(present);
    });
  }

  // Blocks of consecutive steps with the span they cover, so a scan can
  // skip whole blocks that lie apart from a segment.
  private static readonly BLOCK = 32;
  private blockStarts: number[] | undefined;
  private blockEnds: number[] | undefined;

  private buildBlocks(): void {
    this.blockStarts = [];
    this.blockEnds = [];
    for (let first = 0; first < this.steps.length; first += StepScan.BLOCK) {
      let start = Infinity;
      let end = -Infinity;
      for (let i = first; i < Math.min(first + StepScan.BLOCK, this.steps.length); i++) {
        start = Math.min(start, this.starts[i]!);
        end = Math.max(end, this.ends[i]!);
      }
      // A rangeless step has to be reached to be reported, and a range that
      // is not a number cannot bound its block: such blocks are always scanned.
      if (Number.isNaN(start) || Number.isNaN(end)) {
        start = -Infinity;
        end = Infinity;
      }
      this.blockStarts.push(start);
      this.blockEnds.push(end);
    }
  }

  /** First step in plan order overlapping the segment; a rangeless step reached first is an error. */
  firstOverlapping(segment: TimelineSegment): T | undefined {
    if (!this.blockStarts || !this.blockEnds) this.buildBlocks();
    const segmentStart = segment.inStartMs;
    const segmentEnd = endOrInfinity(segment);
    for (let block = 0; block < this.blockStarts!.length; block++) {
      if (!(this.blockStarts![block]! < segmentEnd && this.blockEnds![block]! > segmentStart)) continue;
      const last = Math.min((block + 1) * StepScan.BLOCK, this.steps.length);
      for (let i = block * StepScan.BLOCK; i < last; i++) {
        if (!this.hasRange[i]) rangeOf(this.steps[i]!, this.planIndexes[i]!);
        if (this.starts[i]! < segmentEnd && this.ends[i]! > segmentStart) return this.steps[i];
      }
    }
    return undefined;
  }
}

/**
 * Zoom and look lookups for many segments of one plan, with the plan's
 * zoom and grade steps gathered once.
 */
export function segmentLookups(plan: EditPlan): {
  zoomFor(segment: TimelineSegment): number;
  gradeLutFor(segment: TimelineSegment): string | undefined;
} {
  const zooms = new StepScan<ZoomStep>(plan, 'zoom');
  const grades = new StepScan<GradeStep>(plan, 'grade');
  return {
    zoomFor: (segment) => zooms.firstOverlapping(segment)?.intensity ?? 1,
    gradeLutFor: (segment) => {
      const grade = grades.firstOverlapping(segment);
      return typeof grade?.lut === 'string' ? grade.lut : undefined;
    },
  };
}

/** Intensity of the first zoom step overlapping the segment; 1 when none does. */
export function zoomFor(plan: EditPlan, segment: TimelineSegment): number {
  return segmentLookups(plan).zoomFor(segment);
}

/** Look of the first grade step overlapping the segment, even when that step names none. */
export function gradeLutFor(plan: EditPlan, segment: TimelineSegment): string | undefined {
  return segmentLookups(plan).gradeLutFor(segment);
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
