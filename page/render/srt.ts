// Writes captions as a SubRip (.srt) file, for people who want the captions
// as a separate file beside the video (players, uploads to video sites).
import type { CaptionCue } from './model';

const pad = (n: number, width: number): string => String(n).padStart(width, '0');

/** Output time as HH:MM:SS,mmm; times below 0 are written as the start. */
export function formatSrtTime(ms: number): string {
  const total = Math.max(0, Math.round(ms));
  const hours = Math.floor(total / 3600000);
  const minutes = Math.floor((total % 3600000) / 60000);
  const seconds = Math.floor((total % 60000) / 1000);
  return `${pad(hours, 2)}:${pad(minutes, 2)}:${pad(seconds, 2)},${pad(total % 1000, 3)}`;
}

/**
 * One numbered block per cue in time order. A cue with no duration or no
 * text shows nothing and is left out; a blank line inside a caption would
 * end its block early, so line breaks are kept but blank lines are dropped.
 */
export function writeSrt(cues: readonly CaptionCue[]): string {
  const shown = cues
    .map((cue, order) => ({ cue, order, lines: cue.text.split(/\r\n|\r|\n/).map((line) => line.trim()).filter((line) => line !== '') }))
    .filter(({ cue, lines }) => cue.endMs > cue.startMs && lines.length > 0)
    .sort((a, b) => a.cue.startMs - b.cue.startMs || a.order - b.order);
  return shown
    .map(({ cue, lines }, index) => `${index + 1}\n${formatSrtTime(cue.startMs)} --> ${formatSrtTime(cue.endMs)}\n${lines.join('\n')}\n`)
    .join('\n');
}
