// The render the editor runs: the same edit as buildRenderJob, written so
// FFmpeg does less work. Each group of nearby segments gets its own input
// that seeks close to the group, so stretches far from any kept range are
// never decoded; the RGB stages of a look run as one baked 3D LUT when the
// caller has one for them.
import { escapeFilterPath } from './escape';
import { lookFilterFor, videoStreamLabel } from './graph';
import { assembleRenderJob } from './job';
import type {
  EditPlan,
  GraphOptions,
  LookStageJob,
  RenderJob,
  RenderRequest,
  SegmentSource,
  TimelineSegment,
  TransitionPlacement,
} from './model';
import { formatNumber, formatSeconds } from './numbers';
import { buildSegments, segmentLookups } from './timeline';

/**
 * How far before a group's first kept frame its input seeks. Frames and
 * samples decoded right after a seek can differ from a straight decode
 * (the audio decoder needs one frame to warm up); cutting from half a
 * second in leaves only settled output.
 */
export const SEEK_MARGIN_MS = 500;

/**
 * A stretch of source longer than this between two segments is skipped by a
 * new seeking input rather than decoded and thrown away: a seek decodes
 * from the keyframe before it plus the margin, a few seconds at most.
 */
export const SEEK_GAP_MS = 3000;

/**
 * At most this many inputs. Every input keeps a decoder and its frame pool
 * for the whole run, so the memory of a render grows with them.
 */
export const MAX_INPUTS = 24;

/**
 * Every decoded frame is handed to each segment chain of its input, and
 * FFmpeg's cost per hand-over grows with the number of filters in the whole
 * graph: segments × group size is kept near this figure, which costs a few
 * per cent of an encode (a single input for 300 segments cost more than the
 * encode itself).
 */
const HANDOVER_BUDGET = 5000;

/** Filters whose work depends only on a pixel's own RGB value, so a 3D LUT can stand in for them. */
const PER_PIXEL_RGB_FILTERS = new Set(['curves', 'colorbalance']);

/** The filters of a chain text, split at commas outside single quotes. */
function splitFilters(chain: string): string[] {
  const filters: string[] = [];
  let current = '';
  let quoted = false;
  for (const c of chain) {
    if (c === "'") quoted = !quoted;
    if (c === ',' && !quoted) {
      filters.push(current);
      current = '';
    } else {
      current += c;
    }
  }
  filters.push(current);
  return filters;
}

const filterName = (filter: string) => /^[a-z0-9_]+/.exec(filter)?.[0] ?? '';

/**
 * Filters whose output pixel depends only on the same pixel of their input
 * (in whatever format they run), so a whole frame can go through them
 * before it is cropped: the pixels kept are the same.
 */
const PER_PIXEL_FILTERS = new Set([...PER_PIXEL_RGB_FILTERS, 'eq']);

/**
 * Filters as runs: each run is either filters a LUT can replace (`rgb`) or
 * filters kept as written.
 */
function runsOf(filters: readonly string[]): Array<{ rgb: boolean; text: string }> {
  const runs: Array<{ rgb: boolean; text: string }> = [];
  for (const filter of filters) {
    const rgb = PER_PIXEL_RGB_FILTERS.has(filterName(filter));
    const last = runs[runs.length - 1];
    if (last && last.rgb === rgb) last.text += `,${filter}`;
    else runs.push({ rgb, text: filter });
  }
  return runs;
}

const lookRuns = (name: string) => runsOf(splitFilters(lookFilterFor(name)));

/** The filter texts of a look's RGB stages, each of which one LUT can replace. */
export function lookRgbStages(name: string): string[] {
  return lookRuns(name)
    .filter((run) => run.rgb)
    .map((run) => run.text);
}

/** Every RGB stage the plan's graded segments use, once each: what to bake before rendering. */
export function rgbStagesOfPlan(plan: EditPlan, sourceDurationSec?: number): string[] {
  const lookups = segmentLookups(plan);
  const stages = new Set<string>();
  for (const segment of buildSegments(plan, sourceDurationSec)) {
    const look = lookups.gradeLutFor(segment);
    if (look !== undefined) for (const stage of lookRgbStages(look)) stages.add(stage);
  }
  return [...stages];
}

/**
 * What of a look a preview can draw through one colour table: the filter
 * text of its per-pixel filters in their order, and the names of the
 * filters that look at neighbouring pixels or add noise (grain, vignette,
 * sharpening), which a table cannot hold. Only the latter may follow the
 * former: a per-pixel filter after one of them would not commute with it.
 */
export function lookPreviewParts(name: string): { perPixel: string; leftOut: string[] } {
  const perPixel: string[] = [];
  const leftOut: string[] = [];
  for (const filter of splitFilters(lookFilterFor(name))) {
    const kind = filterName(filter);
    if (PER_PIXEL_FILTERS.has(kind) && leftOut.length === 0) perPixel.push(filter);
    else leftOut.push(kind);
  }
  return { perPixel: perPixel.join(','), leftOut };
}

/**
 * A look with each RGB stage that has a baked LUT replaced by it. The LUT
 * runs on 16-bit planar RGB, so nothing is rounded inside the stage, and is
 * entered and left through the 8-bit RGB format FFmpeg picks for the
 * stage's own filters: packed RGB when the picture arrives in the source's
 * format, planar RGB when an earlier stage has turned it into full-size
 * chroma. The filters after the stage then see the format they see in the
 * exact chain, and the conversions on either side are the same ones.
 */
export function fastLookText(name: string, luts: Readonly<Record<string, string>>): string {
  return bakedText(splitFilters(lookFilterFor(name)), luts, false);
}

/** Filters with each RGB stage that has a baked LUT replaced by it; `afterRgbStage`: an RGB stage ran before them. */
function bakedText(filters: readonly string[], luts: Readonly<Record<string, string>>, afterRgbStage: boolean): string {
  let after = afterRgbStage;
  return runsOf(filters)
    .map((run) => {
      const lut = run.rgb ? luts[run.text] : undefined;
      const rgb = after ? 'gbrp' : 'rgb24';
      if (run.rgb) after = true;
      return lut === undefined ? run.text : `format=${rgb},format=gbrp16le,lut3d=file=${escapeFilterPath(lut)},format=${rgb}`;
    })
    .join(',');
}

/**
 * The angle (radians) of a look's vignette when a preview can draw it over
 * the coloured picture: FFmpeg's vignette with only its angle set (centred,
 * round, darkening, fixed), which multiplies each pixel by the fourth power
 * of cos(angle × its distance from the centre over the corner's). Null for
 * a look without one, or with options a preview does not draw.
 */
export function lookVignetteAngle(name: string): number | null {
  const vignette = splitFilters(lookFilterFor(name)).find((filter) => filterName(filter) === 'vignette');
  return vignette === undefined ? null : vignetteAngleOf(vignette);
}

/** The angle of a `vignette` filter text that sets nothing but its angle; null otherwise. */
export function vignetteAngleOf(filter: string): number | null {
  if (filter === 'vignette') return Math.PI / 5;
  const options = /^vignette=(.*)$/.exec(filter)?.[1];
  if (options === undefined || options.includes(':')) return null;
  const expression = /^(?:a|angle)=(.*)$/.exec(options)?.[1] ?? options;
  const angle = /^PI\/([0-9.]+)$/.test(expression)
    ? Math.PI / Number(expression.slice(3))
    : /^[0-9.]+$/.test(expression)
      ? Number(expression)
      : NaN;
  // FFmpeg takes angles in [0, π/2].
  return Number.isFinite(angle) && angle >= 0 && angle <= Math.PI / 2 ? angle : null;
}

/**
 * A look split for grading a whole stream once for many segments: the
 * leading per-pixel filters with their baked LUTs (`shared`), which give the
 * same pixels before a frame is cropped as after, and the rest, which
 * depends on the frame's size (vignette, unsharp) or counts the segment's
 * own frames (noise) and so runs per segment, after the crop. Undefined
 * when the leading filters hold no baked LUT: there is no table to share.
 */
export function sharedLookParts(name: string, luts: Readonly<Record<string, string>>): { shared: string; rest: string } | undefined {
  const filters = splitFilters(lookFilterFor(name));
  let split = filters.findIndex((filter) => !PER_PIXEL_FILTERS.has(filterName(filter)));
  if (split < 0) split = filters.length;
  const head = runsOf(filters.slice(0, split));
  if (!head.some((run) => run.rgb && luts[run.text] !== undefined)) return undefined;
  return { shared: bakedText(filters.slice(0, split), luts, false), rest: bakedText(filters.slice(split), luts, head.some((run) => run.rgb)) };
}

/**
 * How far past a graded segment's cut (its blend and the frame after the
 * blend included) its graded stream keeps frames; the segment's own trim
 * makes the exact cut.
 */
const GRADED_TAIL_MS = 250;

/**
 * A `select` keeping the frames of the given input-time ranges (ms; an
 * undefined end runs on) and the first frame after each: a segment's trim
 * ends when a frame past its end arrives, as it does on the whole stream,
 * instead of waiting for the stream to end.
 */
export function selectRanges(ranges: ReadonlyArray<{ startMs: number; endMs: number | undefined }>): string {
  const sorted = [...ranges].sort((a, b) => a.startMs - b.startMs);
  const merged: Array<{ startMs: number; endMs: number | undefined }> = [];
  for (const range of sorted) {
    const last = merged[merged.length - 1];
    if (last && (last.endMs === undefined || range.startMs <= last.endMs)) {
      last.endMs = last.endMs === undefined || range.endMs === undefined ? undefined : Math.max(last.endMs, range.endMs);
    } else {
      merged.push({ ...range });
    }
  }
  const terms = merged.map(({ startMs, endMs }) => {
    const from = formatSeconds(Math.max(0, startMs));
    if (endMs === undefined) return `gte(t,${from})`;
    const span = `${from},${formatSeconds(endMs)}`;
    return `between(t,${span})+between(prev_t,${span})`;
  });
  return `select='${terms.join('+')}'`;
}

/**
 * Below this many segments on one picture stream each frame is handed to
 * every segment's trim at little cost, and selections would only add filters.
 */
const PICTURE_GROUPING_MIN_SEGMENTS = 8;

/**
 * How far before a segment's start its picture selection begins: the trim
 * rounds its start to the stream's time base, and a frame it keeps may lie
 * up to half a tick early.
 */
const SELECT_LEAD_MS = 10;

/**
 * The picture of many segments of one stream, read by runs of consecutive
 * segments: one `select` per run keeps the frames from its first segment's
 * start to its last one's end and tail (and the frame after), so each frame
 * reaches the runs' selections and one run's trims, about twice the square
 * root of the segments, instead of every trim. Whole frames keep their
 * timestamps, so each trim keeps the very frames it keeps from the whole
 * stream. One span per run, not one per segment, keeps the graph's text
 * short: the frames of the cuts between the run's segments go to its trims,
 * which drop them. `source(r)` is the label run `r`'s selection reads.
 */
function selectedRuns(
  members: readonly number[],
  rangeOf: (i: number) => { startMs: number; endMs: number | undefined },
  name: string,
  source: (r: number) => string,
): { chains: string[]; labels: Map<number, string> } {
  const chains: string[] = [];
  const labels = new Map<number, string>();
  rootRuns(members).forEach((run, r) => {
    const outputs = run.map((_, k) => `[${name}_${r}_${k}]`);
    const ranges = run.map(rangeOf);
    const ends = ranges.map((range) => range.endMs);
    const span = {
      startMs: Math.min(...ranges.map((range) => range.startMs)) - SELECT_LEAD_MS,
      endMs: ends.includes(undefined) ? undefined : Math.max(...(ends as number[])),
    };
    chains.push(`${source(r)}${selectRanges([span])}${fanOutTo(outputs)}`);
    run.forEach((i, k) => labels.set(i, outputs[k]!));
  });
  return { chains, labels };
}

/**
 * A segment's stretch of an input's picture (ms, in the input's time) with
 * the tail a selection keeps past its cut: the blend and the frame after it.
 */
function pictureRange(segment: TimelineSegment, extensionMs: number, sourceStartMs: number, seekMs: number) {
  return {
    startMs: segment.inStartMs + sourceStartMs - seekMs,
    endMs: segment.inEndMs === undefined ? undefined : segment.inEndMs + extensionMs + GRADED_TAIL_MS + sourceStartMs - seekMs,
  };
}

/**
 * Chains that grade each look once for the segments of one input, and the
 * graded stream each of those segments is cut from. Sharing needs a framing
 * crop made in 8-bit 4:2:0 (so the rectangle is the same in any format) on
 * progressive pictures (deinterlacing would blend graded fields), and
 * two segments or more of the look on the input.
 */
function sharedGrading(
  members: readonly number[],
  input: number,
  seekMs: number,
  segments: readonly TimelineSegment[],
  extensionsMs: readonly number[],
  gradeOf: (segment: TimelineSegment) => string | undefined,
  luts: Readonly<Record<string, string>>,
  options: GraphOptions,
): { chains: string[]; graded: Map<number, { video: string; lookRest: string }> } {
  const chains: string[] = [];
  const graded = new Map<number, { video: string; lookRest: string }>();
  if (options.sourceSize === undefined || (options.workFormat ?? 'yuv420p') !== 'yuv420p' || options.deinterlace !== undefined) return { chains, graded };
  const byLook = new Map<string, number[]>();
  for (const i of members) {
    const look = gradeOf(segments[i]!);
    if (look !== undefined && sharedLookParts(look, luts) !== undefined) byLook.set(look, [...(byLook.get(look) ?? []), i]);
  }
  // A look on one segment of the input has nothing to share.
  for (const [look, indexes] of byLook) if (indexes.length < 2) byLook.delete(look);
  const startMs = options.sourceStartMs ?? 0;
  [...byLook].forEach(([look, indexes], l) => {
    const { shared, rest } = sharedLookParts(look, luts)!;
    const rangeOf = (i: number) => pictureRange(segments[i]!, extensionsMs[i]!, startMs, seekMs);
    const select = selectRanges(indexes.map(rangeOf));
    const square = options.squarePixels ? `scale=${formatNumber(options.sourceSize!.width)}:${formatNumber(options.sourceSize!.height)},setsar=1,` : '';
    const grade = `${videoStreamLabel(input, options.videoStream)}${select},${square}format=yuv420p,${shared}`;
    const name = `g${input}_${l}`;
    if (indexes.length < PICTURE_GROUPING_MIN_SEGMENTS) {
      const labels = indexes.map((_, k) => `[${name}_${k}]`);
      chains.push(`${grade}${fanOutTo(labels)}`);
      indexes.forEach((i, k) => graded.set(i, { video: labels[k]!, lookRest: rest }));
      return;
    }
    // Many segments: the graded stream goes to a selection per run of them.
    const runLabels = rootRuns(indexes).map((_, r) => `[${name}_r${r}]`);
    chains.push(`${grade}${fanOutTo(runLabels)}`);
    const runs = selectedRuns(indexes, rangeOf, name, (r) => runLabels[r]!);
    chains.push(...runs.chains);
    for (const [i, label] of runs.labels) graded.set(i, { video: label, lookRest: rest });
  });
  return { chains, graded };
}

/**
 * Segments grouped into inputs, as lists of segment indexes in timeline
 * order. A new group starts after a long enough gap in the source, before a
 * segment that starts behind what its input has passed, or when a group is
 * full.
 */
export function groupSegments(segments: readonly TimelineSegment[], extensionsMs: readonly number[]): number[][] {
  if (segments.length === 0) return [];
  const perGroup = Math.max(Math.ceil(HANDOVER_BUDGET / segments.length), Math.ceil(segments.length / MAX_INPUTS));
  const groups: Array<{ members: number[]; gapBefore: number }> = [];
  let reachedMs = -Infinity;
  segments.forEach((segment, i) => {
    const gap = segment.inStartMs - reachedMs;
    const current = groups[groups.length - 1];
    // A segment starting before the point its input has reached (overlapping
    // keeps) gets an input of its own: sharing one, its frames would wait in
    // memory until the segment before it ends.
    if (!current || gap > SEEK_GAP_MS || gap < 0 || current.members.length >= perGroup) {
      groups.push({ members: [i], gapBefore: gap });
    } else {
      current.members.push(i);
    }
    const endMs = segment.inEndMs === undefined ? Infinity : segment.inEndMs + (extensionsMs[i] ?? 0);
    reachedMs = Math.max(reachedMs, endMs);
  });
  // Too many inputs: merge across the smallest gaps.
  while (groups.length > MAX_INPUTS) {
    let smallest = 1;
    for (let g = 2; g < groups.length; g++) if (groups[g]!.gapBefore < groups[smallest]!.gapBefore) smallest = g;
    groups[smallest - 1]!.members.push(...groups[smallest]!.members);
    groups.splice(smallest, 1);
  }
  return groups.map((group) => group.members);
}

/** Where an input for segments starting at `firstStartMs` seeks to; 0 means no seek. */
export function seekPointMs(firstStartMs: number): number {
  return Math.max(0, Math.floor(firstStartMs) - SEEK_MARGIN_MS);
}

/** Consecutive runs of about the square root of `members`' count, in order. */
function rootRuns<T>(members: readonly T[]): T[][] {
  const size = Math.ceil(Math.sqrt(members.length));
  return Array.from({ length: Math.ceil(members.length / size) }, (_, r) => members.slice(r * size, (r + 1) * size));
}

/** Filter text sending a chain's frames to `outputs`: a split when there are several. */
function fanOutTo(outputs: readonly string[], audio = false): string {
  return outputs.length > 1 ? `,${audio ? 'a' : ''}split=${formatNumber(outputs.length)}${outputs.join('')}` : outputs[0]!;
}

/**
 * Below this many segments every sound frame is handed to every segment's
 * trim at little cost, and a selection per group would only add filters.
 */
const SOUND_GROUPING_MIN_SEGMENTS = 20;

/**
 * The sound of many segments, read by groups of consecutive segments: one
 * `aselect` per group keeps the sound frames from its first segment's start
 * to its last one's end (and the frame after, which ends a trim), so each
 * frame reaches every group's selection and one group's trims, about twice
 * the square root of the segments, instead of every trim. Whole frames are
 * kept with their timestamps and the trims cut samples by timestamp, so
 * every segment gets the very samples it gets from the whole stream.
 * Segments whose sound is silence, or padded to where the sound starts or
 * ends, read the stream as before.
 */
function groupedSound(
  segments: readonly TimelineSegment[],
  extensionsMs: readonly number[],
  options: GraphOptions,
  stream: string,
): { chains: string[]; labels: Map<number, string> } {
  const chains: string[] = [];
  const labels = new Map<number, string>();
  if (segments.length < SOUND_GROUPING_MIN_SEGMENTS || options.sourceHasAudio === false || options.soundSpan !== undefined) return { chains, labels };
  const startMs = options.sourceStartMs ?? 0;
  const at = (ms: number) => formatSeconds(Math.max(0, ms));
  const groups = rootRuns(segments.map((_, i) => i));
  groups.forEach((members, g) => {
    // One span from the group's first start to its last end: the sound of
    // the cuts between its segments reaches their trims, which drop it, and
    // the graph's text stays short.
    const fromMs = Math.min(...members.map((i) => segments[i]!.inStartMs)) + startMs;
    const ends = members.map((i) => segments[i]!.inEndMs);
    // A frame ending after the span starts, by a margin for rounding either side.
    const reaches = `gt(t+samples_n/sample_rate,${at(fromMs - 10)})`;
    const toMs = ends.includes(undefined) ? undefined : Math.max(...members.map((i) => segments[i]!.inEndMs! + extensionsMs[i]!)) + startMs + 10;
    const term = toMs === undefined ? reaches : `${reaches}*lte(t,${at(toMs)})+between(prev_t,${at(fromMs - 500)},${at(toMs)})`;
    const outputs = members.map((_, k) => `[s${g}_${k}]`);
    chains.push(`${stream}aselect='${term}'${fanOutTo(outputs, true)}`);
    members.forEach((i, k) => labels.set(i, outputs[k]!));
  });
  return { chains, labels };
}

function seekingInputs(request: RenderRequest, luts: Readonly<Record<string, string>>) {
  const { inputPath, cpuCount } = request;
  const seekable = request.sourceInfo?.seekable ?? true;
  return (segments: readonly TimelineSegment[], placements: ReadonlyMap<number, TransitionPlacement>, options: GraphOptions) => {
    // A cover picture or a dark frame stands in for a missing video stream;
    // such sources are cheap to decode whole, and a cover cannot be sought.
    // A file whose timestamps cannot be trusted for seeking is decoded from
    // the start, as the exact job decodes it.
    if ((options.picture ?? 'video') !== 'video' || !seekable) return undefined;
    const extensions = segments.map((_, i) => placements.get(i)?.durationMs ?? 0);
    const groups = groupSegments(segments, extensions);
    const sources = new Map<number, SegmentSource>();
    const args: string[] = [];
    const chains: string[] = [];
    const gradeOf = segmentLookups(request.plan).gradeLutFor;
    // The sound is always read from the start of the file: AAC's noise
    // substitution draws from a generator that runs from the decoder's first
    // frame, so sound decoded after a seek is not the same sound. Decoding
    // it whole costs little beside the picture.
    // Its own input, with the picture left undecoded, unless the one picture
    // input reads the file from the start anyway: sharing a later group's
    // input, or the first group's when others follow, it would decode the
    // picture on to the end of the sound for nothing.
    const firstSeekMs = groups.length > 0 ? seekPointMs(segments[groups[0]![0]!]!.inStartMs) : 0;
    const ownSoundInput = options.sourceHasAudio !== false && (firstSeekMs !== 0 || groups.length > 1);
    const soundInput = ownSoundInput ? groups.length : 0;
    const decoderArgs = fewProcessors(cpuCount) ? ['-threads', '1'] : [];
    groups.forEach((members, input) => {
      const seekMs = seekPointMs(segments[members[0]!]!.inStartMs);
      args.push(...decoderArgs);
      if (seekMs > 0) args.push('-ss', formatSeconds(seekMs));
      args.push('-i', inputPath);
      // Each look is graded once per input, on a stream its segments are
      // cut from: one LUT in memory per look and input, not per segment.
      const shared = sharedGrading(members, input, seekMs, segments, extensions, gradeOf, luts, options);
      chains.push(...shared.chains);
      const stream = videoStreamLabel(input, options.videoStream);
      const plain = members.filter((i) => !shared.graded.has(i));
      const selected =
        plain.length < PICTURE_GROUPING_MIN_SEGMENTS
          ? undefined
          : selectedRuns(plain, (i) => pictureRange(segments[i]!, extensions[i]!, options.sourceStartMs ?? 0, seekMs), `p${input}`, () => stream);
      chains.push(...(selected?.chains ?? []));
      for (const i of members) {
        const graded = shared.graded.get(i);
        const video = graded?.video ?? selected?.labels.get(i) ?? stream;
        sources.set(i, { video, audio: `[${soundInput}:a]`, offsetMs: seekMs, audioOffsetMs: 0, ...(graded ? { lookRest: graded.lookRest } : {}) });
      }
    });
    if (ownSoundInput) args.push(...decoderArgs, '-vn', '-i', inputPath);
    const sound = groupedSound(segments, extensions, options, `[${soundInput}:a]`);
    chains.push(...sound.chains);
    for (const [i, label] of sound.labels) sources.get(i)!.audio = label;
    return { args, chains, segmentSource: (_segment: TimelineSegment, index: number) => sources.get(index)! };
  };
}

/**
 * The same edit as `buildRenderJob` with the same subtitle document, read
 * through seeking inputs and with baked looks where `lookLuts` has them.
 * Without a look the decoded output is identical to the exact job's.
 */
export function buildFastRenderJob(request: RenderRequest): RenderJob {
  const luts = request.lookLuts ?? {};
  const job = assembleRenderJob(request, {
    inputs: seekingInputs(request, luts),
    lookText: (name) => fastLookText(name, luts),
    globalArgs: threadArgs(request.cpuCount),
  });
  const lookStage = lookStageJob(request);
  return lookStage ? { ...job, lookStage } : job;
}

// Colour tags FFmpeg's setparams knows by these names, as FFprobe writes them.
const STAGE_MATRICES: ReadonlySet<string> = new Set(['bt709', 'smpte170m', 'bt470bg']);
const STAGE_PRIMARIES: ReadonlySet<string> = new Set(['bt709', 'smpte170m', 'bt470bg']);
const STAGE_TRANSFERS: ReadonlySet<string> = new Set(['bt709', 'smpte170m']);
const known = (value: string, names: ReadonlySet<string>) => value === 'unknown' || names.has(value);

/**
 * The look a source's picture can be graded with by quarlo-look-stage, or
 * why not. The stage takes raw 8-bit 4:2:0 frames with no timestamps, so the
 * graded input gives frame n the time n / rate: that is the decoded file's
 * own time only for a constant rate starting at 0. The table holds a look's
 * per-pixel filters only, and one table grades the whole input, so every
 * graded segment has to be graded by one look that is per-pixel through
 * and through (segments without a look read the file as before). Limited-range pictures only, in a matrix the table can be baked
 * for; an unturned, square-pixel, progressive picture, so the raw frames
 * are the pictures the exact job crops.
 */
export function lookStageLook(request: RenderRequest): { look: string } | { reason: string } {
  const source = request.sourceInfo;
  if (!source || !source.hasVideo || source.coverArt) return { reason: 'no video picture' };
  if (source.seekable === false) return { reason: 'timestamps that cannot be trusted' };
  if (source.pixelFormat !== 'yuv420p' || (source.colorRange !== 'tv' && source.colorRange !== 'unknown')) return { reason: 'not limited-range 8-bit 4:2:0' };
  if (source.fieldOrder !== 'progressive') return { reason: 'not progressive' };
  if (!known(source.colorSpace, STAGE_MATRICES) || !known(source.colorPrimaries, STAGE_PRIMARIES) || !known(source.colorTransfer, STAGE_TRANSFERS)) {
    return { reason: 'colours the look table is not made for' };
  }
  if (!/^[1-9]\d{0,6}\/[1-9]\d{0,6}$/.test(source.constantFrameRate ?? '')) return { reason: 'no constant frame rate' };
  if (Math.abs(source.startSec) > 0.0005) return { reason: 'the picture does not start at 0' };
  if ((source.rotation ?? 0) !== 0 || source.sampleAspect !== 1) return { reason: 'a turned picture or non-square pixels' };
  const { width, height } = source;
  if (width === undefined || height === undefined || width % 2 !== 0 || height % 2 !== 0 || width <= 0 || height <= 0) return { reason: 'no even picture size' };
  if (request.render.quality === '4k_hdr') return { reason: 'an HDR output' };
  const gradeOf = segmentLookups(request.plan).gradeLutFor;
  const segments = buildSegments(request.plan, request.sourceDurationSec);
  // Many segments read their pictures through selections per run of them,
  // which the raw graded stream does not have; such plans keep the graph.
  if (segments.length >= PICTURE_GROUPING_MIN_SEGMENTS) return { reason: 'many segments' };
  const looks = new Set(segments.flatMap((segment) => gradeOf(segment) ?? []));
  if (looks.size !== 1) return { reason: looks.size === 0 ? 'no look' : 'more than one look' };
  const [look] = looks as Set<string>;
  if (lookPreviewParts(look!).leftOut.length > 0) return { reason: 'a look with filters beyond one table' };
  // One stream of graded frames, read once in order: a graded stretch that
  // starts before the one before it has ended would hold frames in memory
  // until that one is done.
  const graded = segments.filter((segment) => gradeOf(segment) !== undefined);
  if (graded.some((segment, i) => i > 0 && (graded[i - 1]!.inEndMs === undefined || segment.inStartMs < graded[i - 1]!.inEndMs!))) {
    return { reason: 'graded stretches out of order or overlapping' };
  }
  return { look: look! };
}

/**
 * The fast job with its graded segments' picture read raw from pipe:0,
 * already graded by the look stage; undefined when `lookStageLook` finds a
 * reason against it. The source is decoded from shortly before the first
 * graded frame to shortly after the last by a separate FFmpeg; the other
 * segments and the sound are read from the file as in the fast job.
 */
function lookStageJob(request: RenderRequest): LookStageJob | undefined {
  const chosen = lookStageLook(request);
  if (!('look' in chosen)) return undefined;
  const source = request.sourceInfo!;
  const size = `${formatNumber(source.width!)}x${formatNumber(source.height!)}`;
  /** Frame `n`'s time in seconds, cut to whole microseconds (FFmpeg's unit for times it is given). */
  const frameTimeText = (n: number) => (Math.floor((n * rateDenominator * 1e6) / rateNumerator) / 1e6).toFixed(6);
  const rate = source.constantFrameRate!;
  const [rateNumerator, rateDenominator] = rate.split('/').map(Number) as [number, number];
  const gradeOf = segmentLookups(request.plan).gradeLutFor;
  let ok = true;
  let decodeUntilMs: number | undefined;
  // The decoder seeks to a frame's time a little before the first graded
  // stretch (written a microsecond early, so that frame is the first it
  // keeps): raw frame n is then frame `firstFrame` + n, which the graded
  // input's offset, a whole number of frames, puts back at its time.
  let firstFrame = 0;
  const job = assembleRenderJob(request, {
    inputs: (segments, placements, options) => {
      const shown = options.sourceSize;
      if ((options.picture ?? 'video') !== 'video' || shown?.width !== source.width || shown?.height !== source.height || (options.workFormat ?? 'yuv420p') !== 'yuv420p' || options.deinterlace !== undefined || options.squarePixels) {
        ok = false;
        return undefined;
      }
      // Segments without the look, and the sound, are read as the fast job
      // reads them; no baked tables, so nothing is graded there.
      const seeking = seekingInputs(request, {})(segments, placements, options);
      if (!seeking) {
        ok = false;
        return undefined;
      }
      const rawInput = seeking.args.filter((arg) => arg === '-i').length;
      const graded = segments.flatMap((segment, i) => (gradeOf(segment) === undefined ? [] : [i]));
      // The raw frames carry the file's colour tags again, as the exact
      // job's decoded frames do. Their time base, 1/rate, is coarser than a
      // file's: a trim rounds its cut to it, and would keep a frame the
      // exact job leaves out; a thousandth of it holds every frame's time
      // and every cut exactly.
      const tags = [
        source.colorRange === 'tv' ? 'range=tv' : '',
        source.colorSpace !== 'unknown' ? `colorspace=${source.colorSpace}` : '',
        source.colorPrimaries !== 'unknown' ? `color_primaries=${source.colorPrimaries}` : '',
        source.colorTransfer !== 'unknown' ? `color_trc=${source.colorTransfer}` : '',
      ].filter((tag) => tag !== '');
      const labels = new Map(graded.map((i, k) => [i, `[lg${k}]`]));
      const fanOut = graded.length > 1 ? `,split=${formatNumber(graded.length)}${[...labels.values()].join('')}` : labels.get(graded[0]!)!;
      const chains = [`[${rawInput}:v]${tags.length > 0 ? `setparams=${tags.join(':')},` : ''}settb=1/${formatNumber(rateNumerator * 1000)}${fanOut}`, ...seeking.chains];
      // The stage need not grade past the last graded frame the plan reads
      // (a blend's extension and the frame after it included).
      firstFrame = Math.max(0, Math.floor(((segments[graded[0]!]!.inStartMs - SEEK_MARGIN_MS) * rateNumerator) / (rateDenominator * 1000)));
      const ends = graded.map((i) => segments[i]!.inEndMs);
      if (ends.every((end) => end !== undefined)) {
        decodeUntilMs = Math.max(...graded.map((i) => segments[i]!.inEndMs! + (placements.get(i)?.durationMs ?? 0))) + 1000;
      }
      return {
        args: [...seeking.args, ...(firstFrame > 0 ? ['-itsoffset', frameTimeText(firstFrame)] : []), '-f', 'rawvideo', '-pix_fmt', 'yuv420p', '-s', size, '-framerate', rate, '-i', 'pipe:0'],
        chains,
        segmentSource: (segment: TimelineSegment, index: number): SegmentSource => {
          const read = seeking.segmentSource(segment, index);
          const label = labels.get(index);
          return label === undefined ? read : { video: label, audio: read.audio, offsetMs: 0, audioOffsetMs: read.audioOffsetMs ?? read.offsetMs, lookRest: '' };
        },
      };
    },
    globalArgs: threadArgs(request.cpuCount),
  });
  if (!ok) return undefined;
  const seekMs = (firstFrame * rateDenominator * 1000) / rateNumerator;
  const decoder = [
    '-hide_banner', '-nostdin', '-v', 'error', '-y',
    ...(fewProcessors(request.cpuCount) ? ['-threads', '1'] : []),
    ...(firstFrame > 0 ? ['-ss', frameTimeText(firstFrame)] : []),
    '-i', request.inputPath,
    '-map', `0:v:${formatNumber(source.videoStream ?? 0)}`,
    // Every decoded frame once, in order: frame n is then the picture at n / rate.
    '-fps_mode', 'passthrough',
    ...(decodeUntilMs !== undefined ? ['-t', formatSeconds(decodeUntilMs - seekMs)] : []),
    '-f', 'rawvideo', '-pix_fmt', 'yuv420p',
  ];
  const stage = ['--size', size, '--colorspace', source.colorSpace, '--filter', lookPreviewParts(chosen.look).perPixel];
  return { args: job.args, decoder, stage };
}

/**
 * On two processors or fewer the encoder's own threads already keep every
 * processor busy; slicing each filter's frame across threads, or decoding
 * each input on threads of its own, only adds hand-overs (and, for the
 * decoders, a frame pool per thread and input): one filter thread used less
 * CPU, and one thread per decoder less CPU and memory, in measurements.
 * With more processors the filter graph and the decoders, run between
 * demuxer and encoder, would hold the encoder back, so FFmpeg keeps its
 * defaults; the encoder keeps its own default throughout.
 */
function fewProcessors(cpuCount: number | undefined): boolean {
  return cpuCount !== undefined && Number.isFinite(cpuCount) && cpuCount >= 1 && cpuCount <= 2;
}

/** Options for the whole run that size FFmpeg's filter threads for the machine. */
export function threadArgs(cpuCount: number | undefined): string[] {
  return fewProcessors(cpuCount) ? ['-filter_complex_threads', '1'] : [];
}
