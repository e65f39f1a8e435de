import { describe, expect, it } from 'vitest';
import type { RunPlanRequest } from '../../bridge/commands';
import { EMPTY_DOCUMENT, type AiPlan, type EditDocument } from './document';
import { keepsSomething, planFor, runRequestFor } from './renderRequest';
import { plainMedia } from './testMedia';

const source = { ...plainMedia({ durationSec: 4, width: 640, height: 360 }), path: '/v/clip.mp4' };
const files = { outputPath: '/out/a.mp4', assPath: '/tmp/q/captions-1.ass', lookLuts: {}, cpuCount: 2 };
const HEAD = ['-hide_banner', '-nostdin', '-y', '-filter_complex_threads', '1', '-threads', '1'];
const AUDIO_AND_TAIL = (crf: string, preset: string) => [
  '-c:v', 'libx264', '-crf', crf, '-preset', preset, '-pix_fmt', 'yuv420p',
  '-c:a', 'aac', '-b:a', '192k', '-movflags', '+faststart', '-progress', 'pipe:1', '/out/a.mp4',
];
const CINEMATIC =
  "curves=r='0/0 0.3/0.25 0.7/0.75 1/1':b='0/0.05 0.5/0.48 1/0.92',colorbalance=rs=-0.08:gs=0.02:bs=0.10:rm=0.04:gm=0.0:bm=-0.02:rh=0.10:gh=0.0:bh=-0.08";
const aiKeep: AiPlan = {
  steps: [{ type: 'keep', range: { mediaAssetId: '/v/clip.mp4', startMs: 500, endMs: 2500 } }],
  modelUsed: 'm',
  templateId: null,
};

// The edit and its render settings in, the literal run_plan request out.
describe('runRequestFor', () => {
  it.each<[string, EditDocument, Readonly<Record<string, string>>, RunPlanRequest]>([
    ['the whole file, nothing added', { ...EMPTY_DOCUMENT, source, gradeOn: false, trimEndSec: 4 }, {}, {
      args: [...HEAD, '-i', '/v/clip.mp4', '-filter_complex',
        '[0:v]trim=start=0.000:end=4.000,setpts=PTS-STARTPTS,format=yuv420p,crop=640:360:0:0,scale=1920:1080,setsar=1,fps=30,trim=duration=4.000[v0];' +
          '[0:a]atrim=start=0.000:end=4.000,asetpts=PTS-STARTPTS[a0];[v0][a0]concat=n=1:v=1:a=1[cv][ca]',
        '-map', '[cv]', '-map', '[ca]', ...AUDIO_AND_TAIL('21', 'medium')],
      totalMs: 4000, assPath: null, assContent: null,
    }],
    ['a trimmed caption, burned in and saved as SubRip',
      { ...EMPTY_DOCUMENT, source, gradeOn: false, trimStartSec: 1, trimEndSec: 3, captionText: 'Hi', saveSrt: true }, {}, {
      args: [...HEAD, '-ss', '0.500', '-i', '/v/clip.mp4', '-threads', '1', '-vn', '-i', '/v/clip.mp4', '-filter_complex',
        '[0:v]trim=start=0.500:end=2.500,setpts=PTS-STARTPTS,format=yuv420p,crop=640:360:0:0,scale=1920:1080,setsar=1,fps=30,trim=duration=2.000[v0];' +
          "[1:a]atrim=start=1.000:end=3.000,asetpts=PTS-STARTPTS[a0];[v0][a0]concat=n=1:v=1:a=1[cv][ca];[cv]subtitles='/tmp/q/captions-1.ass'[ov]",
        '-map', '[ov]', '-map', '[ca]', ...AUDIO_AND_TAIL('21', 'medium')],
      totalMs: 2000,
      assPath: '/tmp/q/captions-1.ass',
      assContent: expect.stringContaining('Dialogue: 0,0:00:00.00,0:00:02.00,ql_glass_liquid,,0,0,0,,Hi\n') as unknown as string,
      srtContent: '1\n00:00:00,000 --> 00:00:02,000\nHi\n',
    }],
    ['the cinematic look through its baked table, in 4K', { ...EMPTY_DOCUMENT, source, trimEndSec: 4, quality: '4k' }, { [CINEMATIC]: '/cache/look-0.cube' }, {
      args: [...HEAD, '-i', '/v/clip.mp4', '-filter_complex',
        "[0:v]trim=start=0.000:end=4.000,setpts=PTS-STARTPTS,format=yuv420p,crop=640:360:0:0,format=rgb24,format=gbrp16le,lut3d=file='/cache/look-0.cube',format=rgb24," +
          'eq=contrast=1.08:saturation=1.05:brightness=0.01,scale=3840:2160,setsar=1,fps=30,trim=duration=4.000[v0];' +
          '[0:a]atrim=start=0.000:end=4.000,asetpts=PTS-STARTPTS[a0];[v0][a0]concat=n=1:v=1:a=1[cv][ca]',
        '-map', '[cv]', '-map', '[ca]', ...AUDIO_AND_TAIL('19', 'slow')],
      totalMs: 4000, assPath: null, assContent: null,
    }],
    ['an AI plan decides the captions: the caption field is ignored',
      { ...EMPTY_DOCUMENT, source, gradeOn: false, trimEndSec: 4, captionText: 'ignored', aiPlan: aiKeep, renderPreset: 'shorts_9_16' }, {}, {
      args: [...HEAD, '-i', '/v/clip.mp4', '-filter_complex',
        '[0:v]trim=start=0.500:end=2.500,setpts=PTS-STARTPTS,format=yuv420p,crop=202:360:218:0,scale=1080:1920,setsar=1,fps=30,trim=duration=2.000[v0];' +
          '[0:a]atrim=start=0.500:end=2.500,asetpts=PTS-STARTPTS[a0];[v0][a0]concat=n=1:v=1:a=1[cv][ca]',
        '-map', '[cv]', '-map', '[ca]', ...AUDIO_AND_TAIL('21', 'medium')],
      totalMs: 2000, assPath: null, assContent: null,
    }],
  ])('%s', (_name, document, lookLuts, expected) => {
    const plan = planFor(document)!;
    expect(keepsSomething(plan)).toBe(true);
    // Each of these needs re-encoding: no smart render.
    expect(runRequestFor(document, plan, { ...files, lookLuts })).toEqual({ request: expected, smart: null });
  });

  it('a cut-only edit at the file’s own size is copied, with the fast job as its fallback', () => {
    const document: EditDocument = { ...EMPTY_DOCUMENT, source, gradeOn: false, trimStartSec: 1, trimEndSec: 3, quality: 'original' };
    const plan = planFor(document)!;
    expect(runRequestFor(document, plan, files)).toEqual({
      request: {
        args: [...HEAD, '-ss', '0.500', '-i', '/v/clip.mp4', '-threads', '1', '-vn', '-i', '/v/clip.mp4', '-filter_complex',
          '[0:v]trim=start=0.500:end=2.500,setpts=PTS-STARTPTS,format=yuv420p,crop=640:360:0:0,scale=640:360,setsar=1,fps=30,trim=duration=2.000[v0];' +
            '[1:a]atrim=start=1.000:end=3.000,asetpts=PTS-STARTPTS[a0];[v0][a0]concat=n=1:v=1:a=1[cv][ca]',
          '-map', '[cv]', '-map', '[ca]', ...AUDIO_AND_TAIL('18', 'medium')],
        totalMs: 2000, assPath: null, assContent: null,
      },
      smart: {
        source: '/v/clip.mp4',
        plannerGraph:
          '[fi0]trim=start=1.000:end=3.000,setpts=PTS-STARTPTS,format=yuv420p,crop=16:16:0:0,scale=16:16,setsar=1,fps=30,trim=duration=2.000[v0];' +
          '[0:a]atrim=start=1.000:end=3.000,asetpts=PTS-STARTPTS[a0];[v0][a0]concat=n=1:v=1:a=1[cv][ca]',
        plannerVideo: '[cv]',
        plannerAudio: '[ca]',
        pictureOutputs: 1,
        frameRate: '30/1',
      },
    });
  });

  it('has no plan without a file', () => {
    expect(planFor(EMPTY_DOCUMENT)).toBeNull();
  });
});
