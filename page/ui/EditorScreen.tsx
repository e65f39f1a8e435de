// The one screen of the page: title bar plus a body that is empty while the
// session is read, the sign-in form when signed out, and the editor otherwise.
import { useEffect, useRef, useState } from 'preact/hooks';
import type { CloudClient, PlanResponse, ProjectRow, Session } from '../cloud/types';
import { openFileDialog, saveFileDialog } from '../bridge/index';
import { takeLaunchFile } from '../bridge/launch';
import {
  cancelRender,
  extractAudio,
  importMedia,
  onRenderDone,
  onRenderError,
  onRenderProgress,
  readAudio,
  runPlan,
} from '../bridge/commands';
import type { MediaInfo } from '../bridge/media';
import { buildRenderJob, PLAN_TEMPLATES } from '../render/index';
import type { PlanStep, Quality, RenderPreset, TranscriptWord } from '../render/index';
import { useI18n } from './i18n';
import { SignInForm, type AuthMode } from './SignInForm';
import { TitleBar } from './TitleBar';
import { EditorSections } from './EditorSections';
import {
  buildPlan,
  cutsFromDeletedWords,
  failureText,
  fileNameOf,
  initialTrimEnd,
  subtitlePathFor,
  totalMsFor,
  type TransitionChoice,
} from './workflow';

export type LoadedMedia = MediaInfo & { path: string };
export type RenderStatus = 'idle' | 'rendering' | 'done' | 'error';

export interface EditorState {
  projects: ProjectRow[];
  selectedProjectId: string | null;
  command: string;
  selectedTemplateId: string | null;
  aiPlan: PlanResponse | null;
  generating: boolean;
  planError: string | null;
  media: LoadedMedia | null;
  renderPreset: string;
  quality: Quality;
  trimStartSec: number;
  trimEndSec: number;
  zoomOn: boolean;
  gradeOn: boolean;
  look: string;
  captionText: string;
  transitionKind: TransitionChoice;
  transitionMs: number;
  words: TranscriptWord[] | null;
  deletedWords: ReadonlySet<number>;
  transcribing: boolean;
  transcriptError: string | null;
  transcriptCuts: PlanStep[];
  renderStatus: RenderStatus;
  progress: number;
  generalError: string | null;
  lastOutputPath: string | null;
}

const INITIAL_EDITOR: EditorState = {
  projects: [],
  selectedProjectId: null,
  command: '',
  selectedTemplateId: null,
  aiPlan: null,
  generating: false,
  planError: null,
  media: null,
  renderPreset: 'youtube_16_9',
  quality: '1080p',
  trimStartSec: 0,
  trimEndSec: 0,
  zoomOn: false,
  gradeOn: true,
  look: 'cinematic',
  captionText: '',
  transitionKind: 'none',
  transitionMs: 500,
  words: null,
  deletedWords: new Set(),
  transcribing: false,
  transcriptError: null,
  transcriptCuts: [],
  renderStatus: 'idle',
  progress: 0,
  generalError: null,
  lastOutputPath: null,
};

export const VIDEO_EXTENSIONS = ['mp4', 'mov', 'mkv', 'webm', 'm4v'];

type SessionState = { kind: 'pending' } | { kind: 'none' } | { kind: 'present'; session: Session };

interface AuthState {
  authMode: AuthMode;
  authName: string;
  authEmail: string;
  authPassword: string;
  authError: string | null;
  authBusy: boolean;
}

export type EditorPatch = Partial<EditorState> | ((state: EditorState) => Partial<EditorState>);

export interface EditorActions {
  patch(change: EditorPatch): void;
  importVideo(): Promise<void>;
  pickTemplate(templateId: string): void;
  generate(): Promise<void>;
  renderAndExport(): Promise<void>;
  cancel(): Promise<void>;
  transcribe(): Promise<void>;
  toggleWord(index: number): void;
  applyCuts(): void;
}

export function EditorScreen({ cloud }: { cloud: CloudClient }) {
  const i18n = useI18n();
  const [sessionState, setSessionState] = useState<SessionState>({ kind: 'pending' });
  const [auth, setAuth] = useState<AuthState>({
    authMode: 'signin',
    authName: '',
    authEmail: '',
    authPassword: '',
    authError: null,
    authBusy: false,
  });
  const [editor, setEditor] = useState<EditorState>(INITIAL_EDITOR);

  // Async operations read the newest state after their awaits, not the state
  // of the render that started them.
  const latest = useRef(editor);
  latest.current = editor;
  const locale = useRef(i18n);
  locale.current = i18n;
  // Bumped whenever an import reaches a chosen path: results of requests made
  // for the file before (plans, transcripts) are dropped instead of being
  // attached to the new one.
  const mediaEpoch = useRef(0);

  const patch = (change: EditorPatch) =>
    setEditor((state) => ({ ...state, ...(typeof change === 'function' ? change(state) : change) }));
  const patchAuth = (change: Partial<AuthState>) => setAuth((state) => ({ ...state, ...change }));

  // Session: one read, then every change. A change that arrives before the
  // first read answers is newer, so the read's answer is ignored then.
  useEffect(() => {
    let changed = false;
    let live = true;
    const toState = (session: Session | null): SessionState =>
      session ? { kind: 'present', session } : { kind: 'none' };
    const stop = cloud.onSessionChange((session) => {
      changed = true;
      if (live) setSessionState(toState(session));
    });
    cloud.currentSession().then(
      (session) => {
        if (live && !changed) setSessionState(toState(session));
      },
      () => {
        if (live && !changed) setSessionState({ kind: 'none' });
      },
    );
    return () => {
      live = false;
      stop();
    };
  }, [cloud]);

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
      keep(await onRenderDone(() => patch({ renderStatus: 'done', progress: 100 })));
      keep(await onRenderError((message) => patch({ renderStatus: 'error', generalError: message })));
    })().catch(() => {
      // Without the bridge there are no events to follow; the screen still works.
    });
    return () => {
      disposed = true;
      for (const unsubscribe of unsubscribers.splice(0)) void unsubscribe();
    };
  }, []);

  // The project list follows the signed-in user, not every token refresh.
  const userId = sessionState.kind === 'present' ? sessionState.session.user.id : null;
  useEffect(() => {
    if (userId === null) {
      patch({ projects: [] });
      return undefined;
    }
    let current = true;
    cloud.listProjects().then(
      (rows) => {
        if (current) patch({ projects: rows });
      },
      () => {
        if (current) patch({ projects: [] });
      },
    );
    return () => {
      current = false;
    };
  }, [cloud, userId]);

  // Imports a chosen path; the open dialog and a file named at start both land here.
  async function importPath(chosen: string) {
    const epoch = ++mediaEpoch.current;
    patch({
      generalError: null,
      aiPlan: null,
      words: null,
      transcriptError: null,
      deletedWords: new Set(),
      transcriptCuts: [],
    });
    try {
      const info = await importMedia(chosen);
      if (epoch !== mediaEpoch.current) return;
      patch({ media: { ...info, path: chosen }, trimStartSec: 0, trimEndSec: initialTrimEnd(info.durationSec) });
    } catch (failure) {
      if (epoch !== mediaEpoch.current) return;
      patch({ generalError: failureText(failure) });
    }
  }

  // A video named on the command line opens once someone is signed in.
  useEffect(() => {
    if (userId === null) return;
    const path = takeLaunchFile();
    if (path !== null) void importPath(path);
  }, [userId]);

  const actions: EditorActions = {
    patch,

    async importVideo() {
      const chosen = await openFileDialog({
        multiple: false,
        filters: [{ name: 'Video', extensions: VIDEO_EXTENSIONS }],
      });
      if (typeof chosen !== 'string') return;
      await importPath(chosen);
    },

    pickTemplate(templateId) {
      const template = PLAN_TEMPLATES.find((entry) => entry.id === templateId);
      if (!template) return;
      if (latest.current.selectedTemplateId === templateId) {
        patch({ selectedTemplateId: null });
        return;
      }
      patch({
        selectedTemplateId: template.id,
        command: locale.current.templatePrompt(template.id),
        renderPreset: template.renderPreset,
        aiPlan: null,
        planError: null,
      });
    },

    async generate() {
      const { media, command, selectedProjectId, generating } = latest.current;
      const trimmed = command.trim();
      if (!media || trimmed === '' || generating) return;
      const epoch = mediaEpoch.current;
      patch({ generating: true, planError: null });
      try {
        const plan = await cloud.requestPlan({
          command: trimmed,
          mediaId: media.path,
          durationSec: media.durationSec,
          projectId: selectedProjectId ?? undefined,
          locale: locale.current.locale,
        });
        if (epoch === mediaEpoch.current) {
          patch((state) => ({ aiPlan: plan, renderPreset: plan.renderPreset ?? state.renderPreset }));
        }
      } catch (failure) {
        if (epoch === mediaEpoch.current) patch({ planError: failureText(failure) });
      } finally {
        patch({ generating: false });
      }
    },

    async renderAndExport() {
      const before = latest.current;
      if (!before.media || before.renderStatus === 'rendering') return;
      const outputPath = await saveFileDialog({
        defaultPath: 'quarlo-export.mp4',
        filters: [{ name: 'Video', extensions: ['mp4'] }],
      });
      if (typeof outputPath !== 'string' || outputPath === '') return;
      const state = latest.current;
      const media = state.media;
      if (!media) return;

      let job;
      try {
        const aiSteps = state.aiPlan ? aiStepsOf(state.aiPlan) : null;
        const plan = buildPlan({
          media,
          aiSteps,
          trimStartSec: state.trimStartSec,
          trimEndSec: state.trimEndSec,
          zoomOn: state.zoomOn,
          gradeOn: state.gradeOn,
          look: state.look,
          captionText: state.captionText,
          transitionKind: state.transitionKind,
          transitionMs: state.transitionMs,
          transcriptCuts: state.transcriptCuts,
          selectedProjectId: state.selectedProjectId,
          renderPreset: state.renderPreset,
        });
        const burnCaptions = state.aiPlan
          ? plan.steps.some((step) => step.type === 'caption')
          : state.captionText.trim() !== '';
        job = buildRenderJob({
          inputPath: media.path,
          outputPath,
          plan,
          render: { preset: state.renderPreset as RenderPreset, quality: state.quality, burnCaptions },
          sourceDurationSec: media.durationSec,
          sourceDimensions: { width: media.width, height: media.height },
          assPath: subtitlePathFor(outputPath),
          sourceHasAudio: media.hasAudio,
        });
      } catch (failure) {
        // A plan the compiler cannot assemble starts nothing.
        patch({ renderStatus: 'error', generalError: failureText(failure) });
        return;
      }

      patch({ renderStatus: 'rendering', progress: 0, lastOutputPath: outputPath, generalError: null });
      try {
        await runPlan({
          args: job.args,
          totalMs: totalMsFor(state.trimStartSec, state.trimEndSec),
          assPath: job.ass ? job.ass.path : null,
          assContent: job.ass ? job.ass.content : null,
        });
      } catch (failure) {
        patch({ renderStatus: 'error', generalError: failureText(failure) });
      }
    },

    async cancel() {
      // The screen waits for the render's own end event, which reports the outcome.
      await cancelRender().catch(() => undefined);
    },

    async transcribe() {
      const { media, selectedProjectId, transcribing } = latest.current;
      if (!media || transcribing) return;
      const epoch = mediaEpoch.current;
      patch({ transcribing: true, transcriptError: null });
      try {
        const tempPath = await extractAudio(media.path);
        const audio = await readAudio(tempPath);
        const response = await cloud.transcribeAudio(audio, media.path, selectedProjectId ?? undefined);
        if (epoch === mediaEpoch.current && Array.isArray(response.words)) {
          patch({ words: response.words, deletedWords: new Set(), transcriptCuts: [] });
        }
      } catch (failure) {
        if (epoch === mediaEpoch.current) patch({ transcriptError: failureText(failure) });
      } finally {
        patch({ transcribing: false });
      }
    },

    toggleWord(index) {
      patch((state) => {
        const next = new Set(state.deletedWords);
        if (next.has(index)) next.delete(index);
        else next.add(index);
        return { deletedWords: next };
      });
    },

    applyCuts() {
      patch((state) =>
        state.words && state.media
          ? { transcriptCuts: cutsFromDeletedWords(state.words, state.deletedWords, state.media.path) }
          : {},
      );
    },
  };

  const submitAuth = async () => {
    patchAuth({ authError: null, authBusy: true });
    try {
      const outcome =
        auth.authMode === 'signup'
          ? await cloud.accountSignUp(auth.authEmail, auth.authPassword, auth.authName)
          : await cloud.accountSignIn(auth.authEmail, auth.authPassword);
      if (outcome.error) patchAuth({ authError: outcome.error });
    } catch (failure) {
      patchAuth({ authError: failureText(failure) });
    } finally {
      patchAuth({ authBusy: false });
    }
  };

  const session = sessionState.kind === 'present' ? sessionState.session : null;
  return (
    <div
      dir={i18n.dir}
      style={{
        height: '100vh',
        display: 'flex',
        flexDirection: 'column',
        background: 'var(--ql-surface-app)',
        color: 'var(--ql-text-primary)',
        fontFamily: 'var(--ql-font-sans)',
      }}
    >
      <TitleBar
        fileName={editor.media ? fileNameOf(editor.media.path) : null}
        email={session ? (session.user.email ?? '') : null}
        onSignOut={session ? () => void cloud.accountSignOut() : null}
      />
      {sessionState.kind === 'pending' && <main style={{ flex: 1 }} />}
      {sessionState.kind === 'none' && (
        <main style={{ flex: 1, display: 'flex', alignItems: 'center', justifyContent: 'center', overflow: 'auto' }}>
          <SignInForm
            mode={auth.authMode}
            name={auth.authName}
            email={auth.authEmail}
            password={auth.authPassword}
            error={auth.authError}
            busy={auth.authBusy}
            onName={(authName) => patchAuth({ authName })}
            onEmail={(authEmail) => patchAuth({ authEmail })}
            onPassword={(authPassword) => patchAuth({ authPassword })}
            onSubmit={() => void submitAuth()}
            onSwitchMode={() => setAuth((state) => ({ ...state, authMode: state.authMode === 'signin' ? 'signup' : 'signin' }))}
          />
        </main>
      )}
      {sessionState.kind === 'present' && (
        <main style={{ flex: 1, overflowY: 'auto' }}>
          <div style={{ maxWidth: '720px', margin: '0 auto', padding: '28px', boxSizing: 'border-box' }}>
            <EditorSections state={editor} actions={actions} />
          </div>
        </main>
      )}
    </div>
  );
}

/** The steps of a received plan; a plan without a list cannot be rendered. */
function aiStepsOf(plan: PlanResponse): PlanStep[] {
  if (!Array.isArray(plan.steps)) throw new Error('the AI plan has no steps');
  return plan.steps;
}
