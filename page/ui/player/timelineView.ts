// The timeline's zoom and scroll, and the arithmetic of editing on it:
// which time a pixel stands for, where an edge may be dragged, and what a
// dragged time snaps to. Pure: the timeline component keeps a view and asks
// these functions for the next one.
import type { SourceSpan } from '../edit/spans';

export interface TimelineView {
  /** Length of the source. */
  readonly durationMs: number;
  /** Width of the strip on screen. */
  readonly widthPx: number;
  /** Zoom: milliseconds one pixel stands for. */
  readonly msPerPx: number;
  /** Source time at the strip's left edge (time runs left to right in every language). */
  readonly startMs: number;
}

/** At the deepest zoom one frame is this wide, so single frames can be picked. */
export const FRAME_PX_AT_MAX_ZOOM = 24;

function frameMs(fps: number): number {
  return 1000 / (fps > 0 && Number.isFinite(fps) ? fps : 30);
}

/** The whole file across the strip. */
export function fitView(durationMs: number, widthPx: number): TimelineView {
  const width = Math.max(1, widthPx);
  const duration = Math.max(1, durationMs);
  return { durationMs: duration, widthPx: width, msPerPx: duration / width, startMs: 0 };
}

export function maxMsPerPx(view: Pick<TimelineView, 'durationMs' | 'widthPx'>): number {
  return Math.max(1, view.durationMs) / Math.max(1, view.widthPx);
}

export function minMsPerPx(view: Pick<TimelineView, 'durationMs' | 'widthPx'>, fps: number): number {
  return Math.min(maxMsPerPx(view), frameMs(fps) / FRAME_PX_AT_MAX_ZOOM);
}

export function visibleMs(view: TimelineView): number {
  return view.widthPx * view.msPerPx;
}

/** The view held to its limits: zoom between "fit" and a frame per 24 px, scroll inside the file. */
export function clampView(view: TimelineView, fps: number): TimelineView {
  const msPerPx = Math.min(maxMsPerPx(view), Math.max(minMsPerPx(view, fps), view.msPerPx));
  const last = Math.max(0, view.durationMs - view.widthPx * msPerPx);
  const startMs = Math.min(last, Math.max(0, Number.isFinite(view.startMs) ? view.startMs : 0));
  return { ...view, msPerPx, startMs };
}

/** A new strip width (the window was resized): the same zoom level, the same left edge. */
export function resizeView(view: TimelineView, widthPx: number, fps: number): TimelineView {
  const level = zoomLevelOf(view, fps);
  const resized = { ...view, widthPx: Math.max(1, widthPx) };
  return clampView({ ...resized, msPerPx: msPerPxAtLevel(resized, level, fps) }, fps);
}

export function xOfMs(view: TimelineView, ms: number): number {
  return (ms - view.startMs) / view.msPerPx;
}

/** The source time at `x` pixels from the strip's left edge, whole milliseconds, inside the file. */
export function msAtX(view: TimelineView, x: number): number {
  return Math.round(Math.min(view.durationMs, Math.max(0, view.startMs + x * view.msPerPx)));
}

/** Zooms by `factor` (> 1 magnifies) keeping the time under `anchorX` where it is. */
export function zoomAt(view: TimelineView, factor: number, anchorX: number, fps: number): TimelineView {
  if (!(factor > 0)) return view;
  const anchorMs = view.startMs + anchorX * view.msPerPx;
  const zoomed = clampView({ ...view, msPerPx: view.msPerPx / factor }, fps);
  return clampView({ ...zoomed, startMs: anchorMs - anchorX * zoomed.msPerPx }, fps);
}

/**
 * The zoom slider's position, 0 (whole file) to 1 (single frames). It runs
 * on a logarithmic scale so each step of it zooms by the same factor.
 */
export function zoomLevelOf(view: TimelineView, fps: number): number {
  const high = Math.log(maxMsPerPx(view));
  const low = Math.log(minMsPerPx(view, fps));
  if (!(high > low)) return 0;
  return Math.min(1, Math.max(0, (high - Math.log(view.msPerPx)) / (high - low)));
}

function msPerPxAtLevel(view: Pick<TimelineView, 'durationMs' | 'widthPx'>, level: number, fps: number): number {
  const high = Math.log(maxMsPerPx(view));
  const low = Math.log(minMsPerPx(view, fps));
  return Math.exp(high - Math.min(1, Math.max(0, level)) * (high - low));
}

/** The view at a slider position, keeping `anchorMs` (the playhead) at the same place on screen when it can. */
export function zoomToLevel(view: TimelineView, level: number, anchorMs: number, fps: number): TimelineView {
  const anchorX = Math.min(view.widthPx, Math.max(0, xOfMs(view, anchorMs)));
  const msPerPx = msPerPxAtLevel(view, level, fps);
  return clampView({ ...view, msPerPx, startMs: anchorMs - anchorX * msPerPx }, fps);
}

export function scrollBy(view: TimelineView, deltaPx: number, fps: number): TimelineView {
  return clampView({ ...view, startMs: view.startMs + deltaPx * view.msPerPx }, fps);
}

/** The view scrolled just enough that `ms` is on screen (a page at a time, as a playing head leaves the right edge). */
export function reveal(view: TimelineView, ms: number, fps: number): TimelineView {
  const end = view.startMs + visibleMs(view);
  if (ms >= view.startMs && ms <= end) return view;
  const startMs = ms < view.startMs ? ms - visibleMs(view) * 0.9 : ms - visibleMs(view) * 0.1;
  return clampView({ ...view, startMs }, fps);
}

/** Distance between time labels: the smallest "round" step that leaves at least `minPx` between labels. */
export function tickStepMs(view: TimelineView, minPx = 80): number {
  const steps = [1, 2, 5, 10, 20, 40, 100, 200, 500, 1000, 2000, 5000, 10000, 15000, 30000, 60000, 120000, 300000, 600000, 1800000, 3600000];
  const wanted = view.msPerPx * minPx;
  return steps.find((step) => step >= wanted) ?? steps[steps.length - 1]!;
}

/** The slice of the file to ask a filmstrip or waveform for: the visible span, or the whole file when it shows whole. */
export function visibleSpan(view: TimelineView): SourceSpan {
  return { startMs: Math.max(0, Math.floor(view.startMs)), endMs: Math.min(view.durationMs, Math.ceil(view.startMs + visibleMs(view))) };
}

/** What a zoomed view asks the filmstrip and waveform for: a stretch of the file and how many pictures and peaks over it. */
export interface DetailRequest {
  readonly fromMs: number;
  readonly toMs: number;
  readonly thumbnails: number;
  readonly buckets: number;
}

/**
 * The detail a zoomed view asks for: the visible stretch and half a screen
 * on either side (a short scroll stays inside it), its ends on quarter-screen
 * steps (scrolling within a step asks nothing new), one picture per
 * `thumbnailPx` of strip and one peak per pixel. Null when the view shows
 * (nearly) the whole file, which the whole-file strip already covers.
 */
export function detailRequest(view: TimelineView, thumbnailPx: number): DetailRequest | null {
  const visible = visibleMs(view);
  if (visible >= view.durationMs * 0.9) return null;
  const step = visible / 4;
  // From at most a step more than half a screen before the view, two screens long: the view always lies inside.
  const from = Math.floor((view.startMs - visible / 2) / step) * step;
  const fromMs = Math.max(0, Math.floor(from));
  const toMs = Math.min(view.durationMs, Math.ceil(from + 2 * visible));
  if (!(toMs > fromMs)) return null;
  const spanPx = (toMs - fromMs) / view.msPerPx;
  return {
    fromMs,
    toMs,
    thumbnails: Math.min(240, Math.max(1, Math.ceil(spanPx / Math.max(1, thumbnailPx)))),
    buckets: Math.min(10000, Math.max(1, Math.round(spanPx))),
  };
}

// --- Snapping ---------------------------------------------------------------

/** How near (in pixels) a dragged edge must come to a target to snap to it. */
export const SNAP_PX = 8;

export interface SnapSources {
  scenesMs?: readonly number[];
  words?: ReadonlyArray<{ startMs: number; endMs: number }> | null;
  playheadMs?: number | null;
  /** Edges of kept stretches, cuts, bands, marks and splits, except the one being dragged. */
  edgesMs?: readonly number[];
}

/** Every time a dragged edge may snap to, ascending, without repeats. */
export function snapTargets(sources: SnapSources): number[] {
  const all: number[] = [...(sources.scenesMs ?? []), ...(sources.edgesMs ?? [])];
  for (const word of sources.words ?? []) all.push(word.startMs, word.endMs);
  if (sources.playheadMs !== null && sources.playheadMs !== undefined) all.push(sources.playheadMs);
  return [...new Set(all.filter(Number.isFinite).map(Math.round))].sort((a, b) => a - b);
}

/** The nearest target within `thresholdMs` of `ms`, or `ms` itself. */
export function snapTime(ms: number, targets: readonly number[], thresholdMs: number): number {
  let best = ms;
  let bestDistance = thresholdMs;
  for (const target of targets) {
    const distance = Math.abs(target - ms);
    if (distance <= bestDistance) {
      best = target;
      bestDistance = distance;
    }
  }
  return best;
}

// --- Dragging ---------------------------------------------------------------

/**
 * Where an edge of kept stretch `index` may go: not past its own other edge
 * (it keeps at least `minMs`), not into the neighbouring kept stretch, not
 * outside the file.
 */
export function clampKeptEdge(
  spans: readonly SourceSpan[],
  index: number,
  side: 'start' | 'end',
  toMs: number,
  minMs: number,
  durationMs: number,
): number {
  const span = spans[index];
  if (!span) return toMs;
  if (side === 'start') {
    const low = index > 0 ? spans[index - 1]!.endMs : 0;
    return Math.round(Math.min(span.endMs - minMs, Math.max(low, toMs)));
  }
  const high = index + 1 < spans.length ? spans[index + 1]!.startMs : durationMs;
  return Math.round(Math.max(span.startMs + minMs, Math.min(high, toMs)));
}

export type BandGrip = 'start' | 'end' | 'body';

/**
 * A band's range after its edge or body moved by `deltaMs`: inside `bounds`
 * (the file for an AI step, the trim for a manual control), at least `minMs`
 * long; a moved body keeps its length.
 */
export function dragBand(range: SourceSpan, grip: BandGrip, deltaMs: number, bounds: SourceSpan, minMs: number): SourceSpan {
  const low = bounds.startMs;
  const high = Math.max(low, bounds.endMs);
  const length = Math.min(range.endMs - range.startMs, high - low);
  if (grip === 'body') {
    const startMs = Math.round(Math.min(high - length, Math.max(low, range.startMs + deltaMs)));
    return { startMs, endMs: startMs + length };
  }
  if (grip === 'start') {
    return { startMs: Math.round(Math.max(low, Math.min(range.endMs - minMs, range.startMs + deltaMs))), endMs: range.endMs };
  }
  return { startMs: range.startMs, endMs: Math.round(Math.min(high, Math.max(range.startMs + minMs, range.endMs + deltaMs))) };
}

/** The kept stretches parted at the split points: what Delete takes out when nothing is marked. */
export function piecesOf(kept: readonly SourceSpan[], splitsMs: readonly number[]): SourceSpan[] {
  return kept.flatMap((span) => {
    const inside = splitsMs.filter((ms) => ms > span.startMs && ms < span.endMs);
    const bounds = [span.startMs, ...inside, span.endMs];
    return bounds.slice(0, -1).map((startMs, i) => ({ startMs, endMs: bounds[i + 1]! }));
  });
}
