// Escaping for the texts the compiler writes into other languages. FFmpeg
// reads a filter graph in two levels: the graph parser splits the graph at
// "[],;" honouring quotes and backslashes, then the filter splits its option
// text at ":" and "=" with the same quoting rules. Each level has its own
// function so a value is escaped for exactly the levels it passes through.

const OPTION_VALUE_SPECIALS = new Set(['\\', "'", ':', '=']);
const WHITESPACE = new Set([' ', '\n', '\t', '\r']);

/**
 * Escape a filter option value so the filter's option parser reads it back
 * unchanged: backslash before each of `\ ' : =`, and before whitespace at
 * either end (the parser would strip it there).
 */
export function escapeFilterOptionValue(value: string): string {
  const chars = Array.from(value);
  let firstKept = 0;
  while (firstKept < chars.length && WHITESPACE.has(chars[firstKept]!)) firstKept++;
  let lastKept = chars.length - 1;
  while (lastKept >= firstKept && WHITESPACE.has(chars[lastKept]!)) lastKept--;
  return chars
    .map((c, i) => (OPTION_VALUE_SPECIALS.has(c) || ((i < firstKept || i > lastKept) && WHITESPACE.has(c)) ? `\\${c}` : c))
    .join('');
}

/**
 * Quote a filter's argument text for the filter-graph parser: inside single
 * quotes every character is literal, and a quote itself is written as
 * close-quote, backslash-quote, open-quote.
 */
export function quoteFilterGraphText(text: string): string {
  return `'${text.split("'").join("'\\''")}'`;
}

/**
 * A file path as the value of a filter's first option inside
 * `-filter_complex`. Every character a file name may hold survives both
 * levels; a path without special characters is just quoted
 * ("'/Volumes/Media/out.ass'").
 */
export function escapeFilterPath(path: string): string {
  return quoteFilterGraphText(escapeFilterOptionValue(path));
}

/**
 * Caption text for the Text field of an ASS event line: backslashes doubled,
 * braces (override blocks) turned into parentheses, line breaks into the
 * ASS hard break. Line breaks go last so their backslash stays single.
 */
export function escapeCaptionText(text: string): string {
  return text
    .replace(/\\/g, '\\\\')
    .replace(/\{/g, '(')
    .replace(/\}/g, ')')
    .replace(/\r?\n/g, '\\N');
}
