// @vitest-environment happy-dom
import { afterEach, describe, expect, it } from 'vitest';
import { DRAG_REGION_ATTRIBUTE, installDragRegion } from './drag';

describe('drag region', () => {
  let remove = () => {};
  afterEach(() => {
    remove();
    document.body.innerHTML = '';
  });

  function setUp() {
    document.body.innerHTML = `<header ${DRAG_REGION_ATTRIBUTE}="true"><button>Sign out</button></header>`;
    const calls: string[] = [];
    remove = installDragRegion(document, async (name) => {
      calls.push(name);
      return null;
    });
    const bar = document.querySelector('header') as HTMLElement;
    const button = document.querySelector('button') as HTMLElement;
    const fire = (target: HTMLElement, type: string, init: MouseEventInit = {}) =>
      target.dispatchEvent(new MouseEvent(type, { bubbles: true, button: 0, buttons: 1, ...init }));
    return { calls, bar, button, fire };
  }

  it('moves the window only after the pointer travels from a press on the bar itself', () => {
    const { calls, bar, button, fire } = setUp();
    fire(bar, 'mousedown', { screenX: 100, screenY: 10, detail: 1 });
    fire(bar, 'mousemove', { screenX: 101, screenY: 11 });
    expect(calls).toEqual([]);
    fire(bar, 'mousemove', { screenX: 120, screenY: 10 });
    fire(bar, 'mousemove', { screenX: 140, screenY: 10 });
    expect(calls).toEqual(['window.start_dragging']);

    fire(button, 'mousedown', { screenX: 100, screenY: 10, detail: 1 });
    fire(button, 'mousemove', { screenX: 160, screenY: 10 });
    fire(bar, 'mousedown', { screenX: 100, screenY: 10, detail: 1, button: 2 });
    fire(bar, 'mousemove', { screenX: 160, screenY: 10 });
    expect(calls).toEqual(['window.start_dragging']);
  });

  it('a double click on the bar toggles maximise; on a child it does nothing', () => {
    const { calls, bar, button, fire } = setUp();
    fire(bar, 'mousedown', { screenX: 50, screenY: 10, detail: 1 });
    fire(bar, 'mouseup', { detail: 1 });
    fire(bar, 'mousedown', { screenX: 50, screenY: 10, detail: 2 });
    fire(bar, 'mousemove', { screenX: 90, screenY: 10 }); // the second press never starts a move
    fire(bar, 'mouseup', { detail: 2 });
    fire(bar, 'dblclick', { detail: 2 });
    fire(button, 'dblclick', { detail: 2 });
    expect(calls).toEqual(['window.toggle_maximize']);
  });
});
