import fc from 'fast-check';
import { describe, expect, it } from 'vitest';
import { escapeCaptionText, escapeFilterOptionValue, escapeFilterPath, quoteFilterGraphText } from './escape';

// A reader that follows FFmpeg's tokenizer: leading whitespace skipped,
// backslash takes the next character literally, single quotes make a
// literal stretch, unprotected trailing whitespace dropped; stops at any
// character of `terms` outside quotes and escapes.
function readToken(text: string, terms: string): { token: string; rest: string } {
  const whitespace = ' \n\t\r';
  let i = 0;
  while (i < text.length && whitespace.includes(text[i]!)) i++;
  let out = '';
  let protectedLength = 0;
  while (i < text.length && !terms.includes(text[i]!)) {
    const c = text[i++]!;
    if (c === '\\' && i < text.length) {
      out += text[i++];
      protectedLength = out.length;
    } else if (c === "'") {
      while (i < text.length && text[i] !== "'") out += text[i++];
      if (i < text.length) {
        i++;
        protectedLength = out.length;
      }
    } else {
      out += c;
    }
  }
  while (out.length > protectedLength && whitespace.includes(out.at(-1)!)) out = out.slice(0, -1);
  return { token: out, rest: text.slice(i) };
}

/** What the subtitles filter receives as its file name from `subtitles=<text>[ov]`. */
function filterReadsBack(filterText: string): { value: string; rest: string } {
  const graphLevel = readToken(filterText, '[],;'); // the filter's argument text
  // Text up to an unescaped "=" made only of key characters names an option.
  const keyMatch = /^[ \n\t\r]*[A-Za-z0-9_\-/.]*[ \n\t\r]*=/.exec(graphLevel.token);
  if (keyMatch) throw new Error(`read as option "${keyMatch[0]}"`);
  const optionLevel = readToken(graphLevel.token, ':');
  return { value: optionLevel.token, rest: optionLevel.rest + graphLevel.rest };
}

describe('escapeFilterPath', () => {
  it('quotes a plain path and nothing more', () => {
    expect(escapeFilterPath('/Volumes/Media/out.ass')).toBe("'/Volumes/Media/out.ass'");
  });

  it.each([
    ["/Users/bob/Bob's clips: v2/out.ass", "'/Users/bob/Bob\\'\\''s clips\\: v2/out.ass'"],
    ['C:\\media\\out.ass', "'C\\:\\\\media\\\\out.ass'"],
    ['/tmp/a=b/out.ass', "'/tmp/a\\=b/out.ass'"],
    ['/tmp/[x], y; 50%/out.ass', "'/tmp/[x], y; 50%/out.ass'"],
    [' /lead and trail/ ', "'\\ /lead and trail/\\ '"],
  ])('escapes %s', (path, text) => {
    expect(escapeFilterPath(path)).toBe(text);
  });

  it('reads back to the exact path through both parsing levels', () => {
    const hostile = [
      "/Users/bob/Bob's clips: v2/out.ass",
      '/a\\b/c,d;e[f]g/h i%20/ملفات الفيديو/out.ass',
      "''\\\\::==,,;;[[]]",
      '/tmp/name=value/out.ass',
      ' \t/space around\n ',
    ];
    for (const path of hostile) {
      expect(filterReadsBack(`${escapeFilterPath(path)}[ov]`)).toEqual({ value: path, rest: '[ov]' });
    }
    fc.assert(
      fc.property(fc.string({ unit: 'binary' }), (path) => {
        expect(filterReadsBack(`${escapeFilterPath(path)}[ov]`)).toEqual({ value: path, rest: '[ov]' });
      }),
      { numRuns: 2000 },
    );
  });

  it('escapes each level on its own', () => {
    expect(escapeFilterOptionValue("a'b:c\\d=e f")).toBe("a\\'b\\:c\\\\d\\=e f");
    expect(quoteFilterGraphText("it's [x]")).toBe("'it'\\''s [x]'");
  });
});

describe('escapeCaptionText', () => {
  it.each([
    ['Hello {world}', 'Hello (world)'],
    ['a\\b', 'a\\\\b'],
    ['{\\i1}', '(\\\\i1)'],
    ['Line one\nLine two', 'Line one\\NLine two'],
    ['one\r\ntwo\n\nthree', 'one\\Ntwo\\N\\Nthree'],
    ['lone\rreturn', 'lone\rreturn'],
    ['مرحبا بالعالم', 'مرحبا بالعالم'],
    ['', ''],
  ])('%j becomes %j', (text, escaped) => {
    expect(escapeCaptionText(text)).toBe(escaped);
  });
});
