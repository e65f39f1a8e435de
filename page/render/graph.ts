// Writes the -filter_complex graph: one video and one audio chain per
// segment, then either one concat of everything or runs of segments joined
// pairwise by xfade and acrossfade.
import type {
  ColorLook,
  EditPlan,
  FilterGraph,
  FrameSize,
  GraphOptions,
  StreamPair,
  TimelineSegment,
  TransitionKind,
  TransitionPlacement,
} from './model';
import { formatNumber, formatSeconds } from './numbers';
import { framingRect } from './geometry';
import { segmentLookups } from './timeline';

/** Filter text of each colour look, inserted verbatim into a segment's video chain. */
export const LOOK_FILTERS: Readonly<Record<ColorLook, string>> = {
  cinematic:
    "curves=r='0/0 0.3/0.25 0.7/0.75 1/1':b='0/0.05 0.5/0.48 1/0.92',colorbalance=rs=-0.08:gs=0.02:bs=0.10:rm=0.04:gm=0.0:bm=-0.02:rh=0.10:gh=0.0:bh=-0.08,eq=contrast=1.08:saturation=1.05:brightness=0.01",
  vintage:
    "curves=all='0/0.07 0.5/0.5 1/0.93',eq=contrast=0.92:saturation=0.78:brightness=0.02,colorbalance=rs=0.06:gs=0.02:bs=-0.06:rm=0.04:gm=0.0:bm=-0.04,noise=alls=8:allf=t,vignette=PI/5",
  vibrant:
    'eq=contrast=1.15:saturation=1.55:brightness=0.02,colorbalance=rs=0.03:gs=0.02:bs=0.0:rm=0.0:gm=0.0:bm=0.02,unsharp=5:5:0.8:5:5:0.0',
  noir: "eq=saturation=0:contrast=1.35:brightness=-0.02,curves=all='0/0 0.25/0.15 0.75/0.85 1/1',unsharp=5:5:0.6:5:5:0.0",
  warm: 'colorbalance=rs=0.12:gs=0.04:bs=-0.10:rm=0.10:gm=0.02:bm=-0.08:rh=0.08:gh=0.0:bh=-0.06,eq=contrast=1.04:saturation=1.10:brightness=0.02',
  cool: 'colorbalance=rs=-0.10:gs=0.02:bs=0.12:rm=-0.06:gm=0.0:bm=0.10:rh=-0.05:gh=0.0:bh=0.08,eq=contrast=1.05:saturation=1.02:brightness=-0.01',
};

/** Filter text of a look; unknown and empty names give the cinematic look. */
export function lookFilterFor(name: string): string {
  return Object.prototype.hasOwnProperty.call(LOOK_FILTERS, name)
    ? LOOK_FILTERS[name as ColorLook]
    : LOOK_FILTERS.cinematic;
}

const XFADE_NAMES: Readonly<Record<TransitionKind, string>> = {
  crossfade: 'fade',
  wipe: 'wipeleft',
  slide: 'slideleft',
};

export function xfadeTransitionName(kind: TransitionKind): string {
  return XFADE_NAMES[kind];
}

// Silence stands in for the sound of sources without an audio stream; the
// rate and layout only need to match between segments.
const SILENCE_SOURCE = 'anullsrc=r=48000:cl=stereo';

/** Label of an input's picture: its first video stream, or the one a cover picture pushed back. */
export function videoStreamLabel(input: number, videoStream: number | undefined): string {
  return videoStream ? `[${input}:v:${formatNumber(videoStream)}]` : `[${input}:v]`;
}

/**
 * A time already written with three decimals, moved earlier by whole
 * milliseconds. Shifting the written text, not the number, keeps an input
 * that starts later cutting at exactly the same instant as the whole input.
 */
function shiftedSeconds(written: string, offsetMs: number): string {
  if (offsetMs === 0 || !/^\d+\.\d{3}$/.test(written)) return written;
  return formatSeconds(Number(written.replace('.', '')) - offsetMs);
}

/**
 * Append segment `index`'s video and audio chains. `extensionMs` lengthens
 * the segment past its cut point for a following transition to blend.
 */
export function buildSegmentChains(
  chains: string[],
  segment: TimelineSegment,
  index: number,
  extensionMs: number,
  plan: EditPlan,
  frame: FrameSize,
  fps: number,
  options: GraphOptions = {},
): StreamPair {
  return writeSegmentChains(chains, segment, index, extensionMs, segmentLookups(plan), frame, fps, options);
}

function writeSegmentChains(
  chains: string[],
  segment: TimelineSegment,
  index: number,
  extensionMs: number,
  lookups: ReturnType<typeof segmentLookups>,
  frame: FrameSize,
  fps: number,
  options: GraphOptions,
): StreamPair {
  const trimEnd = segment.inEndMs === undefined ? undefined : segment.inEndMs + extensionMs;
  const startMs = options.sourceStartMs ?? 0;
  const source = options.segmentSource?.(segment, index) ?? {
    video: videoStreamLabel(0, options.videoStream),
    audio: '[0:a]',
    offsetMs: 0,
  };
  const rangeTo = (offsetMs: number, endMs: number | undefined) => {
    const at = (ms: number) => shiftedSeconds(formatSeconds(ms + startMs), offsetMs);
    return `start=${at(segment.inStartMs)}${endMs === undefined ? '' : `:end=${at(endMs)}`}`;
  };
  const rangeFrom = (offsetMs: number) => rangeTo(offsetMs, trimEnd);
  const picture = options.picture ?? 'video';
  // A segment that a transition blends out of carries one frame past the
  // blend, which the blend drops: it then ends on a frame, not on the end of
  // its stream, whose moment against the other side's frames depends on how
  // FFmpeg happened to read the inputs (a frame could slip at the join).
  const pastBlendMs = extensionMs > 0 && trimEnd !== undefined && picture === 'video' && options.sourceSize !== undefined ? Math.ceil(1000 / fps) + 1 : 0;
  const trimRange = pastBlendMs === 0 ? rangeFrom(source.offsetMs) : rangeTo(source.offsetMs, trimEnd! + pastBlendMs);
  const width = formatNumber(frame.width);
  const height = formatNumber(frame.height);
  const rate = formatNumber(fps);

  let input = source.video;
  const video: string[] = [];
  if (picture === 'video') {
    video.push(`trim=${trimRange}`, 'setpts=PTS-STARTPTS');
    // Cut first: every job then deinterlaces the same frames, whatever it decoded before them.
    if (options.deinterlace) video.push(options.deinterlace);
  } else if (picture === 'cover' && trimEnd !== undefined) {
    // The cover is one frame: repeat it for as many output frames as the segment lasts.
    const frames = Math.max(1, Math.round(((trimEnd - segment.inStartMs) * fps) / 1000));
    video.push(`loop=loop=${formatNumber(frames - 1)}:size=1:start=0`, `setpts=N/${rate}/TB`);
  } else if (trimEnd !== undefined) {
    input = '';
    video.push(`color=c=black:s=${width}x${height}:r=${rate}:d=${formatSeconds(trimEnd - segment.inStartMs)}`);
  } else {
    throw new Error('a source without a video picture needs a known length');
  }
  const zoom = lookups.zoomFor(segment);
  const look = lookups.gradeLutFor(segment);
  const lookText = look === undefined ? undefined : (options.lookText?.(look) ?? lookFilterFor(look));
  const shown = picture === 'dark' ? undefined : options.sourceSize;
  if (shown) {
    // One crop in whole source pixels, in one pixel format, then one scale:
    // what FFmpeg's format negotiation picks cannot move the picture.
    const rect = framingRect(shown, zoom, frame);
    const crop = `crop=${[rect.width, rect.height, rect.x, rect.y].map(formatNumber).join(':')}`;
    if (source.lookRest !== undefined) {
      // Squared, brought to the work format and graded before the cut.
      video.push(crop);
      if (source.lookRest !== '') video.push(source.lookRest);
    } else {
      if (options.squarePixels) video.push(`scale=${formatNumber(shown.width)}:${formatNumber(shown.height)}`, 'setsar=1');
      video.push(`format=${options.workFormat ?? 'yuv420p'}`, crop);
      if (lookText !== undefined) video.push(lookText);
    }
    video.push(`scale=${width}:${height}`, 'setsar=1', `fps=${rate}`);
    // The frame-rate filter repeats the last frame up to where it believes
    // the stream ended; when the sound ends early, or an MPEG stream's
    // packets interleave loosely, that point lies seconds late. The segment
    // lasts what it keeps.
    if (trimEnd !== undefined) video.push(`trim=duration=${formatSeconds(trimEnd + pastBlendMs - segment.inStartMs)}`);
  } else {
    if (options.squarePixels) video.push('scale=iw*sar:ih', 'setsar=1');
    if (zoom > 1) video.push(`crop=iw/${formatNumber(zoom)}:ih/${formatNumber(zoom)}`);
    if (lookText !== undefined) video.push(lookText);
    video.push(
      `scale=${width}:${height}:force_original_aspect_ratio=increase`,
      `crop=${width}:${height}`,
      'setsar=1',
      `fps=${rate}`,
    );
  }

  const v = `[v${index}]`;
  const a = `[a${index}]`;
  chains.push(`${input}${video.join(',')}${v}`);
  // Silence needs a length: an open-ended segment (source length unknown)
  // still reads the input's sound.
  const audioOffsetMs = source.audioOffsetMs ?? source.offsetMs;
  const span = options.soundSpan;
  if (options.sourceHasAudio === false && trimEnd !== undefined) {
    chains.push(`${silence(trimEnd - segment.inStartMs)}${a}`);
  } else if (span !== undefined && trimEnd !== undefined && (span.startMs > segment.inStartMs + 1 || span.endMs < trimEnd - 1)) {
    // (A millisecond either way is the muxer's rounding, not missing sound.)
    chains.push(`${alignedSound(source.audio, segment.inStartMs, trimEnd, span, (ms) => shiftedSeconds(formatSeconds(ms + startMs), audioOffsetMs))}${a}`);
  } else {
    chains.push(`${source.audio}atrim=${rangeFrom(audioOffsetMs)},asetpts=PTS-STARTPTS${a}`);
  }
  return { v, a };
}

function silence(lengthMs: number): string {
  return `${SILENCE_SOURCE},atrim=duration=${formatSeconds(lengthMs)},asetpts=PTS-STARTPTS`;
}

/**
 * The sound of plan time [`fromMs`, `toMs`) when the input's sound covers
 * only `span` of it: what there is, moved to where it plays under the
 * picture, with silence before and after it, cut to exactly the segment's
 * length. `at` writes a plan time as a trim time of the input.
 */
function alignedSound(
  input: string,
  fromMs: number,
  toMs: number,
  span: { startMs: number; endMs: number },
  at: (ms: number) => string,
): string {
  const lengthMs = toMs - fromMs;
  const soundFrom = Math.max(fromMs, span.startMs);
  const soundTo = Math.min(toMs, span.endMs);
  if (!(soundTo > soundFrom)) return silence(lengthMs);
  const filters = [`atrim=start=${at(soundFrom)}:end=${at(soundTo)}`, 'asetpts=PTS-STARTPTS'];
  const leadMs = soundFrom - fromMs;
  if (leadMs > 0) filters.push(`adelay=delays=${formatSeconds(leadMs * 1000)}:all=1`); // milliseconds, three decimals
  const length = formatSeconds(lengthMs);
  filters.push(`apad=whole_dur=${length}`, `atrim=duration=${length}`);
  return `${input}${filters.join(',')}`;
}

function concatChain(pairs: readonly StreamPair[], outputs: string): string {
  return `${pairs.map((p) => p.v + p.a).join('')}concat=n=${formatNumber(pairs.length)}:v=1:a=1${outputs}`;
}

/** Every segment, then one concat of all of them into "[cv]" and "[ca]". */
export function buildPlainConcat(
  segments: readonly TimelineSegment[],
  plan: EditPlan,
  frame: FrameSize,
  fps: number,
  options: GraphOptions = {},
): FilterGraph {
  const chains: string[] = [];
  const lookups = segmentLookups(plan);
  const pairs = segments.map((segment, i) => writeSegmentChains(chains, segment, i, 0, lookups, frame, fps, options));
  chains.push(concatChain(pairs, '[cv][ca]'));
  return { chains, videoLabel: '[cv]', audioLabel: '[ca]' };
}

/**
 * Segments without a transition between them are concatenated into runs;
 * consecutive runs are joined by xfade and acrossfade at the placement's
 * boundary. One counter numbers run concats and joins in writing order.
 */
export function buildTransitionGraph(
  segments: readonly TimelineSegment[],
  placements: ReadonlyMap<number, TransitionPlacement>,
  plan: EditPlan,
  frame: FrameSize,
  fps: number,
  options: GraphOptions = {},
): FilterGraph {
  if (segments.length === 0) return buildPlainConcat(segments, plan, frame, fps, options);

  const chains: string[] = [];
  const lookups = segmentLookups(plan);
  const pairs = segments.map((segment, i) =>
    writeSegmentChains(chains, segment, i, placements.get(i)?.durationMs ?? 0, lookups, frame, fps, options),
  );

  let counter = 0;
  let run: StreamPair[] = [];
  let accumulated: StreamPair | undefined;
  let pending: TransitionPlacement | undefined;

  const closeRun = (): StreamPair => {
    if (run.length === 1) return run[0]!;
    const k = counter++;
    const closed = { v: `[cr${k}v]`, a: `[cr${k}a]` };
    chains.push(concatChain(run, closed.v + closed.a));
    return closed;
  };

  const join = (a: StreamPair, b: StreamPair, placement: TransitionPlacement): StreamPair => {
    const k = counter++;
    const duration = formatSeconds(placement.durationMs);
    const offset = formatSeconds(placement.atMs);
    chains.push(
      `${a.v}settb=AVTB[xt${k}a]`,
      `${b.v}settb=AVTB[xt${k}b]`,
      `[xt${k}a][xt${k}b]xfade=transition=${xfadeTransitionName(placement.kind)}:duration=${duration}:offset=${offset}[xf${k}v]`,
      `${a.a}${b.a}acrossfade=d=${duration}[xf${k}a]`,
    );
    return { v: `[xf${k}v]`, a: `[xf${k}a]` };
  };

  pairs.forEach((pair, i) => {
    run.push(pair);
    const last = i === pairs.length - 1;
    const placement = placements.get(i);
    if (!last && placement === undefined) return;
    const closed = closeRun();
    accumulated = accumulated === undefined ? closed : join(accumulated, closed, pending!);
    pending = last ? undefined : placement;
    run = [];
  });

  return { chains, videoLabel: accumulated!.v, audioLabel: accumulated!.a };
}
