import { describe, expect, it } from 'vitest';
import type { PlanStep } from '../../render/index';
import { EMPTY_DOCUMENT, editReducer, type EditAction, type EditDocument, type LoadedMedia } from './document';
import { plainMedia } from './testMedia';
import { historyReducer, startHistory, UNDO_LIMIT, type EditHistory, type HistoryAction } from './history';

const FILE = '/videos/talk.mov';
const SOURCE: LoadedMedia = { ...plainMedia(), path: FILE };
const range = (startMs: number, endMs: number) => ({ mediaAssetId: FILE, startMs, endMs });
const WORDS = [
  { text: 'so', startMs: 0, endMs: 300 },
  { text: 'um', startMs: 400, endMs: 700 },
  { text: 'yes', startMs: 800, endMs: 1200 },
];
const AI_STEPS: PlanStep[] = [
  { type: 'keep', range: range(0, 5000) },
  { type: 'zoom', range: range(0, 2000), intensity: 1.4 },
  { type: 'caption', range: range(1000, 3000), style: 'kinetic', text: 'Hi' },
];

const loaded: EditDocument = editReducer(EMPTY_DOCUMENT, { type: 'sourceImported', source: SOURCE });
const withPlan: EditDocument = editReducer(
  { ...loaded, selectedTemplateId: 'story_vlog' },
  { type: 'planReceived', steps: AI_STEPS, modelUsed: 'm1', renderPreset: 'shorts_9_16' },
);
const withWords: EditDocument = editReducer(loaded, { type: 'transcriptReceived', words: WORDS });

describe('editReducer', () => {
  // Each action from a starting document to the fields it changes; every other field stays.
  it.each<[string, EditDocument, EditAction, Partial<EditDocument>]>([
    ['import keeps settings, resets the edit of the file', { ...withPlan, zoomOn: true, look: 'noir' }, { type: 'sourceImported', source: { ...SOURCE, path: '/b.mp4', durationSec: 0.2 } }, { source: { ...SOURCE, path: '/b.mp4', durationSec: 0.2 }, trimEndSec: 0.2, aiPlan: null, words: null, deletedWords: [], transcriptCuts: [] }],
    ['trim within the file', loaded, { type: 'trimSet', startSec: 1.5, endSec: 9 }, { trimStartSec: 1.5, trimEndSec: 9 }],
    ['trim end never before its start', loaded, { type: 'trimSet', startSec: 5, endSec: 2 }, { trimStartSec: 5, trimEndSec: 5 }],
    ['trim clamped to the rounded length', loaded, { type: 'trimSet', startSec: -4, endSec: 99 }, { trimStartSec: 0, trimEndSec: 13 }],
    ['zoom', loaded, { type: 'zoomToggled' }, { zoomOn: true }],
    ['grade', loaded, { type: 'gradeToggled' }, { gradeOn: false }],
    ['look', loaded, { type: 'lookChosen', look: 'warm' }, { look: 'warm' }],
    ['caption text', loaded, { type: 'captionTextSet', text: 'مرحبا' }, { captionText: 'مرحبا' }],
    ['transition kind', loaded, { type: 'transitionKindChosen', kind: 'wipe' }, { transitionKind: 'wipe' }],
    ['transition length held to 150–2000', loaded, { type: 'transitionMsSet', ms: 5000 }, { transitionMs: 2000 }],
    ['platform', loaded, { type: 'platformChosen', preset: 'tiktok_9_16' }, { renderPreset: 'tiktok_9_16' }],
    ['quality', loaded, { type: 'qualityChosen', quality: '4k' }, { quality: '4k' }],
    ['typing drops the template highlight', { ...loaded, selectedTemplateId: 'clean_short' }, { type: 'commandSet', text: 'mine' }, { command: 'mine', selectedTemplateId: null }],
    ['template pick', withPlan, { type: 'templatePicked', templateId: 'clean_short', prompt: 'P', renderPreset: 'shorts_9_16' }, { selectedTemplateId: 'clean_short', command: 'P', renderPreset: 'shorts_9_16', aiPlan: null }],
    ['picking the selected template again', { ...loaded, selectedTemplateId: 'clean_short', command: 'P' }, { type: 'templatePicked', templateId: 'clean_short', prompt: 'Q', renderPreset: 'youtube_16_9' }, { selectedTemplateId: null }],
    ['plan received keeps its template', { ...loaded, selectedTemplateId: 'story_vlog' }, { type: 'planReceived', steps: AI_STEPS, modelUsed: 'm1', renderPreset: null }, { aiPlan: { steps: AI_STEPS, modelUsed: 'm1', templateId: 'story_vlog' } }],
    ['plan cleared drops the highlight', withPlan, { type: 'planCleared' }, { aiPlan: null, selectedTemplateId: null }],
    ['step removed', withPlan, { type: 'planStepRemoved', index: 1 }, { aiPlan: { steps: [AI_STEPS[0]!, AI_STEPS[2]!], modelUsed: 'm1', templateId: null }, selectedTemplateId: null }],
    ['caption edited', withPlan, { type: 'planCaptionEdited', index: 2, text: 'Bye', startMs: 1500.4, endMs: 900 }, { aiPlan: { steps: [AI_STEPS[0]!, AI_STEPS[1]!, { type: 'caption', range: range(1500, 1500), style: 'kinetic', text: 'Bye' }], modelUsed: 'm1', templateId: null }, selectedTemplateId: null }],
    ['zoom held to 1–3', withPlan, { type: 'planZoomSet', index: 1, intensity: 7 }, { aiPlan: { steps: [AI_STEPS[0]!, { type: 'zoom', range: range(0, 2000), intensity: 3 }, AI_STEPS[2]!], modelUsed: 'm1', templateId: null }, selectedTemplateId: null }],
    ['transcript', { ...withWords, deletedWords: [1] }, { type: 'transcriptReceived', words: [] }, { words: [], deletedWords: [] }],
    ['word struck', withWords, { type: 'wordToggled', index: 2 }, { deletedWords: [2] }],
    ['word restored', { ...withWords, deletedWords: [0, 2] }, { type: 'wordToggled', index: 0 }, { deletedWords: [2] }],
    ['cuts applied', { ...withWords, deletedWords: [1, 2] }, { type: 'cutsApplied' }, { transcriptCuts: [{ type: 'cut', range: range(400, 1200) }] }],
    ['project', loaded, { type: 'projectChosen', projectId: 'p1' }, { selectedProjectId: 'p1' }],
    ['SRT wanted', loaded, { type: 'saveSrtToggled' }, { saveSrt: true }],
  ])('%s', (_name, before, action, changed) => {
    expect(editReducer(before, action)).toEqual({ ...before, ...changed });
  });

  it.each<[string, EditDocument, EditAction]>([
    ['a step index past the plan', withPlan, { type: 'planStepRemoved', index: 9 }],
    ['a caption edit on a zoom step', withPlan, { type: 'planCaptionEdited', index: 1, text: 'x' }],
    ['a word index past the transcript', withWords, { type: 'wordToggled', index: 3 }],
    ['the same look again', loaded, { type: 'lookChosen', look: 'cinematic' }],
    ['a trim to where it is', loaded, { type: 'trimSet', startSec: 0, endSec: 13 }],
  ])('%s changes nothing (same object)', (_name, before, action) => {
    expect(editReducer(before, action)).toBe(before);
  });
});

function run(history: EditHistory, ...actions: HistoryAction[]): EditHistory {
  return actions.reduce(historyReducer, history);
}
const edit = (action: EditAction, gesture?: string): HistoryAction =>
  gesture === undefined ? { type: 'edit', action } : { type: 'edit', action, gesture };

describe('history', () => {
  it('undoes and redoes a mix of actions in order, and a new edit drops the redo list', () => {
    const steps: EditAction[] = [
      { type: 'zoomToggled' },
      { type: 'trimSet', startSec: 2, endSec: 8 },
      { type: 'planReceived', steps: AI_STEPS, modelUsed: null, renderPreset: null },
      { type: 'planStepRemoved', index: 0 },
      { type: 'qualityChosen', quality: '4k_hdr' },
    ];
    const states = [loaded];
    for (const step of steps) states.push(editReducer(states.at(-1)!, step));
    let history = run(startHistory(loaded), ...steps.map((step) => edit(step)));
    expect(history.present).toEqual(states[5]);
    for (let back = 4; back >= 0; back -= 1) {
      history = historyReducer(history, { type: 'undo' });
      expect(history.present).toEqual(states[back]);
    }
    expect(historyReducer(history, { type: 'undo' })).toBe(history);
    history = run(history, { type: 'redo' }, { type: 'redo' });
    expect(history.present).toEqual(states[2]);
    history = run(history, edit({ type: 'gradeToggled' }));
    expect(history.future).toEqual([]);
    expect(historyReducer(history, { type: 'redo' })).toBe(history);
  });

  it(`keeps ${UNDO_LIMIT} steps`, () => {
    let history = startHistory(loaded);
    for (let i = 1; i <= UNDO_LIMIT + 20; i += 1) history = historyReducer(history, edit({ type: 'transitionMsSet', ms: 150 + i }));
    expect(history.past).toHaveLength(UNDO_LIMIT);
    for (let i = 0; i < UNDO_LIMIT; i += 1) history = historyReducer(history, { type: 'undo' });
    expect(history.present.transitionMs).toBe(170);
  });

  it('counts a gesture as one step until it is sealed or another action comes', () => {
    let history = run(
      startHistory(loaded),
      edit({ type: 'captionTextSet', text: 'H' }, 'caption'),
      edit({ type: 'captionTextSet', text: 'Hi' }, 'caption'),
      { type: 'seal' },
      edit({ type: 'captionTextSet', text: 'Hi!' }, 'caption'),
      edit({ type: 'zoomToggled' }),
      edit({ type: 'captionTextSet', text: 'Hi!!' }, 'caption'),
    );
    const texts = [history.present.captionText];
    while (history.past.length > 0) {
      history = historyReducer(history, { type: 'undo' });
      texts.push(history.present.captionText);
    }
    expect(texts).toEqual(['Hi!!', 'Hi!', 'Hi!', 'Hi', '']);
  });

  it('records no step for an action that changes nothing, and forgets everything on load', () => {
    const history = run(startHistory(loaded), edit({ type: 'lookChosen', look: 'cinematic' }));
    expect(history.past).toEqual([]);
    const reloaded = run(history, edit({ type: 'zoomToggled' }), { type: 'load', document: EMPTY_DOCUMENT });
    expect(reloaded).toEqual(startHistory(EMPTY_DOCUMENT));
  });
});
