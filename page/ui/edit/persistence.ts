// Edits kept on this computer between runs: one entry per signed-in user,
// holding that user's documents by source file and the order they were last
// touched in. Another user's entry is never read.
import type { PlanStep, TranscriptWord } from '../../render/index';
import { QUALITIES } from '../../render/index';
import { normalizeSpans, type SourceSpan } from './spans';
import { EMPTY_DOCUMENT, WHOLE_TRIM_RANGES, type AiPlan, type EditDocument, type LoadedMedia, type ManualBand, type ManualRanges, type TransitionChoice } from './document';

/** Files kept in "Recent edits"; older edits are forgotten. */
export const RECENT_LIMIT = 8;

const KEY_PREFIX = 'quarlo-edits:';

export interface RecentEdit {
  path: string;
  savedAt: number;
}

interface UserEdits {
  version: 1;
  /** Most recent first. */
  recent: RecentEdit[];
  documents: Record<string, EditDocument>;
}

export type EditStorage = Pick<Storage, 'getItem' | 'setItem' | 'removeItem'>;

export function storageKeyFor(userId: string): string {
  return `${KEY_PREFIX}${userId}`;
}

function isRecord(value: unknown): value is Record<string, unknown> {
  return typeof value === 'object' && value !== null && !Array.isArray(value);
}

const isFiniteNumber = (value: unknown): value is number => typeof value === 'number' && Number.isFinite(value);

function reviveSource(value: unknown): LoadedMedia | null {
  if (!isRecord(value) || typeof value.path !== 'string' || value.path === '') return null;
  if (!isFiniteNumber(value.durationSec) || !isFiniteNumber(value.width) || !isFiniteNumber(value.height)) return null;
  const text = (key: string) => (typeof value[key] === 'string' ? (value[key] as string) : 'unknown');
  return {
    ...(value as unknown as LoadedMedia),
    fps: isFiniteNumber(value.fps) ? value.fps : 0,
    constantFrameRate: typeof value.constantFrameRate === 'string' ? value.constantFrameRate : undefined,
    hasAudio: value.hasAudio === true,
    videoCodec: text('videoCodec'),
    // Edits saved before these were probed describe ordinary videos.
    hasVideo: value.hasVideo !== false,
    coverArt: value.coverArt === true,
    stillImage: value.stillImage === true,
    damaged: value.damaged === true,
    rotation: isFiniteNumber(value.rotation) ? value.rotation : 0,
    sampleAspect: isFiniteNumber(value.sampleAspect) && value.sampleAspect > 0 ? value.sampleAspect : 1,
    startSec: isFiniteNumber(value.startSec) ? value.startSec : 0,
    colorTransfer: text('colorTransfer'),
    colorPrimaries: text('colorPrimaries'),
    colorSpace: text('colorSpace'),
    colorRange: text('colorRange'),
  };
}

function isStep(value: unknown): value is PlanStep {
  if (!isRecord(value) || typeof value.type !== 'string') return false;
  if (value.type === 'transition') return isFiniteNumber(value.atMs) && isFiniteNumber(value.durationMs);
  return isRecord(value.range) && isFiniteNumber(value.range.startMs) && isFiniteNumber(value.range.endMs);
}

function reviveSteps(value: unknown): PlanStep[] {
  return Array.isArray(value) ? value.filter(isStep) : [];
}

function reviveWords(value: unknown): TranscriptWord[] | null {
  if (!Array.isArray(value)) return null;
  return value.filter(
    (word): word is TranscriptWord =>
      isRecord(word) && typeof word.text === 'string' && isFiniteNumber(word.startMs) && isFiniteNumber(word.endMs),
  );
}

function reviveSpans(value: unknown): SourceSpan[] {
  if (!Array.isArray(value)) return [];
  return normalizeSpans(
    value
      .filter((span): span is SourceSpan => isRecord(span) && isFiniteNumber(span.startMs) && isFiniteNumber(span.endMs))
      .map((span) => ({ startMs: Math.round(span.startMs), endMs: Math.round(span.endMs) })),
  );
}

function reviveAiPlan(value: unknown): AiPlan | null {
  if (!isRecord(value)) return null;
  return {
    steps: reviveSteps(value.steps),
    modelUsed: typeof value.modelUsed === 'string' ? value.modelUsed : null,
    templateId: typeof value.templateId === 'string' ? value.templateId : null,
  };
}

/**
 * A stored document read back field by field: anything missing or of the
 * wrong kind takes its value from a new document, so an entry written by an
 * older or damaged page can never break the editor.
 */
export function reviveDocument(value: unknown): EditDocument | null {
  if (!isRecord(value)) return null;
  const source = reviveSource(value.source);
  if (!source) return null;
  const pick = <K extends keyof EditDocument>(key: K, ok: (v: unknown) => boolean): EditDocument[K] =>
    ok(value[key]) ? (value[key] as EditDocument[K]) : EMPTY_DOCUMENT[key];
  const text = (v: unknown) => typeof v === 'string';
  const textOrNull = (v: unknown) => v === null || typeof v === 'string';
  const flag = (v: unknown) => typeof v === 'boolean';
  const words = reviveWords(value.words);
  const deleted = Array.isArray(value.deletedWords) ? value.deletedWords : [];
  return {
    source,
    trimStartSec: pick('trimStartSec', isFiniteNumber),
    trimEndSec: pick('trimEndSec', isFiniteNumber),
    zoomOn: pick('zoomOn', flag),
    gradeOn: pick('gradeOn', flag),
    look: pick('look', text),
    captionText: pick('captionText', text),
    transitionKind: pick('transitionKind', (v) => ['none', 'crossfade', 'wipe', 'slide'].includes(v as TransitionChoice)),
    transitionMs: pick('transitionMs', isFiniteNumber),
    command: pick('command', text),
    selectedTemplateId: pick('selectedTemplateId', textOrNull),
    aiPlan: reviveAiPlan(value.aiPlan),
    words,
    deletedWords: words
      ? deleted.filter((i): i is number => Number.isInteger(i) && i >= 0 && i < words.length).sort((a, b) => a - b)
      : [],
    transcriptCuts: reviveSteps(value.transcriptCuts),
    renderPreset: pick('renderPreset', text),
    quality: pick('quality', (v) => (QUALITIES as readonly unknown[]).includes(v)),
    selectedProjectId: pick('selectedProjectId', textOrNull),
    saveSrt: pick('saveSrt', flag),
    handCuts: reviveSpans(value.handCuts),
    splitsMs: Array.isArray(value.splitsMs)
      ? [...new Set(value.splitsMs.filter(isFiniteNumber).map(Math.round))].sort((a, b) => a - b)
      : [],
    markInMs: pick('markInMs', (v) => v === null || isFiniteNumber(v)),
    markOutMs: pick('markOutMs', (v) => v === null || isFiniteNumber(v)),
    manualRanges: reviveManualRanges(value.manualRanges),
  };
}

function reviveManualRanges(value: unknown): ManualRanges {
  if (!isRecord(value)) return WHOLE_TRIM_RANGES;
  const range = (band: ManualBand): SourceSpan | null => {
    const span = value[band];
    if (!isRecord(span) || !isFiniteNumber(span.startMs) || !isFiniteNumber(span.endMs)) return null;
    const startMs = Math.round(span.startMs);
    const endMs = Math.round(span.endMs);
    return endMs > startMs ? { startMs, endMs } : null;
  };
  return { zoom: range('zoom'), look: range('look'), caption: range('caption') };
}

function readUserEdits(storage: EditStorage, userId: string): UserEdits {
  let parsed: unknown = null;
  try {
    const text = storage.getItem(storageKeyFor(userId));
    parsed = text === null ? null : JSON.parse(text);
  } catch {
    parsed = null;
  }
  if (!isRecord(parsed) || !Array.isArray(parsed.recent) || !isRecord(parsed.documents)) {
    return { version: 1, recent: [], documents: {} };
  }
  const recent = parsed.recent.filter(
    (entry): entry is RecentEdit => isRecord(entry) && typeof entry.path === 'string' && isFiniteNumber(entry.savedAt),
  );
  return { version: 1, recent, documents: parsed.documents as Record<string, EditDocument> };
}

/** The user's edits, most recent first. */
export function recentEdits(storage: EditStorage, userId: string): RecentEdit[] {
  const edits = readUserEdits(storage, userId);
  return edits.recent.filter((entry) => reviveDocument(edits.documents[entry.path]) !== null);
}

/** The saved edit of one file for this user, or null. */
export function loadEdit(storage: EditStorage, userId: string, path: string): EditDocument | null {
  return reviveDocument(readUserEdits(storage, userId).documents[path]);
}

/** The edit the user touched last, or null. */
export function loadLatestEdit(storage: EditStorage, userId: string): EditDocument | null {
  const [latest] = recentEdits(storage, userId);
  return latest ? loadEdit(storage, userId, latest.path) : null;
}

/** Stores the document under its source file; throws when storage refuses (full, unavailable). */
export function saveEdit(storage: EditStorage, userId: string, document: EditDocument, now: number): void {
  if (!document.source) return;
  const path = document.source.path;
  const edits = readUserEdits(storage, userId);
  const recent = [{ path, savedAt: now }, ...edits.recent.filter((entry) => entry.path !== path)].slice(0, RECENT_LIMIT);
  const documents: Record<string, EditDocument> = {};
  for (const entry of recent) {
    const kept = entry.path === path ? document : edits.documents[entry.path];
    if (kept) documents[entry.path] = kept;
  }
  storage.setItem(storageKeyFor(userId), JSON.stringify({ version: 1, recent, documents } satisfies UserEdits));
}
