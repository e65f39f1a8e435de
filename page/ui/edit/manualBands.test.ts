// The manual zoom, look and caption as bands on the timeline: dragging one
// sets where it applies (inside the trim, at least a millisecond), one
// undoable step per drag, saved with the edit, and the render applies each
// over exactly its range.
import { describe, expect, it } from 'vitest';
import type { PlanStep } from '../../render/index';
import { buildPlan, type PlanInputs } from './plan';
import { EMPTY_DOCUMENT, editReducer, type EditAction, type EditDocument, type ManualRanges } from './document';
import { historyReducer, startHistory } from './history';
import { reviveDocument } from './persistence';
import { plainMedia } from './testMedia';

const FILE = '/videos/talk.mov';
const loaded: EditDocument = editReducer(EMPTY_DOCUMENT, { type: 'sourceImported', source: { ...plainMedia(), path: FILE } });
// Trimmed to 2–10 s: the bands stay inside it.
const trimmed: EditDocument = { ...loaded, trimStartSec: 2, trimEndSec: 10 };
const span = (startMs: number, endMs: number) => ({ startMs, endMs });
const range = (startMs: number, endMs: number) => ({ mediaAssetId: FILE, startMs, endMs });
const ranges = (change: Partial<ManualRanges>): ManualRanges => ({ zoom: null, look: null, caption: null, ...change });

describe('dragging a manual band', () => {
  it.each<[string, EditAction, Partial<ManualRanges>]>([
    ['the zoom band set', { type: 'manualRangeSet', band: 'zoom', startMs: 3000, endMs: 5000 }, { zoom: span(3000, 5000) }],
    ['the look band, reversed, is the same range', { type: 'manualRangeSet', band: 'look', startMs: 6000, endMs: 4000.4 }, { look: span(4000, 6000) }],
    ['the caption band held to the trim end', { type: 'manualRangeSet', band: 'caption', startMs: 8000, endMs: 12000 }, { caption: span(8000, 10000) }],
    ['a band before the trim held to its start', { type: 'manualRangeSet', band: 'zoom', startMs: 0, endMs: 1000 }, { zoom: span(2000, 2001) }],
    ['an empty band keeps one millisecond', { type: 'manualRangeSet', band: 'zoom', startMs: 4000, endMs: 4000 }, { zoom: span(4000, 4001) }],
    ['a band at the trim end keeps one millisecond', { type: 'manualRangeSet', band: 'look', startMs: 10000, endMs: 10000 }, { look: span(9999, 10000) }],
  ])('%s', (_name, action, changed) => {
    expect(editReducer(trimmed, action)).toEqual({ ...trimmed, manualRanges: ranges(changed) });
  });

  it.each<[string, EditDocument, EditAction]>([
    ['a time that is no number', trimmed, { type: 'manualRangeSet', band: 'zoom', startMs: Number.NaN, endMs: 3000 }],
    ['the range it has', { ...trimmed, manualRanges: ranges({ caption: span(3000, 4000) }) }, { type: 'manualRangeSet', band: 'caption', startMs: 3000, endMs: 4000 }],
    ['no file', EMPTY_DOCUMENT, { type: 'manualRangeSet', band: 'zoom', startMs: 0, endMs: 1000 }],
  ])('%s changes nothing (same object)', (_name, before, action) => {
    expect(editReducer(before, action)).toBe(before);
  });

  it('undoes a whole drag in one step and redoes it', () => {
    // A drag sends a range on every pointer move; they coalesce into one step.
    let history = startHistory(trimmed);
    for (const endMs of [5000, 5500, 6000]) {
      history = historyReducer(history, { type: 'edit', action: { type: 'manualRangeSet', band: 'zoom', startMs: 3000, endMs }, gesture: 'band-zoom' });
    }
    history = historyReducer(history, { type: 'seal' });
    expect(history.present.manualRanges.zoom).toEqual(span(3000, 6000));
    history = historyReducer(history, { type: 'undo' });
    expect(history.present.manualRanges).toEqual(ranges({}));
    history = historyReducer(history, { type: 'redo' });
    expect(history.present.manualRanges.zoom).toEqual(span(3000, 6000));
  });

  it('is saved with the edit and read back; damaged ranges cover the whole trim again', () => {
    const doc = { ...trimmed, manualRanges: ranges({ zoom: span(3000, 5000), caption: span(4000, 9000) }) };
    expect(reviveDocument(JSON.parse(JSON.stringify(doc)))).toEqual(doc);
    const damaged = { ...doc, manualRanges: { zoom: span(5000, 3000), look: { startMs: 'x' }, caption: span(100.4, 900.6) } };
    expect(reviveDocument(damaged)?.manualRanges).toEqual(ranges({ caption: span(100, 901) }));
    expect(reviveDocument({ ...doc, manualRanges: 'old' })?.manualRanges).toEqual(ranges({}));
  });

  it('starts a new file with bands over the whole trim', () => {
    const doc = { ...trimmed, manualRanges: ranges({ look: span(3000, 5000) }) };
    expect(editReducer(doc, { type: 'sourceImported', source: { ...plainMedia(), path: '/b.mp4' } }).manualRanges).toEqual(ranges({}));
  });
});

describe('the manual bands in the render', () => {
  const base: PlanInputs = {
    media: { path: FILE, durationSec: 10 },
    aiSteps: null,
    trimStartSec: 1,
    trimEndSec: 9,
    zoomOn: true,
    gradeOn: true,
    look: 'warm',
    captionText: 'Hello',
    transitionKind: 'none',
    transitionMs: 500,
    transcriptCuts: [],
    selectedProjectId: null,
    renderPreset: 'youtube_16_9',
  };
  const keep = (a: number, b: number): PlanStep => ({ type: 'keep', range: range(a, b) });
  const zoom = (a: number, b: number): PlanStep => ({ type: 'zoom', range: range(a, b), intensity: 1.3 });
  const grade = (a: number, b: number): PlanStep => ({ type: 'grade', range: range(a, b), lut: 'warm' });
  const caption = (a: number, b: number): PlanStep => ({ type: 'caption', range: range(a, b), style: 'glass_liquid', text: 'Hello' });

  it.each<[string, Partial<PlanInputs>, PlanStep[]]>([
    ['undragged bands cover the trim', {}, [keep(1000, 9000), zoom(1000, 9000), grade(1000, 9000), caption(1000, 9000)]],
    [
      // (the caption follows the pieces, so it stays on screen across them)
      'a dragged zoom splits the kept stretch at its edges',
      { manualRanges: ranges({ zoom: span(3000, 5000) }) },
      [keep(1000, 3000), keep(3000, 5000), keep(5000, 9000), zoom(3000, 5000), grade(1000, 9000), caption(1000, 3000), caption(3000, 5000), caption(5000, 9000)],
    ],
    [
      'a look and a caption over part of the edit',
      { zoomOn: false, manualRanges: ranges({ look: span(6000, 8000), caption: span(2000, 4000) }) },
      [keep(1000, 6000), keep(6000, 8000), keep(8000, 9000), grade(6000, 8000), caption(2000, 4000)],
    ],
    [
      'a caption across a hand cut runs on both sides of it',
      { zoomOn: false, gradeOn: false, handCuts: [span(4000, 5000)], manualRanges: ranges({ caption: span(3000, 7000) }) },
      [keep(1000, 4000), keep(5000, 9000), caption(3000, 4000), caption(5000, 7000)],
    ],
    [
      'a band the trim was later narrowed past drops out',
      { gradeOn: false, captionText: '', trimStartSec: 5, manualRanges: ranges({ zoom: span(1000, 3000) }) },
      [keep(5000, 9000)],
    ],
  ])('%s', (_name, change, steps) => {
    expect(buildPlan({ ...base, ...change }).steps).toEqual(steps);
  });
});
