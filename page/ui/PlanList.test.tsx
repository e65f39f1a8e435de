// @vitest-environment happy-dom
import { afterEach, beforeEach, describe, expect, it } from 'vitest';
import { act, cleanup, fireEvent, render, screen, within } from '@testing-library/preact';
import type { PlanStep } from '../render/index';
import { editReducer, EMPTY_DOCUMENT } from './edit/document';
import { startHistory } from './edit/history';
import { createEditStore, EditStoreContext, useEditDocument, type EditStore } from './edit/store';
import { plainMedia } from './edit/testMedia';
import { I18nProvider, LOCALE_STORAGE_KEY } from './common/i18n';
import { PlanList } from './PlanList';
import { TimelineContext, TimelineModel } from './player/timelineModel';

const FILE = '/v/talk.mov';
const range = (startMs: number, endMs: number) => ({ mediaAssetId: FILE, startMs, endMs });
const STEPS: PlanStep[] = [
  // The planner says why a step is there; the type leaves it out.
  { type: 'keep', range: range(1000, 64500), reason: 'pause of 2.3 s removed' } as PlanStep,
  { type: 'zoom', range: range(2000, 4000), intensity: 1.5 },
  { type: 'caption', range: range(2500, 5000), style: 'kinetic', text: 'Hello' },
  { type: 'grade', range: range(0, 8000), lut: 'noir' },
  { type: 'transition', atMs: 3000, kind: 'wipe', durationMs: 400 },
];

let store: EditStore;

function Shown() {
  const doc = useEditDocument();
  return doc.aiPlan ? <PlanList plan={doc.aiPlan} /> : null;
}

let timeline: TimelineModel;

function show() {
  timeline = new TimelineModel();
  const loaded = editReducer(EMPTY_DOCUMENT, { type: 'sourceImported', source: { ...plainMedia({ durationSec: 70 }), path: FILE } });
  store = createEditStore(
    startHistory(editReducer(loaded, { type: 'planReceived', steps: STEPS, modelUsed: 'planner-7', renderPreset: null })),
  );
  return render(
    <I18nProvider>
      <EditStoreContext.Provider value={store}>
        <TimelineContext.Provider value={timeline}>
          <Shown />
        </TimelineContext.Provider>
      </EditStoreContext.Provider>
    </I18nProvider>,
  );
}

const rows = () => screen.getAllByRole('listitem');
const rowText = (index: number) => rows()[index]!.querySelector('div')!.textContent;

beforeEach(() => localStorage.clear());
afterEach(cleanup);

describe('plan list', () => {
  it("shows the planner's reason under its step, and nothing under steps without one", () => {
    show();
    expect(within(rows()[0]!).getByText('pause of 2.3 s removed').getAttribute('dir')).toBe('auto');
    expect(rows()[1]!.children).toHaveLength(2); // the row line and the zoom slider, no reason line
  });

  it('shows each step with its source times, length and what it does', () => {
    show();
    expect(rows().map((_, index) => rowText(index))).toEqual([
      'keep0:01.0–1:04.5 · 63.5skeeps this partRemove',
      'zoom0:02.0–0:04.0 · 2.0szooms in ×1.50Remove',
      'caption0:02.5–0:05.0 · 2.5sshows a captionRemove',
      'grade0:00.0–0:08.0 · 8.0scolour look: Noir (B&W)Remove',
      'transition0:03.0 · 0.4sWipe for 400 ms at the cutRemove',
    ]);
    expect(screen.getByText('AI PLAN').getAttribute('title')).toBe('Model: planner-7');
  });

  it('removes a step, and undo brings it back', () => {
    show();
    fireEvent.click(screen.getByRole('button', { name: 'Remove 2: zoom' }));
    expect(rows().map((row) => row.getAttribute('data-step-type'))).toEqual(['keep', 'caption', 'grade', 'transition']);
    act(() => store.dispatch({ type: 'undo' }));
    expect(rows()).toHaveLength(5);
  });

  it('edits a caption: typing is one step to undo, times are in seconds', () => {
    show();
    const caption = within(rows()[2]!);
    const text = caption.getByLabelText('Caption text');
    fireEvent.input(text, { target: { value: 'Hello!' } });
    fireEvent.input(text, { target: { value: 'Hello!!' } });
    fireEvent.blur(text);
    fireEvent.change(caption.getByLabelText('Caption start (s)'), { target: { value: '3.2' } });
    fireEvent.change(caption.getByLabelText('Caption end (s)'), { target: { value: '1' } });
    expect(store.document().aiPlan!.steps[2]).toEqual({ type: 'caption', range: range(3200, 3200), style: 'kinetic', text: 'Hello!!' });

    act(() => store.dispatch({ type: 'undo' }));
    act(() => store.dispatch({ type: 'undo' }));
    expect(store.document().aiPlan!.steps[2]).toMatchObject({ range: range(2500, 5000), text: 'Hello!!' });
    act(() => store.dispatch({ type: 'undo' }));
    expect(store.document().aiPlan!.steps[2]).toMatchObject({ text: 'Hello' });
  });

  it('changes a zoom’s strength with its slider', () => {
    show();
    const slider = within(rows()[1]!).getByRole('slider', { name: /Zoom/ });
    fireEvent.input(slider, { target: { value: '2.25' } });
    within(rows()[1]!).getByText('×2.25');
    expect(rowText(1)).toContain('zooms in ×2.25');
    expect(store.document().aiPlan!.steps[1]).toMatchObject({ intensity: 2.25 });
  });

  it('speaks Arabic, with the times left to right', () => {
    localStorage.setItem(LOCALE_STORAGE_KEY, 'ar');
    show();
    expect(rowText(1)).toBe('زوم0:02.0–0:04.0 · 2.0ثتكبير ×1.50إزالة');
    expect(rows()[1]!.querySelector('span[dir="ltr"]')!.textContent).toBe('0:02.0–0:04.0 · 2.0ث');
  });
});

describe('plan list and timeline', () => {
  it('is one Tab stop; arrows move along the steps and select each on the timeline, Delete removes it', () => {
    show();
    expect(rows().map((row) => row.tabIndex)).toEqual([0, -1, -1, -1, -1]);
    rows()[0]!.focus();
    fireEvent.keyDown(rows()[0]!, { key: 'ArrowDown' });
    expect(document.activeElement).toBe(rows()[1]);
    expect(rows().map((row) => row.tabIndex)).toEqual([-1, 0, -1, -1, -1]);
    expect(timeline.state.selection).toEqual({ kind: 'aiStep', index: 1 });
    // Only the chosen step's own controls take the Tab key.
    expect(within(rows()[0]!).getByRole('button').tabIndex).toBe(-1);
    expect(within(rows()[1]!).getByRole('button').tabIndex).toBe(0);
    fireEvent.keyDown(rows()[1]!, { key: 'Delete' });
    expect(store.document().aiPlan!.steps.map((step) => step.type)).toEqual(['keep', 'caption', 'grade', 'transition']);
  });

  it('marks the step chosen on the timeline', () => {
    show();
    act(() => timeline.select({ kind: 'aiStep', index: 2 }));
    expect(rows()[2]!.getAttribute('aria-current')).toBe('true');
    expect(rows()[2]!.tabIndex).toBe(0);
  });
});
