// What each editor command does to the player, the timeline and the edit
// store; the key map (keyMap.ts) says which key is which command.
import type { EditDocument } from '../edit/document';
import { keptSpansOf } from '../edit/plan';
import { spanAt } from '../edit/spans';
import type { EditStore } from '../edit/store';
import type { EditorCommand } from './keyMap';
import type { PlayerModel } from './playerModel';
import { ZOOM_STEP, type TimelineModel } from './timelineModel';
import { piecesOf } from './timelineView';

export interface EditingTargets {
  store: EditStore;
  player: PlayerModel;
  timeline: TimelineModel;
}

/** What the document keeps of its source, in play order. */
export function keptSpansOfDocument(doc: EditDocument): Array<{ startMs: number; endMs: number }> {
  if (!doc.source) return [];
  return keptSpansOf({
    media: doc.source,
    aiSteps: doc.aiPlan ? doc.aiPlan.steps : null,
    trimStartSec: doc.trimStartSec,
    trimEndSec: doc.trimEndSec,
    transcriptCuts: doc.transcriptCuts,
    handCuts: doc.handCuts,
  });
}

/** The kept stretches of the document parted at its splits. */
export function piecesOfDocument(doc: EditDocument): Array<{ startMs: number; endMs: number }> {
  return piecesOf(keptSpansOfDocument(doc), doc.splitsMs);
}

/** Delete: the marked range, else what is selected, else the piece under the playhead. */
export function deleteSelection({ store, player, timeline }: EditingTargets): void {
  const doc = store.document();
  if (!doc.source) return;
  store.dispatch({ type: 'seal' });
  if (doc.markInMs !== null && doc.markOutMs !== null) {
    store.edit({ type: 'rangeCut', startMs: doc.markInMs, endMs: doc.markOutMs });
    return;
  }
  const selection = timeline.state.selection;
  if (selection?.kind === 'handCut') {
    store.edit({ type: 'handCutRemoved', index: selection.index });
    timeline.select(null);
    return;
  }
  if (selection?.kind === 'aiStep') {
    store.edit({ type: 'planStepRemoved', index: selection.index });
    timeline.select(null);
    return;
  }
  const piece = selection?.kind === 'piece' ? selection : spanAt(piecesOfDocument(doc), player.frameEdgeMs(doc.source.fps, 'start'));
  if (piece) store.edit({ type: 'rangeCut', startMs: piece.startMs, endMs: piece.endMs });
  timeline.select(null);
}

export function runEditorCommand(command: EditorCommand, targets: EditingTargets): void {
  const { store, player, timeline } = targets;
  const doc = store.document();
  const fps = doc.source?.fps ?? 30;
  // Marks, splits and deletes are made on the source, not on a rendered result.
  const onSource = doc.source !== null && player.state.mode !== 'result';
  switch (command) {
    case 'togglePlay':
      return player.togglePlay();
    case 'playBackward':
      return player.shuttle(-1);
    case 'pause':
      return player.shuttle(0);
    case 'playForward':
      return player.shuttle(1);
    case 'frameBack':
      return player.step(-1, fps);
    case 'frameForward':
      return player.step(1, fps);
    case 'secondBack':
      return player.jump(-1);
    case 'secondForward':
      return player.jump(1);
    case 'toStart':
      player.pause();
      return player.seek(0);
    case 'toEnd':
      player.pause();
      return player.seek(player.state.durationSec || (doc.source?.durationSec ?? 0));
    case 'markIn':
      if (onSource) store.edit({ type: 'markInSet', ms: player.frameEdgeMs(fps, 'start') }, 'marks');
      return;
    case 'markOut':
      if (onSource) store.edit({ type: 'markOutSet', ms: player.frameEdgeMs(fps, 'end') }, 'marks');
      return;
    case 'split':
      if (onSource) {
        store.dispatch({ type: 'seal' });
        store.edit({ type: 'splitAt', ms: player.frameEdgeMs(fps, 'start') });
      }
      return;
    case 'deleteSelection':
      if (onSource) deleteSelection(targets);
      return;
    case 'undo':
    case 'redo':
      store.dispatch({ type: 'seal' });
      return store.dispatch({ type: command });
    case 'showShortcuts':
      return timeline.showShortcuts(!timeline.state.shortcutsOpen);
    case 'zoomIn':
      return timeline.zoomAroundMs(ZOOM_STEP, player.state.currentSec * 1000);
    case 'zoomOut':
      return timeline.zoomAroundMs(1 / ZOOM_STEP, player.state.currentSec * 1000);
    case 'zoomFit':
      return timeline.fit();
    case 'toggleSnapping':
      return timeline.toggleSnapping();
  }
}
