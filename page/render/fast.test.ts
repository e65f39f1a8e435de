import { describe, expect, it } from 'vitest';
import { buildFastRenderJob, fastLookText, groupSegments, lookPreviewParts, lookRgbStages, lookStageLook, MAX_INPUTS, rgbStagesOfPlan, sharedLookParts } from './fast';
import { buildRenderJob } from './job';
import type { PlanStep, RenderRequest, SourceInfo, TimelineSegment } from './model';
import { CINEMATIC, FILL, h264Source, keep, planOf, range, threeKeepsWithCrossfade, twoCaptions, WARM } from './testPlans';

const request = (steps: PlanStep[], extra: Partial<RenderRequest> = {}): RenderRequest => ({
  inputPath: '/Volumes/Media/talk.mov',
  outputPath: '/Volumes/Media/out.mp4',
  assPath: '/Volumes/Media/out.ass',
  plan: planOf(steps),
  render: { preset: 'youtube_16_9', quality: '1080p', burnCaptions: true },
  sourceDurationSec: 60,
  ...extra,
});
const filterOf = (args: string[]) => args[args.indexOf('-filter_complex') + 1]!;
const inputsOf = (args: string[]) => args.slice(3, args.indexOf('-filter_complex'));
const IN = '/Volumes/Media/talk.mov';
const segment = (inStartMs: number, inEndMs: number): TimelineSegment => ({ inStartMs, inEndMs, outStartMs: 0 });

const WARM_BALANCE = WARM.slice(0, WARM.indexOf(',eq='));
const WARM_EQ = WARM.slice(WARM.indexOf(',eq=') + 1);
const CINEMATIC_RGB = CINEMATIC.slice(0, CINEMATIC.indexOf(',eq='));
const CINEMATIC_EQ = CINEMATIC.slice(CINEMATIC.indexOf(',eq=') + 1);
const FRAMED = 'format=yuv420p,crop=1920:1080:0:0,scale=1920:1080,setsar=1,fps=30,trim=duration=1.600';

describe('buildFastRenderJob', () => {
  it('seeks one picture input per group of nearby segments and cuts each segment from half a second in', () => {
    // Sorted: [0, 1000) | gap 9 s | [10000.5, 12000), [11000, 11500) overlapping it | gap 8 s | [20000, 21000), [21500, 22500).
    const steps = [keep(20000, 21000), keep(0, 1000), keep(21500, 22500), keep(10000.5, 12000), keep(11000, 11500)];
    const args = buildFastRenderJob(request(steps)).args;
    expect(inputsOf(args)).toEqual([
      '-i', IN,
      '-ss', '9.500', '-i', IN,
      '-ss', '10.500', '-i', IN,
      '-ss', '19.500', '-i', IN,
      '-vn', '-i', IN,
    ]);
    expect(filterOf(args).split(';')).toEqual([
      `[0:v]trim=start=0.000:end=1.000,setpts=PTS-STARTPTS,${FILL}[v0]`,
      '[4:a]atrim=start=0.000:end=1.000,asetpts=PTS-STARTPTS[a0]',
      // 10000.5 ms is written "10.001" by the exact job; the shifted text keeps that instant.
      `[1:v]trim=start=0.501:end=2.500,setpts=PTS-STARTPTS,${FILL}[v1]`,
      '[4:a]atrim=start=10.001:end=12.000,asetpts=PTS-STARTPTS[a1]',
      `[2:v]trim=start=0.500:end=1.000,setpts=PTS-STARTPTS,${FILL}[v2]`,
      '[4:a]atrim=start=11.000:end=11.500,asetpts=PTS-STARTPTS[a2]',
      `[3:v]trim=start=0.500:end=1.500,setpts=PTS-STARTPTS,${FILL}[v3]`,
      '[4:a]atrim=start=20.000:end=21.000,asetpts=PTS-STARTPTS[a3]',
      `[3:v]trim=start=2.000:end=3.000,setpts=PTS-STARTPTS,${FILL}[v4]`,
      '[4:a]atrim=start=21.500:end=22.500,asetpts=PTS-STARTPTS[a4]',
      '[v0][a0][v1][a1][v2][a2][v3][a3][v4][a4]concat=n=5:v=1:a=1[cv][ca]',
    ]);
  });

  it('writes the exact job with baked looks when the segments lie close together', () => {
    const steps = [...threeKeepsWithCrossfade, ...twoCaptions];
    const lut = "/home/u/.cache/quarlo/looks/a'b:c.cube";
    const fast = buildFastRenderJob(request(steps, { sourceDurationSec: 20, lookLuts: { [WARM_BALANCE]: lut } }));
    const exact = buildRenderJob(request(steps, { sourceDurationSec: 20 }));
    const baked = `format=rgb24,format=gbrp16le,lut3d=file='/home/u/.cache/quarlo/looks/a\\'\\''b\\:c.cube',format=rgb24,${WARM_EQ}`;
    expect(fast.args).toEqual(exact.args.map((arg) => arg.split(WARM).join(baked)));
    expect(filterOf(fast.args)).toContain(baked);
    expect(fast.ass).toEqual(exact.ass);
    expect(fast.outputPath).toBe(exact.outputPath);
  });

  it('reads the sound from the start of the file, on an input of its own with the picture left undecoded when the first picture input seeks', () => {
    const args = buildFastRenderJob(request([keep(30000, 31000)])).args;
    expect(inputsOf(args)).toEqual(['-ss', '29.500', '-i', IN, '-vn', '-i', IN]);
    expect(filterOf(args).split(';').slice(0, 2)).toEqual([
      `[0:v]trim=start=0.500:end=1.500,setpts=PTS-STARTPTS,${FILL}[v0]`,
      '[1:a]atrim=start=30.000:end=31.000,asetpts=PTS-STARTPTS[a0]',
    ]);
  });

  const probed = (fields: Partial<SourceInfo>): SourceInfo => ({
    durationSec: 60, hasVideo: true, hasAudio: true, coverArt: false, sampleAspect: 1, startSec: 0,
    colorTransfer: 'bt709', colorPrimaries: 'bt709', colorSpace: 'bt709', colorRange: 'tv', ...fields,
  });

  it('reads the real video stream behind a cover picture on every seeking input', () => {
    const args = buildFastRenderJob(request([keep(0, 1000), keep(30000, 31000)], { sourceInfo: probed({ videoStream: 1 }) })).args;
    expect(filterOf(args)).toContain('[0:v:1]trim=start=0.000:end=1.000,');
    expect(filterOf(args)).toContain('[1:v:1]trim=start=0.500:end=1.500,');
  });

  it('decodes a transport stream from the start in one input, as the exact job does', () => {
    const plan = { sourceInfo: probed({ seekable: false }) };
    const steps = [keep(700, 1500), keep(30000, 31000)];
    const fast = buildFastRenderJob(request(steps, plan)).args;
    expect(inputsOf(fast)).toEqual(['-i', IN]);
    expect(filterOf(fast)).toBe(filterOf(buildRenderJob(request(steps, plan)).args));
  });

  it('takes the sound of a silent source from generated silence on every input', () => {
    const args = buildFastRenderJob(request([keep(0, 1000), keep(30000, 31000)], { sourceHasAudio: false })).args;
    expect(inputsOf(args)).toEqual(['-i', IN, '-ss', '29.500', '-i', IN]);
    expect(filterOf(args)).toContain('[1:v]trim=start=0.500:end=1.500,');
    expect(filterOf(args)).toContain('anullsrc=r=48000:cl=stereo,atrim=duration=1.000,asetpts=PTS-STARTPTS[a1]');
    expect(filterOf(args)).not.toContain(':a]');
  });
});

describe('one grade per look and input', () => {
  const source = h264Source({ durationSec: 60 });
  const FRAME = 'scale=1920:1080,setsar=1,fps=30';
  const LUT = (file: string) => `format=rgb24,format=gbrp16le,lut3d=file='${file}',format=rgb24`;

  it('grades the frames the segments of a look take, and the frame after each, once; each segment cuts and crops the graded stream', () => {
    // Warm over the first two keeps (the second zoomed, with a crossfade into it), none on the third, cinematic on the far fourth, alone on its input.
    const steps: PlanStep[] = [
      keep(1000, 2000), keep(3000, 4000), keep(5000, 6000), keep(30000, 31000),
      { type: 'zoom', range: range(3000, 4000), intensity: 1.5 },
      { type: 'grade', range: range(0, 4000), lut: 'warm' },
      { type: 'grade', range: range(30000, 31000), lut: 'cinematic' },
      { type: 'transition', atMs: 1000, kind: 'crossfade', durationMs: 500 },
    ];
    const lookLuts = { [WARM_BALANCE]: '/c/warm.cube', [CINEMATIC_RGB]: '/c/cin.cube' };
    const args = buildFastRenderJob(request(steps, { sourceInfo: source, lookLuts })).args;
    expect(inputsOf(args)).toEqual(['-ss', '0.500', '-i', IN, '-ss', '29.500', '-i', IN, '-vn', '-i', IN]);
    const chains = filterOf(args).split(';');
    expect(chains.slice(0, 7)).toEqual([
      `[0:v]select='between(t,0.500,2.250)+between(prev_t,0.500,2.250)+between(t,2.500,3.750)+between(prev_t,2.500,3.750)',format=yuv420p,${LUT('/c/warm.cube')},${WARM_EQ},split=2[g0_0_0][g0_0_1]`,
      `[g0_0_0]trim=start=0.500:end=2.035,setpts=PTS-STARTPTS,crop=1920:1080:0:0,${FRAME},trim=duration=1.535[v0]`,
      '[2:a]atrim=start=1.000:end=2.500,asetpts=PTS-STARTPTS[a0]',
      `[g0_0_1]trim=start=2.500:end=3.500,setpts=PTS-STARTPTS,crop=1280:720:320:180,${FRAME},trim=duration=1.000[v1]`,
      '[2:a]atrim=start=3.000:end=4.000,asetpts=PTS-STARTPTS[a1]',
      `[0:v]trim=start=4.500:end=5.500,setpts=PTS-STARTPTS,format=yuv420p,crop=1920:1080:0:0,${FRAME},trim=duration=1.000[v2]`,
      '[2:a]atrim=start=5.000:end=6.000,asetpts=PTS-STARTPTS[a2]',
    ]);
    // Alone on its input, the cinematic segment is graded as the exact job grades it.
    expect(chains[7]).toBe(`[1:v]trim=start=0.500:end=1.500,setpts=PTS-STARTPTS,format=yuv420p,crop=1920:1080:0:0,${LUT('/c/cin.cube')},${CINEMATIC_EQ},${FRAME},trim=duration=1.000[v3]`);
  });

  it('hands the graded stream of many segments to a selection per run of them, in front of their trims', () => {
    // 9 keeps on one input: runs of 3.
    const steps: PlanStep[] = [
      ...Array.from({ length: 9 }, (_, i) => keep(i * 2000, i * 2000 + 1500)),
      { type: 'grade', range: range(0, 18000), lut: 'warm' },
    ];
    const chains = filterOf(buildFastRenderJob(request(steps, { sourceInfo: source, lookLuts: { [WARM_BALANCE]: '/c/warm.cube' } })).args).split(';');
    expect(chains[0]).toMatch(/^\[0:v\]select='between\(t,0\.000,1\.750\)\+.*brightness=0\.02,split=3\[g0_0_r0\]\[g0_0_r1\]\[g0_0_r2\]$/);
    expect(chains.slice(1, 4)).toEqual([
      "[g0_0_r0]select='between(t,0.000,5.750)+between(prev_t,0.000,5.750)',split=3[g0_0_0_0][g0_0_0_1][g0_0_0_2]",
      "[g0_0_r1]select='between(t,5.990,11.750)+between(prev_t,5.990,11.750)',split=3[g0_0_1_0][g0_0_1_1][g0_0_1_2]",
      "[g0_0_r2]select='between(t,11.990,17.750)+between(prev_t,11.990,17.750)',split=3[g0_0_2_0][g0_0_2_1][g0_0_2_2]",
    ]);
    expect(chains).toContain(`[g0_0_1_1]trim=start=8.000:end=9.500,setpts=PTS-STARTPTS,crop=1920:1080:0:0,${FRAME},trim=duration=1.500[v4]`);
  });

  it.each<[string, Partial<SourceInfo>, Record<string, string>]>([
    ['without a baked LUT', {}, {}],
    ['on an interlaced source', { fieldOrder: 'tt' }, { [WARM_BALANCE]: '/c/warm.cube' }],
    ['on an HDR source', { pixelFormat: 'yuv420p10le', colorTransfer: 'smpte2084' }, { [WARM_BALANCE]: '/c/warm.cube' }],
  ])('grades each segment on its own %s', (_name, change, lookLuts) => {
    const steps: PlanStep[] = [keep(1000, 2000), keep(3000, 4000), { type: 'grade', range: range(0, 4000), lut: 'warm' }];
    const filter = filterOf(buildFastRenderJob(request(steps, { sourceInfo: h264Source({ durationSec: 60, ...change }), lookLuts })).args);
    expect(filter).not.toContain('select=');
    expect(filter.split('colorbalance=').length + filter.split('lut3d=').length).toBe(4);
  });

  it('leaves the filters after the per-pixel ones to each segment, after its crop', () => {
    const luts = Object.fromEntries(lookRgbStages('vintage').map((stage, i) => [stage, `/c/${i}.cube`]));
    expect(sharedLookParts('vintage', luts)).toEqual({
      shared: `${LUT('/c/0.cube')},eq=contrast=0.92:saturation=0.78:brightness=0.02,format=gbrp,format=gbrp16le,lut3d=file='/c/1.cube',format=gbrp`,
      rest: 'noise=alls=8:allf=t,vignette=PI/5',
    });
    expect(sharedLookParts('vintage', {})).toBeUndefined();
  });
});

describe('the look stage', () => {
  const cinematicAll = [keep(1000, 3000), keep(5000, 7000), { type: 'grade', range: range(0, 60000), lut: 'cinematic' } as PlanStep];
  const staged = (change: Partial<SourceInfo>, steps = cinematicAll, extra: Partial<RenderRequest> = {}) =>
    request(steps, { sourceInfo: h264Source({ constantFrameRate: '30000/1001', ...change }), sourceDimensions: { width: 1920, height: 1080 }, ...extra });

  it('decodes the picture raw from a frame before the first graded one to past the last, grades it with the whole look, and reads it as pipe:0 at its time', () => {
    const steps = [keep(1000, 3000), keep(5000, 7000), keep(9000, 10000), { type: 'grade', range: range(0, 8000), lut: 'cinematic' } as PlanStep];
    const job = buildFastRenderJob(staged({ colorSpace: 'bt709', colorRange: 'tv' }, steps));
    expect(job.lookStage?.decoder).toEqual([
      // Frame 14 (at 14 × 1001 / 30000 s) is the last one at least half a second before the first graded one.
      '-hide_banner', '-nostdin', '-v', 'error', '-y', '-ss', '0.467133', '-i', IN, '-map', '0:v:0', '-fps_mode', 'passthrough', '-t', '7.533', '-f', 'rawvideo', '-pix_fmt', 'yuv420p',
    ]);
    expect(job.lookStage?.stage).toEqual(['--size', '1920x1080', '--colorspace', 'bt709', '--filter', CINEMATIC]);
    const args = job.lookStage!.args;
    // The seeking input and the sound as in the fast job, then the graded frames.
    expect(inputsOf(args)).toEqual(['-ss', '0.500', '-i', IN, '-vn', '-i', IN, '-itsoffset', '0.467133', '-f', 'rawvideo', '-pix_fmt', 'yuv420p', '-s', '1920x1080', '-framerate', '30000/1001', '-i', 'pipe:0']);
    const graph = filterOf(args);
    expect(graph.startsWith('[2:v]setparams=range=tv:colorspace=bt709,settb=1/30000000,split=2[lg0][lg1];')).toBe(true);
    expect(graph).toContain('[lg0]trim=start=1.000:end=3.000,setpts=PTS-STARTPTS,crop=1920:1080:0:0,scale=1920:1080');
    expect(graph).toContain('[1:a]atrim=start=1.000:end=3.000');
    // The segment without the look reads the seeking input, ungraded.
    expect(graph).toContain('[0:v]trim=start=8.500:end=9.500,setpts=PTS-STARTPTS,format=yuv420p,crop=1920:1080:0:0,scale=1920:1080');
    expect(graph).not.toContain('curves');
    // The job itself stays what runs without the stage installed.
    expect(filterOf(job.args)).toContain('curves');
  });

  it.each<[string, Partial<SourceInfo>, PlanStep[], Partial<RenderRequest>, string]>([
    ['a variable frame rate', { constantFrameRate: undefined }, cinematicAll, {}, 'no constant frame rate'],
    ['a full-range picture', { colorRange: 'pc' }, cinematicAll, {}, 'not limited-range 8-bit 4:2:0'],
    ['10-bit', { pixelFormat: 'yuv420p10le' }, cinematicAll, {}, 'not limited-range 8-bit 4:2:0'],
    ['interlaced', { fieldOrder: 'tt' }, cinematicAll, {}, 'not progressive'],
    ['HDR', { colorTransfer: 'smpte2084', colorPrimaries: 'bt2020', colorSpace: 'bt2020nc' }, cinematicAll, {}, 'colours the look table is not made for'],
    ['a transport stream', { seekable: false }, cinematicAll, {}, 'timestamps that cannot be trusted'],
    ['a late first frame', { startSec: 0.033 }, cinematicAll, {}, 'the picture does not start at 0'],
    ['a turned picture', { rotation: 90 }, cinematicAll, {}, 'a turned picture or non-square pixels'],
    ['two looks', {}, [keep(1000, 3000), keep(5000, 7000), { type: 'grade', range: range(0, 4000), lut: 'cinematic' }, { type: 'grade', range: range(4000, 60000), lut: 'warm' }], {}, 'more than one look'],
    ['no look', {}, [keep(1000, 3000)], {}, 'no look'],
    ['8 segments', {}, [...Array.from({ length: 8 }, (_, i) => keep(i * 1000, i * 1000 + 500)), { type: 'grade', range: range(0, 60000), lut: 'cinematic' }], {}, 'many segments'],
    ['overlapping keeps', {}, [keep(1000, 3000), keep(2000, 4000), { type: 'grade', range: range(0, 60000), lut: 'cinematic' }], {}, 'graded stretches out of order or overlapping'],
    ['a look with grain', {}, [keep(1000, 3000), { type: 'grade', range: range(0, 60000), lut: 'vintage' }], {}, 'a look with filters beyond one table'],
    ['an HDR output', {}, cinematicAll, { render: { preset: 'youtube_16_9', quality: '4k_hdr', burnCaptions: true } }, 'an HDR output'],
  ])('keeps the look in the graph for %s', (_name, change, steps, extra, reason) => {
    const chosen = staged(change, steps, extra);
    expect(lookStageLook(chosen)).toEqual({ reason });
    expect(buildFastRenderJob(chosen).lookStage).toBeUndefined();
  });
});

describe('the picture and sound of many segments', () => {
  // 21 segments on one input: runs of 5, the last alone.
  const steps = Array.from({ length: 20 }, (_, i): PlanStep => ({ type: 'cut', range: range(i * 2000 + 800, i * 2000 + 1200) }));
  const chains = filterOf(buildFastRenderJob(request(steps, { sourceInfo: h264Source({ durationSec: 60 }) })).args).split(';');

  it('selects the frames from the first start to the last end and tail of each run of consecutive segments once, and the frame after, in front of their trims', () => {
    const span = (from: string, to: string) => `select='between(t,${from},${to})+between(prev_t,${from},${to})'`;
    expect(chains.filter((chain) => chain.startsWith('[0:v]'))).toEqual([
      `[0:v]${span('0.000', '9.050')},split=5[p0_0_0][p0_0_1][p0_0_2][p0_0_3][p0_0_4]`,
      `[0:v]${span('9.190', '19.050')},split=5[p0_1_0][p0_1_1][p0_1_2][p0_1_3][p0_1_4]`,
      `[0:v]${span('19.190', '29.050')},split=5[p0_2_0][p0_2_1][p0_2_2][p0_2_3][p0_2_4]`,
      `[0:v]${span('29.190', '39.050')},split=5[p0_3_0][p0_3_1][p0_3_2][p0_3_3][p0_3_4]`,
      `[0:v]${span('39.190', '60.250')}[p0_4_0]`,
    ]);
    expect(chains).toContain(`[p0_0_1]trim=start=1.200:end=2.800,setpts=PTS-STARTPTS,${FRAMED}[v1]`);
    expect(chains).toContain(`[p0_4_0]trim=start=39.200:end=60.000,setpts=PTS-STARTPTS,${FRAMED.replace('1.600', '20.800')}[v20]`);
  });

  it('selects the sound frames from the first start to the last end of each group of consecutive segments once, and the frame after, in front of their trims', () => {
    const reaches = (from: string, to: string, before: string) => `gt(t+samples_n/sample_rate,${from})*lte(t,${to})+between(prev_t,${before},${to})`;
    expect(chains.filter((chain) => chain.startsWith('[0:a]'))).toEqual([
      `[0:a]aselect='${reaches('0.000', '8.810', '0.000')}',asplit=5[s0_0][s0_1][s0_2][s0_3][s0_4]`,
      `[0:a]aselect='${reaches('9.190', '18.810', '8.700')}',asplit=5[s1_0][s1_1][s1_2][s1_3][s1_4]`,
      `[0:a]aselect='${reaches('19.190', '28.810', '18.700')}',asplit=5[s2_0][s2_1][s2_2][s2_3][s2_4]`,
      `[0:a]aselect='${reaches('29.190', '38.810', '28.700')}',asplit=5[s3_0][s3_1][s3_2][s3_3][s3_4]`,
      `[0:a]aselect='${reaches('39.190', '60.010', '38.700')}'[s4_0]`,
    ]);
    expect(chains).toContain('[s0_1]atrim=start=1.200:end=2.800,asetpts=PTS-STARTPTS[a1]');
    expect(chains).toContain('[s4_0]atrim=start=39.200:end=60.000,asetpts=PTS-STARTPTS[a20]');
  });
});

describe('threads', () => {
  const ONE = ['-filter_complex_threads', '1', '-threads', '1', '-ss', '29.500', '-i', IN, '-threads', '1', '-vn', '-i', IN];
  const DEFAULT = ['-ss', '29.500', '-i', IN, '-vn', '-i', IN];
  it.each<[number | undefined, string[]]>([
    [1, ONE],
    [2, ONE],
    [4, DEFAULT],
    [8, DEFAULT],
    [undefined, DEFAULT],
    [0, DEFAULT],
    [Number.NaN, DEFAULT],
  ])('%s processors: %j before the graph', (cpuCount, expected) => {
    const args = buildFastRenderJob(request([keep(30000, 31000)], { cpuCount })).args;
    expect(args.slice(3, args.indexOf('-filter_complex'))).toEqual(expected);
  });
});

describe('groupSegments', () => {
  it.each<[string, TimelineSegment[], number[], number[][]]>([
    ['nothing', [], [], []],
    ['a gap of 3 s stays on one input, a longer one seeks', [segment(0, 1000), segment(4000, 5000), segment(8001, 9000)], [], [[0, 1], [2]]],
    ['a transition extension counts as decoded', [segment(0, 1000), segment(5000, 6000)], [1500], [[0, 1]]],
    ['an overlapping keep gets its own input', [segment(0, 5000), segment(3000, 8000), segment(8000, 9000)], [], [[0], [1, 2]]],
  ])('%s', (_name, segments, extensions, groups) => {
    expect(groupSegments(segments, extensions)).toEqual(groups);
  });

  it('splits 300 back-to-back cuts into groups small enough to hand frames over cheaply', () => {
    const segments = Array.from({ length: 301 }, (_, i) => segment(i * 2000 - (i === 0 ? 0 : 800), i * 2000 + 1200));
    const groups = groupSegments(segments, []);
    expect(groups.map((g) => g.length)).toEqual([...Array<number>(17).fill(17), 12]);
    expect(groups.flat()).toEqual(segments.map((_, i) => i));
  });

  it('merges across the smallest gaps when far-apart segments would need too many inputs', () => {
    const segments = Array.from({ length: 40 }, (_, i) => segment(i * 20000 + (i === 7 ? 10000 : 0), i * 20000 + 1000));
    const groups = groupSegments(segments, []);
    expect(groups).toHaveLength(MAX_INPUTS);
    expect(groups.flat()).toEqual(segments.map((_, i) => i));
    // The segment after the largest gap still starts a group of its own.
    expect(groups.some((g) => g[0] === 7)).toBe(true);
  });
});

describe('baked looks', () => {
  it.each<[string, string[]]>([
    ['cinematic', [CINEMATIC_RGB]],
    ['warm', [WARM_BALANCE]],
    ['vintage', ["curves=all='0/0.07 0.5/0.5 1/0.93'", 'colorbalance=rs=0.06:gs=0.02:bs=-0.06:rm=0.04:gm=0.0:bm=-0.04']],
    ['noir', ["curves=all='0/0 0.25/0.15 0.75/0.85 1/1'"]],
    ['unknown look', [CINEMATIC_RGB]],
  ])('the RGB stages of %s', (look, stages) => {
    expect(lookRgbStages(look)).toEqual(stages);
  });

  it.each<[string, string, string[]]>([
    ['cinematic', CINEMATIC, []],
    ['vintage', "curves=all='0/0.07 0.5/0.5 1/0.93',eq=contrast=0.92:saturation=0.78:brightness=0.02,colorbalance=rs=0.06:gs=0.02:bs=-0.06:rm=0.04:gm=0.0:bm=-0.04", ['noise', 'vignette']],
    ['noir', "eq=saturation=0:contrast=1.35:brightness=-0.02,curves=all='0/0 0.25/0.15 0.75/0.85 1/1'", ['unsharp']],
    ['cool', 'colorbalance=rs=-0.10:gs=0.02:bs=0.12:rm=-0.06:gm=0.0:bm=0.10:rh=-0.05:gh=0.0:bh=0.08,eq=contrast=1.05:saturation=1.02:brightness=-0.01', []],
  ])('a preview table holds the per-pixel filters of %s; the rest is named', (look, perPixel, leftOut) => {
    expect(lookPreviewParts(look)).toEqual({ perPixel, leftOut });
  });

  it('enters and leaves each LUT through the RGB format the exact chain has there', () => {
    const luts = Object.fromEntries(lookRgbStages('vintage').map((stage, i) => [stage, `/c/${i}.cube`]));
    expect(fastLookText('vintage', luts).split(',')).toEqual([
      'format=rgb24', 'format=gbrp16le', "lut3d=file='/c/0.cube'", 'format=rgb24',
      'eq=contrast=0.92:saturation=0.78:brightness=0.02',
      'format=gbrp', 'format=gbrp16le', "lut3d=file='/c/1.cube'", 'format=gbrp',
      'noise=alls=8:allf=t', 'vignette=PI/5',
    ]);
    expect(fastLookText('cinematic', {})).toBe(CINEMATIC);
    expect(fastLookText('cinematic', { [CINEMATIC_RGB]: '/c/x.cube' })).toBe(
      `format=rgb24,format=gbrp16le,lut3d=file='/c/x.cube',format=rgb24,${CINEMATIC_EQ}`,
    );
  });

  it('lists the stages to bake for the looks the segments use, once each', () => {
    const steps: PlanStep[] = [
      keep(0, 1000),
      keep(2000, 3000),
      keep(4000, 5000),
      { type: 'grade', range: range(0, 1000), lut: 'warm' },
      { type: 'grade', range: range(2000, 3000), lut: 'warm' },
      { type: 'grade', range: range(4000, 5000), lut: 'noir' },
      { type: 'grade', range: range(8000, 9000), lut: 'cool' },
    ];
    expect(rgbStagesOfPlan(planOf(steps), 10)).toEqual([WARM_BALANCE, "curves=all='0/0 0.25/0.15 0.75/0.85 1/1'"]);
  });
});
