// One Tab stop for a group of many buttons (the transcript's words, the
// lists of steps, option pills): the group's active item is tabbable and
// the arrow keys, Home and End move within it ("roving tabindex").
import type { JSX } from 'preact';
import { useRef, useState } from 'preact/hooks';

/** The item an arrow, Home or End press moves to from `index`, or null for other keys. */
export function rovingTarget(key: string, index: number, count: number, dir: 'ltr' | 'rtl'): number | null {
  if (count <= 0) return null;
  const forward = dir === 'rtl' ? 'ArrowLeft' : 'ArrowRight';
  const back = dir === 'rtl' ? 'ArrowRight' : 'ArrowLeft';
  if (key === forward || key === 'ArrowDown') return Math.min(count - 1, index + 1);
  if (key === back || key === 'ArrowUp') return Math.max(0, index - 1);
  if (key === 'Home') return 0;
  if (key === 'End') return count - 1;
  return null;
}

export interface Roving {
  /** The active item: the one with tabindex 0. */
  index: number;
  itemProps(i: number): { tabIndex: number; 'data-roving': number; onFocus: () => void };
  onKeyDown(event: JSX.TargetedKeyboardEvent<HTMLElement>): void;
  /** Makes `i` the active item (a selection made elsewhere). */
  setIndex(i: number): void;
  containerRef: { current: HTMLElement | null };
  /** Spread on the group's element: its ref and the key handler. */
  groupProps: { ref: (element: HTMLElement | null) => void; onKeyDown: (event: JSX.TargetedKeyboardEvent<HTMLElement>) => void };
}

export function useRoving(count: number, dir: 'ltr' | 'rtl'): Roving {
  const [active, setActive] = useState(0);
  const containerRef = useRef<HTMLElement | null>(null);
  const index = Math.max(0, Math.min(count - 1, active));
  const onKeyDown = (event: JSX.TargetedKeyboardEvent<HTMLElement>) => {
    if (event.altKey || event.ctrlKey || event.metaKey) return;
    // Keys pressed in something else inside the group (a slider, a field) are its own.
    const item = (event.target as HTMLElement).closest('[data-roving]');
    if (!item || !containerRef.current?.contains(item)) return;
    const from = Number(item.getAttribute('data-roving'));
    const next = rovingTarget(event.key, from, count, dir);
    if (next === null) return;
    // Arrows, Home and End belong to the group here, not to the player.
    event.preventDefault();
    setActive(next);
    (containerRef.current?.querySelector(`[data-roving="${next}"]`) as HTMLElement | null)?.focus();
  };
  return {
    index,
    itemProps: (i) => ({ tabIndex: i === index ? 0 : -1, 'data-roving': i, onFocus: () => setActive(i) }),
    setIndex: setActive,
    containerRef,
    onKeyDown,
    groupProps: {
      ref: (element) => {
        containerRef.current = element;
      },
      onKeyDown,
    },
  };
}
