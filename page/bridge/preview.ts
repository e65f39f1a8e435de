/**
 * Typed wrappers over the native commands that let the editor show the
 * footage: a URL the <video> element plays and seeks, the filmstrip, the
 * waveform and revealing a rendered file. Each answers only for files this
 * run imported or rendered; other paths reject with "not an imported file: …".
 */
import { invokeCoded, subscribeEvent, type Unsubscribe } from './index';

export interface Thumbnail {
  /** Centre of the picture's slice, seconds from the start of the video. */
  timeSec: number;
  /** "data:image/jpeg;base64,…" */
  dataUrl: string;
}

/** A loopback URL with this run's token; the same URL for the same file. */
export function mediaUrl(path: string): Promise<string> {
  return invokeCoded<string>('media_url', { path });
}

/**
 * The player's proxy of an imported file: a small copy in which every frame
 * is a key frame, so seeks and frame steps are quick. Made now (progress as
 * "proxy-progress" events) or found in the cache; a URL like mediaUrl's.
 * A file without a picture answers its own URL. Renders never use it.
 */
export function mediaProxy(path: string): Promise<string> {
  return invokeCoded<string>('media_proxy', { path });
}

export interface ProxyProgress {
  /** The imported file whose proxy is being made. */
  path: string;
  /** 0 when it starts, 100 when it is ready. */
  percent: number;
}

export function onProxyProgress(handler: (progress: ProxyProgress) => void): Promise<Unsubscribe> {
  return subscribeEvent<ProxyProgress>('proxy-progress', (message) => handler(message.payload));
}

/** Stops the proxy being made and removes every proxy; answers the bytes freed. */
export function clearProxies(): Promise<number> {
  return invokeCoded<number>('clear_proxies');
}

/** A stretch of the file in whole milliseconds, fromMs < toMs: the slices then divide it alone. */
export interface MediaStretch {
  fromMs: number;
  toMs: number;
}

/**
 * One picture per equal slice (of the file, or of `stretch`); `count` 1–240,
 * `height` 32–360 pixels. A sound file gives its cover picture once, or
 * nothing without one.
 */
export function mediaThumbnails(path: string, count: number, height: number, stretch?: MediaStretch): Promise<Thumbnail[]> {
  return invokeCoded<Thumbnail[]>('media_thumbnails', { path, count, height, ...stretch });
}

/** Peak level 0–1 of each of `buckets` (1–10000) equal slices of the first audio stream (or of `stretch`); empty without audio. */
export function mediaWaveform(path: string, buckets: number, stretch?: MediaStretch): Promise<number[]> {
  return invokeCoded<number[]>('media_waveform', { path, buckets, ...stretch });
}

/** Times (seconds) where the picture changes sharply: shot changes, for snapping on the timeline. */
export async function sceneChanges(path: string): Promise<number[]> {
  const answer = await invokeCoded<{ scenes?: unknown }>('analyze_media', { path });
  return Array.isArray(answer?.scenes) ? answer.scenes.filter((s): s is number => typeof s === 'number' && Number.isFinite(s)) : [];
}

/** Selects a rendered file in the desktop's file manager (or opens its folder). */
export async function showInFolder(path: string): Promise<void> {
  await invokeCoded('show_in_folder', { path });
}
