// What the editor's buttons do: import, template pick, generate, transcribe,
// render and cancel. Results that change the edit go to the edit store as
// named actions; the rest (busy flags, progress, problems) goes to the
// activity reducer as named events. Plain functions over what they are
// given, so no component or hook is needed to drive them.
import { openFileDialog, saveFileDialog } from '../../bridge/index';
import { bakeLookLuts } from '../../bridge/looks';
import { MediaProblem } from '../../bridge/media';
import {
  cancelRender,
  extractAudio,
  importLog,
  importMedia,
  readAudio,
  runPlan,
  runSmartPlan,
  subtitleTempPath,
} from '../../bridge/commands';
import type { CloudClient, TranscriptionProgress } from '../../cloud/types';
import { PLAN_TEMPLATES, rgbStagesOfPlan } from '../../render/index';
import { isRendering, mayGenerate, mayTranscribe, type Activity, type ActivityEvent } from '../edit/activity';
import { editReducer, EMPTY_DOCUMENT, type EditDocument } from '../edit/document';
import { keepsSomething, planFor, runRequestFor } from '../edit/renderRequest';
import type { EditStore } from '../edit/store';
import type { I18nContextValue } from '../common/i18n';
import { problemFrom } from '../common/messages';

/** How often a file still being written is looked at again. */
const GROWING_FILE_RETRY_MS = 2000;

export const VIDEO_EXTENSIONS = ['mp4', 'mov', 'mkv', 'webm', 'm4v'];

export interface EditorOperations {
  importVideo(): Promise<void>;
  openPath(path: string): Promise<void>;
  /** Whether this run has opened `path`, so the media commands answer for it. */
  isOpened(path: string): boolean;
  /**
   * Opens the file of a restored edit again (after a restart the program
   * knows no file); when that fails, `sourceLost` says so.
   */
  reopen(path: string): Promise<void>;
  /** Lets the user pick where the lost file is now; the restored edit carries over to it. */
  locate(): Promise<void>;
  pickTemplate(templateId: string): void;
  generate(): Promise<void>;
  /** Stops waiting for the plan; the service stops making it. */
  cancelGenerate(): void;
  transcribe(): Promise<void>;
  cancelTranscribe(): void;
  renderAndExport(): Promise<void>;
  askToCancel(): void;
  keepRendering(): void;
  cancel(): Promise<void>;
  /** Forgets everything on screen (sign-out): late answers are dropped too. */
  reset(): void;
}

export interface OperationContext {
  cloud: CloudClient;
  store: EditStore;
  i18n: I18nContextValue;
  /** The saved edit of a file for the signed-in user, or null. */
  savedEditOf(path: string): EditDocument | null;
}

/** How often the editor asks the service how far a transcription is. */
export const TRANSCRIBE_PROGRESS_POLL_MS = 1000;

/** A random name in the UUID form (randomUUID needs a secure context, which the page may not be). */
function newProgressId(): string {
  const bytes = globalThis.crypto.getRandomValues(new Uint8Array(16));
  const hex = Array.from(bytes, (b) => b.toString(16).padStart(2, '0')).join('');
  return `${hex.slice(0, 8)}-${hex.slice(8, 12)}-${hex.slice(12, 16)}-${hex.slice(16, 20)}-${hex.slice(20)}`;
}

/** The share done, 0–100, of what the service reported; null while it has not measured the sound. */
export function transcribePercent(progress: TranscriptionProgress | null): number | null {
  if (!progress || progress.totalSec <= 0) return null;
  return Math.min(100, Math.max(0, Math.floor((progress.doneSec / progress.totalSec) * 100)));
}

/** What the operations are given: where events go and what they read. */
export interface OperationsWiring {
  dispatch(event: ActivityEvent): void;
  /** The activity with every event dispatched so far, also before the screen draws again. */
  activity(): Activity;
  context(): OperationContext;
}

export interface OperationsHandle {
  operations: EditorOperations;
  /** The editor is gone: answers still on their way are dropped. */
  close(): void;
}

export function createEditorOperations(wiring: OperationsWiring): OperationsHandle {
  const dispatch = wiring.dispatch;
  const state = {
    // Bumped when the file changes or the user signs out: answers to requests
    // made before (plans, transcripts, imports) are then dropped.
    epoch: 0,
    // Aborting these ends the plan or transcript request on the way.
    planRequest: null as AbortController | null,
    transcribeRequest: null as AbortController | null,
    // Files opened (probed) in this run of the program.
    opened: new Set<string>(),
  };

const load = async (path: string, restore: boolean) => {
  const { store } = wiring.context();
  const mine = ++state.epoch;
  try {
    const info = await importMedia(path);
    if (mine !== state.epoch) return;
    state.opened.add(path);
    const source = { ...info, path };
    const saved = restore ? wiring.context().savedEditOf(path) : null;
    // The saved edit comes back with what the file is now; a new file starts from the current settings.
    const document = saved ? { ...saved, source } : editReducer(store.document(), { type: 'sourceImported', source });
    store.dispatch({ type: 'load', document });
    dispatch({ type: 'fileOpened', path });
  } catch (failure) {
    if (mine !== state.epoch) return;
    // The file that was loaded stays, with everything done to it.
    dispatch({ type: 'importFailed', problem: problemFrom(failure, 'import') });
    if (failure instanceof MediaProblem && failure.kind === 'growing') {
      // A recording or download in progress opens by itself once its writer
      // is done; choosing another file (a newer epoch) ends the wait.
      await new Promise((resume) => setTimeout(resume, GROWING_FILE_RETRY_MS));
      if (mine === state.epoch) await load(path, restore);
      return;
    }
    // FFprobe's own reason is the best detail there is.
    const lines = await importLog();
    if (mine === state.epoch) dispatch({ type: 'importReasonsRead', lines });
  }
};

const operations: EditorOperations = {
  async importVideo() {
    const chosen = await openFileDialog({ multiple: false, filters: [{ name: 'Video', extensions: VIDEO_EXTENSIONS }] });
    if (typeof chosen !== 'string' || chosen === '') return;
    await load(chosen, true);
  },

  async openPath(path) {
    await load(path, true);
  },

  isOpened(path) {
    return state.opened.has(path);
  },

  async reopen(path) {
    const { store } = wiring.context();
    const mine = state.epoch;
    dispatch({ type: 'reopening' });
    try {
      const info = await importMedia(path);
      if (mine !== state.epoch || store.document().source?.path !== path) return;
      state.opened.add(path);
      const current = store.document();
      const source = { ...info, path };
      // The file may have changed since the edit was saved: what it is now counts.
      if (JSON.stringify(current.source) !== JSON.stringify(source)) {
        store.dispatch({ type: 'load', document: { ...current, source } });
      }
      dispatch({ type: 'reopened', path });
    } catch (failure) {
      if (mine !== state.epoch) return;
      const lines = await importLog().catch(() => [] as string[]);
      if (mine !== state.epoch) return;
      const problem = problemFrom(failure, 'import');
      const detail = [problem.detail, ...lines].filter(Boolean).join('\n');
      const missing = failure instanceof MediaProblem && failure.missing;
      dispatch({ type: 'sourceLost', lost: { path, missing, problem: { ...problem, detail: detail === '' ? null : detail } } });
    }
  },

  async locate() {
    const { store } = wiring.context();
    const lost = wiring.activity().sourceLost;
    if (!lost) return;
    const chosen = await openFileDialog({ multiple: false, filters: [{ name: 'Video', extensions: VIDEO_EXTENSIONS }] });
    if (typeof chosen !== 'string' || chosen === '') return;
    const mine = ++state.epoch;
    try {
      const info = await importMedia(chosen);
      if (mine !== state.epoch) return;
      state.opened.add(chosen);
      store.dispatch({ type: 'load', document: { ...store.document(), source: { ...info, path: chosen } } });
      dispatch({ type: 'fileOpened', path: chosen });
    } catch (failure) {
      if (mine === state.epoch) {
        dispatch({ type: 'sourceLost', lost: { path: lost.path, missing: lost.missing, problem: problemFrom(failure, 'import') } });
      }
    }
  },

  pickTemplate(templateId) {
    const template = PLAN_TEMPLATES.find((entry) => entry.id === templateId);
    if (!template) return;
    wiring.context().store.edit({
      type: 'templatePicked',
      templateId: template.id,
      prompt: wiring.context().i18n.templatePrompt(template.id),
      renderPreset: template.renderPreset,
    });
    dispatch({ type: 'templatePicked' });
  },

  async generate() {
    const { store, cloud, i18n } = wiring.context();
    const { source, command, selectedProjectId, aiPlan, renderPreset } = store.document();
    const trimmed = command.trim();
    if (!source || trimmed === '' || !mayGenerate(wiring.activity())) return;
    const mine = state.epoch;
    const request = new AbortController();
    state.planRequest = request;
    dispatch({ type: 'planRequested' });
    try {
      const plan = await cloud.requestPlan({
        command: trimmed,
        mediaId: source.path,
        durationSec: source.durationSec,
        projectId: selectedProjectId ?? undefined,
        locale: i18n.locale,
        // A plan on screen is what a follow-up command edits.
        currentPlan: aiPlan && aiPlan.steps.length > 0 ? { steps: aiPlan.steps, renderPreset } : undefined,
        signal: request.signal,
      });
      if (mine !== state.epoch || request.signal.aborted) return;
      if (!Array.isArray(plan.steps)) {
        dispatch({ type: 'planReceived', change: null, notice: null });
        throw new Error('the AI plan has no steps');
      }
      store.edit({
        type: 'planReceived',
        steps: plan.steps,
        modelUsed: typeof plan.modelUsed === 'string' ? plan.modelUsed : null,
        renderPreset: typeof plan.renderPreset === 'string' ? plan.renderPreset : null,
      });
      const text = typeof plan.changeSummary === 'string' ? plan.changeSummary.trim() : '';
      const notice = typeof plan.notice === 'string' ? plan.notice.trim() : '';
      dispatch({
        type: 'planReceived',
        change: text !== '' ? { text, steps: plan.steps } : null,
        notice: notice !== '' ? { text: notice, steps: plan.steps } : null,
      });
    } catch (failure) {
      // A cancelled request is no failure to report.
      if (mine === state.epoch && !request.signal.aborted) dispatch({ type: 'planFailed', problem: problemFrom(failure, 'plan') });
    } finally {
      if (state.planRequest === request) state.planRequest = null;
      // Cleared even when the answer was dropped: the request is over either way.
      dispatch({ type: 'planEnded' });
    }
  },

  cancelGenerate() {
    state.planRequest?.abort();
    state.planRequest = null;
    dispatch({ type: 'planEnded' });
  },

  async transcribe() {
    const { store, cloud, i18n } = wiring.context();
    const { source, selectedProjectId } = store.document();
    if (!source || !mayTranscribe(wiring.activity())) return;
    const mine = state.epoch;
    const request = new AbortController();
    state.transcribeRequest = request;
    dispatch({ type: 'transcribeRequested' });
    // The service names how much of the sound it has recognised; the editor
    // asks now and then, one question at a time.
    const progressId = newProgressId();
    let asking = false;
    const ticking = setInterval(() => {
      if (asking || request.signal.aborted || !cloud.transcriptionProgress) return;
      asking = true;
      void cloud
        .transcriptionProgress(progressId)
        .then((progress) => {
          const percent = transcribePercent(progress);
          if (percent !== null && !request.signal.aborted && state.transcribeRequest === request) {
            dispatch({ type: 'transcribeProgressed', percent });
          }
        })
        .finally(() => {
          asking = false;
        });
    }, TRANSCRIBE_PROGRESS_POLL_MS);
    try {
      const tempPath = await extractAudio(source.path);
      const audio = await readAudio(tempPath);
      if (request.signal.aborted) return;
      const response = await cloud.transcribeAudio(audio, source.path, selectedProjectId ?? undefined, {
        signal: request.signal,
        locale: i18n.locale,
        progressId,
      });
      if (mine !== state.epoch || request.signal.aborted) return;
      dispatch({ type: 'transcriptReceived' });
      if (store.document().source?.path === source.path && Array.isArray(response.words)) {
        store.edit({ type: 'transcriptReceived', words: response.words });
      }
    } catch (failure) {
      if (mine === state.epoch && !request.signal.aborted) {
        dispatch({ type: 'transcribeFailed', problem: problemFrom(failure, 'transcribe') });
      }
    } finally {
      clearInterval(ticking);
      if (state.transcribeRequest === request) state.transcribeRequest = null;
      dispatch({ type: 'transcribeEnded' });
    }
  },

  cancelTranscribe() {
    state.transcribeRequest?.abort();
    state.transcribeRequest = null;
    dispatch({ type: 'transcribeEnded' });
  },

  async renderAndExport() {
    const { store } = wiring.context();
    if (!store.document().source || isRendering(wiring.activity())) return;
    const outputPath = await saveFileDialog({
      defaultPath: 'quarlo-export.mp4',
      filters: [{ name: 'Video', extensions: ['mp4'] }],
    });
    if (typeof outputPath !== 'string' || outputPath === '') return;
    // The burned-in subtitle file is the program's own business: it lives in
    // a private temporary folder and goes when the render ends. The native
    // side writes captions nowhere else.
    let assPath: string;
    try {
      assPath = await subtitleTempPath();
    } catch (failure) {
      dispatch({ type: 'renderRefused', problem: problemFrom(failure, 'render') });
      return;
    }
    const document = store.document();
    const source = document.source;
    if (!source) return;

    let run: ReturnType<typeof runRequestFor>;
    try {
      const plan = planFor(document)!;
      if (!keepsSomething(plan)) {
        dispatch({ type: 'renderRefused', problem: { key: 'nothingToRender', detail: null }, sourcePath: source.path });
        return;
      }
      // Looks render through LUTs baked (or found in the cache) beforehand.
      const lookLuts = await bakeLookLuts(rgbStagesOfPlan(plan, source.durationSec));
      const cpuCount = typeof navigator === 'undefined' ? undefined : navigator.hardwareConcurrency;
      run = runRequestFor(document, plan, { outputPath, assPath, lookLuts, cpuCount });
    } catch (failure) {
      // A plan the compiler cannot assemble starts nothing.
      dispatch({ type: 'renderRefused', problem: problemFrom(failure, 'render'), sourcePath: source.path });
      return;
    }

    dispatch({ type: 'renderStarted', outputPath, sourcePath: source.path });
    try {
      await (run.smart ? runSmartPlan(run.request, run.smart) : runPlan(run.request));
    } catch (failure) {
      dispatch({ type: 'renderRefused', problem: problemFrom(failure, 'render') });
    }
  },

  askToCancel() {
    dispatch({ type: 'cancelAsked' });
  },

  keepRendering() {
    dispatch({ type: 'cancelDismissed' });
  },

  async cancel() {
    if (wiring.activity().renderStatus !== 'rendering') return;
    dispatch({ type: 'cancelConfirmed' });
    // The render's own end event reports the outcome: "cancelled" once the native side has stopped it.
    await cancelRender().catch(() => undefined);
  },

  reset() {
    state.epoch += 1;
    state.planRequest?.abort();
    state.transcribeRequest?.abort();
    wiring.context().store.dispatch({ type: 'load', document: EMPTY_DOCUMENT });
    dispatch({ type: 'reset' });
  },
};

  return {
    operations,
    close() {
      state.epoch += 1;
    },
  };
}
