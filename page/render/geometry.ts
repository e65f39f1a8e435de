// Where a segment's picture comes from in the source frame: the zoom's crop
// and the preset's framing worked out once, in whole source pixels, so every
// job that renders the plan (and the editor's preview of it) cuts exactly
// the same rectangle.
import type { FrameSize } from './model';

/** A rectangle of the source picture as it is shown (pixels squared, turned upright). */
export interface SourceRect {
  x: number;
  y: number;
  width: number;
  height: number;
}

/** Largest even whole number not above `value`, and at least 2. */
function evenAtMost(value: number): number {
  return Math.max(2, Math.floor(value / 2) * 2);
}

/** Even offset that centres `inner` in `outer` (rounded down). */
function centredOffset(outer: number, inner: number): number {
  return Math.max(0, Math.floor((outer - inner) / 4) * 2);
}

/**
 * The part of a `source`-sized picture that fills `frame` when a zoom of
 * `zoom` (1 or below: none) is applied: the zoom keeps the centre
 * 1/`zoom` of each side, then the frame's shape is cut from the middle of
 * that, filling the frame without bars. Sizes and offsets are even so that
 * 4:2:0 chroma is cut on its own sample grid; the rectangle is then scaled
 * to `frame` as it is.
 */
export function framingRect(source: FrameSize, zoom: number, frame: FrameSize): SourceRect {
  const factor = zoom > 1 ? zoom : 1;
  const zoomedWidth = source.width / factor;
  const zoomedHeight = source.height / factor;
  const frameAspect = frame.width / frame.height;
  // The widest rectangle of the frame's shape inside the zoomed picture.
  const width = evenAtMost(Math.min(zoomedWidth, zoomedHeight * frameAspect));
  const height = evenAtMost(Math.min(zoomedHeight, zoomedWidth / frameAspect));
  const fitWidth = Math.min(width, evenAtMost(source.width));
  const fitHeight = Math.min(height, evenAtMost(source.height));
  return {
    x: centredOffset(source.width, fitWidth),
    y: centredOffset(source.height, fitHeight),
    width: fitWidth,
    height: fitHeight,
  };
}
