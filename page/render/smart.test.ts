import { describe, expect, it } from 'vitest';
import { buildFastRenderJob, buildSmartRenderJob, frameRateFraction, smartRenderBlockers, type PlanStep, type RenderRequest, type SourceInfo } from './index';
import { h264Source, keep, planOf, range } from './testPlans';

const phone = h264Source();

function request(steps: PlanStep[], change: Partial<RenderRequest> = {}, source: Partial<SourceInfo> = {}): RenderRequest {
  return {
    inputPath: '/v/in.mp4',
    outputPath: '/v/out.mp4',
    plan: planOf(steps),
    render: { preset: 'youtube_16_9', quality: '1080p', burnCaptions: true },
    sourceDimensions: { width: source.width ?? 1920, height: source.height ?? 1080 },
    sourceHasAudio: true,
    sourceInfo: { ...phone, ...source },
    ...change,
  };
}

const cuts = [keep(1000, 2000), keep(3000, 4500)];

describe('smartRenderBlockers', () => {
  it.each<[string, PlanStep[], Partial<RenderRequest>, Partial<SourceInfo>, string[]]>([
    ['a cut-only edit of a 1080p30 H.264 source', cuts, {}, {}, []],
    ['a colour look', [...cuts, { type: 'grade', range: range(0, 12000), lut: 'warm' }], {}, {}, ['look']],
    ['a zoom', [...cuts, { type: 'zoom', range: range(1000, 1500), intensity: 1.2 }], {}, {}, ['zoom']],
    ['a zoom of 1 changes nothing', [...cuts, { type: 'zoom', range: range(1000, 1500), intensity: 1 }], {}, {}, []],
    ['a burned-in caption', [...cuts, { type: 'caption', range: range(1000, 1500), style: 'clean', text: 'Hi' }], {}, {}, ['captions']],
    ['a caption not burned in', [...cuts, { type: 'caption', range: range(1000, 1500), style: 'clean', text: 'Hi' }], { render: { preset: 'youtube_16_9', quality: '1080p', burnCaptions: false } }, {}, []],
    ['a transition', [...cuts, { type: 'transition', atMs: 1000, kind: 'crossfade', durationMs: 300 }], {}, {}, ['transition']],
    ['an HEVC source', cuts, {}, { videoCodec: 'hevc' }, ['codec']],
    ['a 4K HDR export', cuts, { render: { preset: 'youtube_16_9', quality: '4k_hdr', burnCaptions: false } }, {}, ['codec', 'size']],
    ['a 720p source at 1080p', cuts, {}, { width: 1280, height: 720 }, ['size']],
    ['a 720p source kept at its own quality', cuts, { render: { preset: 'youtube_16_9', quality: 'original', burnCaptions: false } }, { width: 1280, height: 720 }, []],
    ['a 25 fps source at 1080p', cuts, {}, { fps: 25 }, ['frameRate']],
    ['a 25 fps source kept at its own quality', cuts, { render: { preset: 'youtube_16_9', quality: 'original', burnCaptions: false } }, { fps: 25 }, []],
    ['an interlaced source', cuts, {}, { fieldOrder: 'tt' }, ['picture']],
    ['a turned phone picture', cuts, {}, { rotation: 90 }, ['picture']],
    ['a proxy render', cuts, { render: { preset: 'youtube_16_9', quality: '1080p', burnCaptions: false, proxy: true } }, {}, ['proxy']],
  ])('%s', (_name, steps, change, source, expected) => {
    expect(smartRenderBlockers(request(steps, change, source))).toEqual(expected);
  });
});

describe('buildSmartRenderJob', () => {
  it("runs the exact job's own graph on a stand-in picture, one label per segment, and falls back to the fast job", () => {
    const job = buildSmartRenderJob(request(cuts))!;
    expect(job.fallback).toEqual(buildFastRenderJob(request(cuts)));
    expect(job).toMatchObject({ source: '/v/in.mp4', plannerVideo: '[cv]', plannerAudio: '[ca]', pictureOutputs: 2, frameRate: '30/1' });
    expect(job.plannerGraph).toBe(
      '[fi0]trim=start=1.000:end=2.000,setpts=PTS-STARTPTS,format=yuv420p,crop=16:16:0:0,scale=16:16,setsar=1,fps=30,trim=duration=1.000[v0];' +
        '[0:a]atrim=start=1.000:end=2.000,asetpts=PTS-STARTPTS[a0];' +
        '[fi1]trim=start=3.000:end=4.500,setpts=PTS-STARTPTS,format=yuv420p,crop=16:16:0:0,scale=16:16,setsar=1,fps=30,trim=duration=1.500[v1];' +
        '[0:a]atrim=start=3.000:end=4.500,asetpts=PTS-STARTPTS[a1];' +
        '[v0][a0][v1][a1]concat=n=2:v=1:a=1[cv][ca]',
    );
  });

  it('builds nothing for an edit that does not qualify', () => {
    expect(buildSmartRenderJob(request(cuts, {}, { videoCodec: 'vp9' }))).toBeUndefined();
  });

  it.each([
    [30, '30/1'],
    [25, '25/1'],
    [29.97, '30000/1001'],
    [59.94, '60000/1001'],
    [23.976, '24000/1001'],
    [12.5, '12500/1000'],
  ])('writes %s fps as %s', (fps, fraction) => {
    expect(frameRateFraction(fps)).toBe(fraction);
  });
});
