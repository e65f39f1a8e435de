// The player's state and the one <video> element it drives. Components
// render its snapshot and call its operations; only this model touches the
// element, the native URL command and the preview's frame loop.
import { clearProxies, mediaProxy, mediaUrl, onProxyProgress, type ProxyProgress } from '../../bridge/preview';
import { frameAtPosition, frameAtPresentation, frameCentreSec } from './frames';
import { jumpLeadMs, nextStep, segmentFrom, outputTimeOf, type PreviewSchedule } from './schedule';

export type PlayerMode = 'source' | 'preview' | 'result';

export interface PlayerSnapshot {
  mode: PlayerMode;
  /** The file the element shows: the source, or the rendered output. */
  path: string | null;
  url: string | null;
  currentSec: number;
  durationSec: number;
  playing: boolean;
  volume: number;
  /** The web view cannot decode the file (or the URL failed). */
  failed: boolean;
  /** Preview mode: the segment that plays now. */
  segmentIndex: number;
  /** How far the source's proxy is made (0–100); null when none is being made. */
  proxyPercent: number | null;
  /** The element plays the source's proxy rather than the original. */
  proxyReady: boolean;
  /** Bytes the last "clear proxies" freed; null until then. */
  proxiesFreedBytes: number | null;
}

/** The native proxies: made after import, played instead of the original once ready. */
export interface ProxyService {
  make(path: string): Promise<string>;
  onProgress(handler: (progress: ProxyProgress) => void): Promise<() => void>;
  clear(): Promise<number>;
}

// Reached when used, so a page without the native side (or a test double of the bridge) only loses the proxy.
const NATIVE_PROXIES: ProxyService = {
  make: async (path) => mediaProxy(path),
  onProgress: async (handler) => onProxyProgress(handler),
  clear: async () => clearProxies(),
};

const INITIAL: PlayerSnapshot = {
  mode: 'source',
  path: null,
  url: null,
  currentSec: 0,
  durationSec: 0,
  playing: false,
  volume: 1,
  failed: false,
  segmentIndex: 0,
  proxyPercent: null,
  proxyReady: false,
  proxiesFreedBytes: null,
};

/** How often playing backward (J) seeks a little further back. */
const REVERSE_TICK_MS = 120;


export class PlayerModel {
  private snapshot: PlayerSnapshot = INITIAL;
  private readonly listeners = new Set<() => void>();
  private video: HTMLVideoElement | null = null;
  private sourcePath: string | null = null;
  private schedule: PreviewSchedule | null = null;
  private frameLoop: number | null = null;
  /** The shown source's own URL, to fall back to from its quick copy. */
  private originalUrl: string | null = null;
  private request = 0;
  /**
   * Presentation time of the frame on screen, as the element reported it
   * (requestVideoFrameCallback); null after a seek until the new frame shows,
   * or where the element cannot report it.
   */
  private shownFrameSec: number | null = null;
  private reverseTimer: ReturnType<typeof setInterval> | null = null;
  private reverseRate = 1;
  private watchingFrames = false;
  private proxyProgress: Promise<() => void> | null = null;
  /** The frame the last step went to, while nothing else has moved the position since. */
  private steppedTo: number | null = null;

  constructor(
    private readonly urlFor: (path: string) => Promise<string> = mediaUrl,
    private readonly proxies: ProxyService | null = NATIVE_PROXIES,
  ) {}

  get state(): PlayerSnapshot {
    return this.snapshot;
  }

  subscribe(listener: () => void): () => void {
    this.listeners.add(listener);
    return () => this.listeners.delete(listener);
  }

  private set(patch: Partial<PlayerSnapshot>): void {
    this.snapshot = { ...this.snapshot, ...patch };
    for (const listener of [...this.listeners]) listener();
  }

  /** Connects the element (or disconnects with null). */
  attach(video: HTMLVideoElement | null): void {
    if (this.video === video) return;
    this.video = video;
    if (!video) return;
    video.volume = this.snapshot.volume;
    const sync = () =>
      this.set({
        currentSec: video.currentTime,
        durationSec: Number.isFinite(video.duration) ? video.duration : this.snapshot.durationSec,
        playing: !video.paused && !video.ended,
      });
    for (const name of ['timeupdate', 'seeked', 'durationchange', 'loadedmetadata', 'play', 'pause', 'ended']) {
      video.addEventListener(name, sync);
    }
    video.addEventListener('play', () => {
      this.steppedTo = null;
      this.startFrameLoop();
      this.watchShownFrame();
    });
    this.watchingFrames = false;
    this.watchShownFrame();
    video.addEventListener('error', () => {
      // An error left over from the copy loaded before is not this copy's (loading another source clears the element's error).
      if (video.error === null) return;
      // A quick copy that will not play is no reason to lose the picture: the original plays on.
      const original = this.originalUrl;
      if (this.snapshot.proxyReady && original !== null && this.snapshot.url !== original) {
        this.switchTo(original, false);
        return;
      }
      this.set({ failed: true, playing: false });
    });
    // A copy that shows a picture is playable, whatever an earlier copy of the clip did.
    video.addEventListener('loadeddata', () => {
      if (this.snapshot.failed) this.set({ failed: false });
    });
  }

  /** Shows a file: the imported source (mode "source") or a render's output (mode "result"). */
  async show(path: string | null, mode: 'source' | 'result' = 'source'): Promise<void> {
    if (mode === 'source') this.sourcePath = path;
    this.steppedTo = null;
    const request = ++this.request;
    this.originalUrl = null;
    this.stopFrameLoop();
    this.set({ ...INITIAL, volume: this.snapshot.volume, mode, path });
    if (!path) return;
    try {
      const url = await this.urlFor(path);
      if (request !== this.request) return;
      if (mode === 'source') this.originalUrl = url;
      this.set({ url });
    } catch {
      if (request === this.request) this.set({ failed: true });
      return;
    }
    if (mode === 'source') await this.useProxy(path, request);
  }

  /**
   * The original plays until the proxy is ready; then the element switches
   * to it where it was. The render always reads the original.
   */
  private async useProxy(path: string, request: number): Promise<void> {
    const proxies = this.proxies;
    if (!proxies) return;
    this.proxyProgress ??= proxies
      .onProgress((progress) => {
        const current = this.snapshot;
        if (progress.path !== this.sourcePath || current.mode === 'result' || current.proxyReady) return;
        this.set({ proxyPercent: progress.percent < 100 ? progress.percent : null });
      })
      .catch(() => () => undefined);
    try {
      const url = await proxies.make(path);
      if (request !== this.request) return;
      this.set({ proxyPercent: null });
      if (url !== this.snapshot.url) this.switchTo(url, true);
    } catch {
      // No proxy (FFmpeg failed, the cache folder is not writable, or proxies were cleared): the original plays on.
      if (request === this.request) this.set({ proxyPercent: null });
    }
  }

  /** Points the element at another copy of the same footage, keeping the position and playing state. */
  private switchTo(url: string, proxyReady: boolean): void {
    const video = this.video;
    if (video) {
      const at = video.currentTime;
      const wasPlaying = !video.paused && !video.ended;
      const resume = () => {
        video.currentTime = at;
        // What the element presented before the position came back (the new copy's first frame) is not on screen.
        this.shownFrameSec = null;
        this.watchingFrames = false;
        this.watchShownFrame();
        if (wasPlaying) void video.play().catch(() => undefined);
      };
      video.addEventListener('loadedmetadata', resume, { once: true });
    }
    this.set({ url, proxyReady, failed: false });
  }

  /** Removes every proxy (the one being made too); the source plays from the original again. Answers the bytes freed. */
  async clearProxies(): Promise<number> {
    if (!this.proxies) return 0;
    const freed = await this.proxies.clear();
    const source = this.sourcePath;
    if (this.snapshot.mode !== 'result' && source && this.snapshot.proxyReady) {
      const request = this.request;
      const url = await this.urlFor(source);
      if (request === this.request) this.switchTo(url, false);
    }
    this.set({ proxyPercent: null, proxiesFreedBytes: freed });
    return freed;
  }

  backToSource(): Promise<void> {
    return this.show(this.sourcePath, 'source');
  }

  togglePlay(): void {
    const video = this.video;
    if (!video) return;
    if (this.reverseTimer !== null) {
      this.stopReverse();
      return;
    }
    if (video.paused || video.ended) void video.play().catch(() => undefined);
    else video.pause();
  }

  pause(): void {
    this.stopReverse();
    this.video?.pause();
  }

  seek(sec: number): void {
    this.steppedTo = null;
    this.seekTo(sec);
  }

  private seekTo(sec: number): void {
    const video = this.video;
    if (!video) return;
    const duration = Number.isFinite(video.duration) ? video.duration : this.snapshot.durationSec;
    const target = Math.min(Math.max(0, sec), duration > 0 ? duration : sec);
    video.currentTime = target;
    this.shownFrameSec = null;
    this.watchShownFrame();
    this.set({ currentSec: target });
    if (this.snapshot.mode === 'preview' && this.schedule) {
      const found = segmentFrom(this.schedule, target * 1000);
      if (found) this.set({ segmentIndex: found.index });
    }
  }

  /**
   * One frame forward (+1) or back (−1) at the file's frame rate: from the
   * frame on screen (as the element reported it, else as the position
   * says) to the centre of its neighbour, so presses land on consecutive
   * frames whatever the decoder rounds.
   */
  step(frames: number, fps: number): void {
    const shown = this.shownFrame(fps);
    this.pause();
    const target = Math.max(0, shown + frames);
    this.steppedTo = target;
    this.seekTo(frameCentreSec(target, fps));
  }

  /**
   * The frame on screen: the one the last frame step went to while nothing
   * else has moved the position (what an element reports after a seek
   * differs between engines), else as the element presented it, else as the
   * position says.
   */
  shownFrame(fps: number): number {
    const playing = this.video !== null && !this.video.paused;
    if (this.steppedTo !== null && !playing) return this.steppedTo;
    return this.shownFrameSec !== null ? frameAtPresentation(this.shownFrameSec, fps) : frameAtPosition(this.snapshot.currentSec, fps);
  }

  /**
   * Where the frame on screen starts (edge "start") or the next one starts
   * ("end"), in whole milliseconds rounded down, so a cut made there keeps
   * or drops exactly that frame.
   */
  frameEdgeMs(fps: number, edge: 'start' | 'end'): number {
    const frame = this.shownFrame(fps) + (edge === 'end' ? 1 : 0);
    return Math.floor((frameCentreSec(frame, fps) - frameCentreSec(0, fps)) * 1000 + 1e-6);
  }

  /** Seconds forward (+) or back (−) from the current position, paused. */
  jump(seconds: number): void {
    this.pause();
    this.seek(this.snapshot.currentSec + seconds);
  }

  /**
   * J/K/L: play forward (faster on each press, up to 4×), stop, or play
   * backward (stepping back in small seeks, faster on each press).
   */
  shuttle(direction: -1 | 0 | 1): void {
    const video = this.video;
    if (!video) return;
    if (direction === 0) {
      this.stopReverse();
      video.playbackRate = 1;
      video.pause();
      return;
    }
    if (direction > 0) {
      this.stopReverse();
      const playing = !video.paused && !video.ended;
      video.playbackRate = playing ? Math.min(4, video.playbackRate * 2) : 1;
      if (!playing) void video.play().catch(() => undefined);
      return;
    }
    video.pause();
    this.reverseRate = this.reverseTimer !== null ? Math.min(4, this.reverseRate * 2) : 1;
    if (this.reverseTimer !== null) return;
    let last = performance.now();
    this.reverseTimer = setInterval(() => {
      const now = performance.now();
      const back = ((now - last) / 1000) * this.reverseRate;
      last = now;
      if (this.snapshot.currentSec <= 0) this.stopReverse();
      else this.seek(this.snapshot.currentSec - back);
    }, REVERSE_TICK_MS);
  }

  private stopReverse(): void {
    if (this.reverseTimer !== null) clearInterval(this.reverseTimer);
    this.reverseTimer = null;
    this.reverseRate = 1;
  }

  /** Asks the element for the next frame it presents (once; each seek asks again). */
  private watchShownFrame(): void {
    const video = this.video as (HTMLVideoElement & { requestVideoFrameCallback?: (callback: (now: number, metadata: { mediaTime: number }) => void) => number }) | null;
    if (!video || typeof video.requestVideoFrameCallback !== 'function' || this.watchingFrames) return;
    this.watchingFrames = true;
    video.requestVideoFrameCallback((_now, metadata) => {
      if (this.video !== video) return;
      this.watchingFrames = false;
      // A frame presented while a seek is still under way is from before it.
      if (video.seeking) {
        this.watchShownFrame();
        return;
      }
      this.shownFrameSec = metadata.mediaTime;
      // While playing, keep following; a paused element presents nothing more until the next seek.
      if (!video.paused) this.watchShownFrame();
    });
  }

  setVolume(volume: number): void {
    const level = Math.min(1, Math.max(0, volume));
    if (this.video) this.video.volume = level;
    this.set({ volume: level });
  }

  /** Starts "Preview edit": plays the schedule's segments in order from the first. */
  startPreview(schedule: PreviewSchedule): void {
    if (this.snapshot.mode === 'result') return;
    this.schedule = schedule;
    const first = schedule.segments[0];
    this.set({ mode: 'preview', segmentIndex: 0 });
    if (!first) return;
    this.seek(first.inStartMs / 1000);
    const video = this.video;
    if (video) void video.play().catch(() => undefined);
  }

  currentSchedule(): PreviewSchedule {
    return this.schedule ?? { segments: [], captions: [], transitions: [], outputMs: 0 };
  }

  /** The plan changed (or first arrived): previewing goes on with the new schedule. */
  updateSchedule(schedule: PreviewSchedule): void {
    this.schedule = schedule;
    if (this.snapshot.mode !== 'preview') return;
    const found = segmentFrom(schedule, this.snapshot.currentSec * 1000);
    this.set({ segmentIndex: found ? found.index : 0 });
  }

  stopPreview(): void {
    if (this.snapshot.mode !== 'preview') return;
    this.pause();
    this.set({ mode: 'source' });
  }

  /** Output time of what plays now, in preview mode. */
  outputMs(): number | null {
    if (this.snapshot.mode !== 'preview' || !this.schedule) return null;
    return outputTimeOf(this.schedule, this.snapshot.segmentIndex, this.snapshot.currentSec * 1000);
  }

  dispose(): void {
    this.stopReverse();
    this.stopFrameLoop();
    this.listeners.clear();
    this.request += 1;
    void this.proxyProgress?.then((stop) => stop());
    this.proxyProgress = null;
  }

  private startFrameLoop(): void {
    if (this.frameLoop !== null) return;
    // How far apart the checks run, smoothed: the preview jumps that much early.
    let lastTick: number | null = null;
    let interval: number | null = null;
    const tick = (now: number) => {
      this.frameLoop = null;
      if (lastTick !== null) interval = interval === null ? now - lastTick : interval * 0.7 + (now - lastTick) * 0.3;
      lastTick = now;
      const video = this.video;
      if (!video || video.paused || video.ended) return;
      if (this.snapshot.mode === 'preview' && this.schedule) {
        const step = nextStep(this.schedule, this.snapshot.segmentIndex, video.currentTime * 1000, jumpLeadMs(interval));
        if (step.kind === 'jump') {
          this.set({ segmentIndex: step.index });
          video.currentTime = step.sourceMs / 1000;
        } else if (step.kind === 'end') {
          video.pause();
        }
      }
      // Smoother than timeupdate, which fires a few times a second.
      this.set({ currentSec: video.currentTime });
      this.frameLoop = requestAnimationFrame(tick);
    };
    this.frameLoop = requestAnimationFrame(tick);
  }

  private stopFrameLoop(): void {
    if (this.frameLoop !== null) cancelAnimationFrame(this.frameLoop);
    this.frameLoop = null;
  }
}
