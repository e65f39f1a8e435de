// Smart render: a cut-only edit whose output needs no pixel of the source
// changed is made by copying the source's untouched groups of pictures and
// re-encoding only the frames around each cut (the native run_smart_plan
// command). The compiler decides whether an edit qualifies, and writes what
// the native side needs: the fast job to fall back to, and the exact job's
// own filter graph run on a stand-in picture, which tells which source
// frame every output frame shows and makes the final sound.
import { buildFastRenderJob } from './fast';
import { assembleRenderJob, deinterlaceFilterFor, evenFrameSize, frameSizeFor, outputFps } from './job';
import type { RenderJob, RenderRequest, SegmentSource, TimelineSegment } from './model';
import { isShownCue } from './subtitles';
import { buildSegments, placeCaptions, placeTransitions, segmentLookups } from './timeline';

/** What stops an edit from being copied, in the order the editor names them. */
export const SMART_RENDER_BLOCKERS = ['look', 'zoom', 'captions', 'transition', 'picture', 'codec', 'size', 'frameRate', 'proxy'] as const;
export type SmartRenderBlocker = (typeof SMART_RENDER_BLOCKERS)[number];

/** What the native side needs for a smart render beyond the render it falls back to. */
export interface SmartPlanParts {
  source: string;
  plannerGraph: string;
  plannerVideo: string;
  plannerAudio: string;
  /** How many stand-in picture labels ("[fi0]", "[fi1]", …) the planner graph reads. */
  pictureOutputs: number;
  /** The output's frame rate as a fraction, "30/1" or "30000/1001". */
  frameRate: string;
}

export interface SmartRenderJob extends SmartPlanParts {
  /** The fast job: what runs when the native side finds the source cannot be copied exactly. */
  fallback: RenderJob;
}

/** The stand-in picture's side in pixels; the native side makes it this size. */
const INDEX_PICTURE_SIZE = 16;

const HDR_TRANSFERS: ReadonlySet<string> = new Set(['smpte2084', 'arib-std-b67']);


/** A frame rate as FFmpeg's fraction: whole rates over 1, the NTSC rates over 1001. */
export function frameRateFraction(fps: number): string {
  if (Number.isInteger(fps)) return `${fps}/1`;
  const ntsc = Math.round(fps * 1.001);
  if (Math.abs((ntsc * 1000) / 1001 - fps) < 0.005) return `${ntsc * 1000}/1001`;
  return `${Math.round(fps * 1000)}/1000`;
}

/**
 * Why the edit cannot be copied from the source; empty when it can. Only a
 * picture no filter changes qualifies: no look, zoom, burned-in caption or
 * transition, and a source already of the codec, size and frame rate the
 * render asks for.
 */
export function smartRenderBlockers(request: RenderRequest): SmartRenderBlocker[] {
  const blockers = new Set<SmartRenderBlocker>();
  const { plan, render } = request;
  const source = request.sourceInfo;
  const segments = buildSegments(plan, source?.durationSec ?? request.sourceDurationSec);
  const lookups = segmentLookups(plan);
  for (const segment of segments) {
    if (lookups.gradeLutFor(segment) !== undefined) blockers.add('look');
    if (lookups.zoomFor(segment) > 1) blockers.add('zoom');
  }
  if (render.burnCaptions && placeCaptions(plan, segments).some(isShownCue)) blockers.add('captions');
  if (placeTransitions(plan, segments).size > 0) blockers.add('transition');
  if (
    !source ||
    !source.hasVideo ||
    source.coverArt ||
    (source.videoStream ?? 0) > 0 ||
    (source.rotation ?? 0) % 360 !== 0 ||
    (source.sampleAspect > 0 && source.sampleAspect !== 1) ||
    deinterlaceFilterFor(source.fieldOrder) !== undefined ||
    HDR_TRANSFERS.has(source.colorTransfer) ||
    (source.pixelFormat !== undefined && source.pixelFormat !== 'yuv420p')
  ) {
    blockers.add('picture');
  }
  if (source?.videoCodec !== 'h264' || render.quality === '4k_hdr') blockers.add('codec');
  const width = source?.width ?? 0;
  const height = source?.height ?? 0;
  const frame = evenFrameSize(frameSizeFor(render.preset, render.quality, request.sourceDimensions));
  if (frame.width !== width || frame.height !== height) blockers.add('size');
  if (source?.fps === undefined || Math.abs(source.fps - outputFps(request)) > 1e-3) blockers.add('frameRate');
  if (render.proxy) blockers.add('proxy');
  return SMART_RENDER_BLOCKERS.filter((blocker) => blockers.has(blocker));
}

/**
 * The smart render of an edit that qualifies (see `smartRenderBlockers`);
 * undefined for any other.
 */
export function buildSmartRenderJob(request: RenderRequest): SmartRenderJob | undefined {
  if (smartRenderBlockers(request).length > 0) return undefined;
  const fallback = buildFastRenderJob(request);
  const size = { width: INDEX_PICTURE_SIZE, height: INDEX_PICTURE_SIZE };
  let pictureOutputs = 0;
  // The exact job's graph, framed for the stand-in picture: each segment
  // reads a picture label of its own and the source's sound from input 0,
  // exactly as the exact job reads it.
  const planner = assembleRenderJob(
    {
      ...request,
      render: { ...request.render, preset: 'custom', burnCaptions: false },
      sourceDimensions: size,
      sourceInfo: request.sourceInfo && { ...request.sourceInfo, ...size },
    },
    {
      inputs: (segments: readonly TimelineSegment[]) => {
        pictureOutputs = segments.length;
        return {
          args: ['-i', request.inputPath],
          segmentSource: (_segment: TimelineSegment, index: number): SegmentSource => ({ video: `[fi${index}]`, audio: '[0:a]', offsetMs: 0 }),
        };
      },
    },
  );
  const args = planner.args;
  const at = (flag: string, nth = 0) => args[args.indexOf(flag, nth) + 1]!;
  const firstMap = args.indexOf('-map');
  return {
    fallback,
    source: request.inputPath,
    plannerGraph: at('-filter_complex'),
    plannerVideo: args[firstMap + 1]!,
    plannerAudio: at('-map', firstMap + 1),
    pictureOutputs,
    frameRate: frameRateFraction(outputFps(request)),
  };
}
