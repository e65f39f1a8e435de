// Writes the Advanced SubStation Alpha document for burned-in captions. The
// script resolution is the output frame, so sizes and margins are in output
// pixels.
import type { CaptionCue, FrameSize, SubtitleStyle } from './model';
import { escapeCaptionText } from './escape';
import { formatNumber, roundHalfUp } from './numbers';

const STYLE_FORMAT =
  'Format: Name, Fontname, Fontsize, PrimaryColour, SecondaryColour, OutlineColour, BackColour, Bold, Italic, Underline, StrikeOut, ScaleX, ScaleY, Spacing, Angle, BorderStyle, Outline, Shadow, Alignment, MarginL, MarginR, MarginV, Encoding';
const EVENT_FORMAT = 'Format: Layer, Start, End, Style, Name, MarginL, MarginR, MarginV, Effect, Text';

/** Look of a caption style at a frame height; unknown styles look "clean". */
export function captionStyleFor(style: string, frameHeight: number): SubtitleStyle {
  const base = roundHalfUp(frameHeight * 0.052);
  switch (style) {
    case 'kinetic':
      return { fontSize: roundHalfUp(base * 1.15), outline: 3, bold: 1, primary: '&H00FFFFFF', back: '&H80000000', borderStyle: 1 };
    case 'glass_liquid':
      return { fontSize: base, outline: 0, bold: 1, primary: '&H00FFFFFF', back: '&H66211D33', borderStyle: 3 };
    default:
      return { fontSize: base, outline: 2, bold: 0, primary: '&H00FFFFFF', back: '&H80000000', borderStyle: 1 };
  }
}

export function subtitleStyleName(style: string): string {
  return `ql_${style}`;
}

const pad2 = (n: number): string => String(n).padStart(2, '0');

/**
 * Output time as H:MM:SS.CC, centiseconds rounded halves up. Times below 0
 * (only a caption range ending before it starts produces them) are written
 * as 0:00:00.00, the earliest time the format holds.
 */
export function formatAssTime(ms: number): string {
  const centiseconds = Math.max(0, roundHalfUp(ms / 10));
  const hours = Math.floor(centiseconds / 360000);
  const minutes = Math.floor((centiseconds % 360000) / 6000);
  const seconds = Math.floor((centiseconds % 6000) / 100);
  return `${hours}:${pad2(minutes)}:${pad2(seconds)}.${pad2(centiseconds % 100)}`;
}

function styleLine(style: string, frameHeight: number): string {
  const s = captionStyleFor(style, frameHeight);
  return `Style: ${[
    subtitleStyleName(style),
    'General Sans',
    s.fontSize,
    s.primary,
    '&H000000FF',
    '&H00000000',
    s.back,
    s.bold,
    0, 0, 0,
    100, 100,
    0, 0,
    s.borderStyle,
    s.outline,
    1,
    2,
    60, 60,
    roundHalfUp(frameHeight * 0.08),
    1,
  ].join(',')}`;
}

/** Whether a cue can be seen at all: one that ends at or before its start never shows. */
export function isShownCue(cue: CaptionCue): boolean {
  return cue.endMs > cue.startMs;
}

/**
 * The whole subtitle document. Cues that end at or before their start are
 * left out; a player would never show them.
 */
export function writeSubtitleDocument(cues: readonly CaptionCue[], frame: FrameSize): string {
  const shown = cues.filter(isShownCue);
  const styles = [...new Set(shown.map((cue) => cue.style))];
  const lines = [
    '[Script Info]',
    'ScriptType: v4.00+',
    'WrapStyle: 0',
    'ScaledBorderAndShadow: yes',
    `PlayResX: ${formatNumber(frame.width)}`,
    `PlayResY: ${formatNumber(frame.height)}`,
    'YCbCr Matrix: TV.709',
    '',
    '[V4+ Styles]',
    STYLE_FORMAT,
    ...styles.map((style) => styleLine(style, frame.height)),
    '',
    '[Events]',
    EVENT_FORMAT,
    ...shown.map(
      (cue) =>
        `Dialogue: 0,${formatAssTime(cue.startMs)},${formatAssTime(cue.endMs)},${subtitleStyleName(cue.style)},,0,0,0,,${escapeCaptionText(cue.text)}`,
    ),
  ];
  return `${lines.join('\n')}\n`;
}
