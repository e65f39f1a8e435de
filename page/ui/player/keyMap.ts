// The editor's keyboard map: which command a key press asks for, given
// where the focus is. Pure, so the whole map is tested as a table; the
// editor's key hook carries the commands out.

export type EditorCommand =
  | 'togglePlay'
  | 'playBackward'
  | 'pause'
  | 'playForward'
  | 'frameBack'
  | 'frameForward'
  | 'secondBack'
  | 'secondForward'
  | 'toStart'
  | 'toEnd'
  | 'markIn'
  | 'markOut'
  | 'split'
  | 'deleteSelection'
  | 'undo'
  | 'redo'
  | 'showShortcuts'
  | 'zoomIn'
  | 'zoomOut'
  | 'zoomFit'
  | 'toggleSnapping';

/**
 * What has the focus: a field that takes typed text (where every plain key
 * is typing), a slider (whose arrows, Home and End move it), or anything else.
 */
export type FocusKind = 'text' | 'slider' | 'other';

export type KeyPress = Pick<KeyboardEvent, 'key' | 'ctrlKey' | 'metaKey' | 'shiftKey' | 'altKey'>;

const PLAIN_KEYS: Record<string, EditorCommand> = {
  ' ': 'togglePlay',
  j: 'playBackward',
  k: 'pause',
  l: 'playForward',
  i: 'markIn',
  o: 'markOut',
  s: 'split',
  Delete: 'deleteSelection',
  Backspace: 'deleteSelection',
  '?': 'showShortcuts',
  '+': 'zoomIn',
  '=': 'zoomIn',
  '-': 'zoomOut',
  '0': 'zoomFit',
  n: 'toggleSnapping',
};

const MOVING_KEYS = new Set(['ArrowLeft', 'ArrowRight', 'Home', 'End']);

export function focusKindOf(target: EventTarget | null): FocusKind {
  if (!target || typeof (target as Element).tagName !== 'string') return 'other';
  const element = target as HTMLElement;
  if (element.isContentEditable) return 'text';
  const tag = element.tagName.toLowerCase();
  if (tag === 'textarea' || tag === 'select') return 'text';
  if (tag === 'input') {
    const type = ((element as HTMLInputElement).type || 'text').toLowerCase();
    if (type === 'range') return 'slider';
    if (['button', 'checkbox', 'radio', 'submit', 'reset', 'file', 'color', 'image'].includes(type)) return 'other';
    return 'text';
  }
  if (element.getAttribute('role') === 'slider') return 'slider';
  return 'other';
}

/** The command for a key press, or null when the key is not the editor's (it then does what it normally does). */
export function commandOfKey(event: KeyPress, focus: FocusKind): EditorCommand | null {
  const command = event.ctrlKey || event.metaKey;
  if (command) {
    // The edit's own history, also inside its text fields: their text is part of the edit.
    if (event.altKey) return null;
    const key = event.key.toLowerCase();
    if (key === 'z') return event.shiftKey ? 'redo' : 'undo';
    if (key === 'y' && !event.shiftKey) return 'redo';
    return null;
  }
  if (focus === 'text' || event.altKey) return null;
  if (MOVING_KEYS.has(event.key)) {
    if (focus === 'slider') return null;
    if (event.key === 'Home') return 'toStart';
    if (event.key === 'End') return 'toEnd';
    const back = event.key === 'ArrowLeft';
    if (event.shiftKey) return back ? 'secondBack' : 'secondForward';
    return back ? 'frameBack' : 'frameForward';
  }
  const key = event.key.length === 1 ? event.key.toLowerCase() : event.key;
  // "?" comes with Shift on most layouts; other letters with Shift are not ours.
  if (event.shiftKey && key !== '?' && key !== '+' && key !== ' ') return null;
  return PLAIN_KEYS[key] ?? null;
}

/** The rows of the shortcuts sheet, in the order shown: keys, and the text key that says what they do. */
export const SHORTCUT_ROWS: ReadonlyArray<{ keys: string; text: string }> = [
  { keys: 'Space', text: 'keyPlayPause' },
  { keys: 'J / K / L', text: 'keyShuttle' },
  { keys: '← / →', text: 'keyFrame' },
  { keys: 'Shift + ← / →', text: 'keySecond' },
  { keys: 'Home / End', text: 'keyStartEnd' },
  { keys: 'I / O', text: 'keyMarks' },
  { keys: 'S', text: 'keySplit' },
  { keys: 'Delete', text: 'keyDelete' },
  { keys: 'Ctrl + Z / Ctrl + Shift + Z', text: 'keyUndoRedo' },
  { keys: '+ / − / 0', text: 'keyZoom' },
  { keys: 'N', text: 'keySnap' },
  { keys: 'Alt', text: 'keySnapHold' },
  { keys: '?', text: 'keyShortcuts' },
];
