// What the editor's buttons do: import, template pick, generate, transcribe,
// render and cancel. Results that change the edit go to the edit store as
// named actions; the rest (busy flags, progress, problems) lives here.
import { useEffect, useRef, useState } from 'preact/hooks';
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
import { MediaProblem } from '../../bridge/media';
import type { CloudClient, TranscriptionProgress } from '../../cloud/types';
import {
  buildFastRenderJob,
  buildRenderJob,
  buildSegments,
  buildSmartRenderJob,
  placeCaptions,
  PLAN_TEMPLATES,
  rgbStagesOfPlan,
  smartRenderBlockers,
  writeSrt,
} from '../../render/index';
import type { EditPlan, PlanStep, RenderPreset, RenderRequest, SmartRenderBlocker } from '../../render/index';
import { editReducer, EMPTY_DOCUMENT, type EditDocument } from '../edit/document';
import type { EditStore } from '../edit/store';
import type { I18nContextValue } from '../i18n';
import { problemFrom, renderProblem, type Problem } from '../messages';
import { buildPlan, keptLengthMs } from '../workflow';

/** How often a file still being written is looked at again. */
const GROWING_FILE_RETRY_MS = 2000;

export const VIDEO_EXTENSIONS = ['mp4', 'mov', 'mkv', 'webm', 'm4v'];

export type RenderStatus = 'idle' | 'rendering' | 'cancelling' | 'done' | 'error' | 'cancelled';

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

export interface SourceLost {
  path: string;
  /** The file is no longer there (rather than there but unreadable). */
  missing: boolean;
  problem: Problem;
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

/** The plan the render would use now; null without a file. */
export function planFor(document: EditDocument): EditPlan | null {
  const source = document.source;
  if (!source) return null;
  return buildPlan({
    media: source,
    aiSteps: document.aiPlan ? document.aiPlan.steps : null,
    trimStartSec: document.trimStartSec,
    trimEndSec: document.trimEndSec,
    zoomOn: document.zoomOn,
    gradeOn: document.gradeOn,
    look: document.look,
    captionText: document.captionText,
    transitionKind: document.transitionKind,
    transitionMs: document.transitionMs,
    transcriptCuts: document.transcriptCuts,
    handCuts: document.handCuts,
    selectedProjectId: document.selectedProjectId,
    renderPreset: document.renderPreset,
  });
}

/** Whether the render burns the plan's captions into the picture. */
function burnsCaptions(plan: EditPlan, document: EditDocument): boolean {
  return document.aiPlan ? plan.steps.some((step) => step.type === 'caption') : document.captionText.trim() !== '';
}

/** What the compiler is asked to render for the document's file; the paths are where the render writes. */
export function renderRequestFor(
  document: EditDocument,
  plan: EditPlan,
  paths: { outputPath: string; assPath?: string | undefined },
): RenderRequest {
  const source = document.source!;
  return {
    inputPath: source.path,
    outputPath: paths.outputPath,
    plan,
    render: { preset: document.renderPreset as RenderPreset, quality: document.quality, burnCaptions: burnsCaptions(plan, document) },
    sourceDurationSec: source.durationSec,
    sourceDimensions: { width: source.width, height: source.height },
    assPath: paths.assPath,
    sourceHasAudio: source.hasAudio,
    sourceInfo: source,
  };
}

/**
 * What stops the render from copying the file instead of re-encoding it:
 * empty when it will copy, null when there is nothing to render.
 */
export function smartExportBlockers(document: EditDocument): SmartRenderBlocker[] | null {
  const plan = planFor(document);
  if (!plan || !keepsSomething(plan)) return null;
  try {
    return smartRenderBlockers(renderRequestFor(document, plan, { outputPath: '/dev/null', assPath: '/dev/null' }));
  } catch {
    return null;
  }
}

export function keepsSomething(plan: EditPlan): boolean {
  return plan.steps.some((step: PlanStep) => step.type === 'keep');
}

/**
 * Length of the rendered video in milliseconds: what the compiler reports for
 * the job (transitions included), or, before there is a job, for the same plan
 * compiled with placeholder paths.
 */
export function outputMsOf(plan: EditPlan, document: EditDocument, job?: { outputMs: number }): number {
  const source = document.source;
  if (!source) return 0;
  const reported =
    job?.outputMs ??
    buildRenderJob({
      inputPath: source.path,
      outputPath: '/dev/null',
      plan,
      render: { preset: document.renderPreset as RenderPreset, quality: document.quality, burnCaptions: false },
      sourceDurationSec: source.durationSec,
      sourceDimensions: { width: source.width, height: source.height },
      sourceHasAudio: source.hasAudio,
      sourceInfo: source,
    }).outputMs;
  return reported > 0 ? reported : keptLengthMs(plan, source.durationSec);
}

export function useEditorOperations(context: OperationContext): { activity: Activity; operations: EditorOperations } {
  const [activity, setActivity] = useState<Activity>(IDLE_ACTIVITY);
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

  const patch = (change: Partial<Activity> | ((state: Activity) => Partial<Activity>)) =>
    setActivity((state) => ({ ...state, ...(typeof change === 'function' ? change(state) : change) }));

  // A request that got through shows the service is back: its unreachable messages are stale.
  const serviceAnswered = () =>
    patch((state) => ({
      planProblem: state.planProblem?.key === 'msgServiceUnreachable' ? null : state.planProblem,
      transcriptProblem: state.transcriptProblem?.key === 'msgServiceUnreachable' ? null : state.transcriptProblem,
    }));

  // Render events, subscribed one after the other for the life of the screen.
  useEffect(() => {
    let disposed = false;
    const unsubscribers: Array<() => unknown> = [];
    const keep = (unsubscribe: () => unknown) => {
      if (disposed) void unsubscribe();
      else unsubscribers.push(unsubscribe);
    };
    (async () => {
      keep(await onRenderProgress((percent) => patch({ progress: percent })));
      keep(
        await onRenderEnded((ended) => {
          if (ended.outcome === 'done') {
            patch({ renderStatus: 'done', progress: 100, confirmingCancel: false });
            return;
          }
          if (ended.outcome === 'cancelled') {
            patch({ renderStatus: 'cancelled', renderProblem: null, confirmingCancel: false });
            return;
          }
          patch({ renderStatus: 'error', renderProblem: renderProblem(ended), confirmingCancel: false });
          // FFmpeg's own last lines explain what the one-line message cannot.
          void renderLog().then((lines) => {
            if (lines.length > 0) {
              patch((state) => (state.renderStatus === 'error' ? { renderProblem: renderProblem(ended, lines) } : {}));
            }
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
      patch({ importProblem: null, planProblem: null, transcriptProblem: null, readyPath: path, sourceLost: null });
    } catch (failure) {
      if (mine !== epoch.current) return;
      // The file that was loaded stays, with everything done to it.
      patch({ importProblem: problemFrom(failure, 'import') });
      if (failure instanceof MediaProblem && failure.kind === 'growing') {
        // A recording or download in progress opens by itself once its writer
        // is done; choosing another file (a newer epoch) ends the wait.
        await new Promise((resume) => setTimeout(resume, GROWING_FILE_RETRY_MS));
        if (mine === epoch.current) await load(path, restore);
        return;
      }
      // FFprobe's own reason is the best detail there is.
      const lines = await importLog();
      if (lines.length > 0 && mine === epoch.current) {
        patch((state) => (state.importProblem ? { importProblem: { ...state.importProblem, detail: [state.importProblem.detail, ...lines].filter(Boolean).join('\n') } } : {}));
      }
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
      patch({ sourceLost: null });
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
        patch({ readyPath: path });
      } catch (failure) {
        if (mine !== epoch.current) return;
        const lines = await importLog().catch(() => [] as string[]);
        if (mine !== epoch.current) return;
        const problem = problemFrom(failure, 'import');
        const detail = [problem.detail, ...lines].filter(Boolean).join('\n');
        const missing = failure instanceof MediaProblem && failure.missing;
        patch({ sourceLost: { path, missing, problem: { ...problem, detail: detail === '' ? null : detail } } });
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
        patch({ readyPath: chosen, sourceLost: null, importProblem: null });
      } catch (failure) {
        if (mine === epoch.current) patch({ sourceLost: { path: lost.path, missing: lost.missing, problem: problemFrom(failure, 'import') } });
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
      patch({ planProblem: null });
    },

    async generate() {
      const { store, cloud, i18n } = ctx.current;
      const { source, command, selectedProjectId, aiPlan, renderPreset } = store.document();
      const trimmed = command.trim();
      if (!source || trimmed === '' || latest.current.generating) return;
      const mine = epoch.current;
      const request = new AbortController();
      planRequest.current = request;
      patch({ generating: true, planProblem: null, planChange: null, planNotice: null });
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
        serviceAnswered();
        if (!Array.isArray(plan.steps)) throw new Error('the AI plan has no steps');
        store.edit({
          type: 'planReceived',
          steps: plan.steps,
          modelUsed: typeof plan.modelUsed === 'string' ? plan.modelUsed : null,
          renderPreset: typeof plan.renderPreset === 'string' ? plan.renderPreset : null,
        });
        const text = typeof plan.changeSummary === 'string' ? plan.changeSummary.trim() : '';
        const notice = typeof plan.notice === 'string' ? plan.notice.trim() : '';
        patch({
          planChange: text !== '' ? { text, steps: plan.steps } : null,
          planNotice: notice !== '' ? { text: notice, steps: plan.steps } : null,
        });
      } catch (failure) {
        // A cancelled request is no failure to report.
        if (mine === epoch.current && !request.signal.aborted) patch({ planProblem: problemFrom(failure, 'plan') });
      } finally {
        if (planRequest.current === request) planRequest.current = null;
        // Cleared even when the answer was dropped: the request is over either way.
        patch({ generating: false });
      }
    },

    cancelGenerate() {
      planRequest.current?.abort();
      planRequest.current = null;
      patch({ generating: false });
    },

    async transcribe() {
      const { store, cloud, i18n } = ctx.current;
      const { source, selectedProjectId } = store.document();
      if (!source || latest.current.transcribing) return;
      const mine = epoch.current;
      const request = new AbortController();
      transcribeRequest.current = request;
      patch({ transcribing: true, transcriptProblem: null, transcribeProgress: null });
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
              patch({ transcribeProgress: percent });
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
        serviceAnswered();
        if (store.document().source?.path === source.path && Array.isArray(response.words)) {
          store.edit({ type: 'transcriptReceived', words: response.words });
        }
      } catch (failure) {
        if (mine === epoch.current && !request.signal.aborted) patch({ transcriptProblem: problemFrom(failure, 'transcribe') });
      } finally {
        clearInterval(ticking);
        if (transcribeRequest.current === request) transcribeRequest.current = null;
        patch({ transcribing: false });
      }
    },

    cancelTranscribe() {
      transcribeRequest.current?.abort();
      transcribeRequest.current = null;
      patch({ transcribing: false });
    },

    async renderAndExport() {
      const { store } = ctx.current;
      const status = latest.current.renderStatus;
      if (!store.document().source || status === 'rendering' || status === 'cancelling') return;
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
        patch({ renderStatus: 'error', renderProblem: problemFrom(failure, 'render') });
        return;
      }
      const document = store.document();
      const source = document.source;
      if (!source) return;

      let request;
      let smart: ReturnType<typeof buildSmartRenderJob>;
      try {
        const plan = planFor(document)!;
        if (!keepsSomething(plan)) {
          patch({ renderStatus: 'error', renderProblem: { key: 'nothingToRender', detail: null }, renderSourcePath: source.path });
          return;
        }
        // Looks render through LUTs baked (or found in the cache) beforehand.
        const lookLuts = await bakeLookLuts(rgbStagesOfPlan(plan, source.durationSec));
        const renderRequest: RenderRequest = {
          ...renderRequestFor(document, plan, { outputPath, assPath }),
          lookLuts,
          cpuCount: typeof navigator === 'undefined' ? undefined : navigator.hardwareConcurrency,
        };
        // A cut-only edit is copied from the file where it can be; the fast
        // job is what runs when the native side finds it cannot.
        smart = buildSmartRenderJob(renderRequest);
        const job = smart?.fallback ?? buildFastRenderJob(renderRequest);
        const cues = placeCaptions(plan, buildSegments(plan, source.durationSec));
        const srt = document.saveSrt ? writeSrt(cues) : '';
        request = {
          args: job.args,
          // The rendered video's length, so the percentage reaches 100 when FFmpeg does.
          totalMs: Math.max(1, Math.round(outputMsOf(plan, document, job))),
          assPath: job.ass ? job.ass.path : null,
          assContent: job.ass ? job.ass.content : null,
          ...(srt !== '' ? { srtContent: srt } : {}),
        };
      } catch (failure) {
        // A plan the compiler cannot assemble starts nothing.
        patch({ renderStatus: 'error', renderProblem: problemFrom(failure, 'render'), renderSourcePath: source.path });
        return;
      }

      patch({
        renderStatus: 'rendering',
        progress: 0,
        lastOutputPath: outputPath,
        renderSourcePath: source.path,
        renderProblem: null,
        importProblem: null,
        confirmingCancel: false,
      });
      try {
        await (smart ? runSmartPlan(request, smart) : runPlan(request));
      } catch (failure) {
        patch({ renderStatus: 'error', renderProblem: problemFrom(failure, 'render') });
      }
    },

    askToCancel() {
      const status = latest.current.renderStatus;
      if (status === 'rendering') patch({ confirmingCancel: true });
    },

    keepRendering() {
      patch({ confirmingCancel: false });
    },

    async cancel() {
      if (latest.current.renderStatus !== 'rendering') return;
      patch({ renderStatus: 'cancelling', confirmingCancel: false });
      // The render's own end event reports the outcome: "cancelled" once the native side has stopped it.
      await cancelRender().catch(() => undefined);
    },

    reset() {
      epoch.current += 1;
      planRequest.current?.abort();
      transcribeRequest.current?.abort();
      ctx.current.store.dispatch({ type: 'load', document: EMPTY_DOCUMENT });
      setActivity((state) =>
        // A render already running keeps its card (its end event still arrives), not its file name.
        state.renderStatus === 'rendering' || state.renderStatus === 'cancelling'
          ? { ...IDLE_ACTIVITY, renderStatus: state.renderStatus, progress: state.progress, readyPath: state.readyPath }
          : { ...IDLE_ACTIVITY, readyPath: state.readyPath },
      );
    },
  };

  return { activity, operations };
}
