import { describe, expect, it } from 'vitest';
import {
  clampKeptEdge,
  detailRequest,
  dragBand,
  fitView,
  msAtX,
  piecesOf,
  reveal,
  scrollBy,
  snapTargets,
  snapTime,
  tickStepMs,
  visibleSpan,
  xOfMs,
  zoomAt,
  zoomLevelOf,
  zoomToLevel,
  type TimelineView,
} from './timelineView';

const HOUR = 3_600_000;
const span = (startMs: number, endMs: number) => ({ startMs, endMs });

describe('timeline zoom and scroll', () => {
  const fit = fitView(10_000, 1000);

  it('fits the file to the strip and maps pixels to whole milliseconds both ways', () => {
    expect(fit).toEqual({ durationMs: 10_000, widthPx: 1000, msPerPx: 10, startMs: 0 });
    expect(msAtX(fit, 250.04)).toBe(2500);
    expect(xOfMs(fit, 2500)).toBe(250);
    expect([msAtX(fit, -30), msAtX(fit, 5000)]).toEqual([0, 10_000]);
  });

  it.each<[string, TimelineView, number, number, { msPerPx: number; startMs: number }]>([
    ['zooming in at the left edge keeps the start', fit, 2, 0, { msPerPx: 5, startMs: 0 }],
    ['zooming in keeps the time under the pointer', fit, 4, 500, { msPerPx: 2.5, startMs: 3750 }],
    ['zooming out past "fit" stops at fit', { ...fit, msPerPx: 5, startMs: 2000 }, 0.1, 500, { msPerPx: 10, startMs: 0 }],
    // 30 fps: a frame is 33.3 ms and at most zoom 24 px wide.
    ['zooming in stops at a frame per 24 px', fit, 1000, 500, { msPerPx: 1000 / 30 / 24, startMs: 5000 - 500 * (1000 / 30 / 24) }],
    ['zooming in at the right edge stays inside the file', fit, 2, 1000, { msPerPx: 5, startMs: 5000 }],
  ])('%s', (_name, view, factor, anchorX, expected) => {
    const zoomed = zoomAt(view, factor, anchorX, 30);
    expect(zoomed.msPerPx).toBeCloseTo(expected.msPerPx, 9);
    expect(zoomed.startMs).toBeCloseTo(expected.startMs, 6);
  });

  it('reaches single frames on an hour-long source, and the slider runs from fit (0) to frames (1) on a log scale', () => {
    const hour = fitView(HOUR, 1200);
    const deepest = zoomToLevel(hour, 1, HOUR / 2, 25);
    expect(40 / deepest.msPerPx).toBeCloseTo(24, 9); // one 25 fps frame spans 24 px
    expect(zoomLevelOf(hour, 25)).toBe(0);
    expect(zoomLevelOf(deepest, 25)).toBeCloseTo(1, 9);
    const half = zoomToLevel(hour, 0.5, HOUR / 2, 25);
    expect(half.msPerPx).toBeCloseTo(Math.sqrt(hour.msPerPx * deepest.msPerPx), 6);
    // The playhead in the middle stays in the middle.
    expect(xOfMs(half, HOUR / 2)).toBeCloseTo(600, 6);
  });

  // 10 s over 1000 px; zoomed 4× (2.5 s, 2.5 ms a pixel) the view asks for its own stretch.
  it.each<[string, TimelineView, { fromMs: number; toMs: number; thumbnails: number; buckets: number } | null]>([
    ['nothing at fit', fit, null],
    ['nothing when nearly the whole file shows', { ...fit, msPerPx: 9.5 }, null],
    ['half a screen either side, a picture per 100 px, a peak per pixel', { ...fit, msPerPx: 2.5, startMs: 5000 }, { fromMs: 3750, toMs: 8750, thumbnails: 20, buckets: 2000 }],
    ['a short scroll asks for the same stretch', { ...fit, msPerPx: 2.5, startMs: 5100 }, { fromMs: 3750, toMs: 8750, thumbnails: 20, buckets: 2000 }],
    ['held to the file start', { ...fit, msPerPx: 2.5, startMs: 0 }, { fromMs: 0, toMs: 3750, thumbnails: 15, buckets: 1500 }],
    ['held to the file end', { ...fit, msPerPx: 2.5, startMs: 7500 }, { fromMs: 6250, toMs: 10_000, thumbnails: 15, buckets: 1500 }],
    ['at most 240 pictures and 10000 peaks', { durationMs: HOUR, widthPx: 8000, msPerPx: 1, startMs: 60_000 }, { fromMs: 56_000, toMs: 72_000, thumbnails: 160, buckets: 10_000 }],
  ])('detail of a zoomed view: %s', (_name, view, expected) => {
    expect(detailRequest(view, 100)).toEqual(expected);
  });

  it('scrolls sideways inside the file and pages to a playhead that left the view', () => {
    const zoomed = zoomAt(fit, 4, 0, 30); // 2500 ms visible
    expect(scrollBy(zoomed, 100, 30).startMs).toBe(250);
    expect(scrollBy(zoomed, -100, 30).startMs).toBe(0);
    expect(scrollBy(zoomed, 1e6, 30).startMs).toBe(7500);
    expect(reveal(zoomed, 1000, 30)).toBe(zoomed);
    expect(reveal(zoomed, 4000, 30).startMs).toBe(3750);
    expect(reveal({ ...zoomed, startMs: 6000 }, 1000, 30).startMs).toBe(0);
    expect(visibleSpan({ ...zoomed, startMs: 6000 })).toEqual(span(6000, 8500));
  });

  it.each([
    [10, 1000],
    [1 / 24, 5],
    [3000, 300000],
  ])('labels every round step at %s ms per px', (msPerPx, step) => {
    expect(tickStepMs({ ...fit, msPerPx })).toBe(step);
  });
});

describe('snapping', () => {
  const targets = snapTargets({
    scenesMs: [4000.4],
    words: [{ startMs: 1000, endMs: 1500 }],
    playheadMs: 2200,
    edgesMs: [1500, 9000],
  });

  it('gathers scene changes, word edges, the playhead and other edges once each', () => {
    expect(targets).toEqual([1000, 1500, 2200, 4000, 9000]);
    expect(snapTargets({ words: null, playheadMs: null })).toEqual([]);
  });

  it.each([
    ['to a scene change', 4050, 80, 4000],
    ['to a word boundary', 1460, 80, 1500],
    ['to the playhead', 2150, 80, 2200],
    ['to the nearer of two', 1240, 300, 1000],
    ['not when too far', 3000, 80, 3000],
  ])('%s', (_name, ms, threshold, snapped) => {
    expect(snapTime(ms, targets, threshold)).toBe(snapped);
  });
});

describe('dragging on the timeline', () => {
  const kept = [span(1000, 3000), span(4000, 8000)];

  it.each<[string, number, 'start' | 'end', number, number]>([
    ['a start moves freely between its neighbours', 1, 'start', 3500, 3500],
    ['a start stops at the kept stretch before', 1, 'start', 2000, 3000],
    ['a start keeps one frame of its own stretch', 1, 'start', 7990, 8000 - 33],
    ['the first start stops at the file start', 0, 'start', -50, 0],
    ['an end stops at the next kept stretch', 0, 'end', 5000, 4000],
    ['the last end stops at the file end', 1, 'end', 12000, 10000],
    ['an end keeps one frame', 0, 'end', 500, 1033],
  ])('%s', (_name, index, side, toMs, expected) => {
    expect(clampKeptEdge(kept, index, side, toMs, 33, 10_000)).toBe(expected);
  });

  it.each<[string, 'start' | 'end' | 'body', number, [number, number]]>([
    ['body moves keeping its length', 'body', 500, [2500, 4500]],
    ['body stops at the file start', 'body', -5000, [0, 2000]],
    ['body stops at the file end', 'body', 9000, [8000, 10000]],
    ['start edge', 'start', -700, [1300, 4000]],
    ['start edge keeps the minimum', 'start', 5000, [3967, 4000]],
    ['end edge stops at the file end', 'end', 9000, [2000, 10000]],
  ])('a band: %s', (_name, grip, delta, expected) => {
    const moved = dragBand(span(2000, 4000), grip, delta, span(0, 10_000), 33);
    expect([moved.startMs, moved.endMs]).toEqual(expected);
  });

  // A manual control's band stays inside the trim (1–6 s here).
  it.each<[string, 'start' | 'end' | 'body', number, [number, number]]>([
    ['body stops at the trim start', 'body', -5000, [1000, 3000]],
    ['body stops at the trim end', 'body', 5000, [4000, 6000]],
    ['start edge stops at the trim start', 'start', -1500, [1000, 4000]],
    ['end edge stops at the trim end', 'end', 2500, [2000, 6000]],
    ['end edge keeps the minimum', 'end', -3000, [2000, 2033]],
  ])('a band inside the trim: %s', (_name, grip, delta, expected) => {
    const moved = dragBand(span(2000, 4000), grip, delta, span(1000, 6000), 33);
    expect([moved.startMs, moved.endMs]).toEqual(expected);
  });

  it('a band longer than the trim moved by its body fills the trim', () => {
    expect(dragBand(span(0, 9000), 'body', 200, span(1000, 6000), 33)).toEqual(span(1000, 6000));
  });

  it('parts kept stretches at the splits that fall inside them', () => {
    expect(piecesOf(kept, [500, 2000, 3000, 5000, 6000])).toEqual([span(1000, 2000), span(2000, 3000), span(4000, 5000), span(5000, 6000), span(6000, 8000)]);
  });
});
