// The timeline model's state as component state: a component using it draws
// again whenever the model changes.
import { useEffect, useState } from 'preact/hooks';
import type { TimelineModel } from './timelineModel';

export function useTimelineState(timeline: TimelineModel) {
  const [state, setState] = useState(timeline.state);
  useEffect(() => {
    setState(timeline.state);
    return timeline.subscribe(() => setState(timeline.state));
  }, [timeline]);
  return state;
}
