// How the editor writes file names, seconds, times and a file's summary on screen.
import type { MediaInfo } from '../../bridge/media';

/** Last component after the final "/", or the whole path when it has none. */
export function fileNameOf(path: string): string {
  const slash = path.lastIndexOf('/');
  return slash < 0 ? path : path.slice(slash + 1);
}

/** One decimal, as the screen shows seconds. */
export function oneDecimal(value: number): string {
  return value.toFixed(1);
}

/**
 * The file's one-line summary. A sound file's picture, if any, is only its
 * cover: the line names the sound's codec and the cover, not the picture's
 * size and image codec, which a user would read as a video.
 */
export function mediaSummary(
  source: Pick<MediaInfo, 'width' | 'height' | 'durationSec' | 'hasVideo' | 'coverArt' | 'videoCodec' | 'audioCodec'>,
  t: (key: 'secondsShort' | 'coverPicture') => string,
): string {
  const length = `${oneDecimal(source.durationSec)}${t('secondsShort')}`;
  if (source.hasVideo) return `${source.width}×${source.height} · ${length} · ${source.videoCodec}`;
  const parts = [length, source.audioCodec ?? 'unknown'];
  if (source.coverArt) parts.push(t('coverPicture'));
  return parts.join(' · ');
}

/** "m:ss.s" for a time in milliseconds, as the plan list shows source and output times. */
export function formatClock(ms: number): string {
  const tenths = Math.max(0, Math.round(ms / 100));
  const minutes = Math.floor(tenths / 600);
  const seconds = (tenths % 600) / 10;
  return `${minutes}:${seconds.toFixed(1).padStart(4, '0')}`;
}

/** The subtitle file beside the output: a final lower-case ".mp4" is replaced by ".ass". */
export function subtitlePathFor(outputPath: string): string {
  const base = outputPath.endsWith('.mp4') ? outputPath.slice(0, -'.mp4'.length) : outputPath;
  return `${base}.ass`;
}
