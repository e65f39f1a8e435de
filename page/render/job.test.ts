import { describe, expect, it } from 'vitest';
import type { PlanStep, RenderRequest, RenderSettings } from './model';
import { aspectRatioFor, buildRenderJob, encoderSettingsFor, evenFrameSize, frameSizeFor } from './job';
import { writeSubtitleDocument } from './subtitles';
import { cut, keep, planOf, range, THREE_KEEPS_WITH_CROSSFADE_CHAINS, threeKeepsWithCrossfade, twoCaptions } from './testPlans';

const request = (steps: PlanStep[], render: Partial<RenderSettings> = {}, extra: Partial<RenderRequest> = {}): RenderRequest => ({
  inputPath: '/Volumes/Media/talk.mov',
  outputPath: '/Volumes/Media/out.mp4',
  assPath: '/Volumes/Media/out.ass',
  plan: planOf(steps),
  render: { preset: 'youtube_16_9', quality: '1080p', burnCaptions: true, ...render },
  sourceDurationSec: 20,
  ...extra,
});
const filterOf = (args: string[]) => args[args.indexOf('-filter_complex') + 1]!;
const mapsOf = (args: string[]) => args.flatMap((a, i) => (args[i - 1] === '-map' ? [a] : []));

describe('buildRenderJob', () => {
  it('assembles the full argument list with captions over a transition', () => {
    const steps = [...threeKeepsWithCrossfade, ...twoCaptions];
    const job = buildRenderJob(request(steps));
    const chains = [...THREE_KEEPS_WITH_CROSSFADE_CHAINS, "[xf1v]subtitles='/Volumes/Media/out.ass'[ov]"].join(';');
    expect(job.args).toEqual([
      '-hide_banner', '-nostdin', '-y', '-i', '/Volumes/Media/talk.mov',
      '-filter_complex', chains,
      '-map', '[ov]', '-map', '[xf1a]',
      '-c:v', 'libx264', '-crf', '21', '-preset', 'medium', '-pix_fmt', 'yuv420p',
      '-c:a', 'aac', '-b:a', '192k', '-movflags', '+faststart', '-progress', 'pipe:1',
      '/Volumes/Media/out.mp4',
    ]);
    expect(job.outputPath).toBe('/Volumes/Media/out.mp4');
    expect(job.ass).toEqual({
      path: '/Volumes/Media/out.ass',
      content: writeSubtitleDocument(
        [
          { startMs: 1000, endMs: 4000, text: 'Hello {world}', style: 'kinetic' },
          { startMs: 5000, endMs: 7000, text: 'Line one\nLine two', style: 'clean' },
        ],
        { width: 1920, height: 1080 },
      ),
    });
  });

  it.each<[string, PlanStep[], Partial<RenderSettings>, Partial<RenderRequest>]>([
    ['captions not burned in', twoCaptions, { burnCaptions: false }, {}],
    ['only "none" captions', [{ type: 'caption', range: range(0, 1000), style: 'none', text: 'x' }], {}, {}],
    ['a caption starting outside every segment', [keep(0, 1000), { type: 'caption', range: range(2000, 3000), style: 'clean' }], {}, {}],
    ['a caption ending before it starts', [{ type: 'caption', range: range(3000, 1000), style: 'clean' }], {}, {}],
    ['no subtitle path', twoCaptions, {}, { assPath: undefined }],
    ['an empty subtitle path', twoCaptions, {}, { assPath: '' }],
  ])('writes no subtitle chain with %s', (_name, steps, render, extra) => {
    const job = buildRenderJob(request(steps, render, extra));
    expect(filterOf(job.args)).not.toContain('subtitles=');
    expect(mapsOf(job.args)).toEqual(['[cv]', '[ca]']);
    expect(job.ass).toBeUndefined();
  });

  it('uses the plain concat when no transition matches a boundary', () => {
    const steps: PlanStep[] = [keep(0, 1000), keep(2000, 3000), { type: 'transition', atMs: 1500, kind: 'slide', durationMs: 200 }];
    const job = buildRenderJob(request(steps));
    expect(filterOf(job.args).endsWith('[v0][a0][v1][a1]concat=n=2:v=1:a=1[cv][ca]')).toBe(true);
    expect(mapsOf(job.args)).toEqual(['[cv]', '[ca]']);
  });

  it('writes the frame rate and frame size into every segment chain', () => {
    const job = buildRenderJob(request([keep(0, 1000), keep(2000, 3000)], { fps: 25, preset: 'shorts_9_16' }));
    const videoChains = filterOf(job.args).split(';').filter((c) => c.startsWith('[0:v]'));
    expect(videoChains).toHaveLength(2);
    for (const chain of videoChains) expect(chain).toMatch(/scale=1080:1920:force_original_aspect_ratio=increase,crop=1080:1920,setsar=1,fps=25\[v\d\]$/);
  });

  it('tags 4k_hdr output between the pixel format and the audio codec', () => {
    const { args } = buildRenderJob(request([], { preset: 'shorts_9_16', quality: '4k_hdr' }));
    expect(args.slice(args.indexOf('-c:v'), args.indexOf('-c:a'))).toEqual([
      '-c:v', 'libx265', '-crf', '20', '-preset', 'slow', '-pix_fmt', 'yuv420p10le',
      '-color_primaries', 'bt2020', '-color_trc', 'smpte2084', '-colorspace', 'bt2020nc',
    ]);
    expect(filterOf(args)).toContain('scale=2160:3840:');
  });

  it('keeps frame size and rate from preset and quality for a proxy encode', () => {
    const { args } = buildRenderJob(request([], { quality: '4k', proxy: true }));
    expect(args.slice(args.indexOf('-c:v'), args.indexOf('-c:a'))).toEqual([
      '-c:v', 'libx264', '-crf', '30', '-preset', 'ultrafast', '-pix_fmt', 'yuv420p',
    ]);
    expect(filterOf(args)).toContain('scale=3840:2160:');
  });

  it('takes each segment sound from silence for a source without audio', () => {
    const steps: PlanStep[] = [keep(0, 2000), keep(3000, 4000), { type: 'transition', atMs: 2000, kind: 'crossfade', durationMs: 500 }];
    const silent = buildRenderJob(request(steps, {}, { sourceHasAudio: false }));
    const audioChains = filterOf(silent.args).split(';').filter((c) => /\[a\d\]$/.test(c));
    expect(audioChains).toEqual([
      'anullsrc=r=48000:cl=stereo,atrim=duration=2.500,asetpts=PTS-STARTPTS[a0]',
      'anullsrc=r=48000:cl=stereo,atrim=duration=1.000,asetpts=PTS-STARTPTS[a1]',
    ]);
    expect(filterOf(silent.args)).not.toContain('[0:a]');
    // With audio present or unknown, nothing changes.
    const withAudio = buildRenderJob(request(steps, {}, { sourceHasAudio: true }));
    expect(withAudio.args).toEqual(buildRenderJob(request(steps)).args);
    expect(filterOf(withAudio.args)).toContain('[0:a]atrim=start=0.000:end=2.500,asetpts=PTS-STARTPTS[a0]');
  });

  it('reads the input sound for a silent source of unknown length, having no length for silence', () => {
    const { args } = buildRenderJob(request([], {}, { sourceHasAudio: false, sourceDurationSec: undefined }));
    expect(filterOf(args)).toContain('[0:a]atrim=start=0.000,asetpts=PTS-STARTPTS[a0]');
  });

  it.each<[string, PlanStep[], number | undefined, number]>([
    ['three keeps with a crossfade', threeKeepsWithCrossfade, 20, 11000],
    ['the same keeps without the crossfade', threeKeepsWithCrossfade.slice(0, 5), 20, 11000],
    ['crossfades at two boundaries', [keep(0, 2000), keep(2000, 4000), keep(4000, 6000),
      { type: 'transition', atMs: 2000, kind: 'wipe', durationMs: 300 }, { type: 'transition', atMs: 4000, kind: 'slide', durationMs: 700 }], 20, 6000],
    ['the whole source', [], 12.3456, 12346],
    ['overlapping cuts', [cut(2500, 4000), cut(2000, 3000)], 10, 8000],
    ['a cut running backwards', [cut(5000, 3000)], 10, 12000],
    ['a fractional keep', [keep(0, 1000.6)], 20, 1001],
    ['a source of unknown length', [], undefined, 0],
    ['nothing kept', [keep(5000, 5000)], 20, 0],
  ])('reports the output length of %s', (_name, steps, sourceDurationSec, outputMs) => {
    expect(buildRenderJob(request(steps, {}, { sourceDurationSec })).outputMs).toBe(outputMs);
  });

  it.each<[string, RenderRequest, string]>([
    ['a plan without steps', { ...request([]), plan: { id: 'p' } as never }, 'the edit plan has no steps list'],
    ['a keep without a range', request([{ type: 'keep' } as never]), 'step 1 of the edit plan ("keep") has no range'],
    ['a zoom without a range', request([keep(0, 1000), { type: 'zoom', intensity: 2 } as never]), 'step 2 of the edit plan ("zoom") has no range'],
    ['a burned caption without a range', request([{ type: 'caption', style: 'clean' } as never]), 'step 1 of the edit plan ("caption") has no range'],
    ['an unknown quality', request([], { quality: '8k' as never }), 'there are no encoder settings for the render quality "8k"'],
  ])('refuses %s with a message for the user', (_name, req, message) => {
    expect(() => buildRenderJob(req)).toThrow(new Error(message));
  });

  it('accepts an unknown quality for a proxy encode, at the large frame size', () => {
    const { args } = buildRenderJob(request([], { quality: '8k' as never, proxy: true }));
    expect(filterOf(args)).toContain('scale=3840:2160:');
  });
});

describe('presets and encoders', () => {
  it.each<[string, string, { width: number; height: number } | undefined, { width: number; height: number }]>([
    ['youtube_16_9', '1080p', undefined, { width: 1920, height: 1080 }],
    ['youtube_16_9', '4k', { width: 640, height: 480 }, { width: 3840, height: 2160 }],
    ['shorts_9_16', '1080p', undefined, { width: 1080, height: 1920 }],
    ['tiktok_9_16', '4k_hdr', undefined, { width: 2160, height: 3840 }],
    ['custom', '1080p', { width: 1279, height: 719 }, { width: 1278, height: 718 }],
    ['custom', '4k', { width: 640, height: 480 }, { width: 640, height: 480 }],
    ['custom', '1080p', undefined, { width: 1920, height: 1080 }],
    ['custom', '4k', undefined, { width: 3840, height: 2160 }],
    ['square_1_1', '1080p', undefined, { width: 1920, height: 1080 }],
  ])('%s at %s from source %j gives %j', (preset, quality, source, frame) => {
    expect(frameSizeFor(preset, quality, source)).toEqual(frame);
  });

  it('gives aspect ratios and even sizes', () => {
    expect(['youtube_16_9', 'shorts_9_16', 'tiktok_9_16', 'custom', 'other'].map(aspectRatioFor)).toEqual([16 / 9, 9 / 16, 9 / 16, 16 / 9, undefined]);
    expect(evenFrameSize({ width: 1, height: 2 })).toEqual({ width: 0, height: 2 });
  });

  it.each([
    ['1080p', false, { vcodec: 'libx264', crf: 21, preset: 'medium', pixFmt: 'yuv420p', extra: [] }],
    ['4k', false, { vcodec: 'libx264', crf: 19, preset: 'slow', pixFmt: 'yuv420p', extra: [] }],
    ['4k_hdr', false, { vcodec: 'libx265', crf: 20, preset: 'slow', pixFmt: 'yuv420p10le', extra: ['-color_primaries', 'bt2020', '-color_trc', 'smpte2084', '-colorspace', 'bt2020nc'] }],
    ['4k_hdr', true, { vcodec: 'libx264', crf: 30, preset: 'ultrafast', pixFmt: 'yuv420p', extra: [] }],
  ])('encodes %s (proxy %s)', (quality, proxy, settings) => {
    expect(encoderSettingsFor(quality, proxy)).toEqual(settings);
  });
});
