// What the editor's buttons do: import, template pick, generate, transcribe,
// render and cancel. Results that change the edit go to the edit store as
// named actions; the rest (busy flags, progress, problems) lives here.
import { useEffect, useReducer, useRef } from 'preact/hooks';
import { openFileDialog, saveFileDialog } from '../../bridge/index';
import { bakeLookLuts } from '../../bridge/looks';
import { MediaProblem } from '../../bridge/media';
import {
  cancelRender,
  extractAudio,
  importLog,
  importMedia,
  onRenderEnded,
  onRenderProgress,
  readAudio,
  renderLog,
  runPlan,
  runSmartPlan,
  subtitleTempPath,
} from '../../bridge/commands';
import type { CloudClient, TranscriptionProgress } from '../../cloud/types';
import { PLAN_TEMPLATES, rgbStagesOfPlan } from '../../render/index';
import {
  activityReducer,
  IDLE_ACTIVITY,
  isRendering,
  mayGenerate,
  mayTranscribe,
  type Activity,
  type ActivityEvent,
} from '../edit/activity';
import { editReducer, EMPTY_DOCUMENT, type EditDocument } from '../edit/document';
import { keepsSomething, planFor, runRequestFor } from '../edit/renderRequest';
import type { EditStore } from '../edit/store';
import type { I18nContextValue } from '../common/i18n';
import { problemFrom, renderProblem } from '../common/messages';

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

export function useEditorOperations(context: OperationContext): { activity: Activity; operations: EditorOperations } {
  const [activity, dispatch] = useReducer<Activity, ActivityEvent>(activityReducer, IDLE_ACTIVITY);
  const latest = useRef(activity);
  latest.current = activity;
  const ctx = useRef(context);
  ctx.current = context;
  // Bumped when the file changes or the user signs out: answers to requests
  // made before (plans, transcripts, imports) are then dropped.
  const epoch = useRef(0);
  // Aborting these ends the plan or transcript request on the way.
  const planRequest = useRef<AbortController | null>(null);
  const transcribeRequest = useRef<AbortController | null>(null);
  // Files opened (probed) in this run of the program.
  const opened = useRef(new Set<string>());

  // Render events, subscribed one after the other for the life of the screen.
  useEffect(() => {
    let disposed = false;
    const unsubscribers: Array<() => unknown> = [];
    const keep = (unsubscribe: () => unknown) => {
      if (disposed) void unsubscribe();
      else unsubscribers.push(unsubscribe);
    };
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
      epoch.current += 1;  // a closed editor waits for no file
      for (const unsubscribe of unsubscribers.splice(0)) void unsubscribe();
    };
  }, []);

  const load = async (path: string, restore: boolean) => {
    const { store } = ctx.current;
    const mine = ++epoch.current;
    try {
      const info = await importMedia(path);
      if (mine !== epoch.current) return;
      opened.current.add(path);
      const source = { ...info, path };
      const saved = restore ? ctx.current.savedEditOf(path) : null;
      // The saved edit comes back with what the file is now; a new file starts from the current settings.
      const document = saved ? { ...saved, source } : editReducer(store.document(), { type: 'sourceImported', source });
      store.dispatch({ type: 'load', document });
      dispatch({ type: 'fileOpened', path });
    } catch (failure) {
      if (mine !== epoch.current) return;
      // The file that was loaded stays, with everything done to it.
      dispatch({ type: 'importFailed', problem: problemFrom(failure, 'import') });
      if (failure instanceof MediaProblem && failure.kind === 'growing') {
        // A recording or download in progress opens by itself once its writer
        // is done; choosing another file (a newer epoch) ends the wait.
        await new Promise((resume) => setTimeout(resume, GROWING_FILE_RETRY_MS));
        if (mine === epoch.current) await load(path, restore);
        return;
      }
      // FFprobe's own reason is the best detail there is.
      const lines = await importLog();
      if (mine === epoch.current) dispatch({ type: 'importReasonsRead', lines });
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
      return opened.current.has(path);
    },

    async reopen(path) {
      const { store } = ctx.current;
      const mine = epoch.current;
      dispatch({ type: 'reopening' });
      try {
        const info = await importMedia(path);
        if (mine !== epoch.current || store.document().source?.path !== path) return;
        opened.current.add(path);
        const current = store.document();
        const source = { ...info, path };
        // The file may have changed since the edit was saved: what it is now counts.
        if (JSON.stringify(current.source) !== JSON.stringify(source)) {
          store.dispatch({ type: 'load', document: { ...current, source } });
        }
        dispatch({ type: 'reopened', path });
      } catch (failure) {
        if (mine !== epoch.current) return;
        const lines = await importLog().catch(() => [] as string[]);
        if (mine !== epoch.current) return;
        const problem = problemFrom(failure, 'import');
        const detail = [problem.detail, ...lines].filter(Boolean).join('\n');
        const missing = failure instanceof MediaProblem && failure.missing;
        dispatch({ type: 'sourceLost', lost: { path, missing, problem: { ...problem, detail: detail === '' ? null : detail } } });
      }
    },

    async locate() {
      const { store } = ctx.current;
      const lost = latest.current.sourceLost;
      if (!lost) return;
      const chosen = await openFileDialog({ multiple: false, filters: [{ name: 'Video', extensions: VIDEO_EXTENSIONS }] });
      if (typeof chosen !== 'string' || chosen === '') return;
      const mine = ++epoch.current;
      try {
        const info = await importMedia(chosen);
        if (mine !== epoch.current) return;
        opened.current.add(chosen);
        store.dispatch({ type: 'load', document: { ...store.document(), source: { ...info, path: chosen } } });
        dispatch({ type: 'fileOpened', path: chosen });
      } catch (failure) {
        if (mine === epoch.current) {
          dispatch({ type: 'sourceLost', lost: { path: lost.path, missing: lost.missing, problem: problemFrom(failure, 'import') } });
        }
      }
    },

    pickTemplate(templateId) {
      const template = PLAN_TEMPLATES.find((entry) => entry.id === templateId);
      if (!template) return;
      ctx.current.store.edit({
        type: 'templatePicked',
        templateId: template.id,
        prompt: ctx.current.i18n.templatePrompt(template.id),
        renderPreset: template.renderPreset,
      });
      dispatch({ type: 'templatePicked' });
    },

    async generate() {
      const { store, cloud, i18n } = ctx.current;
      const { source, command, selectedProjectId, aiPlan, renderPreset } = store.document();
      const trimmed = command.trim();
      if (!source || trimmed === '' || !mayGenerate(latest.current)) return;
      // Seen by a second press before the screen draws again.
      latest.current = activityReducer(latest.current, { type: 'planRequested' });
      const mine = epoch.current;
      const request = new AbortController();
      planRequest.current = request;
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
        if (mine !== epoch.current || request.signal.aborted) return;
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
        if (mine === epoch.current && !request.signal.aborted) dispatch({ type: 'planFailed', problem: problemFrom(failure, 'plan') });
      } finally {
        if (planRequest.current === request) planRequest.current = null;
        // Cleared even when the answer was dropped: the request is over either way.
        dispatch({ type: 'planEnded' });
      }
    },

    cancelGenerate() {
      planRequest.current?.abort();
      planRequest.current = null;
      dispatch({ type: 'planEnded' });
    },

    async transcribe() {
      const { store, cloud, i18n } = ctx.current;
      const { source, selectedProjectId } = store.document();
      if (!source || !mayTranscribe(latest.current)) return;
      latest.current = activityReducer(latest.current, { type: 'transcribeRequested' });
      const mine = epoch.current;
      const request = new AbortController();
      transcribeRequest.current = request;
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
            if (percent !== null && !request.signal.aborted && transcribeRequest.current === request) {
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
        if (mine !== epoch.current || request.signal.aborted) return;
        dispatch({ type: 'transcriptReceived' });
        if (store.document().source?.path === source.path && Array.isArray(response.words)) {
          store.edit({ type: 'transcriptReceived', words: response.words });
        }
      } catch (failure) {
        if (mine === epoch.current && !request.signal.aborted) {
          dispatch({ type: 'transcribeFailed', problem: problemFrom(failure, 'transcribe') });
        }
      } finally {
        clearInterval(ticking);
        if (transcribeRequest.current === request) transcribeRequest.current = null;
        dispatch({ type: 'transcribeEnded' });
      }
    },

    cancelTranscribe() {
      transcribeRequest.current?.abort();
      transcribeRequest.current = null;
      dispatch({ type: 'transcribeEnded' });
    },

    async renderAndExport() {
      const { store } = ctx.current;
      if (!store.document().source || isRendering(latest.current)) return;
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
      if (latest.current.renderStatus !== 'rendering') return;
      dispatch({ type: 'cancelConfirmed' });
      // The render's own end event reports the outcome: "cancelled" once the native side has stopped it.
      await cancelRender().catch(() => undefined);
    },

    reset() {
      epoch.current += 1;
      planRequest.current?.abort();
      transcribeRequest.current?.abort();
      ctx.current.store.dispatch({ type: 'load', document: EMPTY_DOCUMENT });
      dispatch({ type: 'reset' });
    },
  };

  return { activity, operations };
}
