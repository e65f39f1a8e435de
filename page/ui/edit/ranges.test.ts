import { describe, expect, it } from 'vitest';
import {
  buildSegments,
  gradeLutFor,
  placeCaptions,
  placeTransitions,
  zoomFor,
  type EditPlan,
  type PlanStep,
} from '../../render/index';
import { frameBoundaryAtOrAfter, splitKeepsAtEffects } from './ranges';

const FILE = '/videos/clip.mp4';
const range = (startMs: number, endMs: number) => ({ mediaAssetId: FILE, startMs, endMs });
const keep = (s: number, e: number): PlanStep => ({ type: 'keep', range: range(s, e) });
const zoom = (s: number, e: number, intensity = 1.5): PlanStep => ({ type: 'zoom', range: range(s, e), intensity });
const grade = (s: number, e: number, lut = 'noir'): PlanStep => ({ type: 'grade', range: range(s, e), lut });
const caption = (s: number, e: number, text = 'hi'): PlanStep => ({ type: 'caption', range: range(s, e), style: 'clean', text });
const transition = (atMs: number, durationMs = 500): PlanStep => ({ type: 'transition', atMs, kind: 'crossfade', durationMs });

const planOf = (steps: PlanStep[]): EditPlan => ({
  id: 'p',
  projectId: 'desktop',
  versionId: 'v',
  parentVersionId: null,
  steps,
  renderPreset: 'youtube_16_9',
  createdAt: new Date(0).toISOString(),
});

/** What the compiler makes of the split plan: each segment's source span, zoom and look. */
function compiled(steps: PlanStep[], frameMs?: number) {
  const plan = planOf(splitKeepsAtEffects(steps, frameMs));
  const segments = buildSegments(plan, 60);
  return {
    segments: segments.map((segment) => [segment.inStartMs, segment.inEndMs, zoomFor(plan, segment), gradeLutFor(plan, segment) ?? '-']),
    cues: placeCaptions(plan, segments).map((cue) => [cue.startMs, cue.endMs, cue.text]),
    transitions: [...placeTransitions(plan, segments)].map(([boundary, placement]) => [boundary, placement.atMs]),
  };
}

describe('splitting kept ranges at zoom and look boundaries', () => {
  it.each<[string, PlanStep[], Array<[number, number, number, string]>]>([
    ['a zoom inside a keep covers only its own range', [keep(0, 12000), zoom(2000, 5000)], [
      [0, 2000, 1, '-'], [2000, 5000, 1.5, '-'], [5000, 12000, 1, '-'],
    ]],
    ['a look inside a keep', [keep(0, 10000), grade(3000, 10000)], [
      [0, 3000, 1, '-'], [3000, 10000, 1, 'noir'],
    ]],
    ['a zoom reaching past the keep splits it once', [keep(1000, 6000), zoom(0, 4000)], [
      [1000, 4000, 1.5, '-'], [4000, 6000, 1, '-'],
    ]],
    ['overlapping zooms: the first in plan order wins where both apply', [keep(0, 10000), zoom(2000, 6000, 1.5), zoom(4000, 8000, 2)], [
      [0, 2000, 1, '-'], [2000, 4000, 1.5, '-'], [4000, 6000, 1.5, '-'], [6000, 8000, 2, '-'], [8000, 10000, 1, '-'],
    ]],
    ['a zoom across a cut applies on both sides of it', [keep(0, 5000), keep(7000, 10000), zoom(3000, 9000)], [
      [0, 3000, 1, '-'], [3000, 5000, 1.5, '-'], [7000, 9000, 1.5, '-'], [9000, 10000, 1, '-'],
    ]],
    ['zoom and look boundaries together', [keep(0, 8000), zoom(1000, 4000), grade(3000, 6000, 'warm')], [
      [0, 1000, 1, '-'], [1000, 3000, 1.5, '-'], [3000, 4000, 1.5, 'warm'], [4000, 6000, 1, 'warm'], [6000, 8000, 1, '-'],
    ]],
    ['a zoom in the gap between keeps changes nothing', [keep(0, 2000), keep(6000, 8000), zoom(3000, 5000)], [
      [0, 2000, 1, '-'], [6000, 8000, 1, '-'],
    ]],
    ['overlapping keeps keep their play order; the overlap is not split', [keep(0, 5000), keep(3000, 8000), zoom(4000, 9000)], [
      [0, 5000, 1.5, '-'], [3000, 4000, 1, '-'], [4000, 8000, 1.5, '-'],
    ]],
    ['a boundary within 2 ms of a keep end is not split off', [keep(0, 4000), zoom(0, 3999)], [[0, 4000, 1.5, '-']]],
  ])('%s', (_name, steps, expected) => {
    expect(compiled(steps).segments).toEqual(expected);
  });

  it('leaves the output timeline, its length and its cut points where they were', () => {
    const steps = [keep(0, 5000), keep(7000, 10000), zoom(1000, 8000), transition(5000)];
    const before = buildSegments(planOf(steps), 60);
    const after = buildSegments(planOf(splitKeepsAtEffects(steps)), 60);
    const end = (segments: typeof before) => segments.at(-1)!.outStartMs + (segments.at(-1)!.inEndMs! - segments.at(-1)!.inStartMs);
    expect(end(after)).toBe(end(before));
    expect(compiled(steps).transitions).toEqual([[1, 5000]]);
  });

  // A caption crossing a split becomes cues that meet end to start, so it shows without a gap.
  it.each<[string, PlanStep[], Array<[number, number, string]>, Array<[number, number]>]>([
    ['a caption across a zoom boundary stays on screen throughout', [keep(0, 10000), zoom(2000, 5000), caption(1000, 4000)], [
      [1000, 2000, 'hi'], [2000, 4000, 'hi'],
    ], []],
    ['a caption is still cut at its keep end', [keep(0, 4000), keep(6000, 9000), zoom(2000, 8000), caption(1000, 7000)], [
      [1000, 2000, 'hi'], [2000, 4000, 'hi'],
    ], []],
    ['a caption and a transition around a look boundary', [keep(0, 4000), keep(5000, 9000), grade(3000, 6000), caption(5500, 8000, 'b'), transition(4000)], [
      [4500, 5000, 'b'], [5000, 7000, 'b'],
    ], [[1, 4000]]],
    ['a transition right after a split still goes to the real cut', [keep(0, 4000), keep(5000, 9000), zoom(0, 3997), transition(4000)], [], [[1, 4000]]],
    ['a caption with no split inside stays one cue', [keep(0, 10000), zoom(6000, 8000), caption(1000, 4000)], [[1000, 4000, 'hi']], []],
  ])('%s', (_name, steps, cues, transitions) => {
    const result = compiled(steps);
    expect(result.cues).toEqual(cues);
    expect(result.transitions).toEqual(transitions);
  });
});

describe('zoom and look boundaries on frames', () => {
  it.each([
    [2000, 1000 / 30, 2000],
    [2010, 1000 / 30, 2033],
    [2033.4, 1000 / 30, 2066],
    [1001, 40, 1040],
    [1001, undefined, 1001],
    [1001, 0, 1001],
  ])('%s ms with frames of %s ms starts at %s', (ms, frameMs, expected) => {
    expect(frameBoundaryAtOrAfter(ms, frameMs)).toBe(expected);
  });

  it('moves the zoom with the split, so no frame gets half an effect', () => {
    expect(compiled([keep(0, 5000), zoom(2010, 3990)], 1000 / 30).segments).toEqual([
      [0, 2033, 1, '-'], [2033, 4000, 1.5, '-'], [4000, 5000, 1, '-'],
    ]);
  });
});
