// What the editor is busy with and what went wrong, beside the edit itself:
// one pure reducer of named events, so every change of the busy flags,
// progress and problems is a row in a table test.
import type { PlanStep } from '../../render/index';
import type { Problem } from '../common/messages';

export type RenderStatus = 'idle' | 'rendering' | 'cancelling' | 'done' | 'error' | 'cancelled';

export interface SourceLost {
  path: string;
  /** The file is no longer there (rather than there but unreadable). */
  missing: boolean;
  problem: Problem;
}

export interface Activity {
  generating: boolean;
  planProblem: Problem | null;
  /**
   * What the last follow-up command changed, as the service put it, and the
   * steps it made: shown while those steps are the plan (undo hides it).
   */
  planChange: { text: string; steps: readonly PlanStep[] } | null;
  /** What the service left out of the plan it made, and why (e.g. captions of speech it cannot read), shown the same way. */
  planNotice: { text: string; steps: readonly PlanStep[] } | null;
  transcribing: boolean;
  /**
   * How far the transcription is, 0–100: the share of the sound the
   * service's recogniser has gone through, as the service reports it; null
   * while it does not say.
   */
  transcribeProgress: number | null;
  transcriptProblem: Problem | null;
  importProblem: Problem | null;
  renderStatus: RenderStatus;
  progress: number;
  renderProblem: Problem | null;
  lastOutputPath: string | null;
  /** Escape was pressed during a render: the card asks whether to stop it. */
  confirmingCancel: boolean;
  /** The source the last render was made from: its result and errors show only with that source. */
  renderSourcePath: string | null;
  /** The source this run has opened: the player may show it and draw its filmstrip. */
  readyPath: string | null;
  /** A restored edit whose file could not be opened again. */
  sourceLost: SourceLost | null;
}

export const IDLE_ACTIVITY: Activity = {
  generating: false,
  planProblem: null,
  planChange: null,
  planNotice: null,
  transcribing: false,
  transcribeProgress: null,
  transcriptProblem: null,
  importProblem: null,
  renderStatus: 'idle',
  progress: 0,
  renderProblem: null,
  lastOutputPath: null,
  confirmingCancel: false,
  renderSourcePath: null,
  readyPath: null,
  sourceLost: null,
};

export type ActivityEvent =
  /** A file was opened (imported, or located for a lost one): problems of the last file go. */
  | { type: 'fileOpened'; path: string }
  | { type: 'importFailed'; problem: Problem }
  /** FFprobe's own reasons for the import that failed, added to its details. */
  | { type: 'importReasonsRead'; lines: readonly string[] }
  | { type: 'reopening' }
  | { type: 'reopened'; path: string }
  | { type: 'sourceLost'; lost: SourceLost }
  | { type: 'templatePicked' }
  | { type: 'planRequested' }
  | {
      type: 'planReceived';
      change: { text: string; steps: readonly PlanStep[] } | null;
      notice: { text: string; steps: readonly PlanStep[] } | null;
    }
  | { type: 'planFailed'; problem: Problem }
  /** The request is over, answered, failed, dropped or cancelled. */
  | { type: 'planEnded' }
  | { type: 'transcribeRequested' }
  | { type: 'transcribeProgressed'; percent: number }
  | { type: 'transcriptReceived' }
  | { type: 'transcribeFailed'; problem: Problem }
  | { type: 'transcribeEnded' }
  /** A render that could not start: nothing runs. */
  | { type: 'renderRefused'; problem: Problem; sourcePath?: string }
  | { type: 'renderStarted'; outputPath: string; sourcePath: string }
  | { type: 'renderProgressed'; percent: number }
  | { type: 'renderDone' }
  | { type: 'renderCancelled' }
  | { type: 'renderFailed'; problem: Problem }
  /** The failure again with FFmpeg's last lines under Details; only while it is still the failure shown. */
  | { type: 'renderLogRead'; problem: Problem }
  | { type: 'cancelAsked' }
  | { type: 'cancelDismissed' }
  | { type: 'cancelConfirmed' }
  /** Sign-out: everything on screen goes, except a render that is still running and the open file. */
  | { type: 'reset' };

/** Whether a Generate may start now: one plan request at a time. */
export function mayGenerate(activity: Activity): boolean {
  return !activity.generating;
}

export function mayTranscribe(activity: Activity): boolean {
  return !activity.transcribing;
}

export function isRendering(activity: Activity): boolean {
  return activity.renderStatus === 'rendering' || activity.renderStatus === 'cancelling';
}

// An answer that got through shows the service is back: its unreachable messages are stale.
function serviceAnswered(state: Activity): Activity {
  const stale = (problem: Problem | null) => (problem?.key === 'msgServiceUnreachable' ? null : problem);
  return { ...state, planProblem: stale(state.planProblem), transcriptProblem: stale(state.transcriptProblem) };
}

export function activityReducer(state: Activity, event: ActivityEvent): Activity {
  switch (event.type) {
    case 'fileOpened':
      return { ...state, importProblem: null, planProblem: null, transcriptProblem: null, readyPath: event.path, sourceLost: null };
    case 'importFailed':
      return { ...state, importProblem: event.problem };
    case 'importReasonsRead': {
      if (!state.importProblem || event.lines.length === 0) return state;
      const detail = [state.importProblem.detail, ...event.lines].filter(Boolean).join('\n');
      return { ...state, importProblem: { ...state.importProblem, detail } };
    }
    case 'reopening':
      return { ...state, sourceLost: null };
    case 'reopened':
      return { ...state, readyPath: event.path };
    case 'sourceLost':
      return { ...state, sourceLost: event.lost };
    case 'templatePicked':
      return { ...state, planProblem: null };
    case 'planRequested':
      if (!mayGenerate(state)) return state;
      return { ...state, generating: true, planProblem: null, planChange: null, planNotice: null };
    case 'planReceived':
      return { ...serviceAnswered(state), planChange: event.change, planNotice: event.notice };
    case 'planFailed':
      return { ...state, planProblem: event.problem };
    case 'planEnded':
      return { ...state, generating: false };
    case 'transcribeRequested':
      if (!mayTranscribe(state)) return state;
      return { ...state, transcribing: true, transcriptProblem: null, transcribeProgress: null };
    case 'transcribeProgressed':
      return state.transcribing ? { ...state, transcribeProgress: event.percent } : state;
    case 'transcriptReceived':
      return serviceAnswered(state);
    case 'transcribeFailed':
      return { ...state, transcriptProblem: event.problem };
    case 'transcribeEnded':
      return { ...state, transcribing: false };
    case 'renderRefused':
      return {
        ...state,
        renderStatus: 'error',
        renderProblem: event.problem,
        ...(event.sourcePath !== undefined ? { renderSourcePath: event.sourcePath } : {}),
      };
    case 'renderStarted':
      return {
        ...state,
        renderStatus: 'rendering',
        progress: 0,
        lastOutputPath: event.outputPath,
        renderSourcePath: event.sourcePath,
        renderProblem: null,
        importProblem: null,
        confirmingCancel: false,
      };
    case 'renderProgressed':
      return { ...state, progress: event.percent };
    case 'renderDone':
      return { ...state, renderStatus: 'done', progress: 100, confirmingCancel: false };
    case 'renderCancelled':
      return { ...state, renderStatus: 'cancelled', renderProblem: null, confirmingCancel: false };
    case 'renderFailed':
      return { ...state, renderStatus: 'error', renderProblem: event.problem, confirmingCancel: false };
    case 'renderLogRead':
      return state.renderStatus === 'error' ? { ...state, renderProblem: event.problem } : state;
    case 'cancelAsked':
      return state.renderStatus === 'rendering' ? { ...state, confirmingCancel: true } : state;
    case 'cancelDismissed':
      return { ...state, confirmingCancel: false };
    case 'cancelConfirmed':
      return state.renderStatus === 'rendering' ? { ...state, renderStatus: 'cancelling', confirmingCancel: false } : state;
    case 'reset':
      // A render already running keeps its card (its end event still arrives), not its file name.
      return isRendering(state)
        ? { ...IDLE_ACTIVITY, renderStatus: state.renderStatus, progress: state.progress, readyPath: state.readyPath }
        : { ...IDLE_ACTIVITY, readyPath: state.readyPath };
  }
}
