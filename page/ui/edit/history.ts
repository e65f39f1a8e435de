// Undo and redo over edit documents. The history keeps whole documents: they
// are small and immutable, so a step back is a pointer swap.
import { EMPTY_DOCUMENT, editReducer, type EditAction, type EditDocument } from './document';

/** How many steps back the user can go. */
export const UNDO_LIMIT = 200;

export interface EditHistory {
  readonly past: readonly EditDocument[];
  readonly present: EditDocument;
  readonly future: readonly EditDocument[];
  /** Gesture the last step belongs to; a further action of it joins that step. */
  readonly openGesture: string | null;
}

export type HistoryAction =
  | { type: 'edit'; action: EditAction; gesture?: string }
  | { type: 'undo' }
  | { type: 'redo' }
  /** Ends the current gesture (a slider released, a field left). */
  | { type: 'seal' }
  /** Replaces the document and forgets its history: another file, a restored edit, a sign-out. */
  | { type: 'load'; document: EditDocument };

export function startHistory(document: EditDocument = EMPTY_DOCUMENT): EditHistory {
  return { past: [], present: document, future: [], openGesture: null };
}

export function canUndo(history: EditHistory): boolean {
  return history.past.length > 0;
}

export function canRedo(history: EditHistory): boolean {
  return history.future.length > 0;
}

export function historyReducer(history: EditHistory, action: HistoryAction): EditHistory {
  switch (action.type) {
    case 'edit': {
      const next = editReducer(history.present, action.action);
      if (next === history.present) return history;
      const gesture = action.gesture ?? null;
      if (gesture !== null && gesture === history.openGesture) {
        return { ...history, present: next, future: [] };
      }
      const past = [...history.past, history.present];
      if (past.length > UNDO_LIMIT) past.splice(0, past.length - UNDO_LIMIT);
      return { past, present: next, future: [], openGesture: gesture };
    }
    case 'undo': {
      if (history.past.length === 0) return history;
      const previous = history.past[history.past.length - 1]!;
      return {
        past: history.past.slice(0, -1),
        present: previous,
        future: [history.present, ...history.future],
        openGesture: null,
      };
    }
    case 'redo': {
      if (history.future.length === 0) return history;
      const [next, ...rest] = history.future;
      return { past: [...history.past, history.present], present: next!, future: rest, openGesture: null };
    }
    case 'seal':
      return history.openGesture === null ? history : { ...history, openGesture: null };
    case 'load':
      return startHistory(action.document);
  }
}
