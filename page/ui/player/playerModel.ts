// The player's state and the one <video> element it drives. Components
// render its snapshot and call its operations; only this model touches the
// element, the native URL command and the preview's frame loop.
import { clearProxies, mediaProxy, mediaUrl, onProxyProgress, type ProxyProgress } from '../../bridge/preview';
import { frameAtPosition, frameAtPresentation, frameCentreSec } from './frames';
import { MediaHold } from './mediaHold';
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
  /** The element has let go of its media pipeline: a still of its last frame stands in for it. */
  released: boolean;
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
  released: false,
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
  /** Whether the element may let go of its media pipeline, and where it was when it did. */
  private readonly hold = new MediaHold(Date.now());
  private holdTimer: ReturnType<typeof setTimeout> | null = null;
  /** The canvas that shows the last frame while the element has no source. */
  private poster: HTMLCanvasElement | null = null;
  /** The source is back, its metadata not yet: positions and play wait for it. */
  private awaitingMetadata = false;
  /** Play once the source is back (asked for while it was released). */
  private playAfterRebuild = false;
  private readonly onVisibility = () => {
    this.hold.setHidden(document.visibilityState === 'hidden', Date.now());
    this.scheduleRelease();
  };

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
    this.clearHoldTimer();
    if (!video) return;
    video.volume = this.snapshot.volume;
    this.applySource(this.hold.pipeline === 'held' ? this.snapshot.url : null);
    if (typeof document !== 'undefined') document.addEventListener('visibilitychange', this.onVisibility);
    const sync = () => {
      // Without its source the element reads position 0; the kept position stands until the source is back.
      if (this.hold.pipeline !== 'held') return;
      const playing = !video.paused && !video.ended;
      this.set({
        currentSec: video.currentTime,
        durationSec: Number.isFinite(video.duration) ? video.duration : this.snapshot.durationSec,
        playing,
      });
      this.hold.setPlaying(playing, Date.now());
      this.scheduleRelease();
    };
    for (const name of ['timeupdate', 'seeked', 'durationchange', 'loadedmetadata', 'loadeddata', 'play', 'pause', 'ended']) {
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
      // Letting go of the source is not a failure, nor is an error left over from the copy loaded before
      // (loading another source clears the element's error).
      if (!video.getAttribute('src') || video.error === null) return;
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
    this.resetHold();
    this.set({ ...INITIAL, volume: this.snapshot.volume, mode, path });
    // The file shown before lets go of its pipeline at once.
    this.applySource(null);
    if (!path) return;
    try {
      const url = await this.urlFor(path);
      if (request !== this.request) return;
      if (mode === 'source') this.originalUrl = url;
      this.set({ url });
      this.applySource(url);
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
    if (video && this.hold.pipeline !== 'held') {
      // Released (or coming back): the new copy is loaded where the still picture is, and the still stays until it shows.
      this.set({ url, proxyReady, failed: false });
      this.hold.wake(Date.now());
      this.rebuildOnMetadata(video);
      this.applySource(url);
      return;
    }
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
    // The original failing to play is no verdict on its quick copy.
    this.set({ url, proxyReady, failed: false });
    this.applySource(url);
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
    if (this.hold.pipeline !== 'held') {
      // Paused without its source: play once it is back; a second press before then cancels.
      this.playAfterRebuild = !this.playAfterRebuild;
      this.wake();
      return;
    }
    if (video.paused || video.ended) this.play(video);
    else video.pause();
  }

  pause(): void {
    this.stopReverse();
    this.playAfterRebuild = false;
    this.video?.pause();
  }

  private play(video: HTMLVideoElement): void {
    if (this.hold.pipeline !== 'held') {
      this.playAfterRebuild = true;
      this.wake();
      return;
    }
    this.hold.setPlaying(true, Date.now());
    void video.play().catch(() => undefined);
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
    this.hold.touch(Date.now());
    if (this.hold.pipeline === 'released' || this.awaitingMetadata) {
      // The element comes back at this position.
      this.hold.moveTo(target);
      this.wake();
    } else {
      video.currentTime = target;
    }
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
      this.playAfterRebuild = false;
      video.playbackRate = 1;
      video.pause();
      return;
    }
    if (direction > 0) {
      this.stopReverse();
      const playing = !video.paused && !video.ended;
      video.playbackRate = playing ? Math.min(4, video.playbackRate * 2) : 1;
      if (!playing) this.play(video);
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
    if (video) this.play(video);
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
    this.clearHoldTimer();
    if (typeof document !== 'undefined') document.removeEventListener('visibilitychange', this.onVisibility);
    this.stopReverse();
    this.stopFrameLoop();
    this.listeners.clear();
    this.request += 1;
    void this.proxyProgress?.then((stop) => stop());
    this.proxyProgress = null;
  }

  /** The canvas the still picture is drawn into (or null when it goes away). */
  attachPoster(canvas: HTMLCanvasElement | null): void {
    this.poster = canvas;
  }

  /** Puts `url` on the element (null: takes the source off, which lets go of its pipeline). */
  private applySource(url: string | null): void {
    const video = this.video;
    if (!video) return;
    if (url === null) {
      if (!video.getAttribute('src')) return;
      video.removeAttribute('src');
      video.load();
    } else if (video.getAttribute('src') !== url) {
      video.src = url;
    }
  }

  private resetHold(): void {
    this.clearHoldTimer();
    this.hold.reset(Date.now());
    this.awaitingMetadata = false;
    this.playAfterRebuild = false;
  }

  private clearHoldTimer(): void {
    if (this.holdTimer !== null) clearTimeout(this.holdTimer);
    this.holdTimer = null;
  }

  /** Whether the element has a loaded, settled picture to let go of. */
  private canRelease(): boolean {
    const video = this.video;
    return !!video && this.snapshot.url !== null && !this.snapshot.failed && video.readyState >= 2 && !video.seeking && this.reverseTimer === null;
  }

  /** Arms the timer for the next release, when one may come due. */
  private scheduleRelease(): void {
    this.clearHoldTimer();
    const wait = this.hold.msUntilDue(Date.now(), this.canRelease());
    if (wait === null) return;
    this.holdTimer = setTimeout(() => {
      this.holdTimer = null;
      if (this.hold.releaseDue(Date.now(), this.canRelease())) this.release();
      else this.scheduleRelease();
    }, wait + 20);
  }

  /**
   * Lets go of the element's media pipeline: its last frame is drawn as a
   * still, shown, and only then the source is taken off, so nothing blinks.
   */
  private release(): void {
    const video = this.video;
    if (!video) return;
    const at = video.currentTime;
    this.drawPoster(video);
    this.hold.released(at);
    this.stopFrameLoop();
    this.set({ released: true, currentSec: at, playing: false });
    requestAnimationFrame(() =>
      requestAnimationFrame(() => {
        if (this.video === video && this.hold.pipeline === 'released') this.applySource(null);
      }),
    );
  }

  private drawPoster(video: HTMLVideoElement): void {
    const canvas = this.poster;
    if (!canvas || video.videoWidth === 0 || video.videoHeight === 0) return;
    canvas.width = video.videoWidth;
    canvas.height = video.videoHeight;
    // Drawing is allowed whatever the origin; the still is only shown, never read back.
    canvas.getContext('2d')?.drawImage(video, 0, 0, canvas.width, canvas.height);
  }

  /** A frame is wanted while released: the source goes back on, at the kept position. */
  private wake(): void {
    const video = this.video;
    if (!video || !this.hold.wake(Date.now())) return;
    if (video.getAttribute('src')) {
      // Woken before the source came off: nothing to rebuild.
      this.hold.rebuilt(Date.now());
      video.currentTime = this.hold.positionSec;
      this.set({ released: false });
      const play = this.playAfterRebuild;
      this.playAfterRebuild = false;
      if (play) this.play(video);
      return;
    }
    this.rebuildOnMetadata(video);
    this.applySource(this.snapshot.url);
  }

  /** Once the source's metadata is back: the kept position, then play if asked, then the still goes away. */
  private rebuildOnMetadata(video: HTMLVideoElement): void {
    this.awaitingMetadata = true;
    video.addEventListener(
      'loadedmetadata',
      () => {
        if (this.video !== video || this.hold.pipeline !== 'rebuilding') return;
        this.awaitingMetadata = false;
        video.currentTime = this.hold.positionSec;
        this.watchingFrames = false;
        this.watchShownFrame();
        const shown = () => {
          if (this.video !== video || this.hold.pipeline !== 'rebuilding' || video.seeking || video.readyState < 2) return;
          video.removeEventListener('seeked', shown);
          video.removeEventListener('loadeddata', shown);
          // One more animation frame: the element has painted the frame before the still goes.
          requestAnimationFrame(() => {
            if (this.video !== video) return;
            this.hold.rebuilt(Date.now());
            this.set({ released: false, currentSec: video.currentTime, playing: !video.paused && !video.ended });
            this.scheduleRelease();
          });
        };
        video.addEventListener('seeked', shown);
        video.addEventListener('loadeddata', shown);
        const play = this.playAfterRebuild;
        this.playAfterRebuild = false;
        if (play) {
          this.hold.setPlaying(true, Date.now());
          void video.play().catch(() => undefined);
          this.startFrameLoop();
        }
      },
      { once: true },
    );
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
