import { describe, expect, it } from 'vitest';
import type { PlanStep, RenderRequest, RenderSettings, SourceInfo } from './model';
import { aspectRatioFor, buildRenderJob, encoderSettingsFor, evenFrameSize, frameSizeFor } from './job';
import { cut, FILL, keep, planOf, range, THREE_KEEPS_WITH_CROSSFADE_CHAINS, threeKeepsWithCrossfade, twoCaptions, WARM } from './testPlans';

/** An ordinary source: square pixels, starting at 0, SDR, with sound. */
const source = (durationSec: number, fields: Partial<SourceInfo> = {}): SourceInfo => ({
  durationSec,
  hasVideo: true,
  hasAudio: true,
  coverArt: false,
  sampleAspect: 1,
  startSec: 0,
  colorTransfer: 'bt709',
  colorPrimaries: 'bt709',
  colorSpace: 'bt709',
  colorRange: 'tv',
  ...fields,
});
const request = (steps: PlanStep[], render: Partial<RenderSettings> = {}, extra: Partial<RenderRequest> = {}): RenderRequest => ({
  inputPath: '/Volumes/Media/talk.mov',
  outputPath: '/Volumes/Media/out.mp4',
  assPath: '/Volumes/Media/out.ass',
  plan: planOf(steps),
  render: { preset: 'youtube_16_9', quality: '1080p', burnCaptions: true, ...render },
  sourceDurationSec: 20,
  ...extra,
});
const NOTHING_KEPT = 'the edit keeps nothing of the video: every kept range is empty or lies past the end of the file';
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
      content: [
        '[Script Info]',
        'ScriptType: v4.00+',
        'WrapStyle: 0',
        'ScaledBorderAndShadow: yes',
        'PlayResX: 1920',
        'PlayResY: 1080',
        'YCbCr Matrix: TV.709',
        '',
        '[V4+ Styles]',
        'Format: Name, Fontname, Fontsize, PrimaryColour, SecondaryColour, OutlineColour, BackColour, Bold, Italic, Underline, StrikeOut, ScaleX, ScaleY, Spacing, Angle, BorderStyle, Outline, Shadow, Alignment, MarginL, MarginR, MarginV, Encoding',
        'Style: ql_kinetic,General Sans,64,&H00FFFFFF,&H000000FF,&H00000000,&H80000000,1,0,0,0,100,100,0,0,1,3,1,2,60,60,86,1',
        'Style: ql_clean,General Sans,56,&H00FFFFFF,&H000000FF,&H00000000,&H80000000,0,0,0,0,100,100,0,0,1,2,1,2,60,60,86,1',
        '',
        '[Events]',
        'Format: Layer, Start, End, Style, Name, MarginL, MarginR, MarginV, Effect, Text',
        'Dialogue: 0,0:00:01.00,0:00:04.00,ql_kinetic,,0,0,0,,Hello (world)',
        'Dialogue: 0,0:00:05.00,0:00:07.00,ql_clean,,0,0,0,,Line one\\NLine two',
        '',
      ].join('\n'),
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
  ])('reports the output length of %s', (_name, steps, sourceDurationSec, outputMs) => {
    expect(buildRenderJob(request(steps, {}, { sourceDurationSec })).outputMs).toBe(outputMs);
  });

  it.each<[string, RenderRequest, string]>([
    ['a plan without steps', { ...request([]), plan: { id: 'p' } as never }, 'the edit plan has no steps list'],
    ['a keep without a range', request([{ type: 'keep' } as never]), 'step 1 of the edit plan ("keep") has no range'],
    ['a zoom without a range', request([keep(0, 1000), { type: 'zoom', intensity: 2 } as never]), 'step 2 of the edit plan ("zoom") has no range'],
    ['a burned caption without a range', request([{ type: 'caption', style: 'clean' } as never]), 'step 1 of the edit plan ("caption") has no range'],
    ['an unknown quality', request([], { quality: '8k' as never }), 'there are no encoder settings for the render quality "8k"'],
    ['a plan that keeps nothing', request([keep(5000, 5000)]), NOTHING_KEPT],
    ['a source of length 0', request([cut(0, 1000)], {}, { sourceDurationSec: 0 }), NOTHING_KEPT],
    ['keeps past the end of the content', request([keep(4000, 6000)], {}, { sourceInfo: source(3) }), NOTHING_KEPT],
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
    // "original" keeps the source's pixels: its own size in the preset's shape, never scaled up.
    ['youtube_16_9', 'original', { width: 1280, height: 720 }, { width: 1280, height: 720 }],
    ['shorts_9_16', 'original', { width: 1920, height: 1080 }, { width: 608, height: 1080 }],
    ['youtube_16_9', 'original', { width: 1080, height: 1920 }, { width: 1080, height: 608 }],
    ['youtube_16_9', 'original', undefined, { width: 1920, height: 1080 }],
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
    ['original', false, { vcodec: 'libx264', crf: 18, preset: 'medium', pixFmt: 'yuv420p', extra: [] }],
  ])('encodes %s (proxy %s)', (quality, proxy, settings) => {
    expect(encoderSettingsFor(quality, proxy)).toEqual(settings);
  });
});

describe('buildRenderJob with the probed source', () => {
  const audioOf = (start: string, end: string, i: number) => `[0:a]atrim=start=${start}:end=${end},asetpts=PTS-STARTPTS[a${i}]`;

  it('keeps the arguments of an ordinary source exactly as without the info', () => {
    const steps = [...threeKeepsWithCrossfade, ...twoCaptions];
    expect(buildRenderJob(request(steps, {}, { sourceInfo: source(20) })).args).toEqual(
      buildRenderJob(request(steps)).args,
    );
  });

  it.each<[string, PlanStep[], SourceInfo, string[], number]>([
    ['clips a keep to the last frame and shortens its crossfade to the content after the cut',
      [keep(0, 2000), keep(2000, 5000), { type: 'transition', atMs: 2000, kind: 'crossfade', durationMs: 800 }], source(2.6), [
        `[0:v]trim=start=0.000:end=2.600,setpts=PTS-STARTPTS,${FILL}[v0]`,
        audioOf('0.000', '2.600', 0),
        `[0:v]trim=start=2.000:end=2.600,setpts=PTS-STARTPTS,${FILL}[v1]`,
        audioOf('2.000', '2.600', 1),
        '[v0]settb=AVTB[xt0a]',
        '[v1]settb=AVTB[xt0b]',
        '[xt0a][xt0b]xfade=transition=fade:duration=0.600:offset=2.000[xf0v]',
        '[a0][a1]acrossfade=d=0.600[xf0a]',
      ], 2600],
    ['drops a crossfade with less than a frame of content after the cut',
      [keep(0, 2000), keep(500, 1000), { type: 'transition', atMs: 2000, kind: 'wipe', durationMs: 500 }], source(2.02), [
        `[0:v]trim=start=0.000:end=2.000,setpts=PTS-STARTPTS,${FILL}[v0]`,
        audioOf('0.000', '2.000', 0),
        `[0:v]trim=start=0.500:end=1.000,setpts=PTS-STARTPTS,${FILL}[v1]`,
        audioOf('0.500', '1.000', 1),
        '[v0][a0][v1][a1]concat=n=2:v=1:a=1[cv][ca]',
      ], 2500],
    ['shifts every trim by the start offset of the content',
      [keep(0, 1000)], source(3, { startSec: 0.022 }), [
        `[0:v]trim=start=0.022:end=1.022,setpts=PTS-STARTPTS,${FILL}[v0]`,
        audioOf('0.022', '1.022', 0),
        '[v0][a0]concat=n=1:v=1:a=1[cv][ca]',
      ], 1000],
    ['squares non-square pixels before the zoom',
      [keep(0, 1000), { type: 'zoom', range: range(0, 1000), intensity: 1.5 }], source(3, { sampleAspect: 64 / 45 }), [
        `[0:v]trim=start=0.000:end=1.000,setpts=PTS-STARTPTS,scale=iw*sar:ih,setsar=1,crop=iw/1.5:ih/1.5,${FILL}[v0]`,
        audioOf('0.000', '1.000', 0),
        '[v0][a0]concat=n=1:v=1:a=1[cv][ca]',
      ], 1000],
    ['holds the cover picture of a music file for the whole sound',
      [], source(3.024, { hasVideo: false, coverArt: true }), [
        `[0:v]loop=loop=90:size=1:start=0,setpts=N/30/TB,${FILL}[v0]`, // 3.024 s: 91 frames
        audioOf('0.000', '3.024', 0),
        '[v0][a0]concat=n=1:v=1:a=1[cv][ca]',
      ], 3024],
    ['shows a dark frame under sound without a picture',
      [keep(500, 1500)], source(3, { hasVideo: false }), [
        `color=c=black:s=1920x1080:r=30:d=1.000,${FILL}[v0]`,
        audioOf('0.500', '1.500', 0),
        '[v0][a0]concat=n=1:v=1:a=1[cv][ca]',
      ], 1000],
  ])('%s', (_name, steps, sourceInfo, chains, outputMs) => {
    const job = buildRenderJob(request(steps, { burnCaptions: false }, { sourceInfo, sourceDurationSec: 20 }));
    expect(filterOf(job.args).split(';')).toEqual(chains);
    expect(job.outputMs).toBe(outputMs);
  });

  // A 640 × 360 source as the editor imports it: its size known, so the framing is one crop in source pixels.
  const sized = (fields: Partial<SourceInfo> = {}) => source(4, { width: 640, height: 360, pixelFormat: 'yuv420p', ...fields });
  const framed = (seconds = '1.000') => `format=yuv420p,crop=640:360:0:0,scale=1920:1080,setsar=1,fps=30,trim=duration=${seconds}`;
  const FRAMED = framed();
  const silence = (seconds: string) => `anullsrc=r=48000:cl=stereo,atrim=duration=${seconds},asetpts=PTS-STARTPTS`;
  it.each<[string, PlanStep[], Partial<SourceInfo>, string[]]>([
    ['frames in source pixels: one crop in a fixed format, then one scale', [keep(0, 1000)], {}, [
      `[0:v]trim=start=0.000:end=1.000,setpts=PTS-STARTPTS,${FRAMED}[v0]`, audioOf('0.000', '1.000', 0)]],
    ['zooms and frames in the same crop, before the look',
      [keep(0, 1000), { type: 'zoom', range: range(0, 1000), intensity: 1.3 }, { type: 'grade', range: range(0, 1000), lut: 'warm' }], {}, [
        `[0:v]trim=start=0.000:end=1.000,setpts=PTS-STARTPTS,format=yuv420p,crop=492:276:74:42,${WARM},scale=1920:1080,setsar=1,fps=30,trim=duration=1.000[v0]`,
        audioOf('0.000', '1.000', 0)]],
    ['squares the pixels to the shown size first', [keep(0, 1000)], { width: 1024, height: 576, sampleAspect: 64 / 45 }, [
      '[0:v]trim=start=0.000:end=1.000,setpts=PTS-STARTPTS,scale=1024:576,setsar=1,format=yuv420p,crop=1024:576:0:0,scale=1920:1080,setsar=1,fps=30,trim=duration=1.000[v0]',
      audioOf('0.000', '1.000', 0)]],
    ['keeps ten bits of an HDR picture until its conversion', [keep(0, 1000)],
      { pixelFormat: 'yuv420p10le', colorTransfer: 'arib-std-b67' }, [
        `[0:v]trim=start=0.000:end=1.000,setpts=PTS-STARTPTS,${FRAMED.replace('yuv420p', 'yuv420p10le')}[v0]`, audioOf('0.000', '1.000', 0)]],
    ['reads the real video stream behind a cover picture', [keep(0, 1000)], { videoStream: 1 }, [
      `[0:v:1]trim=start=0.000:end=1.000,setpts=PTS-STARTPTS,${FRAMED}[v0]`, audioOf('0.000', '1.000', 0)]],
    ['deinterlaces a top-field-first picture right after the cut', [keep(0, 1000)], { fieldOrder: 'tt' }, [
      `[0:v]trim=start=0.000:end=1.000,setpts=PTS-STARTPTS,bwdif=mode=send_frame:parity=tff:deint=all,${FRAMED}[v0]`,
      audioOf('0.000', '1.000', 0)]],
    // Sound from 0.98 s to 2.5 s under a 4 s picture.
    ['puts late sound where it plays and fills the rest with silence',
      [keep(480, 1500), keep(2000, 3000), keep(3200, 4000)], { soundStartSec: 0.98, soundDurationSec: 1.52 }, [
        `[0:v]trim=start=0.480:end=1.500,setpts=PTS-STARTPTS,${framed('1.020')}[v0]`,
        '[0:a]atrim=start=0.980:end=1.500,asetpts=PTS-STARTPTS,adelay=delays=500.000:all=1,apad=whole_dur=1.020,atrim=duration=1.020[a0]',
        `[0:v]trim=start=2.000:end=3.000,setpts=PTS-STARTPTS,${FRAMED}[v1]`,
        '[0:a]atrim=start=2.000:end=2.500,asetpts=PTS-STARTPTS,apad=whole_dur=1.000,atrim=duration=1.000[a1]',
        `[0:v]trim=start=3.200:end=4.000,setpts=PTS-STARTPTS,${framed('0.800')}[v2]`,
        `${silence('0.800')}[a2]`]],
  ])('%s', (_name, steps, fields, chains) => {
    const job = buildRenderJob(request(steps, { burnCaptions: false }, { sourceInfo: sized(fields) }));
    expect(filterOf(job.args).split(';').slice(0, chains.length)).toEqual(chains);
  });

  it('leaves sound that starts and ends with the picture to the millisecond as it is', () => {
    const job = buildRenderJob(request([keep(0, 4000)], { burnCaptions: false }, { sourceInfo: sized({ soundStartSec: -0.0004, soundDurationSec: 4.0002 }) }));
    expect(filterOf(job.args)).toContain(audioOf('0.000', '4.000', 0));
  });

  it('takes silence for a source the info says has no sound', () => {
    const job = buildRenderJob(request([keep(0, 1000)], {}, { sourceInfo: source(3, { hasAudio: false }) }));
    expect(filterOf(job.args)).toContain('anullsrc=r=48000:cl=stereo,atrim=duration=1.000,asetpts=PTS-STARTPTS[a0]');
  });

  it('ignores a source size with a zero side for the custom preset', () => {
    const job = buildRenderJob(request([keep(0, 1000)], { preset: 'custom' }, { sourceDimensions: { width: 0, height: 0 } }));
    expect(filterOf(job.args)).toContain('scale=1920:1080:');
  });

  const SDR_TO_PQ = 'zscale=t=linear:threads=1,format=gbrpf32le,zscale=p=bt2020:t=smpte2084:m=bt2020nc:r=tv:npl=203:threads=1,format=yuv420p10le';
  const HDR_TAIL = ['-pix_fmt', 'yuv420p10le', '-color_primaries', 'bt2020', '-color_trc'];

  it.each<[string, SourceInfo | undefined, string | undefined, string]>([
    ['an unknown source as BT.709 SDR', undefined,
      `[cv]setparams=color_primaries=bt709:color_trc=bt709:colorspace=bt709:range=tv,${SDR_TO_PQ}[hdr]`, 'smpte2084'],
    ['a full-range BT.601 source with its own matrix', source(3, { colorSpace: 'smpte170m', colorPrimaries: 'smpte170m', colorRange: 'pc' }),
      `[cv]setparams=color_primaries=smpte170m:color_trc=bt709:colorspace=smpte170m:range=pc,${SDR_TO_PQ}[hdr]`, 'smpte2084'],
    ['a PQ source without a second conversion', source(3, { colorTransfer: 'smpte2084', colorPrimaries: 'bt2020', colorSpace: 'bt2020nc' }),
      undefined, 'smpte2084'],
    ['an HLG source, tagged as HLG', source(3, { colorTransfer: 'arib-std-b67', colorPrimaries: 'bt2020', colorSpace: 'bt2020nc' }),
      undefined, 'arib-std-b67'],
  ])('renders 4k_hdr from %s', (_name, sourceInfo, conversion, transfer) => {
    const { args } = buildRenderJob(request([keep(0, 1000)], { quality: '4k_hdr', burnCaptions: false }, { sourceInfo }));
    const chains = filterOf(args).split(';');
    expect(chains.at(-1)).toBe(conversion ?? '[v0][a0]concat=n=1:v=1:a=1[cv][ca]');
    expect(mapsOf(args)).toEqual([conversion ? '[hdr]' : '[cv]', '[ca]']);
    expect(args.slice(args.indexOf('-pix_fmt'), args.indexOf('-c:a'))).toEqual([...HDR_TAIL, transfer, '-colorspace', 'bt2020nc']);
  });

  it('brings PQ and HLG sources to SDR for the SDR qualities, HLG through the PQ path', () => {
    const pq = source(3, { colorTransfer: 'smpte2084', colorPrimaries: 'bt2020', colorSpace: 'bt2020nc' });
    const { args } = buildRenderJob(request([keep(0, 1000)], { burnCaptions: false }, { sourceInfo: pq }));
    expect(filterOf(args).split(';').at(-1)).toBe(
      '[cv]zscale=t=linear:npl=203:threads=1,format=gbrpf32le,zscale=p=bt709:t=bt709:m=bt709:r=tv:npl=203:threads=1,format=yuv420p[sdr]',
    );
    expect(mapsOf(args)).toEqual(['[sdr]', '[ca]']);
    const hlg = buildRenderJob(request([keep(0, 1000)], { burnCaptions: false }, { sourceInfo: { ...pq, colorTransfer: 'arib-std-b67' } }));
    expect(filterOf(hlg.args).split(';').at(-1)).toBe(
      '[cv]zscale=t=smpte2084:npl=1000:threads=1,format=gbrpf32le,zscale=t=linear:npl=203:threads=1,format=gbrpf32le,zscale=p=bt709:t=bt709:m=bt709:r=tv:npl=203:threads=1,format=yuv420p[sdr]',
    );
  });

  it('converts after the captions, so they are drawn at SDR white too, and never for a proxy', () => {
    const captioned = buildRenderJob(request(twoCaptions, { quality: '4k_hdr' }));
    expect(filterOf(captioned.args).split(';').slice(-2)).toEqual([
      "[cv]subtitles='/Volumes/Media/out.ass'[ov]",
      `[ov]setparams=color_primaries=bt709:color_trc=bt709:colorspace=bt709:range=tv,${SDR_TO_PQ}[hdr]`,
    ]);
    const proxy = buildRenderJob(request([], { quality: '4k_hdr', proxy: true }));
    expect(filterOf(proxy.args)).not.toContain('zscale');
  });
});
