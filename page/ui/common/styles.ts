// The type of the few inline styles left: values computed while the page runs
// (positions on the timeline, the preview's geometry). Every fixed look is a
// class in a style sheet: the shared ones in styles.css, a component's own
// beside it.
import type { JSX } from 'preact';

export type Style = JSX.CSSProperties;
