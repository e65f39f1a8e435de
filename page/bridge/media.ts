// Reads FFprobe's JSON text (the answer of the native import_media command)
// into the summary the editor works with. The native side passes the text
// through untouched; all interpretation happens here.

export interface MediaInfo {
  /** Seconds, may be fractional; NaN when the duration text holds no number. */
  durationSec: number;
  width: number;
  height: number;
  /** Frames per second, at most two decimals; 0 when unknown. */
  fps: number;
  hasAudio: boolean;
  /** FFprobe's codec name of the first video stream, or "unknown". */
  videoCodec: string;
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

function dimension(value: unknown): number {
  return typeof value === 'number' ? value : 0;
}

/** Throws the JSON parser's own error when `text` is not JSON. */
export function readMediaInfo(text: string): MediaInfo {
  const probe = asObject(JSON.parse(text)) ?? {};
  const streams = Array.isArray(probe.streams) ? probe.streams.map(asObject) : [];
  const video = streams.find((stream) => stream?.codec_type === 'video');
  const hasAudio = streams.some((stream) => stream?.codec_type === 'audio');
  const format = asObject(probe.format);

  let frameRate = video?.avg_frame_rate;
  if (frameRate === undefined || frameRate === null) frameRate = video?.r_frame_rate;

  return {
    durationSec: format ? readDuration(format.duration) : 0,
    width: dimension(video?.width),
    height: dimension(video?.height),
    fps: typeof frameRate === 'string' ? parseFrameRate(frameRate) : 0,
    hasAudio,
    videoCodec: typeof video?.codec_name === 'string' ? video.codec_name : 'unknown',
  };
}
