// Job assembly: frame size, encoder settings and the complete FFmpeg
// argument list for one render.
import type {
  EncoderSettings,
  FrameSize,
  GraphOptions,
  RenderJob,
  RenderRequest,
  SourceInfo,
  TimelineSegment,
  TransitionPlacement,
} from './model';
import { escapeFilterPath } from './escape';
import { buildPlainConcat, buildTransitionGraph } from './graph';
import { formatNumber } from './numbers';
import { isShownCue, writeSubtitleDocument } from './subtitles';
import {
  buildSegments,
  clipSegmentsToContent,
  fitTransitionsToContent,
  outputLengthMs,
  placeCaptions,
  placeTransitions,
} from './timeline';

/** 9/16 for the portrait presets, 16/9 for the landscape ones, undefined otherwise. */
export function aspectRatioFor(preset: string): number | undefined {
  switch (preset) {
    case 'shorts_9_16':
    case 'tiktok_9_16':
      return 9 / 16;
    case 'youtube_16_9':
    case 'custom':
      return 16 / 9;
    default:
      return undefined;
  }
}

/** Drops one pixel from an odd side; the encoders need even sizes. */
export function evenFrameSize(size: FrameSize): FrameSize {
  return { width: size.width - (size.width % 2), height: size.height - (size.height % 2) };
}

export function frameSizeFor(preset: string, quality: string, source?: FrameSize): FrameSize {
  if (preset === 'custom' && source) return evenFrameSize(source);
  if (quality === 'original' && source) return originalFrameFor(aspectRatioFor(preset) ?? 16 / 9, source);
  const portrait = (aspectRatioFor(preset) ?? 16 / 9) < 1;
  const hd = quality === '1080p' || quality === 'original';
  const long = hd ? 1920 : 3840;
  const short = hd ? 1080 : 2160;
  return portrait ? { width: short, height: long } : { width: long, height: short };
}

/**
 * The "original" quality's frame: the source's own size when it already has
 * the preset's shape, else the largest frame of that shape inside it, so
 * nothing is ever scaled up.
 */
function originalFrameFor(aspect: number, source: FrameSize): FrameSize {
  const sourceAspect = source.width / source.height;
  if (Math.abs(sourceAspect - aspect) / aspect < 0.01) return evenFrameSize(source);
  if (sourceAspect > aspect) return evenFrameSize({ width: Math.round(source.height * aspect), height: source.height });
  return evenFrameSize({ width: source.width, height: Math.round(source.width / aspect) });
}

/** The output frame rate: as the settings say, the source's own for the "original" quality, else 30. */
export function outputFps(request: RenderRequest): number {
  const sourceFps = request.sourceInfo?.fps;
  if (request.render.fps !== undefined) return request.render.fps;
  return request.render.quality === 'original' && sourceFps !== undefined && sourceFps > 0 ? sourceFps : 30;
}

export function encoderSettingsFor(quality: string, proxy: boolean): EncoderSettings {
  if (proxy) return { vcodec: 'libx264', crf: 30, preset: 'ultrafast', pixFmt: 'yuv420p', extra: [] };
  switch (quality) {
    case '1080p':
      return { vcodec: 'libx264', crf: 21, preset: 'medium', pixFmt: 'yuv420p', extra: [] };
    case '4k':
      return { vcodec: 'libx264', crf: 19, preset: 'slow', pixFmt: 'yuv420p', extra: [] };
    // What cannot be copied is re-encoded close to the source.
    case 'original':
      return { vcodec: 'libx264', crf: 18, preset: 'medium', pixFmt: 'yuv420p', extra: [] };
    case '4k_hdr':
      return {
        vcodec: 'libx265',
        crf: 20,
        preset: 'slow',
        pixFmt: 'yuv420p10le',
        extra: ['-color_primaries', 'bt2020', '-color_trc', 'smpte2084', '-colorspace', 'bt2020nc'],
      };
    default:
      throw new Error(`there are no encoder settings for the render quality "${quality}"`);
  }
}

const HDR_TRANSFERS: ReadonlySet<string> = new Set(['smpte2084', 'arib-std-b67']);
// Colour names the SDR-to-HDR conversion understands as its input; anything
// else is read as BT.709, the standard for HD video.
const SDR_MATRICES: ReadonlySet<string> = new Set(['bt709', 'smpte170m', 'bt470bg']);
const SDR_PRIMARIES: ReadonlySet<string> = new Set(['bt709', 'smpte170m', 'bt470bg']);

// Every zscale runs on one thread: sliced across threads it interpolates
// chroma at each slice's edge on its own, so its pixels would depend on the
// machine's processors and on the job (the fast job runs fewer filter
// threads), and show faint seams.

/**
 * SDR picture to BT.2020 primaries and the PQ curve, with SDR white placed
 * at 203 cd/m² (the reference white of HDR production), so an SDR source
 * looks on an HDR screen as it does on an SDR one instead of glaring.
 */
export function sdrToPqFilter(source: SourceInfo | undefined): string {
  const matrix = source && SDR_MATRICES.has(source.colorSpace) ? source.colorSpace : 'bt709';
  const primaries = source && SDR_PRIMARIES.has(source.colorPrimaries) ? source.colorPrimaries : 'bt709';
  const range = source?.colorRange === 'pc' ? 'pc' : 'tv';
  return [
    // Decoded frames often carry no colour tags; say what they are.
    `setparams=color_primaries=${primaries}:color_trc=bt709:colorspace=${matrix}:range=${range}`,
    'zscale=t=linear:threads=1',
    'format=gbrpf32le',
    'zscale=p=bt2020:t=smpte2084:m=bt2020nc:r=tv:npl=203:threads=1',
    'format=yuv420p10le',
  ].join(',');
}

/**
 * A PQ picture back to BT.709 SDR, 203 cd/m² becoming SDR white; brighter
 * highlights clip. Without it an HDR source would reach an SDR file as
 * washed-out PQ code values.
 */
export const PQ_TO_SDR_FILTER =
  'zscale=t=linear:npl=203:threads=1,format=gbrpf32le,zscale=p=bt709:t=bt709:m=bt709:r=tv:npl=203:threads=1,format=yuv420p';

/**
 * An HLG picture to SDR through the PQ path: HLG's system gamma for the
 * BT.2100 reference display (1000 cd/m²) gives absolute light, written as
 * PQ, which then goes to SDR exactly as a PQ source does. HLG's reference
 * white (75 %) lands at 203 cd/m², which becomes SDR white.
 */
export const HLG_TO_SDR_FILTER = `zscale=t=smpte2084:npl=1000:threads=1,format=gbrpf32le,${PQ_TO_SDR_FILTER}`;

/** Content length in ms when the source info gives a usable one. */
function contentMsOf(source: SourceInfo | undefined): number | undefined {
  if (!source || !Number.isFinite(source.durationSec) || source.durationSec <= 0) return undefined;
  return source.durationSec * 1000;
}

function graphOptionsFor(request: RenderRequest): GraphOptions {
  const source = request.sourceInfo;
  const options: GraphOptions = { sourceHasAudio: request.sourceHasAudio };
  if (!source) return options;
  options.sourceHasAudio ??= source.hasAudio;
  if (source.startSec > 0) options.sourceStartMs = source.startSec * 1000;
  if (source.sampleAspect > 0 && source.sampleAspect !== 1) options.squarePixels = true;
  if (!source.hasVideo) options.picture = source.coverArt ? 'cover' : 'dark';
  if (source.width !== undefined && source.height !== undefined && source.width > 0 && source.height > 0) {
    options.sourceSize = { width: source.width, height: source.height };
    options.workFormat = workFormatFor(source);
  }
  if (source.videoStream !== undefined && source.videoStream > 0) options.videoStream = source.videoStream;
  options.soundSpan = soundSpanOf(source);
  options.deinterlace = deinterlaceFilterFor(source.fieldOrder);
  return options;
}

/**
 * The pixel format the picture is framed in. HDR pictures keep ten bits
 * until their conversion at the end of the graph; everything else is
 * framed in the 8-bit 4:2:0 the SDR encoders write.
 */
function workFormatFor(source: SourceInfo): string {
  const deep = /(9|10|12|14|16)(le|be)$/.test(source.pixelFormat ?? '');
  return deep && HDR_TRANSFERS.has(source.colorTransfer) ? 'yuv420p10le' : 'yuv420p';
}

/** Where the sound lies in plan time; segments it does not cover whole get silence around it. */
function soundSpanOf(source: SourceInfo): GraphOptions['soundSpan'] {
  const start = source.soundStartSec;
  const length = source.soundDurationSec;
  if (!source.hasAudio || start === undefined || length === undefined) return undefined;
  if (!Number.isFinite(start) || !Number.isFinite(length) || length <= 0) return undefined;
  return { startMs: start * 1000, endMs: (start + length) * 1000 };
}

/**
 * Interlaced pictures are deinterlaced before anything touches their
 * pixels, one frame per frame (the fields' own order from the probe), so
 * scaling never blends the two fields into combs.
 */
export function deinterlaceFilterFor(fieldOrder: string | undefined): string | undefined {
  switch (fieldOrder) {
    case 'tt':
    case 'tb':
      return 'bwdif=mode=send_frame:parity=tff:deint=all';
    case 'bb':
    case 'bt':
      return 'bwdif=mode=send_frame:parity=bff:deint=all';
    default:
      return undefined;
  }
}

function segmentsFor(request: RenderRequest): TimelineSegment[] {
  const contentMs = contentMsOf(request.sourceInfo);
  if (contentMs === undefined) return buildSegments(request.plan, request.sourceDurationSec);
  return clipSegmentsToContent(buildSegments(request.plan, contentMs / 1000), contentMs);
}

/**
 * The FFmpeg run for a request. Throws an Error with a message for the user
 * when the plan cannot be compiled (no steps list, a range step without a
 * range, an unknown quality, nothing kept); no render should start then.
 */
export function buildRenderJob(request: RenderRequest): RenderJob {
  return assembleRenderJob(request, {});
}

/**
 * What another way of rendering the same edit changes in the argument list;
 * everything it leaves out is written as `buildRenderJob` writes it.
 */
export interface JobVariant {
  /**
   * The input arguments and where each segment reads from; one whole input
   * when absent or when it answers nothing (a source without a picture).
   */
  inputs?: (
    segments: readonly TimelineSegment[],
    placements: ReadonlyMap<number, TransitionPlacement>,
    options: GraphOptions,
  ) =>
    | {
        args: string[];
        segmentSource: NonNullable<GraphOptions['segmentSource']>;
        /** Chains the segment sources read from, written before the segments' own. */
        chains?: string[];
      }
    | undefined;
  lookText?: GraphOptions['lookText'];
  /** Options for the whole run, written before the inputs. */
  globalArgs?: string[];
  /** Video encoder options, written after the encoder's own settings. */
  encoderArgs?: string[];
}

export function assembleRenderJob(request: RenderRequest, variant: JobVariant): RenderJob {
  const { render, plan } = request;
  const source = request.sourceInfo;
  // A source without a picture has no size of its own to keep.
  const sourceSize =
    request.sourceDimensions && request.sourceDimensions.width > 0 && request.sourceDimensions.height > 0
      ? request.sourceDimensions
      : undefined;
  const frame = evenFrameSize(frameSizeFor(render.preset, render.quality, sourceSize));
  const fps = outputFps(request);
  const enc = encoderSettingsFor(render.quality, render.proxy ?? false);
  const options = graphOptionsFor(request);

  const segments = segmentsFor(request);
  if (segments.length === 0) {
    throw new Error('the edit keeps nothing of the video: every kept range is empty or lies past the end of the file');
  }
  const cues = render.burnCaptions ? placeCaptions(plan, segments).filter(isShownCue) : [];
  const contentMs = contentMsOf(source);
  let placements = placeTransitions(plan, segments);
  if (contentMs !== undefined) placements = fitTransitionsToContent(placements, segments, contentMs, 1000 / fps);
  const inputs = variant.inputs?.(segments, placements, options) ?? { args: ['-i', request.inputPath], segmentSource: undefined, chains: [] };
  options.segmentSource = inputs.segmentSource;
  options.lookText = variant.lookText;
  const graph =
    placements.size > 0
      ? buildTransitionGraph(segments, placements, plan, frame, fps, options)
      : buildPlainConcat(segments, plan, frame, fps, options);

  const chains = [...(inputs.chains ?? []), ...graph.chains];
  let videoLabel = graph.videoLabel;
  let ass: RenderJob['ass'];
  if (cues.length > 0 && request.assPath) {
    chains.push(`${videoLabel}subtitles=${escapeFilterPath(request.assPath)}[ov]`);
    videoLabel = '[ov]';
    ass = { path: request.assPath, content: writeSubtitleDocument(cues, frame) };
  }

  // HDR output: an HDR source keeps its pixels (an HLG one is tagged as HLG);
  // anything else is converted, captions included, after the last filter.
  // SDR output from a PQ or HLG source is converted to SDR.
  let extra = enc.extra;
  const transfer = source?.colorTransfer;
  const toSdr = transfer === 'smpte2084' ? PQ_TO_SDR_FILTER : transfer === 'arib-std-b67' ? HLG_TO_SDR_FILTER : undefined;
  if (!extra.includes('smpte2084') && toSdr !== undefined) {
    chains.push(`${videoLabel}${toSdr}[sdr]`);
    videoLabel = '[sdr]';
  } else if (extra.includes('smpte2084')) {
    if (transfer !== undefined && HDR_TRANSFERS.has(transfer)) {
      extra = extra.map((arg) => (arg === 'smpte2084' ? transfer : arg));
    } else {
      chains.push(`${videoLabel}${sdrToPqFilter(source)}[hdr]`);
      videoLabel = '[hdr]';
    }
  }

  const args = [
    '-hide_banner',
    '-nostdin',
    '-y',
    ...(variant.globalArgs ?? []),
    ...inputs.args,
    '-filter_complex',
    chains.join(';'),
    '-map',
    videoLabel,
    '-map',
    graph.audioLabel,
    '-c:v',
    enc.vcodec,
    '-crf',
    formatNumber(enc.crf),
    '-preset',
    enc.preset,
    '-pix_fmt',
    enc.pixFmt,
    ...extra,
    ...(variant.encoderArgs ?? []),
    '-c:a',
    'aac',
    '-b:a',
    '192k',
    '-movflags',
    '+faststart',
    '-progress',
    'pipe:1',
    request.outputPath,
  ];
  return { args, outputPath: request.outputPath, outputMs: outputLengthMs(segments), ass };
}
