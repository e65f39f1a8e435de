// Cutting by hand on the timeline: the reducer's actions for splits, marks,
// deleted and kept-only ranges, dragged edges and bands, and how hand cuts
// combine with AI plans, the trim and struck words into what is rendered.
import { describe, expect, it } from 'vitest';
import type { PlanStep } from '../../render/index';
import { buildPlan, cutsFromDeletedWords, type PlanInputs } from './plan';
import { EMPTY_DOCUMENT, editReducer, type EditAction, type EditDocument } from './document';
import { historyReducer, startHistory, type HistoryAction } from './history';
import { reviveDocument } from './persistence';
import { plainMedia } from './testMedia';

const FILE = '/videos/talk.mov';
// 12.6 s: the trim and every hand time are held to 0–13000 ms (the trim's rounded end).
const loaded: EditDocument = editReducer(EMPTY_DOCUMENT, { type: 'sourceImported', source: { ...plainMedia(), path: FILE } });
const span = (startMs: number, endMs: number) => ({ startMs, endMs });
const range = (startMs: number, endMs: number) => ({ mediaAssetId: FILE, startMs, endMs });
const withCuts = (...cuts: Array<[number, number]>): EditDocument => ({ ...loaded, handCuts: cuts.map(([a, b]) => span(a, b)) });
const aiPlan = (steps: PlanStep[]): EditDocument => editReducer(loaded, { type: 'planReceived', steps, modelUsed: 'm', renderPreset: null });

describe('hand edits', () => {
  it.each<[string, EditDocument, EditAction, Partial<EditDocument>]>([
    ['split at the playhead', loaded, { type: 'splitAt', ms: 4000.4 }, { splitsMs: [4000] }],
    ['splits stay in time order', { ...loaded, splitsMs: [6000] }, { type: 'splitAt', ms: 2000 }, { splitsMs: [2000, 6000] }],
    ['split removed', { ...loaded, splitsMs: [2000, 6000] }, { type: 'splitRemoved', ms: 2000 }, { splitsMs: [6000] }],
    ['mark in', loaded, { type: 'markInSet', ms: 1500 }, { markInMs: 1500 }],
    ['mark out after in', { ...loaded, markInMs: 1500 }, { type: 'markOutSet', ms: 3000 }, { markOutMs: 3000 }],
    ['mark in past out starts a new range', { ...loaded, markInMs: 1000, markOutMs: 3000 }, { type: 'markInSet', ms: 5000 }, { markInMs: 5000, markOutMs: null }],
    ['mark out before in starts a new range', { ...loaded, markInMs: 4000 }, { type: 'markOutSet', ms: 2000 }, { markInMs: null, markOutMs: 2000 }],
    ['marks held to the file', loaded, { type: 'markOutSet', ms: 99999 }, { markOutMs: 13000 }],
    ['marks cleared', { ...loaded, markInMs: 1, markOutMs: 2 }, { type: 'marksCleared' }, { markInMs: null, markOutMs: null }],
    ['delete the marked range clears the marks', { ...loaded, markInMs: 1000, markOutMs: 2500 }, { type: 'rangeCut', startMs: 1000, endMs: 2500 }, { handCuts: [span(1000, 2500)], markInMs: null, markOutMs: null }],
    ['a reversed range is the same range', loaded, { type: 'rangeCut', startMs: 2500, endMs: 1000 }, { handCuts: [span(1000, 2500)] }],
    ['overlapping and touching cuts merge', withCuts([1000, 2000], [3000, 4000]), { type: 'rangeCut', startMs: 2000, endMs: 3500 }, { handCuts: [span(1000, 4000)] }],
    ['a cut swallows the splits inside it', { ...loaded, splitsMs: [1000, 2000, 5000] }, { type: 'rangeCut', startMs: 1000, endMs: 3000 }, { handCuts: [span(1000, 3000)], splitsMs: [5000] }],
    ['a cut past the file ends at the file', loaded, { type: 'rangeCut', startMs: 12000, endMs: 20000 }, { handCuts: [span(12000, 13000)] }],
    ['keep only the marked range', { ...loaded, markInMs: 2000, markOutMs: 5000 }, { type: 'rangeKeptOnly', startMs: 2000, endMs: 5000 }, { handCuts: [span(0, 2000), span(5000, 13000)], markInMs: null, markOutMs: null }],
    ['a hand cut restored', withCuts([1000, 2000], [3000, 4000]), { type: 'handCutRemoved', index: 0 }, { handCuts: [span(3000, 4000)] }],
    // Edges of kept stretches: the trim's own edges move the trim (and its sliders).
    ['the first kept edge dragged in moves the trim start', loaded, { type: 'keptEdgeMoved', side: 'start', fromMs: 0, toMs: 1200 }, { trimStartSec: 1.2 }],
    ['the last kept edge dragged in moves the trim end', loaded, { type: 'keptEdgeMoved', side: 'end', fromMs: 13000, toMs: 9000 }, { trimEndSec: 9 }],
    ['a trim edge is never dragged past the other', { ...loaded, trimEndSec: 5 }, { type: 'keptEdgeMoved', side: 'start', fromMs: 0, toMs: 8000 }, { trimStartSec: 5 }],
    // Other edges cut going in and give back hand-cut material going out.
    ['a kept start after a cut dragged in cuts more', withCuts([1000, 2000]), { type: 'keptEdgeMoved', side: 'start', fromMs: 2000, toMs: 2600 }, { handCuts: [span(1000, 2600)] }],
    ['a kept start after a cut dragged out restores', withCuts([1000, 2000]), { type: 'keptEdgeMoved', side: 'start', fromMs: 2000, toMs: 1400 }, { handCuts: [span(1000, 1400)] }],
    ['a kept end before a cut dragged out restores', withCuts([1000, 2000]), { type: 'keptEdgeMoved', side: 'end', fromMs: 1000, toMs: 1500 }, { handCuts: [span(1500, 2000)] }],
    ['a kept end dragged out over a whole cut restores it', withCuts([1000, 2000]), { type: 'keptEdgeMoved', side: 'end', fromMs: 1000, toMs: 2000 }, { handCuts: [] }],
    ['a kept end before a struck word dragged in cuts by hand', loaded, { type: 'keptEdgeMoved', side: 'end', fromMs: 6000, toMs: 5000 }, { handCuts: [span(5000, 6000)] }],
  ])('%s', (_name, before, action, changed) => {
    expect(editReducer(before, action)).toEqual({ ...before, ...changed });
  });

  it.each<[string, EditDocument, EditAction]>([
    ['a split at the very start', loaded, { type: 'splitAt', ms: 0 }],
    ['a split at the end', loaded, { type: 'splitAt', ms: 13000 }],
    ['a split where one is', { ...loaded, splitsMs: [4000] }, { type: 'splitAt', ms: 4000 }],
    ['a split inside cut material', withCuts([1000, 2000]), { type: 'splitAt', ms: 1500 }],
    ['an empty range', loaded, { type: 'rangeCut', startMs: 3000, endMs: 3000 }],
    ['a range that is no number', loaded, { type: 'rangeCut', startMs: Number.NaN, endMs: 3000 }],
    ['a cut inside a cut', withCuts([1000, 4000]), { type: 'rangeCut', startMs: 2000, endMs: 3000 }],
    ['restoring a cut that is not there', withCuts([1000, 2000]), { type: 'handCutRemoved', index: 1 }],
    ['a dragged edge that did not move', withCuts([1000, 2000]), { type: 'keptEdgeMoved', side: 'start', fromMs: 2000, toMs: 2000 }],
  ])('%s changes nothing (same object)', (_name, before, action) => {
    expect(editReducer(before, action)).toBe(before);
  });

  it('drags an AI band by an edge or its body, held to the file and to one millisecond', () => {
    const doc = aiPlan([
      { type: 'zoom', range: range(1000, 3000), intensity: 1.5 },
      { type: 'grade', range: range(0, 2000), lut: 'warm' },
      { type: 'caption', range: range(4000, 6000), style: 'clean', text: 'Hi' },
    ]);
    const rangeOf = (d: EditDocument, i: number) => {
      const step = d.aiPlan!.steps[i]!;
      return step.type === 'transition' ? null : [step.range.startMs, step.range.endMs];
    };
    expect(rangeOf(editReducer(doc, { type: 'planStepRangeSet', index: 0, startMs: 1500, endMs: 3000 }), 0)).toEqual([1500, 3000]);
    expect(rangeOf(editReducer(doc, { type: 'planStepRangeSet', index: 1, startMs: 500, endMs: 200 }), 1)).toEqual([500, 501]);
    expect(rangeOf(editReducer(doc, { type: 'planStepRangeSet', index: 2, startMs: 12000, endMs: 15000 }), 2)).toEqual([12000, 13000]);
    expect(editReducer(doc, { type: 'planStepRangeSet', index: 2, startMs: 4000, endMs: 6000 })).toBe(doc);
  });

  it('undoes a mark-and-delete and a split-and-delete, then redoes them', () => {
    const actions: EditAction[] = [
      { type: 'markInSet', ms: 1000 },
      { type: 'markOutSet', ms: 2000 },
      { type: 'rangeCut', startMs: 1000, endMs: 2000 },
      { type: 'splitAt', ms: 5000 },
      { type: 'splitAt', ms: 7000 },
      { type: 'rangeCut', startMs: 5000, endMs: 7000 },
    ];
    let history = actions.reduce((h, action) => historyReducer(h, { type: 'edit', action }), startHistory(loaded));
    expect(history.present.handCuts).toEqual([span(1000, 2000), span(5000, 7000)]);
    const undo: HistoryAction = { type: 'undo' };
    history = historyReducer(history, undo);
    expect(history.present.handCuts).toEqual([span(1000, 2000)]);
    expect(history.present.splitsMs).toEqual([5000, 7000]);
    history = [undo, undo, undo].reduce(historyReducer, history);
    expect(history.present.handCuts).toEqual([]);
    expect([history.present.markInMs, history.present.markOutMs]).toEqual([1000, 2000]);
    history = Array.from({ length: 4 }, () => ({ type: 'redo' }) as HistoryAction).reduce(historyReducer, history);
    expect(history.present.handCuts).toEqual([span(1000, 2000), span(5000, 7000)]);
  });

  it('is saved with the edit and read back; damaged entries are dropped', () => {
    const doc = { ...withCuts([1000, 2000]), splitsMs: [4000], markInMs: 500, markOutMs: null };
    expect(reviveDocument(JSON.parse(JSON.stringify(doc)))).toEqual(doc);
    const damaged = { ...doc, handCuts: [span(3000, 2000), { startMs: 'x' }, span(100.4, 900.6), span(800, 1200)], splitsMs: [5, 'a', 5], markInMs: 'no' };
    expect(reviveDocument(damaged)).toMatchObject({ handCuts: [span(100, 1200)], splitsMs: [5], markInMs: null });
  });

  it('starts a new file with no hand edits', () => {
    const doc = { ...withCuts([1000, 2000]), splitsMs: [4000], markInMs: 500 };
    expect(editReducer(doc, { type: 'sourceImported', source: { ...plainMedia(), path: '/b.mp4' } })).toMatchObject({ handCuts: [], splitsMs: [], markInMs: null });
  });
});

// One order whatever made the edit: the plan's kept stretches (or the whole
// file), clipped to the trim, less the hand cuts, less the struck words.
describe('hand cuts combined with the other sources of an edit', () => {
  const base: PlanInputs = {
    media: { path: FILE, durationSec: 10 },
    aiSteps: null,
    trimStartSec: 1,
    trimEndSec: 9,
    zoomOn: false,
    gradeOn: false,
    look: 'cinematic',
    captionText: '',
    transitionKind: 'none',
    transitionMs: 500,
    transcriptCuts: [],
    selectedProjectId: null,
    renderPreset: 'youtube_16_9',
  };
  const keep = (a: number, b: number): PlanStep => ({ type: 'keep', range: range(a, b) });
  const cut = (a: number, b: number): PlanStep => ({ type: 'cut', range: range(a, b) });
  const words = [
    { text: 'a', startMs: 3000, endMs: 3400 },
    { text: 'b', startMs: 3500, endMs: 4200 },
  ];

  it.each<[string, Partial<PlanInputs>, Array<[number, number]>]>([
    ['hand cuts alone', { handCuts: [span(2000, 3000), span(5000, 6000)] }, [[1000, 2000], [3000, 5000], [6000, 9000]]],
    ['a hand cut over the trim edge', { handCuts: [span(0, 2000)] }, [[2000, 9000]]],
    ['an AI plan of keeps', { aiSteps: [keep(0, 4000), keep(6000, 10000)], handCuts: [span(3000, 7000)] }, [[1000, 3000], [7000, 9000]]],
    ['an AI plan of cuts', { aiSteps: [cut(4000, 5000)], handCuts: [span(2000, 3000)] }, [[1000, 2000], [3000, 4000], [5000, 9000]]],
    ['struck words', { transcriptCuts: cutsFromDeletedWords(words, new Set([1]), FILE), handCuts: [span(4000, 5000)] }, [[1000, 3500], [5000, 9000]]],
    ['all of them', { aiSteps: [keep(0, 8000)], transcriptCuts: cutsFromDeletedWords(words, new Set([0]), FILE), handCuts: [span(6000, 6500)] }, [[1000, 3000], [3400, 6000], [6500, 8000]]],
    ['a hand cut over everything', { handCuts: [span(0, 10000)] }, []],
  ])('%s', (_name, change, kept) => {
    const plan = buildPlan({ ...base, ...change });
    expect(plan.steps.filter((step) => step.type === 'keep')).toEqual(kept.map(([a, b]) => keep(a, b)));
  });

  it('puts a transition at a hand cut and zooms the AI plan asked for over what is left', () => {
    const plan = buildPlan({
      ...base,
      aiSteps: [{ type: 'zoom', range: range(0, 10000), intensity: 2 }],
      handCuts: [span(4000, 5000)],
      transitionKind: 'crossfade',
    });
    expect(plan.steps).toEqual([
      keep(1000, 4000),
      keep(5000, 9000),
      { type: 'zoom', range: range(0, 10000), intensity: 2 },
      { type: 'transition', atMs: 3000, kind: 'crossfade', durationMs: 500 },
    ]);
  });
});
