import { describe, expect, it } from 'vitest';
import { COLOR_LOOKS, type PlanStep, type TimelineSegment, type TransitionPlacement } from './model';
import { buildPlainConcat, buildSegmentChains, buildTransitionGraph, lookFilterFor, xfadeTransitionName } from './graph';
import { buildSegments, placeTransitions } from './timeline';
import { CINEMATIC, FILL, keep, planOf, range, THREE_KEEPS_WITH_CROSSFADE_CHAINS, threeKeepsWithCrossfade, WARM } from './testPlans';

const frame = { width: 1920, height: 1080 };
describe('looks and transition names', () => {
  it('falls back to the cinematic look for unknown or empty names', () => {
    expect(lookFilterFor('warm')).toBe(WARM);
    for (const name of ['', 'sepia', 'constructor', 'Warm']) expect(lookFilterFor(name)).toBe(CINEMATIC);
    expect(new Set(COLOR_LOOKS.map(lookFilterFor)).size).toBe(COLOR_LOOKS.length);
  });

  it('maps transition kinds to xfade names', () => {
    expect([xfadeTransitionName('crossfade'), xfadeTransitionName('wipe'), xfadeTransitionName('slide')]).toEqual([
      'fade',
      'wipeleft',
      'slideleft',
    ]);
  });
});

describe('segment chains', () => {
  const chainsFor = (steps: PlanStep[], segment: TimelineSegment, extensionMs = 0, fps = 30, hasAudio?: boolean) => {
    const chains: string[] = [];
    const pair = buildSegmentChains(chains, segment, 3, extensionMs, planOf(steps), frame, fps, { sourceHasAudio: hasAudio });
    return { chains, pair };
  };
  const segment = { inStartMs: 1000, inEndMs: 3000, outStartMs: 0 };

  it.each<[string, PlanStep[], string]>([
    ['neither zoom nor look', [], `trim=start=1.000:end=3.000,setpts=PTS-STARTPTS,${FILL}`],
    ['zoom of exactly 1', [{ type: 'zoom', range: range(0, 5000), intensity: 1 }], `trim=start=1.000:end=3.000,setpts=PTS-STARTPTS,${FILL}`],
    ['zoom below 1', [{ type: 'zoom', range: range(0, 5000), intensity: 0.5 }], `trim=start=1.000:end=3.000,setpts=PTS-STARTPTS,${FILL}`],
    ['zoom of 4', [{ type: 'zoom', range: range(0, 5000), intensity: 4 }], `trim=start=1.000:end=3.000,setpts=PTS-STARTPTS,crop=iw/4:ih/4,${FILL}`],
    ['unknown look', [{ type: 'grade', range: range(0, 5000), lut: 'teal' }], `trim=start=1.000:end=3.000,setpts=PTS-STARTPTS,${CINEMATIC},${FILL}`],
    ['grade without a look name', [{ type: 'grade', range: range(0, 5000) } as unknown as PlanStep], `trim=start=1.000:end=3.000,setpts=PTS-STARTPTS,${FILL}`],
    ['zoom before look', [{ type: 'grade', range: range(0, 5000), lut: 'warm' }, { type: 'zoom', range: range(0, 5000), intensity: 1.25 }],
      `trim=start=1.000:end=3.000,setpts=PTS-STARTPTS,crop=iw/1.25:ih/1.25,${WARM},${FILL}`],
  ])('video with %s', (_name, steps, filters) => {
    const { chains, pair } = chainsFor(steps, segment);
    expect(chains).toEqual([`[0:v]${filters}[v3]`, '[0:a]atrim=start=1.000:end=3.000,asetpts=PTS-STARTPTS[a3]']);
    expect(pair).toEqual({ v: '[v3]', a: '[a3]' });
  });

  it('extends the trim end, writes the frame rate and leaves open ends open', () => {
    expect(chainsFor([], segment, 62.5, 25).chains).toEqual([
      '[0:v]trim=start=1.000:end=3.063,setpts=PTS-STARTPTS,scale=1920:1080:force_original_aspect_ratio=increase,crop=1920:1080,setsar=1,fps=25[v3]',
      '[0:a]atrim=start=1.000:end=3.063,asetpts=PTS-STARTPTS[a3]',
    ]);
    expect(chainsFor([], { inStartMs: 500, inEndMs: undefined, outStartMs: 0 }).chains).toEqual([
      `[0:v]trim=start=0.500,setpts=PTS-STARTPTS,${FILL}[v3]`,
      '[0:a]atrim=start=0.500,asetpts=PTS-STARTPTS[a3]',
    ]);
  });

  it('takes the sound of a silent source from silence of the trimmed length', () => {
    expect(chainsFor([], segment, 500, 30, false).chains[1]).toBe(
      'anullsrc=r=48000:cl=stereo,atrim=duration=2.500,asetpts=PTS-STARTPTS[a3]',
    );
    expect(chainsFor([], segment, 0, 30, true).chains[1]).toBe('[0:a]atrim=start=1.000:end=3.000,asetpts=PTS-STARTPTS[a3]');
  });
});

describe('graphs', () => {
  const plan = planOf(threeKeepsWithCrossfade);
  const segments = buildSegments(plan, 20);

  it('writes the eleven chains of three keeps with a zoom, a look and a crossfade', () => {
    const graph = buildTransitionGraph(segments, placeTransitions(plan, segments), plan, frame, 30);
    expect(graph.chains).toEqual(THREE_KEEPS_WITH_CROSSFADE_CHAINS);
    expect([graph.videoLabel, graph.audioLabel]).toEqual(['[xf1v]', '[xf1a]']);
  });

  it('concatenates every segment when there is no transition', () => {
    const graph = buildPlainConcat(segments, plan, frame, 30);
    expect(graph.chains[2]).toBe(`[0:v]trim=start=6.000:end=10.000,setpts=PTS-STARTPTS,${WARM},${FILL}[v1]`);
    expect(graph.chains.slice(6)).toEqual(['[v0][a0][v1][a1][v2][a2]concat=n=3:v=1:a=1[cv][ca]']);
    expect([graph.videoLabel, graph.audioLabel]).toEqual(['[cv]', '[ca]']);
  });

  it('passes a single segment and an empty list through concat', () => {
    const one = buildPlainConcat(buildSegments(planOf([]), 5), planOf([]), frame, 30);
    expect(one.chains.at(-1)).toBe('[v0][a0]concat=n=1:v=1:a=1[cv][ca]');
    expect(buildTransitionGraph([], new Map(), planOf([]), frame, 30).chains).toEqual(['concat=n=0:v=1:a=1[cv][ca]']);
  });

  const fourSegments = buildSegments(planOf([keep(0, 2000), keep(2000, 4000), keep(4000, 6000), keep(6000, 8000)]), 10);
  const place = (atMs: number, durationMs = 250): TransitionPlacement => ({ kind: 'wipe', durationMs, atMs });
  const afterSegments = (graph: { chains: string[] }, count: number) => graph.chains.slice(count * 2);

  it.each<[string, Array<[number, TransitionPlacement]>, string[], [string, string]]>([
    ['one placement in the middle', [[1, place(4000)]], [
      '[v0][a0][v1][a1]concat=n=2:v=1:a=1[cr0v][cr0a]',
      '[v2][a2][v3][a3]concat=n=2:v=1:a=1[cr1v][cr1a]',
      '[cr0v]settb=AVTB[xt2a]',
      '[cr1v]settb=AVTB[xt2b]',
      '[xt2a][xt2b]xfade=transition=wipeleft:duration=0.250:offset=4.000[xf2v]',
      '[cr0a][cr1a]acrossfade=d=0.250[xf2a]',
    ], ['[xf2v]', '[xf2a]']],
    ['placements at boundaries 1 and 2', [[1, place(4000)], [2, place(6000, 100)]], [
      '[v0][a0][v1][a1]concat=n=2:v=1:a=1[cr0v][cr0a]',
      '[cr0v]settb=AVTB[xt1a]',
      '[v2]settb=AVTB[xt1b]',
      '[xt1a][xt1b]xfade=transition=wipeleft:duration=0.250:offset=4.000[xf1v]',
      '[cr0a][a2]acrossfade=d=0.250[xf1a]',
      '[xf1v]settb=AVTB[xt2a]',
      '[v3]settb=AVTB[xt2b]',
      '[xt2a][xt2b]xfade=transition=wipeleft:duration=0.100:offset=6.000[xf2v]',
      '[xf1a][a3]acrossfade=d=0.100[xf2a]',
    ], ['[xf2v]', '[xf2a]']],
    ['one placement at boundary 0 joins the bare segments', [[0, place(2000, 1234.5)]], [
      '[v1][a1][v2][a2][v3][a3]concat=n=3:v=1:a=1[cr0v][cr0a]',
      '[v0]settb=AVTB[xt1a]',
      '[cr0v]settb=AVTB[xt1b]',
      '[xt1a][xt1b]xfade=transition=wipeleft:duration=1.234:offset=2.000[xf1v]',
      '[a0][cr0a]acrossfade=d=1.234[xf1a]',
    ], ['[xf1v]', '[xf1a]']],
  ])('counts runs and joins in writing order: %s', (_name, entries, expected, labels) => {
    const graph = buildTransitionGraph(fourSegments, new Map(entries), planOf([]), frame, 30);
    expect(afterSegments(graph, 4)).toEqual(expected);
    expect([graph.videoLabel, graph.audioLabel]).toEqual(labels);
  });

  it('joins two segments at boundary 0 without any run concat', () => {
    const two = fourSegments.slice(0, 2);
    const graph = buildTransitionGraph(two, new Map([[0, place(2000, 62.5)]]), planOf([]), frame, 30);
    expect(graph.chains[0]).toContain('trim=start=0.000:end=2.063');
    expect(afterSegments(graph, 2)).toEqual([
      '[v0]settb=AVTB[xt0a]',
      '[v1]settb=AVTB[xt0b]',
      '[xt0a][xt0b]xfade=transition=wipeleft:duration=0.063:offset=2.000[xf0v]',
      '[a0][a1]acrossfade=d=0.063[xf0a]',
    ]);
  });
});
