// The timeline strip's geometry: where each part of the plan lies on a strip
// that spans the whole source, as fractions of its width (0 at the left, 1 at
// the right, in every language: media time runs left to right), and which
// source time a point of the strip stands for.
import type { EditPlan } from '../../render/index';
import type { PreviewSchedule } from './schedule';

export interface Band {
  start: number; // fraction of the strip
  width: number;
}

export interface TimelineBands {
  kept: Band[];
  cut: Band[];
  zooms: Array<Band & { intensity: number }>;
  captions: Array<Band & { text: string }>;
  /** Where a transition's cut lies in the source. */
  transitions: Array<{ at: number; kind: string }>;
}

function fraction(ms: number, durationMs: number): number {
  if (!(durationMs > 0)) return 0;
  return Math.min(1, Math.max(0, ms / durationMs));
}

function band(startMs: number, endMs: number, durationMs: number): Band {
  if (!(durationMs > 0)) return { start: 0, width: 0 };
  const from = Math.min(durationMs, Math.max(0, startMs));
  const to = Math.min(durationMs, Math.max(from, endMs));
  return { start: from / durationMs, width: (to - from) / durationMs };
}

/** The source time at `x` pixels from the strip's left edge. */
export function timeAtX(x: number, stripWidth: number, durationMs: number): number {
  if (!(stripWidth > 0) || !(durationMs > 0)) return 0;
  return Math.round(Math.min(1, Math.max(0, x / stripWidth)) * durationMs);
}

/** The union of the kept stretches, sorted and merged (overlapping keeps play twice but show once). */
function keptUnion(schedule: PreviewSchedule): Array<{ startMs: number; endMs: number }> {
  const spans = schedule.segments.map((s) => ({ startMs: s.inStartMs, endMs: s.inEndMs })).sort((a, b) => a.startMs - b.startMs);
  const merged: Array<{ startMs: number; endMs: number }> = [];
  for (const span of spans) {
    const last = merged[merged.length - 1];
    if (last && span.startMs <= last.endMs) last.endMs = Math.max(last.endMs, span.endMs);
    else merged.push({ ...span });
  }
  return merged;
}

export function timelineBands(plan: EditPlan | null, schedule: PreviewSchedule, durationMs: number): TimelineBands {
  const kept = keptUnion(schedule);
  const cut: Band[] = [];
  let cursor = 0;
  for (const span of kept) {
    if (span.startMs > cursor) cut.push(band(cursor, span.startMs, durationMs));
    cursor = Math.max(cursor, span.endMs);
  }
  if (cursor < durationMs) cut.push(band(cursor, durationMs, durationMs));

  const zooms: TimelineBands['zooms'] = [];
  const captions: TimelineBands['captions'] = [];
  for (const step of plan?.steps ?? []) {
    if (step.type === 'zoom' && step.intensity !== 1) {
      zooms.push({ ...band(step.range.startMs, step.range.endMs, durationMs), intensity: step.intensity });
    } else if (step.type === 'caption' && step.style !== 'none' && (step.text ?? '').trim() !== '') {
      captions.push({ ...band(step.range.startMs, step.range.endMs, durationMs), text: step.text ?? '' });
    }
  }
  // A transition sits on the cut where its segment ends in the source.
  const transitions = schedule.transitions.flatMap((transition) => {
    const segment = schedule.segments.find((s) => Math.abs(s.outStartMs + s.inEndMs - s.inStartMs - transition.atMs) <= 1);
    return segment ? [{ at: fraction(segment.inEndMs, durationMs), kind: transition.kind }] : [];
  });
  return {
    kept: kept.map((span) => band(span.startMs, span.endMs, durationMs)).filter((b) => b.width > 0),
    cut: cut.filter((b) => b.width > 0),
    zooms,
    captions,
    transitions,
  };
}
