// The timeline's own state, beside the edit: its zoom and scroll, whether
// dragged edges snap, what is selected on it (and in the plan lists), and
// whether the shortcuts sheet is open. None of it is part of the edit, so
// none of it is undone or saved.
import { createContext } from 'preact';
import { clampView, fitView, resizeView, reveal, scrollBy, xOfMs, zoomAt, zoomToLevel, type TimelineView } from './timelineView';

export type TimelineSelection =
  | { kind: 'handCut'; index: number }
  | { kind: 'aiStep'; index: number }
  | { kind: 'piece'; startMs: number; endMs: number }
  | null;

export interface TimelineState {
  view: TimelineView | null;
  snapping: boolean;
  selection: TimelineSelection;
  shortcutsOpen: boolean;
}

/** Each +/− press or wheel notch zooms by this factor. */
export const ZOOM_STEP = 1.5;

export class TimelineModel {
  private snapshot: TimelineState = { view: null, snapping: true, selection: null, shortcutsOpen: false };
  private readonly listeners = new Set<() => void>();
  private fps = 30;

  get state(): TimelineState {
    return this.snapshot;
  }

  subscribe(listener: () => void): () => void {
    this.listeners.add(listener);
    return () => this.listeners.delete(listener);
  }

  private set(patch: Partial<TimelineState>): void {
    this.snapshot = { ...this.snapshot, ...patch };
    for (const listener of [...this.listeners]) listener();
  }

  private setView(view: TimelineView): void {
    const old = this.snapshot.view;
    if (old && old.msPerPx === view.msPerPx && old.startMs === view.startMs && old.widthPx === view.widthPx && old.durationMs === view.durationMs) return;
    this.set({ view });
  }

  /** The strip's size or the file changed: a new file starts fitted, a resize keeps the zoom. */
  layout(durationMs: number, widthPx: number, fps: number): void {
    this.fps = fps;
    const view = this.snapshot.view;
    if (!view || view.durationMs !== Math.max(1, durationMs)) this.setView(fitView(durationMs, widthPx));
    else if (view.widthPx !== widthPx) this.setView(resizeView(view, widthPx, fps));
  }

  zoomBy(factor: number, anchorX?: number): void {
    const view = this.snapshot.view;
    if (view) this.setView(zoomAt(view, factor, anchorX ?? view.widthPx / 2, this.fps));
  }

  /** Zooms keeping `ms` (the playhead) where it is on screen; a playhead out of view is brought to the middle. */
  zoomAroundMs(factor: number, ms: number): void {
    const view = this.snapshot.view;
    if (!view) return;
    const x = xOfMs(view, ms);
    if (x >= 0 && x <= view.widthPx) {
      this.setView(zoomAt(view, factor, x, this.fps));
      return;
    }
    const centred = clampView({ ...view, startMs: ms - (view.widthPx / 2) * view.msPerPx }, this.fps);
    this.setView(zoomAt(centred, factor, xOfMs(centred, ms), this.fps));
  }

  /** Slider position 0 (fit) to 1 (single frames), keeping `anchorMs` in place. */
  zoomToLevel(level: number, anchorMs: number): void {
    const view = this.snapshot.view;
    if (view) this.setView(zoomToLevel(view, level, anchorMs, this.fps));
  }

  fit(): void {
    const view = this.snapshot.view;
    if (view) this.setView(fitView(view.durationMs, view.widthPx));
  }

  scroll(deltaPx: number): void {
    const view = this.snapshot.view;
    if (view) this.setView(scrollBy(view, deltaPx, this.fps));
  }

  scrollTo(startMs: number): void {
    const view = this.snapshot.view;
    if (view) this.setView(clampView({ ...view, startMs }, this.fps));
  }

  /** Keeps the playhead on screen. */
  follow(ms: number): void {
    const view = this.snapshot.view;
    if (view) this.setView(reveal(view, ms, this.fps));
  }

  select(selection: TimelineSelection): void {
    this.set({ selection });
  }

  toggleSnapping(): void {
    this.set({ snapping: !this.snapshot.snapping });
  }

  showShortcuts(open: boolean): void {
    if (open !== this.snapshot.shortcutsOpen) this.set({ shortcutsOpen: open });
  }
}

/** The timeline of the editor, for lists that select what it selects. */
export const TimelineContext = createContext<TimelineModel | null>(null);
