// @vitest-environment happy-dom
import { readFileSync } from 'node:fs';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { act, cleanup, fireEvent, render, screen, waitFor } from '@testing-library/preact';

// Composed labels carry two spaces around their middle dot: compare them unnormalised.
const asIs = { normalizer: (text: string) => text };
import type {
  AccountOutcome,
  CloudClient,
  PlanRequestInput,
  PlanResponse,
  ProjectRow,
  Session,
  TranscribeOptions,
  TranscriptionProgress,
  TranscriptionResponse,
} from '../cloud/types';
import { MediaProblem, type MediaInfo } from '../bridge/media';
import { pending } from '../dev/pending';
import type { RenderEnded } from '../bridge/commands';

// The native side, faked at the typed command layer.
const bridge = vi.hoisted(() => {
  const handlers: { progress?: (percent: number) => void; ended?: (ended: RenderEnded) => void } = {};
  return {
    handlers,
    unsubscribed: [] as string[],
    openFileDialog: vi.fn(),
    saveFileDialog: vi.fn(),
    importMedia: vi.fn(),
    extractAudio: vi.fn(),
    readAudio: vi.fn(),
    runPlan: vi.fn(),
    runSmartPlan: vi.fn(),
    cancelRender: vi.fn(),
    renderLog: vi.fn(),
    importLog: vi.fn(),
    subtitleTempPath: vi.fn(),
    mediaUrl: vi.fn(),
    mediaThumbnails: vi.fn(),
    showInFolder: vi.fn(),
  };
});

vi.mock('../bridge/index', () => ({
  openFileDialog: bridge.openFileDialog,
  saveFileDialog: bridge.saveFileDialog,
}));
vi.mock('../bridge/drag', () => ({ DRAG_REGION_ATTRIBUTE: 'data-drag-region' }));
vi.mock('../bridge/preview', () => ({
  mediaUrl: bridge.mediaUrl,
  mediaThumbnails: bridge.mediaThumbnails,
  mediaWaveform: async () => [],
  sceneChanges: async () => [],
  showInFolder: bridge.showInFolder,
}));
vi.mock('../bridge/commands', () => {
  const subscribe = (name: 'progress' | 'ended') => async (handler: never) => {
    bridge.handlers[name] = handler;
    return async () => {
      bridge.unsubscribed.push(name);
    };
  };
  return {
    importMedia: bridge.importMedia,
    extractAudio: bridge.extractAudio,
    readAudio: bridge.readAudio,
    runPlan: bridge.runPlan,
    runSmartPlan: bridge.runSmartPlan,
    cancelRender: bridge.cancelRender,
    renderLog: bridge.renderLog,
    importLog: bridge.importLog,
    subtitleTempPath: bridge.subtitleTempPath,
    onRenderProgress: subscribe('progress'),
    onRenderEnded: subscribe('ended'),
  };
});

import { deferredCloud } from '../cloud/deferred';
import { EditorScreen } from './EditorScreen';
import { transcribePercent } from './hooks/useEditorOperations';
import { EMPTY_DOCUMENT } from './edit/document';
import { saveEdit } from './edit/persistence';
import { I18nProvider, LOCALE_STORAGE_KEY } from './common/i18n';

/** Accounts, plans and transcripts in memory; each answer can be held back. */
class MemoryCloud implements CloudClient {
  session: Session | null = null;
  listeners = new Set<(session: Session | null) => void>();
  accounts = new Map<string, { password: string; id: string }>([['ada@example.com', { password: 'secret1', id: 'u1' }]]);
  projects: ProjectRow[] = [];
  planAnswer: () => Promise<PlanResponse> = async () => ({ steps: [], renderPreset: 'youtube_16_9', modelUsed: 'm1' });
  transcriptAnswer: () => Promise<TranscriptionResponse> = async () => ({ words: [] });
  planRequests: PlanRequestInput[] = [];
  transcriptRequests: Array<[string, string, string | undefined]> = [];
  transcriptOptions: Array<TranscribeOptions | undefined> = [];
  /** What the service says of a running transcription, by its progress id. */
  progressAnswer: (progressId: string) => TranscriptionProgress | null = () => null;
  signInGate: Promise<void> = Promise.resolve();

  async accountSignIn(email: string, password: string): Promise<AccountOutcome> {
    await this.signInGate;
    const account = this.accounts.get(email);
    if (!account || account.password !== password) return { error: 'Invalid login credentials' };
    this.setSession({ access_token: 'token', user: { id: account.id, email } });
    return { error: null };
  }
  async accountSignUp(): Promise<AccountOutcome> {
    return { error: null };
  }
  async accountSignOut() {
    this.setSession(null);
  }
  async currentSession() {
    return this.session;
  }
  onSessionChange(callback: (session: Session | null) => void) {
    this.listeners.add(callback);
    return () => this.listeners.delete(callback);
  }
  async requestPlan(input: PlanRequestInput) {
    this.planRequests.push(input);
    return this.planAnswer();
  }
  async transcribeAudio(audio: string, mediaId: string, projectId?: string, options?: TranscribeOptions) {
    this.transcriptRequests.push([audio, mediaId, projectId]);
    this.transcriptOptions.push(options);
    return this.transcriptAnswer();
  }
  async transcriptionProgress(progressId: string) {
    return this.progressAnswer(progressId);
  }
  async listProjects() {
    return this.projects;
  }
  setSession(session: Session | null) {
    this.session = session;
    for (const listener of this.listeners) listener(session);
  }
}

const CLIP: MediaInfo = {
  durationSec: 12.6, width: 1920, height: 1080, fps: 30, hasAudio: true, videoCodec: 'h264',
  hasVideo: true, coverArt: false, stillImage: false, damaged: false, rotation: 0, sampleAspect: 1, startSec: 0,
  colorTransfer: 'unknown', colorPrimaries: 'unknown', colorSpace: 'unknown', colorRange: 'unknown',
};

let cloud: MemoryCloud;

function signedIn() {
  cloud.session = { access_token: 'token', user: { id: 'u1', email: 'ada@example.com' } };
}

function show() {
  return render(
    <I18nProvider>
      <EditorScreen cloud={cloud} />
    </I18nProvider>,
  );
}

async function importClip(path = '/videos/clip.mov', info: MediaInfo = CLIP) {
  bridge.openFileDialog.mockResolvedValueOnce(path);
  bridge.importMedia.mockResolvedValueOnce(info);
  fireEvent.click(await screen.findByRole('button', { name: /^(Import video|Change)$/ }));
  await screen.findByText(path.slice(path.lastIndexOf('/') + 1), { selector: 'section bdi' });
}

async function renderTo(path: string) {
  bridge.saveFileDialog.mockResolvedValueOnce(path);
  fireEvent.click(screen.getByRole('button', { name: 'Render & export' }));
  await waitFor(() => expect(bridge.runPlan).toHaveBeenCalled());
  return bridge.runPlan.mock.lastCall![0] as { args: string[]; totalMs: number; assPath: string | null; assContent: string | null };
}

beforeEach(() => {
  localStorage.clear();
  cloud = new MemoryCloud();
  vi.clearAllMocks();
  bridge.unsubscribed.length = 0;
  bridge.runPlan.mockResolvedValue(null);
  bridge.cancelRender.mockResolvedValue(null);
  bridge.renderLog.mockResolvedValue([]);
  bridge.importLog.mockResolvedValue([]);
  bridge.subtitleTempPath.mockResolvedValue('/tmp/quarlo-private/subtitles-1.ass');
  bridge.mediaUrl.mockImplementation(async (path: string) => `http://127.0.0.1:9/token/${encodeURIComponent(path)}`);
  bridge.mediaThumbnails.mockResolvedValue([]);
  bridge.showInFolder.mockResolvedValue(undefined);
});
afterEach(cleanup);

describe('body and account', () => {
  it('shows the sign-in form, keeps the service message exactly, then the editor once signed in', async () => {
    show();
    const email = await screen.findByPlaceholderText('you@example.com');
    fireEvent.input(email, { target: { value: 'ada@example.com' } });
    fireEvent.input(screen.getByPlaceholderText('••••••••'), { target: { value: 'wrong-pw' } });
    fireEvent.submit(email.closest('form')!);
    // A sentence the user understands; the service's own words stay under Details.
    const wrong = 'The e-mail or password is not right. Check them and try again.';
    await screen.findByText(wrong);
    screen.getByText('Invalid login credentials', { selector: 'details pre' });

    // The error stays across a mode switch; the typed fields are kept.
    fireEvent.click(screen.getByRole('button', { name: "Don't have an account? Sign up" }));
    screen.getByText(wrong);
    fireEvent.click(screen.getByRole('button', { name: 'Already have an account? Sign in' }));

    const gate = pending<void>();
    cloud.signInGate = gate.promise;
    fireEvent.input(screen.getByPlaceholderText('••••••••'), { target: { value: 'secret1' } });
    fireEvent.submit(email.closest('form')!);
    const busy = await screen.findByRole('button', { name: 'Working…' });
    expect((busy as HTMLButtonElement).disabled).toBe(true);
    expect(screen.queryByText(wrong)).toBeNull();
    gate.resolve();

    await screen.findByRole('button', { name: 'Import video' });
    screen.getByText('ada@example.com');
  });

  it('starts before the account client has loaded: the form at once when nothing is stored, otherwise empty until the client answers', async () => {
    const loading = pending<CloudClient>();
    const shown = vi.fn();
    render(
      <I18nProvider>
        <EditorScreen cloud={deferredCloud(loading.promise)} signedOut onShown={shown} />
      </I18nProvider>,
    );
    // The first render already is the form, and it takes typing.
    fireEvent.input(screen.getByPlaceholderText('you@example.com'), { target: { value: 'ada@example.com' } });
    expect(shown).toHaveBeenCalledTimes(1);
    // The client's answer still counts: a session it reports opens the editor.
    signedIn();
    loading.resolve(cloud);
    await screen.findByRole('button', { name: 'Import video' });
    expect(shown).toHaveBeenCalledTimes(1);
    cleanup();

    const stillLoading = pending<CloudClient>();
    const shownLater = vi.fn();
    render(
      <I18nProvider>
        <EditorScreen cloud={deferredCloud(stillLoading.promise)} onShown={shownLater} />
      </I18nProvider>,
    );
    expect(screen.queryByPlaceholderText('you@example.com')).toBeNull();
    expect(screen.getByRole('banner').textContent).toContain('Quarlo');
    expect(shownLater).not.toHaveBeenCalled();
    // Reported once the editor's sections are there, not when the session is.
    stillLoading.resolve(cloud);
    await screen.findByRole('button', { name: 'Import video' });
    expect(shownLater).toHaveBeenCalledTimes(1);
  });

  it('declares the field rules that let the web view refuse a short password', async () => {
    show();
    const password = (await screen.findByPlaceholderText('••••••••')) as HTMLInputElement;
    const email = screen.getByPlaceholderText('you@example.com') as HTMLInputElement;
    expect([email.type, email.required]).toEqual(['email', true]);
    expect([password.type, password.required, password.minLength]).toEqual(['password', true, 6]);
  });

  it('clears the screen on sign-out: the next user starts empty, the first gets their edit back', async () => {
    signedIn();
    cloud.projects = [{ id: 'p1', name: 'Launch video' }];
    show();
    await importClip();
    await screen.findByText('Launch video');
    fireEvent.input(screen.getByLabelText('Caption (typed: any language — RTL handled)'), { target: { value: 'Secret' } });

    fireEvent.click(screen.getByRole('button', { name: 'Sign out' }));
    // The form is the sign-in form again, with nothing of the last person in it.
    await screen.findByRole('heading', { name: 'Sign in' });
    expect((screen.getByLabelText('E-mail') as HTMLInputElement).value).toBe('');
    expect((screen.getByLabelText('Password') as HTMLInputElement).value).toBe('');
    expect(screen.queryByText('clip.mov')).toBeNull();

    act(() => cloud.setSession({ access_token: 't2', user: { id: 'u2', email: 'bo@example.com' } }));
    await screen.findByRole('button', { name: 'Import video' });
    expect(screen.queryByText('clip.mov')).toBeNull();
    expect(screen.queryByText('Secret')).toBeNull();

    fireEvent.click(screen.getByRole('button', { name: 'Sign out' }));
    act(() => cloud.setSession({ access_token: 't3', user: { id: 'u1', email: 'ada@example.com' } }));
    await screen.findByText('clip.mov', { selector: 'section bdi' });
    screen.getByDisplayValue('Secret');
  });

  it('signs out on this computer even when the service cannot be reached', async () => {
    signedIn();
    cloud.accountSignOut = async () => {
      throw new TypeError('Load failed');
    };
    show();
    fireEvent.click(await screen.findByRole('button', { name: 'Sign out' }));
    await screen.findByRole('heading', { name: 'Sign in' });
  });
});

describe('import', () => {
  beforeEach(signedIn);

  it('sets the trim to the rounded duration and shows the details line', async () => {
    show();
    await importClip();
    expect(bridge.openFileDialog).toHaveBeenCalledWith({
      multiple: false,
      filters: [{ name: 'Video', extensions: ['mp4', 'mov', 'mkv', 'webm', 'm4v'] }],
    });
    screen.getByText('1920×1080 · 12.6s · h264');
    screen.getByText('Trim  ·  0.0s – 13.0s', asIs);
    screen.getByText('clip.mov', { selector: 'header span' });
  });

  it('keeps everything when the dialog is cancelled, and keeps the file when a later import fails', async () => {
    show();
    await importClip();
    bridge.openFileDialog.mockResolvedValueOnce(null);
    fireEvent.click(screen.getByRole('button', { name: 'Change' }));
    await waitFor(() => expect(bridge.openFileDialog).toHaveBeenCalledTimes(2));
    expect(bridge.importMedia).toHaveBeenCalledTimes(1);

    bridge.openFileDialog.mockResolvedValueOnce('/videos/broken.mov');
    bridge.importMedia.mockRejectedValueOnce('ffprobe failed: exit status: 1');
    fireEvent.click(screen.getByRole('button', { name: 'Change' }));
    await waitFor(() => expect(bridge.importMedia).toHaveBeenCalledTimes(2));
    screen.getByText('clip.mov', { selector: 'section bdi' });
    // The bad file is named in a sentence; the loaded edit stays as it was.
    await screen.findByText(/This file can’t be read as a video/);
    screen.getByText('ffprobe failed: exit status: 1', { selector: 'details pre' });
  });

  it('shows a failed first import in the import card, the technical text under Details', async () => {
    show();
    bridge.openFileDialog.mockResolvedValueOnce('/videos/x.mov');
    bridge.importMedia.mockRejectedValueOnce(new SyntaxError('Unexpected token'));
    fireEvent.click(await screen.findByRole('button', { name: 'Import video' }));
    await screen.findByText(/This file can’t be read as a video/);
    screen.getByText('SyntaxError: Unexpected token', { selector: 'details pre' });
  });

  it('says a recording is still being written and opens it by itself once it is finished', async () => {
    show();
    bridge.openFileDialog.mockResolvedValueOnce('/videos/live.mkv');
    bridge.importMedia.mockRejectedValueOnce(new MediaProblem('growing', 'still being written: /videos/live.mkv'));
    bridge.importMedia.mockResolvedValueOnce(CLIP);
    fireEvent.click(await screen.findByRole('button', { name: 'Import video' }));
    await screen.findByText(/This file is still being written/);
    await screen.findByText('live.mkv', { selector: 'section bdi' }, { timeout: 5000 });
    expect(bridge.importMedia).toHaveBeenCalledTimes(2);
    expect(screen.queryByText(/This file is still being written/)).toBeNull();
  });
});

describe('restoring the last edit', () => {
  beforeEach(signedIn);

  const saved = () =>
    saveEdit(localStorage, 'u1', { ...EMPTY_DOCUMENT, source: { ...CLIP, path: '/videos/clip.mov' }, trimEndSec: 13, captionText: 'Kept' }, 1);
  const videoSrc = () => (document.querySelector('[data-testid="player-video"]') as HTMLVideoElement | null)?.getAttribute('src') ?? null;

  it('opens the file again before showing its picture and filmstrip', async () => {
    saved();
    bridge.importMedia.mockResolvedValueOnce(CLIP);
    show();
    await waitFor(() => expect(videoSrc()).toBe('http://127.0.0.1:9/token/%2Fvideos%2Fclip.mov'));
    expect(bridge.importMedia).toHaveBeenCalledWith('/videos/clip.mov');
    // Nothing was asked of the media commands before the file was open again.
    expect(bridge.importMedia.mock.invocationCallOrder[0]).toBeLessThan(bridge.mediaUrl.mock.invocationCallOrder[0]!);
    expect(bridge.mediaThumbnails).toHaveBeenCalledWith('/videos/clip.mov', expect.any(Number), expect.any(Number));
    screen.getByDisplayValue('Kept');
  });

  it('says the file is gone, shows where it was, and carries the edit over to the located file', async () => {
    saved();
    bridge.importMedia.mockRejectedValueOnce(new MediaProblem('unreadable', 'ffprobe exited with exit status: 1', true));
    bridge.importLog.mockResolvedValueOnce(['/videos/clip.mov: No such file or directory']);
    show();
    await screen.findByText(/The video of this edit is no longer where it was/);
    expect((screen.getByTestId('selectable-path') as HTMLInputElement).value).toBe('/videos/clip.mov');
    expect(videoSrc()).toBeNull();
    expect(bridge.mediaThumbnails).not.toHaveBeenCalled();

    bridge.openFileDialog.mockResolvedValueOnce('/moved/clip.mov');
    bridge.importMedia.mockResolvedValueOnce(CLIP);
    fireEvent.click(screen.getByRole('button', { name: 'Locate the video…' }));
    await waitFor(() => expect(videoSrc()).toBe('http://127.0.0.1:9/token/%2Fmoved%2Fclip.mov'));
    expect(screen.queryByTestId('source-lost')).toBeNull();
    screen.getByDisplayValue('Kept');
  });
});

describe('the player', () => {
  beforeEach(signedIn);

  it('previews the output frame: a Shorts render shows the centre of a landscape clip', async () => {
    show();
    await importClip();
    const frame = () => screen.getByTestId('player-frame');
    const video = () => screen.getByTestId('player-video');
    // The source is shown whole, with the part a Shorts render keeps outlined.
    fireEvent.click(screen.getByRole('button', { name: 'Shorts · 9:16' }));
    expect(frame().style.aspectRatio).toBe('1920 / 1080');
    expect(screen.getByTestId('kept-outline').style.width).toMatch(/^31\.5/);
    fireEvent.click(screen.getByRole('button', { name: 'Preview edit' }));
    await waitFor(() => expect(frame().getAttribute('data-mode')).toBe('preview'));
    expect(frame().style.aspectRatio).toBe('1080 / 1920');
    // 606 of 1920 source columns fill the frame, from column 656.
    expect(Number.parseFloat(video().style.width)).toBeCloseTo((1920 / 606) * 100, 3);
    expect(Number.parseFloat(video().style.left)).toBeCloseTo((-656 / 606) * 100, 3);
    expect(screen.queryByTestId('kept-outline')).toBeNull();
  });
});

describe('templates and generate', () => {
  beforeEach(signedIn);

  it('fills the command and platform on a pick and only drops the highlight on a second pick', async () => {
    show();
    await importClip();
    const card = screen.getByRole('button', { name: /Clean Explainer Short/ });
    fireEvent.click(card);
    const command = screen.getByPlaceholderText(/e\.g\. add punchy zoom/) as HTMLInputElement;
    expect(command.value).toMatch(/^Make a clean vertical explainer short/);
    expect(card.getAttribute('aria-pressed')).toBe('true');
    screen.getByRole('button', { name: 'Shorts · 9:16', pressed: true });

    fireEvent.click(card);
    expect(card.getAttribute('aria-pressed')).toBe('false');
    expect(command.value).toMatch(/^Make a clean vertical explainer short/);
    screen.getByRole('button', { name: 'Shorts · 9:16', pressed: true });

    // The highlight follows the plan: typing another command drops it.
    fireEvent.click(card);
    expect(card.getAttribute('aria-pressed')).toBe('true');
    fireEvent.input(command, { target: { value: 'something else' } });
    expect(card.getAttribute('aria-pressed')).toBe('false');
  });

  it('is disabled for a blank command and sends the trimmed command with the file facts', async () => {
    cloud.projects = [{ id: 'p1', name: 'Launch video' }];
    show();
    await importClip();
    const generate = screen.getByRole('button', { name: 'Generate' }) as HTMLButtonElement;
    const command = screen.getByPlaceholderText(/e\.g\. add punchy zoom/);
    fireEvent.input(command, { target: { value: '   ' } });
    expect(generate.disabled).toBe(true);

    fireEvent.change(await screen.findByRole('combobox'), { target: { value: 'p1' } });
    const answer = pending<PlanResponse>();
    cloud.planAnswer = () => answer.promise;
    fireEvent.input(command, { target: { value: '  punchy zooms  ' } });
    fireEvent.click(generate);
    const thinking = await screen.findByRole('button', { name: 'Thinking…' });
    expect((thinking as HTMLButtonElement).disabled).toBe(true);
    expect(cloud.planRequests.map(({ signal: _signal, ...fields }) => fields)).toEqual([
      { command: 'punchy zooms', mediaId: '/videos/clip.mov', durationSec: 12.6, projectId: 'p1', locale: 'en' },
    ]);

    answer.resolve({
      renderPreset: 'tiktok_9_16',
      modelUsed: 'planner-2',
      steps: [
        { type: 'caption', range: { mediaAssetId: 'x', startMs: 0, endMs: 900 }, style: 'kinetic', text: 'Hi' },
        { type: 'grade', range: { mediaAssetId: 'x', startMs: 0, endMs: 900 }, lut: 'noir' },
        { type: 'transition', atMs: 1250, kind: 'wipe', durationMs: 300 },
      ],
    });
    // The model id is a tooltip, not a badge.
    expect((await screen.findByText('AI PLAN')).getAttribute('title')).toBe('Model: planner-2');
    expect(screen.queryByText('planner-2')).toBeNull();
    screen.getByRole('button', { name: 'TikTok · 9:16', pressed: true });
    // Manual controls are hidden while the plan is shown; the trim sliders stay.
    expect(screen.queryByText('Dynamic zoom')).toBeNull();
    screen.getByRole('slider', { name: 'Trim start' });
    screen.getByRole('slider', { name: 'Trim end' });
  });

  it('sends one plan request at a time, however often Enter is pressed', async () => {
    show();
    await importClip();
    const answer = pending<PlanResponse>();
    cloud.planAnswer = () => answer.promise;
    const command = screen.getByPlaceholderText(/e\.g\. add punchy zoom/);
    fireEvent.input(command, { target: { value: 'zooms' } });
    // Twice before the screen draws again, once after.
    fireEvent.keyDown(command, { key: 'Enter' });
    fireEvent.keyDown(command, { key: 'Enter' });
    await screen.findByRole('button', { name: 'Thinking…' });
    fireEvent.keyDown(command, { key: 'Enter' });
    expect(cloud.planRequests).toHaveLength(1);
    answer.resolve({ steps: [], renderPreset: 'youtube_16_9', modelUsed: 'm1' });
    await screen.findByRole('button', { name: 'Generate' });
  });

  it('drops the unreachable message once a transcript gets through', async () => {
    bridge.extractAudio.mockResolvedValue('/tmp/a.mp3');
    bridge.readAudio.mockResolvedValue('QUJD');
    show();
    await importClip();
    cloud.planAnswer = async () => {
      throw new TypeError('Failed to fetch');
    };
    fireEvent.input(screen.getByPlaceholderText(/e\.g\. add punchy zoom/), { target: { value: 'go' } });
    fireEvent.click(screen.getByRole('button', { name: 'Generate' }));
    await screen.findByText(/The Quarlo service can’t be reached/);
    fireEvent.click(screen.getByRole('button', { name: 'Transcribe this footage' }));
    await waitFor(() => expect(cloud.transcriptRequests).toHaveLength(1));
    await waitFor(() => expect(screen.queryByText(/The Quarlo service can’t be reached/)).toBeNull());
  });

  it('shows a failed request in the command card and keeps the plan shown before', async () => {
    show();
    await importClip();
    fireEvent.input(screen.getByPlaceholderText(/e\.g\. add punchy zoom/), { target: { value: 'go' } });
    fireEvent.click(screen.getByRole('button', { name: 'Generate' }));
    await screen.findByText('AI PLAN');
    cloud.planAnswer = async () => {
      throw new Error('plan request failed (500)');
    };
    fireEvent.click(screen.getByRole('button', { name: 'Generate' }));
    await screen.findByText('The AI plan could not be made. Try again, or change the command.');
    screen.getByText('Error: plan request failed (500)', { selector: 'details pre' });
    screen.getByText('AI PLAN');
  });

  it('brings the manual controls back with their values when the AI plan is cleared', async () => {
    show();
    await importClip();
    fireEvent.click(screen.getByRole('checkbox', { name: 'Dynamic zoom' }));
    fireEvent.input(screen.getByLabelText('Caption (typed: any language — RTL handled)'), { target: { value: 'Welcome' } });
    fireEvent.input(screen.getByPlaceholderText(/e\.g\. add punchy zoom/), { target: { value: 'go' } });
    fireEvent.click(screen.getByRole('button', { name: 'Generate' }));
    await screen.findByText('AI PLAN');
    expect(screen.queryByRole('checkbox', { name: 'Dynamic zoom' })).toBeNull();

    fireEvent.click(screen.getByRole('button', { name: 'Clear AI plan — use manual controls' }));
    expect(screen.queryByText('AI PLAN')).toBeNull();
    expect(screen.getByRole('checkbox', { name: 'Dynamic zoom' }).getAttribute('aria-checked')).toBe('true');
    screen.getByDisplayValue('Welcome');
    expect((screen.getByPlaceholderText(/e\.g\. add punchy zoom/) as HTMLInputElement).value).toBe('go');
  });

  it('sends the plan on screen with a follow-up, shows what changed, and undo brings the plan before back', async () => {
    show();
    await importClip();
    const keep = { type: 'keep' as const, range: { mediaAssetId: 'x', startMs: 0, endMs: 5000 } };
    const zoom = { type: 'zoom' as const, range: { mediaAssetId: 'x', startMs: 1000, endMs: 3000 }, intensity: 1.2 };
    cloud.planAnswer = async () => ({ steps: [keep, zoom], renderPreset: 'shorts_9_16', modelUsed: 'p' });
    const command = screen.getByPlaceholderText(/e\.g\. add punchy zoom/);
    fireEvent.input(command, { target: { value: 'a short with a zoom' } });
    fireEvent.click(screen.getByRole('button', { name: 'Generate' }));
    await screen.findByText('AI PLAN');
    expect(cloud.planRequests[0]?.currentPlan).toBeUndefined();

    cloud.planAnswer = async () => ({ steps: [keep], renderPreset: 'shorts_9_16', modelUsed: 'p', changeSummary: '1 zoom removed' });
    fireEvent.input(command, { target: { value: 'remove the zoom' } });
    fireEvent.click(screen.getByRole('button', { name: 'Generate' }));
    await screen.findByText('1 zoom removed');
    expect(screen.getByText('1 zoom removed').textContent).toBe('Changed: 1 zoom removed');
    expect(cloud.planRequests[1]?.currentPlan).toEqual({ steps: [keep, zoom], renderPreset: 'shorts_9_16' });

    fireEvent.click(screen.getByTitle('Undo (Ctrl+Z)'));
    await waitFor(() => expect(screen.queryByText('1 zoom removed')).toBeNull());
    screen.getByText(/zooms in ×1\.2/);
    expect(cloud.planRequests).toHaveLength(2);
  });

  it('says what the plan left out and why, until another plan comes', async () => {
    show();
    await importClip();
    const keep = { type: 'keep' as const, range: { mediaAssetId: 'x', startMs: 0, endMs: 5000 } };
    const why = 'Captions were left out. Offline transcription understands English only; connect a hosted service for Arabic.';
    cloud.planAnswer = async () => ({ steps: [keep], renderPreset: 'youtube_16_9', modelUsed: 'p', notice: why });
    const command = screen.getByPlaceholderText(/e\.g\. add punchy zoom/);
    fireEvent.input(command, { target: { value: 'remove silences and add captions' } });
    fireEvent.click(screen.getByRole('button', { name: 'Generate' }));
    expect((await screen.findByText(why)).getAttribute('role')).toBe('status');

    cloud.planAnswer = async () => ({ steps: [keep], renderPreset: 'youtube_16_9', modelUsed: 'p' });
    fireEvent.input(command, { target: { value: 'remove silences' } });
    fireEvent.click(screen.getByRole('button', { name: 'Generate' }));
    await waitFor(() => expect(screen.queryByText(why)).toBeNull());
  });

  it('stops waiting for a plan on Cancel: the request is aborted and nothing is reported', async () => {
    show();
    await importClip();
    const answer = pending<PlanResponse>();
    cloud.planAnswer = () => answer.promise;
    fireEvent.input(screen.getByPlaceholderText(/e\.g\. add punchy zoom/), { target: { value: 'go' } });
    fireEvent.click(screen.getByRole('button', { name: 'Generate' }));
    fireEvent.click(await screen.findByRole('button', { name: 'Cancel' }));
    expect(cloud.planRequests[0]?.signal?.aborted).toBe(true);
    await screen.findByRole('button', { name: 'Generate' });
    answer.reject(new DOMException('The operation was aborted.', 'AbortError'));
    await new Promise((resolve) => setTimeout(resolve, 0));
    expect(screen.queryByText(/could not be made/)).toBeNull();
    expect(screen.queryByText('AI PLAN')).toBeNull();
  });

  it('drops a plan that arrives after another file was imported', async () => {
    show();
    await importClip();
    const answer = pending<PlanResponse>();
    cloud.planAnswer = () => answer.promise;
    fireEvent.input(screen.getByPlaceholderText(/e\.g\. add punchy zoom/), { target: { value: 'go' } });
    fireEvent.click(screen.getByRole('button', { name: 'Generate' }));
    await screen.findByRole('button', { name: 'Thinking…' });
    await importClip('/videos/other.mov');
    answer.resolve({ steps: [], renderPreset: 'shorts_9_16', modelUsed: 'late' });
    await screen.findByRole('button', { name: 'Generate' });
    expect(screen.queryByText('AI PLAN')).toBeNull();
    screen.getByRole('button', { name: 'YouTube · 16:9', pressed: true });
  });
});

describe('transcript', () => {
  beforeEach(signedIn);

  it('transcribes, strikes words and applies their cuts to the render', async () => {
    bridge.extractAudio.mockResolvedValue('/tmp/a.mp3');
    bridge.readAudio.mockResolvedValue('QUJD');
    cloud.transcriptAnswer = async () => ({
      words: [
        { text: 'hello', startMs: 0, endMs: 400 },
        { text: 'um', startMs: 1250, endMs: 1600 },
        { text: 'world', startMs: 1700, endMs: 2100 },
      ],
    });
    show();
    await importClip();
    fireEvent.click(screen.getByRole('button', { name: 'Transcribe this footage' }));
    const um = await screen.findByRole('button', { name: 'um' });
    expect(cloud.transcriptRequests).toEqual([['QUJD', '/videos/clip.mov', undefined]]);
    expect(bridge.extractAudio).toHaveBeenCalledWith('/videos/clip.mov');
    expect(bridge.readAudio).toHaveBeenCalledWith('/tmp/a.mp3');
    expect(um.getAttribute('title')).toBe('1.3s');
    expect(screen.queryByRole('button', { name: 'Transcribe this footage' })).toBeNull();

    const apply = screen.getByRole('button', { name: 'Apply cuts to plan' }) as HTMLButtonElement;
    expect(apply.disabled).toBe(true);
    fireEvent.click(um);
    fireEvent.click(screen.getByRole('button', { name: 'hello' }));
    fireEvent.click(screen.getByRole('button', { name: 'hello' }));
    screen.getByText('1 words deleted');
    fireEvent.click(apply);
    screen.getByText('Cuts applied: 1');
    expect(screen.getByTestId('cut-ranges').textContent).toBe('0:01.3–0:01.6');
    // A struck word comes back one at a time from its own button.
    fireEvent.click(screen.getByRole('button', { name: 'Restore “um”' }));
    expect(um.getAttribute('aria-pressed')).toBe('false');
    expect(apply.disabled).toBe(true);
    screen.getByText('Cuts applied: 1');

    const run = await renderTo('/out/cut.mp4');
    const graph = run.args[run.args.indexOf('-filter_complex') + 1]!;
    expect(graph).toContain('trim=start=0.000:end=1.250');
    expect(graph).toContain('trim=start=1.600');
  });

  it('shows the progress the service reports while transcribing, and Cancel stops it without a problem', async () => {
    bridge.extractAudio.mockResolvedValue('/tmp/a.mp3');
    bridge.readAudio.mockResolvedValue('QUJD');
    const answer = pending<TranscriptionResponse>();
    cloud.transcriptAnswer = () => answer.promise;
    let progress: TranscriptionProgress | null = null;
    const asked: string[] = [];
    cloud.progressAnswer = (id) => {
      asked.push(id);
      return progress;
    };
    show();
    await importClip();
    fireEvent.click(screen.getByRole('button', { name: 'Transcribe this footage' }));
    // Until the service has measured the sound, no figure is made up.
    await screen.findByRole('button', { name: 'Transcribing…' });
    await waitFor(() => expect(cloud.transcriptRequests).toHaveLength(1));
    const progressId = cloud.transcriptOptions[0]?.progressId;
    expect(progressId).toMatch(/^[0-9a-f-]{36}$/);
    progress = { doneSec: 12.5, totalSec: 50 };
    await screen.findByRole('button', { name: 'Transcribing… 25%' }, { timeout: 5000 });
    expect(new Set(asked)).toEqual(new Set([progressId]));
    fireEvent.click(screen.getByRole('button', { name: 'Cancel' }));
    await screen.findByRole('button', { name: 'Transcribe this footage' });
    answer.reject(new DOMException('The operation was aborted.', 'AbortError'));
    await new Promise((resolve) => setTimeout(resolve, 0));
    expect(screen.queryByText('The transcription did not work. Try again in a moment.')).toBeNull();
  });

  it.each([
    [null, null],
    [{ doneSec: 0, totalSec: 0 }, null],
    [{ doneSec: 0, totalSec: 80 }, 0],
    [{ doneSec: 19.9, totalSec: 20 }, 99],
    [{ doneSec: 20, totalSec: 20 }, 100],
    [{ doneSec: 30, totalSec: 20 }, 100],
  ])('reads the reported progress %j as %s %%', (progress, percent) => {
    expect(transcribePercent(progress)).toBe(percent);
  });

  it('shows a failed step in the card and brings the button back', async () => {
    bridge.extractAudio.mockRejectedValue('No such file or directory (os error 2)');
    show();
    await importClip();
    fireEvent.click(screen.getByRole('button', { name: 'Transcribe this footage' }));
    await screen.findByText('The transcription did not work. Try again in a moment.');
    screen.getByText('No such file or directory (os error 2)', { selector: 'details pre' });
    screen.getByRole('button', { name: 'Transcribe this footage' });
  });

  it('shows an empty transcript as such', async () => {
    bridge.extractAudio.mockResolvedValue('/tmp/a.mp3');
    bridge.readAudio.mockResolvedValue('');
    show();
    await importClip();
    fireEvent.click(screen.getByRole('button', { name: 'Transcribe this footage' }));
    await screen.findByText('No words detected.');
    expect(screen.queryByRole('button', { name: 'Transcribe this footage' })).toBeNull();
  });
});

describe('render', () => {
  beforeEach(signedIn);

  it('sends the output length and no subtitle file without captions', async () => {
    show();
    await importClip();
    const run = await renderTo('/out/clip.mp4');
    expect(bridge.saveFileDialog).toHaveBeenCalledWith({
      defaultPath: 'quarlo-export.mp4',
      filters: [{ name: 'Video', extensions: ['mp4'] }],
    });
    // The trim end (13 s) lies past the 12.6 s of the file: the output is what exists.
    expect(run.totalMs).toBe(12600);
    expect([run.assPath, run.assContent]).toEqual([null, null]);
    expect(run.args.at(-1)).toBe('/out/clip.mp4');
    await screen.findByText('Rendering locally… 0%');
  });

  it('burns in the captions of an AI plan even with an empty caption field', async () => {
    cloud.planAnswer = async () => ({
      renderPreset: 'youtube_16_9',
      modelUsed: 'm',
      steps: [{ type: 'caption', range: { mediaAssetId: 'x', startMs: 0, endMs: 1000 }, style: 'clean', text: 'Hey' }],
    });
    show();
    await importClip();
    fireEvent.input(screen.getByPlaceholderText(/e\.g\. add punchy zoom/), { target: { value: 'captions' } });
    fireEvent.click(screen.getByRole('button', { name: 'Generate' }));
    await screen.findByText('AI PLAN');
    const run = await renderTo('/out/clip.MP4');
    // The subtitle file goes to the program's private folder, not beside the video.
    expect(run.assPath).toBe('/tmp/quarlo-private/subtitles-1.ass');
    expect(run.assContent).toContain('Hey');
    expect(run).not.toHaveProperty('srtContent');
  });

  it('sends the captions as SRT text only when asked to save them', async () => {
    show();
    await importClip();
    fireEvent.input(screen.getByLabelText('Caption (typed: any language — RTL handled)'), { target: { value: 'Hello' } });
    fireEvent.click(screen.getByRole('checkbox', { name: 'Also save subtitles (.srt)' }));
    const run = await renderTo('/out/clip.mp4');
    expect(run).toMatchObject({ srtContent: '1\n00:00:00,000 --> 00:00:12,600\nHello\n' });
  });

  it('copies a cut-only edit of a clip already of the export size, and says what stops a fast export', async () => {
    show();
    await importClip();
    // The colour look is on by default, as before.
    screen.getByText('a colour look is on: turn it off for a fast export');
    fireEvent.click(screen.getByRole('checkbox', { name: 'Color grade' }));
    screen.getByText('Fast export (no re-encode)');
    bridge.saveFileDialog.mockResolvedValueOnce('/out/cut.mp4');
    fireEvent.click(screen.getByRole('button', { name: 'Render & export' }));
    await waitFor(() => expect(bridge.runSmartPlan).toHaveBeenCalled());
    const [run, smart] = bridge.runSmartPlan.mock.lastCall! as [{ args: string[] }, Record<string, unknown>];
    // The fallback is the usual render to the chosen file.
    expect(run.args.at(-1)).toBe('/out/cut.mp4');
    expect(smart).toMatchObject({ source: '/videos/clip.mov', frameRate: '30/1', pictureOutputs: 1, plannerVideo: '[cv]' });
    expect(bridge.runPlan).not.toHaveBeenCalled();
  });

  it('offers to keep the original quality, which copies a 720p clip a 1080p export would re-encode', async () => {
    show();
    await importClip('/videos/small.mov', { ...CLIP, width: 1280, height: 720 });
    fireEvent.click(screen.getByRole('checkbox', { name: 'Color grade' }));
    screen.getByText('the video is not this quality’s size: choose “Keep original quality” for a fast export');
    fireEvent.click(screen.getByRole('button', { name: 'Keep original quality' }));
    screen.getByText('Fast export (no re-encode)');
  });

  it('starts nothing when the save dialog is cancelled or the trim leaves nothing', async () => {
    show();
    await importClip();
    bridge.saveFileDialog.mockResolvedValueOnce(null);
    fireEvent.click(screen.getByRole('button', { name: 'Render & export' }));
    await waitFor(() => expect(bridge.saveFileDialog).toHaveBeenCalledTimes(1));

    fireEvent.input(screen.getByRole('slider', { name: 'Trim end' }), { target: { value: '0' } });
    screen.getByText(/Nothing is left to render/);
    bridge.saveFileDialog.mockResolvedValueOnce('/out/a.mp4');
    fireEvent.click(screen.getByRole('button', { name: 'Render & export' }));
    await waitFor(() => expect(bridge.saveFileDialog).toHaveBeenCalledTimes(2));
    expect(bridge.runPlan).not.toHaveBeenCalled();
  });

  it('refuses an AI plan without steps at once, in the command card', async () => {
    cloud.planAnswer = async () => ({ renderPreset: 'youtube_16_9', modelUsed: 'm' });
    show();
    await importClip();
    fireEvent.input(screen.getByPlaceholderText(/e\.g\. add punchy zoom/), { target: { value: 'x' } });
    fireEvent.click(screen.getByRole('button', { name: 'Generate' }));
    await screen.findByText('The AI plan could not be made. Try again, or change the command.');
    screen.getByText('Error: the AI plan has no steps', { selector: 'details pre' });
    expect(screen.queryByText('AI PLAN')).toBeNull();
  });

  it('follows the render events: progress after done keeps the exported line', async () => {
    show();
    await importClip();
    await renderTo('/out/final.mp4');
    act(() => bridge.handlers.progress!(42));
    screen.getByText('Rendering locally… 42%');
    act(() => bridge.handlers.ended!({ outcome: 'done', code: 'done', message: '' }));
    const exported = screen.getByText('Exported →', { exact: false });
    expect(exported.textContent).toBe('Exported → final.mp4');
    act(() => bridge.handlers.progress!(7));
    expect(screen.getByText('Exported →', { exact: false }).textContent).toBe('Exported → final.mp4');
  });

  it('keeps the result of a render with the clip it was made from, and plays it in the player', async () => {
    show();
    await importClip('/videos/a.mov');
    await renderTo('/out/a.mp4');
    act(() => bridge.handlers.ended!({ outcome: 'done', code: 'done', message: '' }));
    fireEvent.click(screen.getByTestId('play-result'));
    await waitFor(() =>
      expect(document.querySelector('[data-testid="player-video"]')!.getAttribute('src')).toBe('http://127.0.0.1:9/token/%2Fout%2Fa.mp4'),
    );
    screen.getByRole('button', { name: 'Back to the source' });

    await importClip('/videos/b.mov');
    expect(screen.queryByText('Exported →', { exact: false })).toBeNull();
    expect(screen.queryByTestId('play-result')).toBeNull();
    await importClip('/videos/a.mov');
    expect(screen.getByText('Exported →', { exact: false }).textContent).toBe('Exported → a.mp4');
  });

  it('says where the file is, in the user’s language, when no folder can be opened', async () => {
    bridge.showInFolder.mockRejectedValueOnce('could not open the folder of /out/a.mp4: No application is registered');
    show();
    await importClip();
    await renderTo('/out/a.mp4');
    act(() => bridge.handlers.ended!({ outcome: 'done', code: 'done', message: '' }));
    fireEvent.click(screen.getByRole('button', { name: 'Show in folder' }));
    await screen.findByText(/The folder could not be opened on this computer/);
    expect((screen.getByTestId('selectable-path') as HTMLInputElement).value).toBe('/out/a.mp4');
    expect(screen.queryByText(/No application is registered/)).toBeNull();
  });

  it('shows "Cancelling…" at once after Cancel and "Render cancelled" when the render ends', async () => {
    show();
    await importClip();
    await renderTo('/out/final.mp4');
    fireEvent.click(await screen.findByRole('button', { name: 'Cancel' }));
    await waitFor(() => expect(bridge.cancelRender).toHaveBeenCalled());
    screen.getByRole('progressbar');
    expect((screen.getByRole('button', { name: 'Cancelling…' }) as HTMLButtonElement).disabled).toBe(true);
    act(() => bridge.handlers.ended!({ outcome: 'cancelled', code: 'cancelled', message: 'render failed (ffmpeg exited exit status: 255)' }));
    screen.getByText('Render cancelled');
    expect(screen.queryByRole('alert')).toBeNull();
    screen.getByRole('button', { name: 'Render & export' });
  });

  it('asks before stopping a render on Escape', async () => {
    show();
    await importClip();
    await renderTo('/out/final.mp4');
    await screen.findByRole('progressbar');
    fireEvent.keyDown(document, { key: 'Escape' });
    fireEvent.click(screen.getByRole('button', { name: 'Keep rendering' }));
    expect(bridge.cancelRender).not.toHaveBeenCalled();
    fireEvent.keyDown(document, { key: 'Escape' });
    fireEvent.click(screen.getByRole('button', { name: 'Stop render' }));
    await waitFor(() => expect(bridge.cancelRender).toHaveBeenCalledTimes(1));
  });

  it('shows a failed render as a sentence, its message and FFmpeg lines under Details', async () => {
    bridge.renderLog.mockResolvedValue(['[out#0/mp4] Error opening output /ro/final.mp4: Permission denied']);
    show();
    await importClip();
    await renderTo('/ro/final.mp4');
    act(() => bridge.handlers.ended!({ outcome: 'failed', code: 'not_writable', message: 'render failed (ffmpeg exited exit status: 1)' }));
    // FFmpeg's last lines tell why: the folder can't be written.
    await screen.findByText('Quarlo can’t write to this folder. Choose a folder you can save to.');
    // Said with it: whatever was at that name is still there.
    expect(screen.getByRole('alert').textContent).toContain('Nothing was saved: a file already at that name is unchanged.');
    expect(screen.getByText(/render failed \(ffmpeg exited exit status: 1\)/, { selector: 'details pre' }).textContent).toBe(
      'render failed (ffmpeg exited exit status: 1)\n\n[out#0/mp4] Error opening output /ro/final.mp4: Permission denied',
    );
  });

  it('shows a refused run_plan call as the render error', async () => {
    bridge.runPlan.mockRejectedValueOnce('invalid args `totalMs` for command `run_plan`: expected u64');
    show();
    await importClip();
    await renderTo('/out/final.mp4');
    await screen.findByText('The render failed. Check the details, then try again.');
    screen.getByText('invalid args `totalMs` for command `run_plan`: expected u64', { selector: 'details pre' });
  });

  it('ends its event subscriptions when taken down', async () => {
    const view = show();
    await screen.findByRole('button', { name: 'Import video' });
    await waitFor(() => expect(bridge.handlers.ended).toBeDefined());
    view.unmount();
    await waitFor(() => expect(bridge.unsubscribed.sort()).toEqual(['ended', 'progress']));
  });
});

describe('language', () => {
  beforeEach(signedIn);

  it('mirrors the screen at once and keeps typed values and template text', async () => {
    show();
    await importClip();
    fireEvent.click(screen.getByRole('button', { name: /Long-Form Podcast/ }));
    fireEvent.input(screen.getByLabelText('Caption (typed: any language — RTL handled)'), { target: { value: 'Welcome' } });
    fireEvent.click(screen.getByRole('button', { name: 'عربي' }));

    expect(document.documentElement.getAttribute('dir')).toBe('rtl');
    expect(localStorage.getItem(LOCALE_STORAGE_KEY)).toBe('ar');
    screen.getByRole('button', { name: 'معالجة وتصدير' });
    screen.getByText('التقليم  ·  0.0ث – 13.0ث', asIs);
    expect((screen.getByDisplayValue('Welcome') as HTMLInputElement).dir).toBe('auto');
    screen.getByDisplayValue(/^Edit as a long-form podcast/);
    // The details line stays left-to-right and the quality labels stay as they are.
    expect(screen.getByText('1920×1080 · 12.6ث · h264').getAttribute('dir')).toBe('ltr');
    screen.getByRole('button', { name: '4K HDR' });
    screen.getByRole('button', { name: 'الاحتفاظ بالجودة الأصلية' });
    screen.getByText('مظهر لوني مفعّل: أوقفه لتصدير سريع');
    const bar = document.querySelector('[data-drag-region="true"]') as HTMLElement;
    expect(bar.closest('[dir]')!.getAttribute('dir')).toBe('rtl');
    // The reserve for the window's own buttons is a physical left padding: a logical one would follow the mirroring.
    expect(bar.classList.contains('ql-title-bar')).toBe(true);
    const titleBarRule = /\.ql-title-bar \{([^}]*)\}/.exec(readFileSync(join(dirname(fileURLToPath(import.meta.url)), 'TitleBar.css'), 'utf8'))![1]!;
    expect(titleBarRule).toMatch(/\bpadding-left: 84px;/);
    expect(titleBarRule).not.toMatch(/padding-inline/);
  });
});
