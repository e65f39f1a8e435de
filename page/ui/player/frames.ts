// Frame arithmetic of the player: which frame a time shows, and where to
// seek so that the element shows a given frame. Frames start every 1/fps
// seconds from 0, the first frame of the content.

/** Frames per second to step by: the file's own rate, 30 when it has none. */
export function stepRate(fps: number): number {
  return Number.isFinite(fps) && fps > 0 ? fps : 30;
}

/**
 * The frame a playback position shows: the last one starting at or before
 * it. A position a hair before a frame's start (a time written with fewer
 * decimals than the frame rate needs) counts as that frame.
 */
export function frameAtPosition(sec: number, fps: number): number {
  return Math.max(0, Math.floor(sec * stepRate(fps) + 0.01));
}

/**
 * The frame whose presentation time the element reported. Some elements
 * report the frame's start, some the position sought to (a frame's centre
 * after a step); a start a little early (a rate given with two decimals,
 * 29.97 for 30000/1001, drifts by 0.03 frames over a quarter of an hour)
 * still counts as that frame.
 */
export function frameAtPresentation(sec: number, fps: number): number {
  return Math.max(0, Math.floor(sec * stepRate(fps) + 0.05));
}

/** Where to seek to show frame `index`: its centre, safely inside it whatever the decoder rounds. */
export function frameCentreSec(index: number, fps: number): number {
  return (Math.max(0, index) + 0.5) / stepRate(fps);
}
