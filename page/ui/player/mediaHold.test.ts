import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { fakeSource } from './fakeSource';
import { MediaHold } from './mediaHold';
import { PlayerModel } from './playerModel';

describe('when the player lets go of its media pipeline', () => {
  type Step = (hold: MediaHold) => void;
  it.each<[string, Step[], number, boolean, boolean]>([
    // name, what happened from t=0, the time asked at, has a loaded source, due
    ['paused and untouched for the idle time', [(h) => h.setPlaying(false, 0)], 20_000, true, true],
    ['paused, not yet long enough', [(h) => h.setPlaying(false, 0)], 19_999, true, false],
    ['a seek starts the idle time again', [(h) => h.setPlaying(false, 0), (h) => h.touch(15_000)], 30_000, true, false],
    ['playing, however long', [(h) => h.setPlaying(true, 0)], 600_000, true, false],
    ['nothing loaded', [], 600_000, false, false],
    ['window hidden for a second', [(h) => h.touch(5_000), (h) => h.setHidden(true, 5_000)], 6_000, true, true],
    ['window hidden and shown again at once', [(h) => h.setHidden(true, 5_000), (h) => h.setHidden(false, 5_500)], 7_000, true, false],
    ['hidden while playing: the sound goes on', [(h) => h.setPlaying(true, 0), (h) => h.setHidden(true, 0)], 60_000, true, false],
    ['already released', [(h) => h.released(3)], 600_000, true, false],
  ])('%s', (_name, steps, at, hasSource, due) => {
    const hold = new MediaHold(0);
    for (const step of steps) step(hold);
    expect(hold.releaseDue(at, hasSource)).toBe(due);
    const wait = hold.msUntilDue(0, hasSource);
    if (due) expect(wait).not.toBeNull();
  });

  it('keeps the position through a release, takes a new one while away, and rebuilds once', () => {
    const hold = new MediaHold(0);
    hold.released(12.4);
    expect(hold.pipeline).toBe('released');
    hold.moveTo(30);
    expect(hold.wake(1)).toBe(true);
    expect(hold.wake(2)).toBe(false); // already on its way back
    hold.moveTo(31);
    expect(hold.positionSec).toBe(31);
    hold.rebuilt(3);
    expect(hold.pipeline).toBe('held');
    hold.moveTo(50); // held: the element itself has the position
    expect(hold.positionSec).toBe(31);
    expect(hold.releaseDue(3 + 19_999, true)).toBe(false);
  });
});

type FrameCallback = (now: number, metadata: { mediaTime: number }) => void;

/** A loaded, paused element that reads position 0 and has no picture once its source is off, as a real one does. */
function releasableVideo() {
  const listeners = new Map<string, Set<() => void>>();
  let position = 0;
  const video = {
    ...fakeSource(),
    duration: 60,
    paused: true,
    ended: false,
    seeking: false,
    volume: 1,
    videoWidth: 960,
    videoHeight: 540,
    played: 0,
    get currentTime() {
      return video.src === '' ? 0 : position;
    },
    set currentTime(value: number) {
      position = value;
    },
    play() {
      video.played += 1;
      video.paused = false;
      return Promise.resolve();
    },
    pause() {
      video.paused = true;
    },
    requestVideoFrameCallback(_callback: FrameCallback) {},
    addEventListener(name: string, listener: () => void, options?: { once?: boolean }) {
      const wrapped = options?.once
        ? () => {
            listeners.get(name)?.delete(wrapped);
            listener();
          }
        : listener;
      if (!listeners.has(name)) listeners.set(name, new Set());
      listeners.get(name)!.add(wrapped);
    },
    removeEventListener(name: string, listener: () => void) {
      listeners.get(name)?.delete(listener);
    },
    fire(name: string) {
      for (const listener of [...(listeners.get(name) ?? [])]) listener();
    },
  };
  return video;
}

describe('the player releasing and rebuilding its video', () => {
  let frames: Array<() => void> = [];
  const nextFrames = () => {
    for (let i = 0; i < 3; i++) for (const frame of frames.splice(0)) frame();
  };
  beforeEach(() => {
    vi.useFakeTimers();
    frames = [];
    vi.stubGlobal('requestAnimationFrame', (callback: () => void) => frames.push(callback));
    vi.stubGlobal('cancelAnimationFrame', () => undefined);
  });
  afterEach(() => {
    vi.useRealTimers();
    vi.unstubAllGlobals();
  });

  async function pausedAt(sec: number) {
    // The quick copy is ready when the test says.
    let proxyReady: (url: string) => void = () => undefined;
    const proxies = { make: () => new Promise<string>((resolve) => (proxyReady = resolve)), onProgress: async () => () => undefined, clear: async () => 0 };
    const model = new PlayerModel(async (path) => `http://media${path}`, proxies);
    const video = releasableVideo();
    const drawn: unknown[] = [];
    const poster = { width: 0, height: 0, getContext: () => ({ drawImage: (source: unknown) => drawn.push(source) }) };
    model.attachPoster(poster as unknown as HTMLCanvasElement);
    model.attach(video as unknown as HTMLVideoElement);
    const showing = model.show('/v/a.mp4');
    await vi.advanceTimersByTimeAsync(0);
    expect(video.src).toBe('http://media/v/a.mp4');
    model.seek(sec);
    video.fire('seeked');
    return { model, video, poster, drawn, proxyReady: (url: string) => (proxyReady(url), showing) };
  }

  async function released(sec: number) {
    const setup = await pausedAt(sec);
    vi.advanceTimersByTime(20_100);
    expect(setup.model.state.released).toBe(true);
    // The still is drawn and shown before the source comes off.
    expect(setup.drawn).toEqual([setup.video]);
    expect(setup.poster).toMatchObject({ width: 960, height: 540 });
    expect(setup.video.src).toBe('http://media/v/a.mp4');
    nextFrames();
    expect(setup.video.src).toBe('');
    expect(setup.video.loads).toBe(1);
    return setup;
  }

  it('lets go after the idle time, keeping the position and showing no failure', async () => {
    const { model, video } = await released(12.5);
    // What a source-less element reports does not reach the state.
    video.fire('timeupdate');
    video.fire('durationchange');
    video.fire('error');
    expect(model.state).toMatchObject({ released: true, currentSec: 12.5, durationSec: 60, failed: false, playing: false });
  });

  it.each<[string, (model: PlayerModel) => void, number, boolean]>([
    ['play', (model) => model.togglePlay(), 12.5, true],
    ['a seek', (model) => model.seek(40), 40, false],
    ['a frame step', (model) => model.step(1, 30), 376.5 / 30, false],
    ['a seek, then play before the source is back', (model) => (model.seek(3), model.togglePlay()), 3, true],
  ])('%s puts the source back at the position; the still goes once that frame is shown', async (_name, act, expectedSec, plays) => {
    const { model, video } = await released(12.5);
    act(model);
    expect(video.src).toBe('http://media/v/a.mp4');
    expect(model.state.released).toBe(true);
    video.fire('loadedmetadata');
    expect(video.currentTime).toBeCloseTo(expectedSec, 9);
    expect(video.played).toBe(plays ? 1 : 0);
    video.fire('seeked');
    expect(model.state.released).toBe(true);
    nextFrames();
    expect(model.state).toMatchObject({ released: false, playing: plays });
    expect(model.state.currentSec).toBeCloseTo(expectedSec, 9);
  });

  it('does not let go while playing, and a wake before the source came off changes nothing', async () => {
    const { model, video } = await pausedAt(5);
    model.togglePlay();
    video.fire('play');
    vi.advanceTimersByTime(120_000);
    expect(model.state.released).toBe(false);
    model.pause();
    video.fire('pause');
    vi.advanceTimersByTime(20_100);
    expect(model.state.released).toBe(true);
    model.seek(7); // before the still reached the screen
    nextFrames();
    expect(video.src).toBe('http://media/v/a.mp4');
    expect(video.loads).toBe(0);
    expect(model.state).toMatchObject({ released: false, currentSec: 7 });
  });

  it('a quick copy ready while released loads where the still is', async () => {
    const { model, video, proxyReady } = await released(9);
    await proxyReady('http://proxy/v/a.mp4');
    expect(video.src).toBe('http://proxy/v/a.mp4');
    video.fire('loadedmetadata');
    expect(video.currentTime).toBe(9);
    video.fire('seeked');
    nextFrames();
    expect(model.state).toMatchObject({ released: false, proxyReady: true, currentSec: 9 });
  });
});
