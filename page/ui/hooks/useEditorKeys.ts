// Keyboard shortcuts of the editor: undo and redo of the edit, and Escape to
// ask whether a running render should stop.
import { useEffect, useRef } from 'preact/hooks';
import type { EditStore } from '../edit/store';

export interface EditorKeyHandlers {
  /** Escape while a render runs. */
  onEscape(): void;
}

/** The history action a key press asks for, or null. */
export function shortcutOf(event: Pick<KeyboardEvent, 'key' | 'ctrlKey' | 'metaKey' | 'shiftKey' | 'altKey'>): 'undo' | 'redo' | null {
  if (!(event.ctrlKey || event.metaKey) || event.altKey) return null;
  const key = event.key.toLowerCase();
  if (key === 'z') return event.shiftKey ? 'redo' : 'undo';
  if (key === 'y' && !event.shiftKey) return 'redo';
  return null;
}

export function useEditorKeys(store: EditStore, active: boolean, handlers: EditorKeyHandlers): void {
  const current = useRef(handlers);
  current.current = handlers;
  useEffect(() => {
    if (!active) return undefined;
    const onKey = (event: KeyboardEvent) => {
      if (event.defaultPrevented) return;
      if (event.key === 'Escape') {
        current.current.onEscape();
        return;
      }
      const action = shortcutOf(event);
      if (!action) return;
      // The edit's own history, also inside its text fields: their text is part of the edit.
      event.preventDefault();
      store.dispatch({ type: 'seal' });
      store.dispatch({ type: action });
    };
    document.addEventListener('keydown', onKey);
    return () => document.removeEventListener('keydown', onKey);
  }, [store, active]);
}
