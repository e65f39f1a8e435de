import { describe, expect, it } from 'vitest';
import type { EditPlan, PlanStep } from '../../render/index';
import { timeAtX, timelineBands } from './geometry';
import { buildSchedule, captionsAt, jumpLeadMs, nextOutgoingStart, nextStep, outputTimeOf, segmentFrom, sourceTimeOf, struckSpans, transitionAt } from './schedule';

const range = (startMs: number, endMs: number) => ({ mediaAssetId: '/v.mp4', startMs, endMs });
const keep = (startMs: number, endMs: number): PlanStep => ({ type: 'keep', range: range(startMs, endMs) });
const plan = (...steps: PlanStep[]): EditPlan =>
  ({ id: 'p', projectId: 'x', versionId: 'v', parentVersionId: null, steps, renderPreset: 'youtube_16_9', createdAt: '' }) as EditPlan;

// 10 s source; keeps 0–2 s, 4–6 s, 8–10 s: two cuts of 2 s each.
const threeKeeps = plan(
  keep(0, 2000),
  keep(4000, 6000),
  keep(8000, 10000),
  { type: 'zoom', range: range(4000, 6000), intensity: 1.5 },
  { type: 'grade', range: range(0, 10000), lut: 'noir' },
  { type: 'caption', range: range(4500, 5500), style: 'clean', text: 'hello' },
  { type: 'transition', atMs: 2000, kind: 'crossfade', durationMs: 400 },
);

describe('preview schedule', () => {
  const schedule = buildSchedule(threeKeeps, 10);

  it('lays the kept stretches back to back with their zoom and look', () => {
    expect(schedule.segments).toEqual([
      { inStartMs: 0, inEndMs: 2000, outStartMs: 0, zoom: 1, look: 'noir' },
      { inStartMs: 4000, inEndMs: 6000, outStartMs: 2000, zoom: 1.5, look: 'noir' },
      { inStartMs: 8000, inEndMs: 10000, outStartMs: 4000, zoom: 1, look: 'noir' },
    ]);
    expect(schedule.outputMs).toBe(6000);
    expect(schedule.captions).toEqual([{ startMs: 2500, endMs: 3500, text: 'hello', style: 'clean' }]);
    expect(schedule.transitions).toEqual([{ atMs: 2000, durationMs: 400, kind: 'crossfade' }]);
  });

  it.each([
    // index, source ms (what the video reads), lead, expected step
    [0, 1000, 0, { kind: 'play' }],
    [0, 1990, 0, { kind: 'play' }],
    [0, 2000, 0, { kind: 'jump', index: 1, sourceMs: 4000 }],
    [0, 1990, 20, { kind: 'jump', index: 1, sourceMs: 4000 }], // jumps one check early
    [0, 3000, 0, { kind: 'jump', index: 1, sourceMs: 4000 }], // already inside the cut
    [1, 6010, 0, { kind: 'jump', index: 2, sourceMs: 8000 }],
    [2, 10000, 0, { kind: 'end' }],
    [2, 1000, 0, { kind: 'jump', index: 0, sourceMs: 1000 }], // sought back by hand
    [2, 5000, 0, { kind: 'jump', index: 1, sourceMs: 5000 }],
    [5, 0, 0, { kind: 'end' }],
  ] as const)('segment %i at source %i ms (lead %i) → %o', (index, sourceMs, lead, expected) => {
    expect(nextStep(schedule, index, sourceMs, lead)).toEqual(expected);
  });

  it.each([
    // smoothed interval between the loop's checks, lead
    [null, 20],
    [16.7, 20],
    [45, 45],
    [180, 100],
    [Number.NaN, 20],
  ])('jumps one check interval early, within a frame and a few (%s ms apart → %s ms)', (interval, lead) => {
    expect(jumpLeadMs(interval)).toBe(lead);
  });

  it.each([
    [0, { index: 0, sourceMs: 0 }],
    [1999, { index: 0, sourceMs: 1999 }],
    [2000, { index: 1, sourceMs: 4000 }],
    [4500, { index: 2, sourceMs: 8500 }],
    [9999, { index: 2, sourceMs: 10000 }], // past the end: the last moment
  ])('output %i ms plays %o', (outputMs, expected) => {
    expect(sourceTimeOf(schedule, outputMs)).toEqual(expected);
  });

  it.each([
    [0, 500, 500],
    [1, 4250, 2250],
    [2, 10000, 6000],
    [1, 7000, 4000], // clamped to its segment
  ])('segment %i at source %i ms is output %i ms', (index, sourceMs, outputMs) => {
    expect(outputTimeOf(schedule, index, sourceMs)).toBe(outputMs);
  });

  it.each([
    [1000, { index: 0, sourceMs: 1000 }],
    [3000, { index: 1, sourceMs: 4000 }], // in a cut: the next kept stretch
    [10000, null],
  ])('playing on from source %i ms → %o', (sourceMs, expected) => {
    expect(segmentFrom(schedule, sourceMs)).toEqual(expected);
  });

  it('shows captions and transitions at their output times: a transition over its length from its cut on', () => {
    expect(captionsAt(schedule, 2400)).toEqual([]);
    expect(captionsAt(schedule, 2500).map((cue) => cue.text)).toEqual(['hello']);
    expect(captionsAt(schedule, 3500)).toEqual([]);
    // The crossfade blends from its cut on: the first stretch runs on past its end (2 s of source) beneath the second.
    expect([1900, 2000, 2100, 2399, 2400].map((ms) => transitionAt(schedule, ms))).toEqual([
      null,
      { kind: 'crossfade', progress: 0, outgoingIndex: 0, outgoingSourceMs: 2000 },
      { kind: 'crossfade', progress: 0.25, outgoingIndex: 0, outgoingSourceMs: 2100 },
      { kind: 'crossfade', progress: 0.9975, outgoingIndex: 0, outgoingSourceMs: 2399 },
      null,
    ]);
    expect([0, 2200, 2400].map((ms) => nextOutgoingStart(schedule, ms))).toEqual([2000, 2000, null]);
  });

  it('skips struck words inside kept stretches, runs of words as one', () => {
    const words = [
      { text: 'a', startMs: 0, endMs: 400 },
      { text: 'b', startMs: 450, endMs: 900 },
      { text: 'c', startMs: 950, endMs: 1300 },
      { text: 'd', startMs: 1400, endMs: 1800 },
    ];
    expect(struckSpans(words, [1, 2])).toEqual([{ startMs: 450, endMs: 1300 }]);
    expect(struckSpans(words, [0, 3])).toEqual([
      { startMs: 0, endMs: 400 },
      { startMs: 1400, endMs: 1800 },
    ]);
    const skipped = buildSchedule(plan(keep(0, 2000), keep(4000, 5000)), 10, struckSpans(words, [1, 2]));
    expect(skipped.segments.map((s) => [s.inStartMs, s.inEndMs, s.outStartMs])).toEqual([
      [0, 450, 0],
      [1300, 2000, 450],
      [4000, 5000, 1150],
    ]);
    // A plan without keeps: the whole source, less the struck words.
    const whole = buildSchedule(plan(), 3, [{ startMs: 1000, endMs: 2000 }]);
    expect(whole.segments.map((s) => [s.inStartMs, s.inEndMs])).toEqual([
      [0, 1000],
      [2000, 3000],
    ]);
  });

  it('plays overlapping keeps one after the other, going back in the source', () => {
    const overlapping = buildSchedule(plan(keep(0, 5000), keep(3000, 8000)), 10);
    expect(nextStep(overlapping, 0, 5000)).toEqual({ kind: 'jump', index: 1, sourceMs: 3000 });
    expect(overlapping.outputMs).toBe(10000);
  });
});

describe('timeline strip geometry', () => {
  const schedule = buildSchedule(threeKeeps, 10);
  const bands = timelineBands(threeKeeps, schedule, 10000);

  it('draws kept and cut stretches, zooms, captions and transition marks as fractions of the source', () => {
    expect(bands.kept).toEqual([
      { start: 0, width: 0.2 },
      { start: 0.4, width: 0.2 },
      { start: 0.8, width: 0.2 },
    ]);
    expect(bands.cut).toEqual([
      { start: 0.2, width: 0.2 },
      { start: 0.6, width: 0.2 },
    ]);
    expect(bands.zooms).toEqual([{ start: 0.4, width: 0.2, intensity: 1.5 }]);
    expect(bands.captions).toEqual([{ start: 0.45, width: expect.closeTo(0.1, 9), text: 'hello' }]);
    expect(bands.transitions).toEqual([{ at: 0.2, kind: 'crossfade' }]);
  });

  it('merges overlapping keeps and clips ranges to the source', () => {
    const p = plan(keep(0, 5000), keep(3000, 12000));
    const b = timelineBands(p, buildSchedule(p, 10), 10000);
    expect(b.kept).toEqual([{ start: 0, width: 1 }]);
    expect(b.cut).toEqual([]);
  });

  it.each([
    [0, 800, 0],
    [400, 800, 5000],
    [800, 800, 10000],
    [-30, 800, 0], // a drag past the left edge
    [900, 800, 10000],
    [100, 0, 0], // not laid out yet
  ])('x %i on a %i px strip is %i ms', (x, width, ms) => {
    expect(timeAtX(x, width, 10000)).toBe(ms);
  });
});
