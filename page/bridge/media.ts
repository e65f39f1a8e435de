// Reads FFprobe's JSON text (the answer of the native import_media command)
// into the summary the editor works with. The native side passes the text
// through untouched; all interpretation happens here.

export interface MediaInfo {
  /**
   * Seconds, may be fractional: the length of the video content (of the
   * sound for a file without video), from that stream's own duration, so a
   * container that starts late or holds a longer second audio track does not
   * stretch it. The container's duration when the stream gives none; NaN
   * when that text holds no number.
   */
  durationSec: number;
  /** Size on screen: stored size with the pixel shape and the rotation applied; 0 without a picture. */
  width: number;
  height: number;
  /** Frames per second, at most two decimals; 0 when unknown. */
  fps: number;
  hasAudio: boolean;
  /** FFprobe's codec name of the video stream (or of the cover picture), or "unknown". */
  videoCodec: string;
  /** FFprobe's codec name of the first sound stream; undefined without sound or when not given. */
  audioCodec?: string | undefined;
  /** False for sound-only files, including those that carry only a cover picture. */
  hasVideo: boolean;
  /** The file's picture is an attached cover image (music files), not a video. */
  coverArt: boolean;
  /** The file is a single image, which cannot be edited as a video. */
  stillImage: boolean;
  /**
   * The file is shorter than its own index says (cut short after the index
   * was written): part of the content is missing.
   */
  damaged: boolean;
  /** Quarter turns applied for display, in degrees: 0, 90, 180 or 270. */
  rotation: number;
  /** Width of one stored pixel relative to its height; 1 for square pixels. */
  sampleAspect: number;
  /**
   * Seconds from the start of the file's timeline (where FFmpeg puts 0 when
   * it reads the file) to the first frame of the content. Usually 0.
   */
  startSec: number;
  /** FFprobe's names of the picture's colour properties, "unknown" when not given. */
  colorTransfer: string;
  colorPrimaries: string;
  colorSpace: string;
  /** "tv" (limited) or "pc" (full), or "unknown". */
  colorRange: string;
  /** Index of the picture among the file's video streams: a cover picture stored first pushes it back. */
  videoStream?: number | undefined;
  /**
   * Where the sound starts, in seconds from the first frame of the picture
   * (below 0 when it starts earlier), and how long it lasts; undefined when
   * the file does not say.
   */
  soundStartSec?: number | undefined;
  soundDurationSec?: number | undefined;
  /**
   * The picture's frame rate as FFprobe's "num/den" when its average rate
   * and its base rate agree (a constant rate); undefined otherwise.
   */
  constantFrameRate?: string | undefined;
  /** FFprobe's pixel format of the picture, or "unknown". */
  pixelFormat?: string | undefined;
  /** FFprobe's field order of the picture ("progressive", "tt", "bb", "tb", "bt"), or "unknown". */
  fieldOrder?: string | undefined;
  /**
   * False for MPEG transport and program streams: their timestamps wrap
   * and jump, so seeking into them can land anywhere.
   */
  seekable?: boolean | undefined;
}

/** Why a file cannot be used as a source; the editor turns each into its own sentence. */
export type MediaProblemKind =
  /** FFprobe could not read it (not a media file, unsupported or badly broken). */
  | 'unreadable'
  /** Readable, but holds neither a picture nor sound. */
  | 'no_media'
  /** A single picture. */
  | 'still_image'
  /** Cut short: the index promises more than the file holds. */
  | 'damaged'
  /** Still being written (a recording, download or copy in progress): what it holds now is not all it will hold. */
  | 'growing';

const PROBLEM_TEXTS: Readonly<Record<MediaProblemKind, string>> = {
  unreadable: 'This file cannot be read as video or audio.',
  no_media: 'This file holds no video or sound.',
  still_image: 'This file is a still image; import a video or an audio file.',
  damaged: 'This file is damaged: it ends before its own index says it should.',
  growing: 'This file is still being written.',
};

/**
 * Thrown by the import path for a file that cannot be used. `detail` keeps
 * the underlying message (FFprobe's exit, the parser's error) for a details view.
 */
export class MediaProblem extends Error {
  readonly kind: MediaProblemKind;
  readonly detail: string | undefined;
  /** The file is not there any more (the native side said so by its code). */
  readonly missing: boolean;

  constructor(kind: MediaProblemKind, detail?: string, missing = false) {
    super(PROBLEM_TEXTS[kind]);
    this.name = 'MediaProblem';
    this.kind = kind;
    this.detail = detail;
    this.missing = missing;
  }
}

/** The reason a probed file cannot be imported, or undefined when it can. */
export function mediaProblemOf(info: MediaInfo): MediaProblemKind | undefined {
  if (info.stillImage) return 'still_image';
  if (!info.hasVideo && !info.hasAudio) return 'no_media';
  if (info.damaged) return 'damaged';
  return undefined;
}

type JsonObject = Record<string, unknown>;

function asObject(value: unknown): JsonObject | undefined {
  return typeof value === 'object' && value !== null && !Array.isArray(value) ? (value as JsonObject) : undefined;
}

/**
 * A frame rate as FFprobe writes it ("30000/1001") in frames per second,
 * rounded to two decimals with halves going up. Anything that is not a usable
 * fraction gives 0.
 */
export function parseFrameRate(text: string | null | undefined): number {
  if (!text) return 0;
  const pieces = text.split('/');
  if (pieces.length < 2) return 0;
  // Number() ignores surrounding white space and reads an empty piece as 0.
  const numerator = Number(pieces[0]);
  const denominator = Number(pieces[1]);
  if (!numerator || !denominator) return 0; // missing, zero or NaN
  return Math.round((numerator / denominator) * 100) / 100;
}

// FFprobe gives durations as decimal text; read the number at its start the
// way parseFloat does. Other JSON kinds have no text to read.
function readDuration(value: unknown): number {
  if (!value) return 0;
  if (typeof value === 'string' || typeof value === 'number') return Number.parseFloat(String(value));
  return Number.NaN;
}

/** A finite number from FFprobe's number or decimal text; undefined otherwise. */
function finiteNumber(value: unknown): number | undefined {
  const number = typeof value === 'number' ? value : typeof value === 'string' ? Number.parseFloat(value) : Number.NaN;
  return Number.isFinite(number) ? number : undefined;
}

// Matroska and WebM keep where a stream ends in a "DURATION" tag
// ("00:00:03.021000000"), counted from 0 rather than from its first frame.
function tagDuration(stream: JsonObject): number | undefined {
  const tags = asObject(stream.tags);
  const text = tags?.DURATION ?? tags?.duration;
  if (typeof text !== 'string') return undefined;
  const match = /^(\d+):(\d{2}):(\d{2}(?:\.\d+)?)$/.exec(text.trim());
  if (!match) return undefined;
  const end = Number(match[1]) * 3600 + Number(match[2]) * 60 + Number(match[3]);
  return end - Math.max(0, finiteNumber(stream.start_time) ?? 0);
}

function streamDuration(stream: JsonObject): number | undefined {
  const own = finiteNumber(stream.duration);
  if (own !== undefined && own > 0) return own;
  return tagDuration(stream);
}

function dimension(value: unknown): number {
  return typeof value === 'number' ? value : 0;
}

function textOr(value: unknown, fallback: string): string {
  return typeof value === 'string' && value !== '' ? value : fallback;
}

/** "64:45" as 64/45; absent, zero or unreadable shapes count as square. */
function readSampleAspect(value: unknown): number {
  if (typeof value !== 'string') return 1;
  const [num, den] = value.split(':').map(Number);
  return num && den && num > 0 && den > 0 ? num / den : 1;
}

// The display matrix (side data) wins over the older "rotate" tag.
function readRotation(stream: JsonObject): number {
  let degrees: number | undefined;
  if (Array.isArray(stream.side_data_list)) {
    for (const entry of stream.side_data_list) {
      const rotation = finiteNumber(asObject(entry)?.rotation);
      if (rotation !== undefined) {
        degrees = rotation;
        break;
      }
    }
  }
  degrees ??= finiteNumber(asObject(stream.tags)?.rotate) ?? 0;
  return (((Math.round(degrees / 90) * 90) % 360) + 360) % 360;
}

function isAttachedPicture(stream: JsonObject): boolean {
  return asObject(stream.disposition)?.attached_pic === 1;
}

// Single images reach FFprobe through the image demuxers.
function isImageFormat(formatName: unknown): boolean {
  return typeof formatName === 'string' && (formatName === 'image2' || formatName.endsWith('_pipe'));
}

/**
 * An MP4 family file whose streams, by their index, hold more bytes than the
 * file itself was cut short after its index was written. Muxing overhead
 * only adds bytes, so a whole file never trips this.
 */
function isCutShort(format: JsonObject | undefined, streams: JsonObject[]): boolean {
  if (!format || typeof format.format_name !== 'string' || !format.format_name.startsWith('mov,mp4')) return false;
  const size = finiteNumber(format.size);
  if (size === undefined || size <= 0) return false;
  let payload = 0;
  for (const stream of streams) {
    const bitRate = finiteNumber(stream.bit_rate);
    const duration = finiteNumber(stream.duration);
    if (bitRate !== undefined && duration !== undefined) payload += (bitRate * duration) / 8;
  }
  return payload > size * 1.05;
}

// MPEG transport ("mpegts") and program ("mpeg") streams: 33-bit timestamps
// that wrap, and jumps where recordings were joined.
function isMpegStream(formatName: unknown): boolean {
  return typeof formatName === 'string' && formatName.split(',').some((name) => name === 'mpegts' || name === 'mpeg');
}

/** Throws the JSON parser's own error when `text` is not JSON. */
export function readMediaInfo(text: string): MediaInfo {
  const probe = asObject(JSON.parse(text)) ?? {};
  const streams = Array.isArray(probe.streams) ? probe.streams.map(asObject) : [];
  const present = streams.filter((stream): stream is JsonObject => stream !== undefined);
  const pictures = present.filter((stream) => stream.codec_type === 'video');
  const videoStream = pictures.findIndex((stream) => !isAttachedPicture(stream));
  const video = videoStream >= 0 ? pictures[videoStream] : undefined;
  const cover = video ? undefined : pictures[0];
  const picture = video ?? cover;
  const audio = present.find((stream) => stream.codec_type === 'audio');
  const format = asObject(probe.format);
  const stillImage = video !== undefined && audio === undefined && isImageFormat(format?.format_name);

  // The content whose length and start matter: the video, else the sound.
  const content = stillImage ? undefined : (video ?? audio);
  const contentDuration = content ? streamDuration(content) : undefined;
  const formatStart = finiteNumber(format?.start_time);
  const contentStart = finiteNumber(content?.start_time);
  const startSec =
    formatStart !== undefined && contentStart !== undefined ? Math.max(0, contentStart - formatStart) : 0;

  // The sound's place against the picture; without a picture there is nothing to align.
  const soundStart = video && audio ? finiteNumber(audio.start_time) : undefined;
  const soundStartSec = soundStart !== undefined && contentStart !== undefined ? soundStart - contentStart : undefined;
  const soundDurationSec = video && audio ? streamDuration(audio) : undefined;

  let frameRate = picture?.avg_frame_rate;
  if (frameRate === undefined || frameRate === null) frameRate = picture?.r_frame_rate;

  const averageRate = picture?.avg_frame_rate;
  const constantFrameRate =
    !cover && typeof averageRate === 'string' && averageRate === picture?.r_frame_rate && parseFrameRate(averageRate) > 0 ? averageRate : undefined;

  const sampleAspect = picture ? readSampleAspect(picture.sample_aspect_ratio) : 1;
  const rotation = picture ? readRotation(picture) : 0;
  const storedWidth = dimension(picture?.width);
  const storedHeight = dimension(picture?.height);
  const shownWidth = sampleAspect === 1 ? storedWidth : Math.round(storedWidth * sampleAspect);
  const turned = rotation === 90 || rotation === 270;

  return {
    durationSec: contentDuration ?? (format ? readDuration(format.duration) : 0),
    width: turned ? storedHeight : shownWidth,
    height: turned ? shownWidth : storedHeight,
    fps: cover ? 0 : typeof frameRate === 'string' ? parseFrameRate(frameRate) : 0,
    constantFrameRate,
    hasAudio: audio !== undefined,
    audioCodec: typeof audio?.codec_name === 'string' ? audio.codec_name : undefined,
    videoCodec: typeof picture?.codec_name === 'string' ? picture.codec_name : 'unknown',
    hasVideo: video !== undefined && !stillImage,
    coverArt: cover !== undefined,
    stillImage,
    damaged: isCutShort(format, present),
    rotation,
    sampleAspect,
    startSec,
    colorTransfer: textOr(picture?.color_transfer, 'unknown'),
    colorPrimaries: textOr(picture?.color_primaries, 'unknown'),
    colorSpace: textOr(picture?.color_space, 'unknown'),
    colorRange: textOr(picture?.color_range, 'unknown'),
    videoStream: Math.max(0, videoStream),
    soundStartSec,
    soundDurationSec,
    pixelFormat: textOr(picture?.pix_fmt, 'unknown'),
    fieldOrder: textOr(picture?.field_order, 'unknown'),
    seekable: !isMpegStream(format?.format_name),
  };
}
