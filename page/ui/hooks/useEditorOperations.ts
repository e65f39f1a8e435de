// Wires the editor's operations to the screen: the activity reducer's state,
// the render events for the life of the screen, and the latest context.
import { useEffect, useMemo, useReducer, useRef } from 'preact/hooks';
import { onRenderEnded, onRenderProgress, renderLog } from '../../bridge/commands';
import { activityReducer, IDLE_ACTIVITY, type Activity, type ActivityEvent } from '../edit/activity';
import { renderProblem } from '../common/messages';
import { createEditorOperations, type EditorOperations, type OperationContext } from './editorOperations';

export {
  transcribePercent,
  TRANSCRIBE_PROGRESS_POLL_MS,
  VIDEO_EXTENSIONS,
  type EditorOperations,
  type OperationContext,
} from './editorOperations';

export function useEditorOperations(context: OperationContext): { activity: Activity; operations: EditorOperations } {
  const [activity, dispatchToScreen] = useReducer<Activity, ActivityEvent>(activityReducer, IDLE_ACTIVITY);
  // Runs the same reducer ahead of the screen, so a second press in the same
  // moment already sees the first (one plan request at a time).
  const latest = useRef(activity);
  const ctx = useRef(context);
  ctx.current = context;
  const handle = useMemo(() => {
    const dispatch = (event: ActivityEvent) => {
      latest.current = activityReducer(latest.current, event);
      dispatchToScreen(event);
    };
    return { dispatch, ...createEditorOperations({ dispatch, activity: () => latest.current, context: () => ctx.current }) };
  }, []);

  // Render events, subscribed one after the other for the life of the screen.
  useEffect(() => {
    let disposed = false;
    const unsubscribers: Array<() => unknown> = [];
    const keep = (unsubscribe: () => unknown) => {
      if (disposed) void unsubscribe();
      else unsubscribers.push(unsubscribe);
    };
    const { dispatch } = handle;
    (async () => {
      keep(await onRenderProgress((percent) => dispatch({ type: 'renderProgressed', percent })));
      keep(
        await onRenderEnded((ended) => {
          if (ended.outcome === 'done') return dispatch({ type: 'renderDone' });
          if (ended.outcome === 'cancelled') return dispatch({ type: 'renderCancelled' });
          dispatch({ type: 'renderFailed', problem: renderProblem(ended) });
          // FFmpeg's own last lines explain what the one-line message cannot.
          void renderLog().then((lines) => {
            if (lines.length > 0) dispatch({ type: 'renderLogRead', problem: renderProblem(ended, lines) });
          });
        }),
      );
    })().catch(() => {
      // Without the bridge there are no events to follow; the screen still works.
    });
    return () => {
      disposed = true;
      handle.close(); // a closed editor waits for no file
      for (const unsubscribe of unsubscribers.splice(0)) void unsubscribe();
    };
  }, [handle]);

  return { activity, operations: handle.operations };
}
