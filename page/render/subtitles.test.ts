import { describe, expect, it } from 'vitest';
import { captionStyleFor, formatAssTime, subtitleStyleName, writeSubtitleDocument } from './subtitles';
import type { CaptionCue } from './model';

const STYLE_FORMAT =
  'Format: Name, Fontname, Fontsize, PrimaryColour, SecondaryColour, OutlineColour, BackColour, Bold, Italic, Underline, StrikeOut, ScaleX, ScaleY, Spacing, Angle, BorderStyle, Outline, Shadow, Alignment, MarginL, MarginR, MarginV, Encoding';
const EVENT_FORMAT = 'Format: Layer, Start, End, Style, Name, MarginL, MarginR, MarginV, Effect, Text';
const header = (width: number, height: number) => [
  '[Script Info]',
  'ScriptType: v4.00+',
  'WrapStyle: 0',
  'ScaledBorderAndShadow: yes',
  `PlayResX: ${width}`,
  `PlayResY: ${height}`,
  'YCbCr Matrix: TV.709',
  '',
  '[V4+ Styles]',
  STYLE_FORMAT,
];

describe('writeSubtitleDocument', () => {
  it('writes the whole document for a kinetic and a clean cue', () => {
    const cues: CaptionCue[] = [
      { startMs: 1000, endMs: 4000, text: 'Hello {world}', style: 'kinetic' },
      { startMs: 5000, endMs: 7000, text: 'Line one\nLine two', style: 'clean' },
    ];
    expect(writeSubtitleDocument(cues, { width: 1920, height: 1080 })).toBe(
      [
        ...header(1920, 1080),
        'Style: ql_kinetic,General Sans,64,&H00FFFFFF,&H000000FF,&H00000000,&H80000000,1,0,0,0,100,100,0,0,1,3,1,2,60,60,86,1',
        'Style: ql_clean,General Sans,56,&H00FFFFFF,&H000000FF,&H00000000,&H80000000,0,0,0,0,100,100,0,0,1,2,1,2,60,60,86,1',
        '',
        '[Events]',
        EVENT_FORMAT,
        'Dialogue: 0,0:00:01.00,0:00:04.00,ql_kinetic,,0,0,0,,Hello (world)',
        'Dialogue: 0,0:00:05.00,0:00:07.00,ql_clean,,0,0,0,,Line one\\NLine two',
      ].join('\n') + '\n',
    );
  });

  it('writes one style per style in order of first use, unknown styles looking clean', () => {
    const cues: CaptionCue[] = [
      { startMs: 0, endMs: 500, text: '', style: 'glass_liquid' },
      { startMs: 500, endMs: 900, text: 'b', style: 'neon' },
      { startMs: 900, endMs: 1000, text: 'c', style: 'glass_liquid' },
    ];
    const lines = writeSubtitleDocument(cues, { width: 1278, height: 718 }).split('\n');
    expect(lines.filter((l) => l.startsWith('Style:'))).toEqual([
      'Style: ql_glass_liquid,General Sans,37,&H00FFFFFF,&H000000FF,&H00000000,&H66211D33,1,0,0,0,100,100,0,0,3,0,1,2,60,60,57,1',
      'Style: ql_neon,General Sans,37,&H00FFFFFF,&H000000FF,&H00000000,&H80000000,0,0,0,0,100,100,0,0,1,2,1,2,60,60,57,1',
    ]);
    expect(lines.filter((l) => l.startsWith('Dialogue:'))).toEqual([
      'Dialogue: 0,0:00:00.00,0:00:00.50,ql_glass_liquid,,0,0,0,,',
      'Dialogue: 0,0:00:00.50,0:00:00.90,ql_neon,,0,0,0,,b',
      'Dialogue: 0,0:00:00.90,0:00:01.00,ql_glass_liquid,,0,0,0,,c',
    ]);
  });

  it('leaves out cues that end at or before their start, and their unused styles', () => {
    const cues: CaptionCue[] = [
      { startMs: 2000, endMs: 2000, text: 'empty', style: 'kinetic' },
      { startMs: 300, endMs: -200, text: 'backwards', style: 'kinetic' },
      { startMs: 100, endMs: 900, text: 'shown', style: 'clean' },
    ];
    const text = writeSubtitleDocument(cues, { width: 1920, height: 1080 });
    expect(text).not.toContain('ql_kinetic');
    expect(text.endsWith('Dialogue: 0,0:00:00.10,0:00:00.90,ql_clean,,0,0,0,,shown\n')).toBe(true);
  });
});

describe('caption styles', () => {
  it.each([
    [1080, 56, 64],
    [1920, 100, 115],
    [2160, 112, 129],
    [3840, 200, 230],
    [718, 37, 43],
  ])('frame height %i: base %i, kinetic %i', (height, base, kinetic) => {
    expect(captionStyleFor('clean', height).fontSize).toBe(base);
    expect(captionStyleFor('glass_liquid', height).fontSize).toBe(base);
    expect(captionStyleFor('kinetic', height).fontSize).toBe(kinetic);
  });

  it('gives "none" and unknown styles the clean values under their own name', () => {
    const clean = captionStyleFor('clean', 1080);
    expect(captionStyleFor('none', 1080)).toEqual(clean);
    expect(captionStyleFor('sparkle', 1080)).toEqual(clean);
    expect(subtitleStyleName('sparkle')).toBe('ql_sparkle');
  });
});

describe('formatAssTime', () => {
  it.each([
    [0, '0:00:00.00'],
    [1004, '0:00:01.00'],
    [1005, '0:00:01.01'],
    [15, '0:00:00.02'], // halves go up, never to even
    [25, '0:00:00.03'],
    [1004.9999, '0:00:01.00'],
    [59995, '0:01:00.00'],
    [3723456, '1:02:03.46'],
    [36000000, '10:00:00.00'],
    [4.9999, '0:00:00.00'],
    [-4, '0:00:00.00'],
    [-1500, '0:00:00.00'],
  ])('%s ms gives %s', (ms, text) => {
    expect(formatAssTime(ms)).toBe(text);
  });
});
