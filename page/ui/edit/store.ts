// The one place the edit history lives while the page runs. Components read
// it through `useEditDocument`/`useEditHistory` and change it only by
// dispatching history actions.
import { createContext } from 'preact';
import { useContext, useEffect, useReducer, useRef } from 'preact/hooks';
import type { EditAction, EditDocument } from './document';
import { historyReducer, startHistory, type EditHistory, type HistoryAction } from './history';

export interface EditStore {
  history(): EditHistory;
  document(): EditDocument;
  dispatch(action: HistoryAction): void;
  /** Shorthand for an edit: `edit({ type: 'zoomToggled' })`. */
  edit(action: EditAction, gesture?: string): void;
  /** Called after every change; returns the unsubscribe operation. */
  subscribe(listener: (history: EditHistory) => void): () => void;
}

export function createEditStore(initial: EditHistory = startHistory()): EditStore {
  let current = initial;
  const listeners = new Set<(history: EditHistory) => void>();
  const dispatch = (action: HistoryAction) => {
    const next = historyReducer(current, action);
    if (next === current) return;
    current = next;
    for (const listener of [...listeners]) listener(next);
  };
  return {
    history: () => current,
    document: () => current.present,
    dispatch,
    edit: (action, gesture) => dispatch(gesture === undefined ? { type: 'edit', action } : { type: 'edit', action, gesture }),
    subscribe(listener) {
      listeners.add(listener);
      return () => listeners.delete(listener);
    },
  };
}

export const EditStoreContext = createContext<EditStore | null>(null);

export function useEditStore(): EditStore {
  const store = useContext(EditStoreContext);
  if (!store) throw new Error('useEditStore must be used within EditStoreContext');
  return store;
}

/**
 * A value picked from the current document; the component renders again
 * only when that value changes (compared with Object.is).
 */
export function useEditSelector<T>(select: (document: EditDocument) => T): T {
  const store = useEditStore();
  return useStoreValue(store, (history) => select(history.present));
}

export function useEditDocument(): EditDocument {
  return useEditSelector((document) => document);
}

export function useEditHistory(): EditHistory {
  const store = useEditStore();
  return useStoreValue(store, (history) => history);
}

function useStoreValue<T>(store: EditStore, pick: (history: EditHistory) => T): T {
  const [, rerender] = useReducer((count: number) => count + 1, 0);
  const value = pick(store.history());
  const shown = useRef(value);
  shown.current = value;
  const picker = useRef(pick);
  picker.current = pick;
  useEffect(() => {
    const stop = store.subscribe((history) => {
      if (!Object.is(picker.current(history), shown.current)) rerender(0);
    });
    // A change between this render and the subscription would be missed otherwise.
    if (!Object.is(picker.current(store.history()), shown.current)) rerender(0);
    return stop;
  }, [store]);
  return value;
}
