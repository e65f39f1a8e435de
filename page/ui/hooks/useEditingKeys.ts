// The editing keys of a loaded file: the player's transport, marks, splits
// and deletes on the timeline, its zoom and snapping, and the shortcuts
// sheet. The key map says which command a key is; editorCommands carries it
// out against the player, the timeline and the edit store.
import { useEffect, useRef } from 'preact/hooks';
import { runEditorCommand, type EditingTargets } from '../player/editorCommands';
import { commandOfKey, focusKindOf } from '../player/keyMap';

/** Listens while a file is loaded; undo and redo stay with the editor-wide key hook. */
export function useEditingKeys(targets: EditingTargets, active: boolean): void {
  const current = useRef(targets);
  current.current = targets;
  useEffect(() => {
    if (!active) return undefined;
    const onKey = (event: KeyboardEvent) => {
      if (event.defaultPrevented || event.isComposing) return;
      const command = commandOfKey(event, focusKindOf(event.target));
      if (!command || command === 'undo' || command === 'redo') return;
      // Space would otherwise scroll the page or press the focused button.
      event.preventDefault();
      runEditorCommand(command, current.current);
    };
    // A focused button presses itself when Space comes up: Space is play/pause here.
    const onKeyUp = (event: KeyboardEvent) => {
      if (event.key === ' ' && commandOfKey(event, focusKindOf(event.target)) === 'togglePlay') event.preventDefault();
    };
    document.addEventListener('keydown', onKey);
    document.addEventListener('keyup', onKeyUp);
    return () => {
      document.removeEventListener('keydown', onKey);
      document.removeEventListener('keyup', onKeyUp);
    };
  }, [active]);
}
