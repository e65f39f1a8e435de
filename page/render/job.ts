// Job assembly: frame size, encoder settings and the complete FFmpeg
// argument list for one render.
import type { EncoderSettings, FrameSize, RenderJob, RenderRequest } from './model';
import { escapeFilterPath } from './escape';
import { buildPlainConcat, buildTransitionGraph } from './graph';
import { formatNumber } from './numbers';
import { isShownCue, writeSubtitleDocument } from './subtitles';
import { buildSegments, outputLengthMs, placeCaptions, placeTransitions } from './timeline';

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
  const portrait = (aspectRatioFor(preset) ?? 16 / 9) < 1;
  const long = quality === '1080p' ? 1920 : 3840;
  const short = quality === '1080p' ? 1080 : 2160;
  return portrait ? { width: short, height: long } : { width: long, height: short };
}

export function encoderSettingsFor(quality: string, proxy: boolean): EncoderSettings {
  if (proxy) return { vcodec: 'libx264', crf: 30, preset: 'ultrafast', pixFmt: 'yuv420p', extra: [] };
  switch (quality) {
    case '1080p':
      return { vcodec: 'libx264', crf: 21, preset: 'medium', pixFmt: 'yuv420p', extra: [] };
    case '4k':
      return { vcodec: 'libx264', crf: 19, preset: 'slow', pixFmt: 'yuv420p', extra: [] };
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

/**
 * The FFmpeg run for a request. Throws an Error with a message for the user
 * when the plan cannot be compiled (no steps list, a range step without a
 * range, an unknown quality); no render should start then.
 */
export function buildRenderJob(request: RenderRequest): RenderJob {
  const { render, plan } = request;
  const frame = evenFrameSize(frameSizeFor(render.preset, render.quality, request.sourceDimensions));
  const fps = render.fps ?? 30;
  const enc = encoderSettingsFor(render.quality, render.proxy ?? false);
  const options = { sourceHasAudio: request.sourceHasAudio };

  const segments = buildSegments(plan, request.sourceDurationSec);
  const cues = render.burnCaptions ? placeCaptions(plan, segments).filter(isShownCue) : [];
  const placements = placeTransitions(plan, segments);
  const graph =
    placements.size > 0
      ? buildTransitionGraph(segments, placements, plan, frame, fps, options)
      : buildPlainConcat(segments, plan, frame, fps, options);

  const chains = graph.chains;
  let videoLabel = graph.videoLabel;
  let ass: RenderJob['ass'];
  if (cues.length > 0 && request.assPath) {
    chains.push(`${videoLabel}subtitles=${escapeFilterPath(request.assPath)}[ov]`);
    videoLabel = '[ov]';
    ass = { path: request.assPath, content: writeSubtitleDocument(cues, frame) };
  }

  const args = [
    '-hide_banner',
    '-nostdin',
    '-y',
    '-i',
    request.inputPath,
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
    ...enc.extra,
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
