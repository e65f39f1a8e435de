import { describe, expect, it } from 'vitest';
import { formatSrtTime, writeSrt } from './srt';

describe('writeSrt', () => {
  it('numbers the cues in time order with comma milliseconds', () => {
    const srt = writeSrt([
      { startMs: 61500, endMs: 3723004.4, text: 'Second\nline two', style: 'clean' },
      { startMs: 0, endMs: 999.6, text: 'مرحبا بك', style: 'kinetic' },
    ]);
    expect(srt).toBe('1\n00:00:00,000 --> 00:00:01,000\nمرحبا بك\n\n2\n00:01:01,500 --> 01:02:03,004\nSecond\nline two\n');
  });

  it('leaves out cues that show nothing and blank lines that would end a block', () => {
    expect(
      writeSrt([
        { startMs: 1000, endMs: 1000, text: 'no time', style: 'clean' },
        { startMs: 0, endMs: 500, text: '  \n ', style: 'clean' },
        { startMs: 0, endMs: 500, text: 'a\n\n\nb', style: 'clean' },
      ]),
    ).toBe('1\n00:00:00,000 --> 00:00:00,500\na\nb\n');
    expect(writeSrt([])).toBe('');
  });

  it.each([
    [-20, '00:00:00,000'],
    [359999999, '99:59:59,999'],
  ])('writes %s ms as %s', (ms, text) => {
    expect(formatSrtTime(ms)).toBe(text);
  });
});
