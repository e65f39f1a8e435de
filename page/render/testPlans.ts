// Plans shared by the compiler's tests and benchmark.
import type { EditPlan, PlanStep, SourceInfo } from './model';

export function planOf(steps: PlanStep[]): EditPlan {
  return {
    id: 'plan-1',
    projectId: 'desktop',
    versionId: 'version-1',
    parentVersionId: null,
    steps,
    renderPreset: 'youtube_16_9',
    createdAt: '1970-01-01T00:00:00.000Z',
  };
}

export const range = (startMs: number, endMs: number) => ({ mediaAssetId: '/Volumes/Media/talk.mov', startMs, endMs });
export const keep = (startMs: number, endMs: number): PlanStep => ({ type: 'keep', range: range(startMs, endMs) });
export const cut = (startMs: number, endMs: number): PlanStep => ({ type: 'cut', range: range(startMs, endMs) });

/**
 * Three keeps out of order, a zoom on the first, the warm look on the other
 * two and a crossfade at the second cut point; on a 20 s source.
 */
export const threeKeepsWithCrossfade: PlanStep[] = [
  keep(12000, 15000),
  keep(0, 4000),
  keep(6000, 10000),
  { type: 'zoom', range: range(0, 4000), intensity: 1.3 },
  { type: 'grade', range: range(6000, 15000), lut: 'warm' },
  { type: 'transition', atMs: 8000, kind: 'crossfade', durationMs: 500 },
];

/** Captions for the plan above: one kinetic, one clean with a line break. */
export const twoCaptions: PlanStep[] = [
  { type: 'caption', range: range(1000, 5000), style: 'kinetic', text: 'Hello {world}' },
  { type: 'caption', range: range(7000, 9000), style: 'clean', text: 'Line one\nLine two' },
];

export const FILL = 'scale=1920:1080:force_original_aspect_ratio=increase,crop=1920:1080,setsar=1,fps=30';
export const WARM =
  'colorbalance=rs=0.12:gs=0.04:bs=-0.10:rm=0.10:gm=0.02:bm=-0.08:rh=0.08:gh=0.0:bh=-0.06,eq=contrast=1.04:saturation=1.10:brightness=0.02';
export const CINEMATIC =
  "curves=r='0/0 0.3/0.25 0.7/0.75 1/1':b='0/0.05 0.5/0.48 1/0.92',colorbalance=rs=-0.08:gs=0.02:bs=0.10:rm=0.04:gm=0.0:bm=-0.02:rh=0.10:gh=0.0:bh=-0.08,eq=contrast=1.08:saturation=1.05:brightness=0.01";

/** The filter chains `threeKeepsWithCrossfade` compiles to at 1920 × 1080, 30 fps. */
export const THREE_KEEPS_WITH_CROSSFADE_CHAINS = [
  `[0:v]trim=start=0.000:end=4.000,setpts=PTS-STARTPTS,crop=iw/1.3:ih/1.3,${FILL}[v0]`,
  '[0:a]atrim=start=0.000:end=4.000,asetpts=PTS-STARTPTS[a0]',
  `[0:v]trim=start=6.000:end=10.500,setpts=PTS-STARTPTS,${WARM},${FILL}[v1]`,
  '[0:a]atrim=start=6.000:end=10.500,asetpts=PTS-STARTPTS[a1]',
  `[0:v]trim=start=12.000:end=15.000,setpts=PTS-STARTPTS,${WARM},${FILL}[v2]`,
  '[0:a]atrim=start=12.000:end=15.000,asetpts=PTS-STARTPTS[a2]',
  '[v0][a0][v1][a1]concat=n=2:v=1:a=1[cr0v][cr0a]',
  '[cr0v]settb=AVTB[xt1a]',
  '[v2]settb=AVTB[xt1b]',
  '[xt1a][xt1b]xfade=transition=fade:duration=0.500:offset=8.000[xf1v]',
  '[cr0a][a2]acrossfade=d=0.500[xf1a]',
];

/** A probed 1080p30 H.264 clip with sound, square pixels, progressive, untagged colour. */
export function h264Source(change: Partial<SourceInfo> = {}): SourceInfo {
  return {
    durationSec: 12,
    hasVideo: true,
    hasAudio: true,
    coverArt: false,
    sampleAspect: 1,
    startSec: 0,
    colorTransfer: 'unknown',
    colorPrimaries: 'unknown',
    colorSpace: 'unknown',
    colorRange: 'unknown',
    width: 1920,
    height: 1080,
    pixelFormat: 'yuv420p',
    fieldOrder: 'progressive',
    videoCodec: 'h264',
    fps: 30,
    ...change,
  };
}
