import { describe, expect, it } from 'vitest';
import fc from 'fast-check';
import type { PlanStep, TimelineSegment } from './model';
import { cut, keep, planOf, range, threeKeepsWithCrossfade } from './testPlans';
import {
  buildSegments,
  complementOfCuts,
  gradeLutFor,
  mapCaptionRange,
  placeCaptions,
  placeTransitions,
  zoomFor,
} from './timeline';

const seg = (inStartMs: number, inEndMs: number | undefined, outStartMs: number): TimelineSegment => ({
  inStartMs,
  inEndMs,
  outStartMs,
});

describe('buildSegments', () => {
  it.each<[string, PlanStep[], number | undefined, TimelineSegment[]]>([
    ['keeps are sorted by start', [keep(12000, 15000), keep(0, 4000), keep(6000, 10000)], 20,
      [seg(0, 4000, 0), seg(6000, 10000, 4000), seg(12000, 15000, 8000)]],
    ['overlapping keeps each play in full', [keep(0, 5000), keep(3000, 8000)], 20,
      [seg(0, 5000, 0), seg(3000, 8000, 5000)]],
    ['equal starts stay in plan order', [keep(0, 2000), keep(0, 1000)], 20,
      [seg(0, 2000, 0), seg(0, 1000, 2000)]],
    ['empty and backwards keeps are dropped without moving the rest',
      [keep(5000, 5000), keep(6000, 2000), keep(7000, 8000), keep(0, 1000)], 20,
      [seg(0, 1000, 0), seg(7000, 8000, 1000)]],
    ['keeps win over cuts', [cut(0, 1000), keep(2000, 3000)], 10, [seg(2000, 3000, 0)]],
    ['keeps are not clipped to the source', [keep(8000, 12000)], 10, [seg(8000, 12000, 0)]],
    ['no keep or cut renders the whole source', [], 10, [seg(0, 10000, 0)]],
    ['no duration gives one open-ended segment', [], undefined, [seg(0, undefined, 0)]],
    ['cuts without a duration are ignored', [cut(1000, 2000)], undefined, [seg(0, undefined, 0)]],
    ['overlapping cuts in any order', [cut(2500, 4000), cut(2000, 3000)], 10,
      [seg(0, 2000, 0), seg(4000, 10000, 2000)]],
    ['a cut at 0 and cuts meeting end to start', [cut(0, 1000), cut(1000, 2000), cut(2000, 3000)], 10,
      [seg(3000, 10000, 0)]],
    ['cuts past the end', [cut(12000, 13000), cut(14000, 15000)], 10, [seg(0, 10000, 0)]],
    ['a backwards cut', [cut(5000, 3000)], 10, [seg(0, 5000, 0), seg(3000, 10000, 5000)]],
    ['a zero duration has no segments', [], 0, []],
    ['duration rounds to whole ms, halves up', [], 12.3456, [seg(0, 12346, 0)]],
  ])('%s', (_name, steps, durationSec, expected) => {
    expect(buildSegments(planOf(steps), durationSec)).toEqual(expected);
  });

  it('reports a plan without a steps list or a range step without a range', () => {
    expect(() => buildSegments({} as never, 10)).toThrow('the edit plan has no steps list');
    const rangeless = [keep(0, 1000), { type: 'cut' } as unknown as PlanStep];
    expect(() => buildSegments(planOf(rangeless), 10)).toThrow('step 2 of the edit plan ("cut") has no range');
  });
});

describe('complementOfCuts', () => {
  it('keeps the empty range a cut past the end leaves, for the segment builder to drop', () => {
    expect(complementOfCuts([{ startMs: 12000, endMs: 13000 }], 10000)).toEqual([{ startMs: 0, endMs: 10000 }]);
    expect(complementOfCuts([{ startMs: 9000, endMs: 13000 }, { startMs: 14000, endMs: 15000 }], 10000)).toEqual([
      { startMs: 0, endMs: 9000 },
      { startMs: 13000, endMs: 10000 },
    ]);
  });
});

describe('step lookups', () => {
  const segment = seg(6000, 10000, 0);

  it.each<[string, PlanStep[], number]>([
    ['no zoom', [], 1],
    ['a zoom ending at the segment start does not touch it', [{ type: 'zoom', range: range(4000, 6000), intensity: 2 }], 1],
    ['a zoom one ms into the segment applies', [{ type: 'zoom', range: range(4000, 6001), intensity: 2 }], 2],
    ['the first overlapping zoom in plan order wins', [
      { type: 'zoom', range: range(0, 1000), intensity: 3 },
      { type: 'zoom', range: range(9000, 9500), intensity: 1.5 },
      { type: 'zoom', range: range(6000, 7000), intensity: 2.5 },
    ], 1.5],
  ])('zoomFor: %s', (_name, steps, intensity) => {
    expect(zoomFor(planOf(steps), segment)).toBe(intensity);
  });

  it('zoomFor treats an open-ended segment as running forever', () => {
    expect(zoomFor(planOf([{ type: 'zoom', range: range(90000, 91000), intensity: 2 }]), seg(0, undefined, 0))).toBe(2);
  });

  it('gradeLutFor: the first overlapping grade decides, even without a look name', () => {
    const noLook = { type: 'grade', range: range(7000, 8000) } as unknown as PlanStep;
    expect(gradeLutFor(planOf([noLook, { type: 'grade', range: range(6000, 9000), lut: 'noir' }]), segment)).toBeUndefined();
    expect(gradeLutFor(planOf([{ type: 'grade', range: range(0, 6000), lut: 'warm' }, { type: 'grade', range: range(0, 7000), lut: 'cool' }]), segment)).toBe('cool');
  });
});

describe('captions', () => {
  const twoKeeps = [seg(0, 4000, 0), seg(6000, 10000, 4000)];

  it.each<[string, number, number, TimelineSegment[], { startMs: number; endMs: number } | undefined]>([
    ['inside a segment', 1000, 2000, twoKeeps, { startMs: 1000, endMs: 2000 }],
    ['in the second segment', 7000, 9000, twoKeeps, { startMs: 5000, endMs: 7000 }],
    ['starting in a gap is dropped, however far it runs', 4500, 8000, twoKeeps, undefined],
    ['starting at a segment end belongs to the next', 4000, 4500, [seg(0, 4000, 0), seg(4000, 8000, 4000)], { startMs: 4000, endMs: 4500 }],
    ['cut at the segment end even when the next follows on', 3000, 7000, [seg(0, 4000, 0), seg(4000, 8000, 4000)], { startMs: 3000, endMs: 4000 }],
    ['over overlapping keeps, through the first holding its start', 3500, 6000, [seg(0, 5000, 0), seg(3000, 8000, 5000)], { startMs: 3500, endMs: 5000 }],
    ['ending before it starts keeps its backwards end', 2000, 500, twoKeeps, { startMs: 2000, endMs: 500 }],
  ])('%s', (_name, startMs, endMs, segments, expected) => {
    expect(mapCaptionRange(startMs, endMs, segments)).toEqual(expected);
  });

  it('placeCaptions keeps plan order, skips "none" and fills missing text and style', () => {
    const steps = [
      { type: 'caption', range: range(7000, 8000), style: 'kinetic', text: 'later' },
      { type: 'caption', range: range(1000, 2000), style: 'none', text: 'hidden' },
      { type: 'caption', range: range(500, 900), style: 'glass_liquid' },
      { type: 'caption', range: range(100, 200), text: 'no style' },
      { type: 'caption', range: range(4500, 5000), style: 'clean', text: 'in the gap' },
    ] as PlanStep[];
    expect(placeCaptions(planOf(steps), twoKeeps)).toEqual([
      { startMs: 5000, endMs: 6000, text: 'later', style: 'kinetic' },
      { startMs: 500, endMs: 900, text: '', style: 'glass_liquid' },
      { startMs: 100, endMs: 200, text: 'no style', style: 'clean' },
    ]);
  });
});

describe('placeTransitions', () => {
  const segments = buildSegments(planOf(threeKeepsWithCrossfade), 20); // output ends 4000, 8000, 11000
  const at = (atMs: number, kind = 'crossfade', durationMs = 500): PlanStep =>
    ({ type: 'transition', atMs, kind, durationMs }) as PlanStep;

  it.each<[string, PlanStep[], Array<[number, { kind: string; durationMs: number; atMs: number }]>]>([
    ['1 ms early', [at(7999)], [[1, { kind: 'crossfade', durationMs: 500, atMs: 8000 }]]],
    ['1 ms late', [at(8001)], [[1, { kind: 'crossfade', durationMs: 500, atMs: 8000 }]]],
    ['more than 1 ms off', [at(8001.5)], []],
    ['at the end of the last segment', [at(11000)], []],
    ['an unknown kind', [at(4000, 'spin')], []],
    ['the later of two at one boundary', [at(4000, 'wipe', 300), at(4001, 'slide', 200)], [[0, { kind: 'slide', durationMs: 200, atMs: 4000 }]]],
  ])('%s', (_name, steps, expected) => {
    expect([...placeTransitions(planOf(steps), segments)]).toEqual(expected);
  });

  it('goes to the lower boundary when two are within 1 ms, and skips open ends', () => {
    const close = [seg(0, 1000, 0), seg(5000, 5001, 1000), seg(0, 2000, 1001)];
    expect([...placeTransitions(planOf([at(1000.5)]), close).keys()]).toEqual([0]);
    expect(placeTransitions(planOf([at(0)]), [seg(0, undefined, 0), seg(0, 1000, 0)]).size).toBe(0);
  });
});

describe('zoom and look lookups over long plans', () => {
  // The first overlapping step in plan order, written the plain way.
  const firstOverlapping = (steps: PlanStep[], type: 'zoom' | 'grade', segment: TimelineSegment) => {
    for (const [i, step] of steps.entries()) {
      if (step.type !== type) continue;
      const r = (step as { range?: { startMs: number; endMs: number } }).range;
      if (!r) throw new Error(`step ${i + 1} of the edit plan ("${type}") has no range`);
      if (r.startMs < (segment.inEndMs ?? Infinity) && r.endMs > segment.inStartMs) return step;
    }
    return undefined;
  };

  it('agree with a plain scan, rangeless and odd steps included', () => {
    const stepArb = fc.oneof(
      fc.record({ type: fc.constant('zoom'), range: fc.record({ mediaAssetId: fc.constant(''), startMs: fc.integer({ min: 0, max: 20000 }), endMs: fc.integer({ min: 0, max: 20000 }) }), intensity: fc.double({ min: 1, max: 3, noNaN: true }) }),
      fc.record({ type: fc.constant('grade'), range: fc.record({ mediaAssetId: fc.constant(''), startMs: fc.integer({ min: 0, max: 20000 }), endMs: fc.integer({ min: 0, max: 20000 }) }), lut: fc.constantFrom('warm', 'noir', 'x') }),
      fc.constant({ type: 'zoom', intensity: 2 }),
      fc.constant({ type: 'grade', range: { mediaAssetId: '', startMs: Number.NaN, endMs: 5 }, lut: 'cool' }),
    );
    fc.assert(
      fc.property(fc.array(stepArb, { maxLength: 120 }), fc.integer({ min: 0, max: 20000 }), fc.option(fc.integer({ min: 1, max: 8000 })), (raw, start, length) => {
        const steps = raw as unknown as PlanStep[];
        const segment = seg(start, length === null ? undefined : start + length, 0);
        for (const type of ['zoom', 'grade'] as const) {
          let expected: unknown;
          try {
            const step = firstOverlapping(steps, type, segment);
            expected = type === 'zoom' ? ((step as { intensity?: number })?.intensity ?? 1) : (step as { lut?: string })?.lut;
          } catch (error) {
            expected = error;
          }
          const actual = () => (type === 'zoom' ? zoomFor(planOf(steps), segment) : gradeLutFor(planOf(steps), segment));
          if (expected instanceof Error) expect(actual).toThrow(expected.message);
          else expect(actual()).toBe(expected);
        }
      }),
      { numRuns: 500 },
    );
  });
});
