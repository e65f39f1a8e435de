/**
 * The window's drag region: a press on a marked element itself (not on its
 * children) moves the window once the pointer has travelled a few pixels,
 * and a double click toggles the maximised state. Starting the move on the
 * press itself would swallow the double click.
 */
import { invokeCommand, SHELL_OPERATIONS } from './index';

export const DRAG_REGION_ATTRIBUTE = 'data-quarlo-drag-region';

/** Movement, in CSS pixels, after which a press becomes a window move. */
export const DRAG_THRESHOLD_PX = 4;

type Invoke = (name: string, args?: Record<string, unknown>) => Promise<unknown>;

function isDragRegion(target: EventTarget | null): boolean {
  // Only the marked element itself: its logo, name and buttons keep their own behaviour.
  return (
    typeof Element !== 'undefined' &&
    target instanceof Element &&
    target.hasAttribute(DRAG_REGION_ATTRIBUTE) &&
    target.getAttribute(DRAG_REGION_ATTRIBUTE) !== 'false'
  );
}

/**
 * Installs the document-level listeners. Returns a function that removes them.
 * `invoke` is for tests; the page uses the bridge.
 */
export function installDragRegion(target: Document = document, invoke: Invoke = invokeCommand): () => void {
  let press: { x: number; y: number } | null = null;
  const report = (error: unknown) => console.warn('[quarlo drag region]', error);

  const onMouseDown = (event: MouseEvent) => {
    press = event.button === 0 && event.detail < 2 && isDragRegion(event.target) ? { x: event.screenX, y: event.screenY } : null;
  };
  const onMouseMove = (event: MouseEvent) => {
    if (!press) return;
    if ((event.buttons & 1) === 0) {
      press = null;
      return;
    }
    if (Math.hypot(event.screenX - press.x, event.screenY - press.y) < DRAG_THRESHOLD_PX) return;
    press = null;
    invoke(SHELL_OPERATIONS.startDragging).catch(report);
  };
  const onMouseUp = () => {
    press = null;
  };
  const onDoubleClick = (event: MouseEvent) => {
    if (event.button !== 0 || !isDragRegion(event.target)) return;
    invoke(SHELL_OPERATIONS.toggleMaximize).catch(report);
  };

  target.addEventListener('mousedown', onMouseDown);
  target.addEventListener('mousemove', onMouseMove);
  target.addEventListener('mouseup', onMouseUp);
  target.addEventListener('dblclick', onDoubleClick);
  return () => {
    target.removeEventListener('mousedown', onMouseDown);
    target.removeEventListener('mousemove', onMouseMove);
    target.removeEventListener('mouseup', onMouseUp);
    target.removeEventListener('dblclick', onDoubleClick);
  };
}
