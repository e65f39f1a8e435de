import { describe, expect, it } from 'vitest';
import { editReducer, EMPTY_DOCUMENT } from '../edit/document';
import { startHistory } from '../edit/history';
import { createEditStore } from '../edit/store';
import { plainMedia } from '../edit/testMedia';
import type { PlayerModel } from '../player/playerModel';
import { TimelineModel } from '../player/timelineModel';
import { rovingTarget } from '../common/roving';
import { runEditorCommand } from '../player/editorCommands';

/** A player stand-in that is at one frame and records what it was asked. */
function playerAt(frame: number, fps = 30) {
  const calls: string[] = [];
  const player = {
    state: { mode: 'source', durationSec: 12.6, currentSec: 0 },
    frameEdgeMs: (_fps: number, edge: 'start' | 'end') => Math.floor(((frame + (edge === 'end' ? 1 : 0)) / fps) * 1000),
    togglePlay: () => calls.push('togglePlay'),
    step: (n: number) => calls.push(`step ${n}`),
    jump: (n: number) => calls.push(`jump ${n}`),
    shuttle: (n: number) => calls.push(`shuttle ${n}`),
    pause: () => calls.push('pause'),
    seek: (s: number) => calls.push(`seek ${s}`),
  };
  return { player: player as unknown as PlayerModel, calls, moveTo: (f: number) => (frame = f) };
}

function editor() {
  const doc = editReducer(EMPTY_DOCUMENT, { type: 'sourceImported', source: { ...plainMedia(), path: '/v.mp4' } });
  const store = createEditStore(startHistory(doc));
  return { store, timeline: new TimelineModel() };
}

describe('editing commands', () => {
  it('marks in at the start of the frame on screen and out at its end, then Delete cuts exactly those frames', () => {
    const { store, timeline } = editor();
    const at = playerAt(45);
    runEditorCommand('markIn', { store, player: at.player, timeline });
    at.moveTo(59);
    runEditorCommand('markOut', { store, player: at.player, timeline });
    expect([store.document().markInMs, store.document().markOutMs]).toEqual([1500, 2000]);
    runEditorCommand('deleteSelection', { store, player: at.player, timeline });
    expect(store.document().handCuts).toEqual([{ startMs: 1500, endMs: 2000 }]);
    runEditorCommand('undo', { store, player: at.player, timeline });
    expect(store.document().handCuts).toEqual([]);
  });

  it('splits twice and deletes the piece under the playhead, or what is selected', () => {
    const { store, timeline } = editor();
    const at = playerAt(90);
    runEditorCommand('split', { store, player: at.player, timeline });
    at.moveTo(150);
    runEditorCommand('split', { store, player: at.player, timeline });
    at.moveTo(120);
    runEditorCommand('deleteSelection', { store, player: at.player, timeline });
    expect(store.document().handCuts).toEqual([{ startMs: 3000, endMs: 5000 }]);
    timeline.select({ kind: 'handCut', index: 0 });
    runEditorCommand('deleteSelection', { store, player: at.player, timeline });
    expect(store.document().handCuts).toEqual([]);
    expect(timeline.state.selection).toBeNull();
  });

  it('drives the player and the timeline', () => {
    const { store, timeline } = editor();
    const at = playerAt(0);
    for (const command of ['togglePlay', 'frameBack', 'secondForward', 'playBackward', 'pause', 'playForward'] as const) {
      runEditorCommand(command, { store, player: at.player, timeline });
    }
    expect(at.calls).toEqual(['togglePlay', 'step -1', 'jump 1', 'shuttle -1', 'shuttle 0', 'shuttle 1']);
    runEditorCommand('showShortcuts', { store, player: at.player, timeline });
    runEditorCommand('toggleSnapping', { store, player: at.player, timeline });
    expect(timeline.state).toMatchObject({ shortcutsOpen: true, snapping: false });
  });

  it('makes no hand edit on a rendered result in the player', () => {
    const { store, timeline } = editor();
    const at = playerAt(30);
    (at.player.state as { mode: string }).mode = 'result';
    runEditorCommand('markIn', { store, player: at.player, timeline });
    runEditorCommand('split', { store, player: at.player, timeline });
    expect(store.document()).toMatchObject({ markInMs: null, splitsMs: [] });
  });
});

describe('arrow keys inside a one-stop group', () => {
  it.each<[string, number, 'ltr' | 'rtl', number | null]>([
    ['ArrowRight', 2, 'ltr', 3],
    ['ArrowLeft', 2, 'ltr', 1],
    ['ArrowLeft', 2, 'rtl', 3],
    ['ArrowRight', 2, 'rtl', 1],
    ['ArrowDown', 4, 'ltr', 4],
    ['ArrowUp', 0, 'rtl', 0],
    ['Home', 3, 'ltr', 0],
    ['End', 0, 'rtl', 4],
    ['Enter', 1, 'ltr', null],
  ])('%s from %i (%s) goes to %s', (key, from, dir, to) => {
    expect(rovingTarget(key, from, 5, dir)).toBe(to);
  });
});
