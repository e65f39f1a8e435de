import { describe, expect, it } from 'vitest';
import type { ProxyProgress } from '../../bridge/preview';
import { PlayerModel, type ProxyService } from './playerModel';

/** Proxies made when the test says so, with progress sent by hand. */
function fakeProxies() {
  let progress: (progress: ProxyProgress) => void = () => undefined;
  const pending = new Map<string, { resolve: (url: string) => void; reject: (error: Error) => void }>();
  const service: ProxyService & { cleared: number } = {
    cleared: 0,
    make: (path) => new Promise((resolve, reject) => pending.set(path, { resolve, reject })),
    onProgress: async (handler) => {
      progress = handler;
      return () => undefined;
    },
    clear: async () => {
      service.cleared += 1;
      return 42_000_000;
    },
  };
  return {
    service,
    progress: (path: string, percent: number) => progress({ path, percent }),
    finish: (path: string) => pending.get(path)!.resolve(`http://proxy${path}`),
    fail: (path: string) => pending.get(path)!.reject(new Error('could not make the proxy')),
    asked: () => [...pending.keys()],
  };
}

const settle = () => new Promise((resolve) => setTimeout(resolve, 0));

type FrameCallback = (now: number, metadata: { mediaTime: number }) => void;

function fakeVideo() {
  const listeners = new Map<string, Array<{ listener: () => void; once: boolean }>>();
  const frameCallbacks: FrameCallback[] = [];
  return {
    currentTime: 0,
    duration: 60,
    paused: false,
    ended: false,
    seeking: false,
    volume: 1,
    played: 0,
    play() {
      this.played += 1;
      this.paused = false;
      return Promise.resolve();
    },
    pause() {
      this.paused = true;
    },
    requestVideoFrameCallback(callback: FrameCallback) {
      frameCallbacks.push(callback);
    },
    /** The element presents a frame starting at `mediaTime`. */
    present(mediaTime: number) {
      for (const callback of frameCallbacks.splice(0)) callback(0, { mediaTime });
    },
    addEventListener(name: string, listener: () => void, options?: { once?: boolean }) {
      listeners.set(name, [...(listeners.get(name) ?? []), { listener, once: options?.once === true }]);
    },
    fire(name: string) {
      const waiting = listeners.get(name) ?? [];
      listeners.set(name, waiting.filter((entry) => !entry.once));
      for (const entry of waiting) entry.listener();
    },
  };
}

/** A player with proxies and an element, showing /v/a.mp4 from its original. */
async function showingClip<V extends ReturnType<typeof fakeVideo>>(video: V) {
  const proxies = fakeProxies();
  const model = new PlayerModel(async (path) => `http://original${path}`, proxies.service);
  model.attach(video as unknown as HTMLVideoElement);
  const shown = model.show('/v/a.mp4');
  await settle();
  return { proxies, model, video, shown };
}

describe('player proxies', () => {
  it('plays the original until the proxy is ready, shows the progress, then switches where it was', async () => {
    const { proxies, model, video, shown } = await showingClip(fakeVideo());
    expect(model.state.url).toBe('http://original/v/a.mp4');
    expect(proxies.asked()).toEqual(['/v/a.mp4']);

    proxies.progress('/v/a.mp4', 40);
    proxies.progress('/v/other.mp4', 90); // another file's proxy
    expect(model.state.proxyPercent).toBe(40);
    expect(model.state.proxyReady).toBe(false);

    video.currentTime = 12.5;
    proxies.finish('/v/a.mp4');
    await shown;
    expect(model.state).toMatchObject({ url: 'http://proxy/v/a.mp4', proxyReady: true, proxyPercent: null });
    // The new source loads: position and playing are restored.
    video.currentTime = 0;
    video.fire('loadedmetadata');
    expect(video.currentTime).toBe(12.5);
    expect(video.played).toBe(1);

    // Clearing goes back to the original and reports what it freed.
    await model.clearProxies();
    expect(proxies.service.cleared).toBe(1);
    expect(model.state).toMatchObject({ url: 'http://original/v/a.mp4', proxyReady: false, proxiesFreedBytes: 42_000_000 });
  });

  it('goes back to the original where it was when the quick copy will not play; the original failing is shown', async () => {
    const { proxies, model, video, shown } = await showingClip(fakeVideo());
    proxies.finish('/v/a.mp4');
    await shown;
    expect(model.state).toMatchObject({ url: 'http://proxy/v/a.mp4', proxyReady: true });

    video.currentTime = 7.25;
    video.fire('error');
    expect(model.state).toMatchObject({ url: 'http://original/v/a.mp4', proxyReady: false, failed: false });
    video.currentTime = 0;
    video.fire('loadedmetadata');
    expect(video.currentTime).toBe(7.25);

    // The original itself failing is a failure to show.
    model.attach(null);
    const again = fakeVideo();
    model.attach(again as unknown as HTMLVideoElement);
    again.fire('error');
    expect(model.state.failed).toBe(true);
  });

  it('an original the web view cannot play is shown from its quick copy once that is ready; stale errors are no failure', async () => {
    const { proxies, model, video, shown } = await showingClip(Object.assign(fakeVideo(), { error: null as { code: number } | null }));

    video.error = { code: 4 };
    video.fire('error');
    expect(model.state.failed).toBe(true);
    // A picture shown clears the failure, whatever set it.
    video.fire('loadeddata');
    expect(model.state.failed).toBe(false);
    video.fire('error');
    expect(model.state.failed).toBe(true);
    proxies.finish('/v/a.mp4');
    await shown;
    expect(model.state).toMatchObject({ url: 'http://proxy/v/a.mp4', proxyReady: true, failed: false });

    // An error event that arrives after another source was loaded (the element's error is clear) is not this copy's.
    video.error = null;
    video.fire('error');
    expect(model.state.failed).toBe(false);
  });

  it('keeps the original when the proxy fails, and never proxies a rendered result', async () => {
    const proxies = fakeProxies();
    const model = new PlayerModel(async (path) => `http://original${path}`, proxies.service);
    const shown = model.show('/v/a.mp4');
    await settle();
    proxies.progress('/v/a.mp4', 10);
    proxies.fail('/v/a.mp4');
    await shown;
    expect(model.state).toMatchObject({ url: 'http://original/v/a.mp4', proxyReady: false, proxyPercent: null });

    await model.show('/out/render.mp4', 'result');
    expect(proxies.asked()).toEqual(['/v/a.mp4']);
    expect(model.state.url).toBe('http://original/out/render.mp4');
  });

  it('ignores a proxy that arrives after another file was shown', async () => {
    const proxies = fakeProxies();
    const model = new PlayerModel(async (path) => `http://original${path}`, proxies.service);
    const first = model.show('/v/a.mp4');
    await settle();
    const second = model.show('/v/b.mp4');
    await settle();
    proxies.finish('/v/a.mp4');
    await first;
    expect(model.state.url).toBe('http://original/v/b.mp4');
    proxies.finish('/v/b.mp4');
    await second;
    expect(model.state.url).toBe('http://proxy/v/b.mp4');
  });

  // The element shows frame 360 (12.0 s at 30 fps) of the original, playing,
  // paused, or paused after a step to it, when the proxy arrives. The new copy
  // presents its first frame before its metadata is in and the position comes
  // back; then one frame during the seek, then frame 360 again.
  it.each<[string, 'playing' | 'paused' | 'stepped']>([
    ['playing', 'playing'],
    ['paused', 'paused'],
    ['paused on a frame a step went to', 'stepped'],
  ])('switching to the proxy while %s keeps the position, the playing state and the frame steps count from', async (_name, state) => {
    const fps = 30;
    const { proxies, model, video, shown } = await showingClip(fakeVideo());

    if (state === 'stepped') {
      video.paused = true;
      model.seek(11.99);
      video.present(359 / fps);
      model.step(1, fps);
      video.present(360 / fps);
    } else {
      model.seek(12.01);
      video.present(360 / fps);
      if (state === 'paused') model.pause();
    }
    const at = video.currentTime;
    expect(model.shownFrame(fps)).toBe(360);

    proxies.finish('/v/a.mp4');
    await shown;
    expect(model.state.url).toBe('http://proxy/v/a.mp4');
    video.currentTime = 0;
    video.present(0);
    video.fire('loadedmetadata');
    expect(video.currentTime).toBe(at);
    video.seeking = true;
    video.present(0);
    video.seeking = false;
    video.present(360 / fps);
    video.fire('seeked');

    expect(video.paused).toBe(state !== 'playing');
    expect(video.played).toBe(state === 'playing' ? 1 : 0);
    expect(model.shownFrame(fps)).toBe(360);
    model.step(1, fps);
    expect(video.currentTime).toBeCloseTo(361.5 / fps, 9);
    video.present(361 / fps);
    model.step(-1, fps);
    model.step(-1, fps);
    expect(video.currentTime).toBeCloseTo(359.5 / fps, 9);
  });
});
