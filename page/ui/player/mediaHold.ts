// When the player may let go of its video's media pipeline. A paused,
// loaded <video> keeps its decoders, buffers and queued frames; an editor
// left paused for a while, or a window out of sight, gives them back and
// shows the last frame as a still picture. Any wish to see another frame
// (play, seek, step) builds the pipeline again at the position kept here.

/** How long the player stays paused, untouched and on screen before it lets go. */
export const IDLE_RELEASE_MS = 20_000;
/** A hidden window lets go soon, not at once: switching desktops back and forth costs nothing. */
export const HIDDEN_RELEASE_MS = 1_000;

export type Pipeline =
  /** The element has its source and decoders. */
  | 'held'
  /** Released: the element has no source; the still picture stands in for it. */
  | 'released'
  /** The source is back and loading; the still picture stays until the kept position is on screen. */
  | 'rebuilding';

export class MediaHold {
  private pipelineState: Pipeline = 'held';
  private lastActivityMs: number;
  private playing = false;
  private hidden = false;
  private hiddenSinceMs: number | null = null;
  /** Where the element was (or is asked to be) while it has no source. */
  private keptSec = 0;

  constructor(nowMs: number, private readonly idleMs = IDLE_RELEASE_MS, private readonly hiddenMs = HIDDEN_RELEASE_MS) {
    this.lastActivityMs = nowMs;
  }

  get pipeline(): Pipeline {
    return this.pipelineState;
  }

  /** The position the element must come back to; meaningful while not held. */
  get positionSec(): number {
    return this.keptSec;
  }

  /** A new file in the element: its pipeline is being built anyway. */
  reset(nowMs: number): void {
    this.pipelineState = 'held';
    this.playing = false;
    this.keptSec = 0;
    this.lastActivityMs = nowMs;
  }

  /** Something the user did with the player (a seek, a step, a key): the idle time starts again. */
  touch(nowMs: number): void {
    this.lastActivityMs = nowMs;
  }

  setPlaying(playing: boolean, nowMs: number): void {
    this.playing = playing;
    this.lastActivityMs = nowMs;
  }

  setHidden(hidden: boolean, nowMs: number): void {
    if (hidden === this.hidden) return;
    this.hidden = hidden;
    this.hiddenSinceMs = hidden ? nowMs : null;
    if (!hidden) this.lastActivityMs = nowMs;
  }

  /**
   * Whether to release now. A playing element is never released; a hidden
   * window keeps playing sound, so it keeps its pipeline too.
   */
  releaseDue(nowMs: number, hasSource: boolean): boolean {
    if (this.pipelineState !== 'held' || this.playing || !hasSource) return false;
    if (this.hiddenSinceMs !== null && nowMs - this.hiddenSinceMs >= this.hiddenMs) return true;
    return nowMs - this.lastActivityMs >= this.idleMs;
  }

  /** How long until a release may be due (null: not while things stay as they are). */
  msUntilDue(nowMs: number, hasSource: boolean): number | null {
    if (this.pipelineState !== 'held' || this.playing || !hasSource) return null;
    const idle = this.lastActivityMs + this.idleMs - nowMs;
    const hidden = this.hiddenSinceMs !== null ? this.hiddenSinceMs + this.hiddenMs - nowMs : Infinity;
    return Math.max(0, Math.min(idle, hidden));
  }

  released(positionSec: number): void {
    this.pipelineState = 'released';
    this.keptSec = positionSec;
  }

  /** A new position asked for while released or rebuilding: it is where the element comes back to. */
  moveTo(positionSec: number): void {
    if (this.pipelineState !== 'held') this.keptSec = positionSec;
  }

  /**
   * A frame is wanted: answers true when the source has to be put back
   * (once; later calls while it loads answer false).
   */
  wake(nowMs: number): boolean {
    this.lastActivityMs = nowMs;
    if (this.pipelineState !== 'released') return false;
    this.pipelineState = 'rebuilding';
    return true;
  }

  /** The kept position is on screen again. */
  rebuilt(nowMs: number): void {
    if (this.pipelineState !== 'rebuilding') return;
    this.pipelineState = 'held';
    this.lastActivityMs = nowMs;
  }
}
