// @vitest-environment happy-dom
import { describe, expect, it } from 'vitest';
import { commandOfKey, focusKindOf, type EditorCommand, type FocusKind, type KeyPress } from './keyMap';

const press = (key: string, mods: Partial<KeyPress> = {}): KeyPress => ({ key, ctrlKey: false, metaKey: false, shiftKey: false, altKey: false, ...mods });

describe('the keyboard map', () => {
  it.each<[string, KeyPress, FocusKind, EditorCommand | null]>([
    ['Space plays or pauses on a button', press(' '), 'other', 'togglePlay'],
    ['Space plays or pauses on a slider', press(' '), 'slider', 'togglePlay'],
    ['Space types a space in a text field', press(' '), 'text', null],
    ['J', press('j'), 'other', 'playBackward'],
    ['K', press('K', { shiftKey: false }), 'other', 'pause'],
    ['L', press('l'), 'other', 'playForward'],
    ['← a frame back', press('ArrowLeft'), 'other', 'frameBack'],
    ['→ a frame on', press('ArrowRight'), 'other', 'frameForward'],
    ['Shift+← a second back', press('ArrowLeft', { shiftKey: true }), 'other', 'secondBack'],
    ['Shift+→ a second on', press('ArrowRight', { shiftKey: true }), 'other', 'secondForward'],
    ['Home', press('Home'), 'other', 'toStart'],
    ['End', press('End'), 'other', 'toEnd'],
    ['arrows move a focused slider instead', press('ArrowLeft'), 'slider', null],
    ['Home moves a focused slider instead', press('Home'), 'slider', null],
    ['arrows move the caret in a text field', press('ArrowRight'), 'text', null],
    ['I', press('i'), 'other', 'markIn'],
    ['O', press('o'), 'other', 'markOut'],
    ['S', press('s'), 'other', 'split'],
    ['Delete', press('Delete'), 'other', 'deleteSelection'],
    ['Backspace', press('Backspace'), 'other', 'deleteSelection'],
    ['Backspace deletes text in a field', press('Backspace'), 'text', null],
    ['letters type in a field', press('s'), 'text', null],
    ['Ctrl+Z undoes, also in a field', press('z', { ctrlKey: true }), 'text', 'undo'],
    ['Ctrl+Shift+Z redoes', press('Z', { ctrlKey: true, shiftKey: true }), 'other', 'redo'],
    ['Cmd+Z undoes', press('z', { metaKey: true }), 'other', 'undo'],
    ['Ctrl+Y redoes', press('y', { ctrlKey: true }), 'other', 'redo'],
    ['Ctrl+S is not ours', press('s', { ctrlKey: true }), 'other', null],
    ['Ctrl+Alt+Z is not ours', press('z', { ctrlKey: true, altKey: true }), 'other', null],
    ['? (with Shift) shows the shortcuts', press('?', { shiftKey: true }), 'other', 'showShortcuts'],
    ['Shift+S is not ours', press('S', { shiftKey: true }), 'other', null],
    ['Alt+S is not ours', press('s', { altKey: true }), 'other', null],
    ['+ zooms in', press('+', { shiftKey: true }), 'other', 'zoomIn'],
    ['- zooms out', press('-'), 'other', 'zoomOut'],
    ['0 fits', press('0'), 'other', 'zoomFit'],
    ['N turns snapping on or off', press('n'), 'other', 'toggleSnapping'],
    ['Enter is not ours', press('Enter'), 'other', null],
    ['Tab is not ours', press('Tab'), 'other', null],
  ])('%s', (_name, event, focus, command) => {
    expect(commandOfKey(event, focus)).toBe(command);
  });

  it.each<[string, string, FocusKind]>([
    ['<input type="text">', 'input', 'text'],
    ['<input type="number">', 'input', 'text'],
    ['<input type="range">', 'input', 'slider'],
    ['<input type="checkbox">', 'input', 'other'],
    ['<textarea>', 'textarea', 'text'],
    ['<select>', 'select', 'text'],
    ['<button>', 'button', 'other'],
    ['<div role="slider">', 'div', 'slider'],
  ])('focus on %s (%s) is %s', (html, tag, kind) => {
    const element = document.createElement(tag);
    const type = /type="(\w+)"/.exec(html)?.[1];
    if (type) element.setAttribute('type', type);
    if (html.includes('role="slider"')) element.setAttribute('role', 'slider');
    expect(focusKindOf(element)).toBe(kind);
  });
});
