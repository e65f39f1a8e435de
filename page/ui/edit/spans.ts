// Stretches of source time in whole milliseconds, half-open, and the set
// operations the hand edit needs on lists of them. A "span list" here is
// always sorted by start with no two spans overlapping or touching.

export interface SourceSpan {
  readonly startMs: number;
  readonly endMs: number;
}

/** The list sorted and merged: overlapping or touching spans become one; empty spans go. */
export function normalizeSpans(spans: readonly SourceSpan[]): SourceSpan[] {
  const sorted = spans
    .filter((span) => Number.isFinite(span.startMs) && Number.isFinite(span.endMs) && span.endMs > span.startMs)
    .map((span) => ({ startMs: span.startMs, endMs: span.endMs }))
    .sort((a, b) => a.startMs - b.startMs);
  const merged: SourceSpan[] = [];
  for (const span of sorted) {
    const last = merged[merged.length - 1];
    if (last && span.startMs <= last.endMs) merged[merged.length - 1] = { startMs: last.startMs, endMs: Math.max(last.endMs, span.endMs) };
    else merged.push(span);
  }
  return merged;
}

export function addSpan(spans: readonly SourceSpan[], span: SourceSpan): SourceSpan[] {
  return normalizeSpans([...spans, span]);
}

/** What is left of `spans` once `removed` is taken out of them. */
export function subtractSpan(spans: readonly SourceSpan[], removed: SourceSpan): SourceSpan[] {
  if (!(removed.endMs > removed.startMs)) return [...spans];
  return spans.flatMap((span) => {
    if (removed.endMs <= span.startMs || removed.startMs >= span.endMs) return [span];
    const pieces: SourceSpan[] = [];
    if (span.startMs < removed.startMs) pieces.push({ startMs: span.startMs, endMs: removed.startMs });
    if (removed.endMs < span.endMs) pieces.push({ startMs: removed.endMs, endMs: span.endMs });
    return pieces;
  });
}

/** The parts of `span` that none of `cuts` covers, in order. */
export function spanWithout(span: SourceSpan, cuts: readonly SourceSpan[]): SourceSpan[] {
  let pieces: SourceSpan[] = span.endMs > span.startMs ? [span] : [];
  for (const cut of cuts) pieces = subtractSpan(pieces, cut);
  return pieces;
}

/** The span holding `ms` (start included, end excluded), or null. */
export function spanAt(spans: readonly SourceSpan[], ms: number): SourceSpan | null {
  return spans.find((span) => ms >= span.startMs && ms < span.endMs) ?? null;
}

export function spansEqual(a: readonly SourceSpan[], b: readonly SourceSpan[]): boolean {
  return a.length === b.length && a.every((span, i) => span.startMs === b[i]!.startMs && span.endMs === b[i]!.endMs);
}
