/** Typed wrappers over the native commands and render events the editor uses. */
import { CommandFailure } from './bridge';
import { invokeCoded, subscribeEvent, type Unsubscribe } from './index';
import type { SmartPlanParts } from '../render/smart';
import { MediaProblem, mediaProblemOf, readMediaInfo, type MediaInfo } from './media';

export interface RunPlanRequest {
  args: string[];
  totalMs: number;
  /** Both null when the render burns in no captions. */
  assPath: string | null;
  assContent: string | null;
  /** The captions as SubRip text, written beside the video after it renders; left out when not wanted. */
  srtContent?: string | null;
  /** The same render with the look graded by the look stage; the runner falls back to `args` without it. */
  stagedArgs?: string[];
  stageDecoder?: string[];
  stageArgs?: string[];
}

/**
 * Probes the file and reads ffprobe's answer. A file that cannot be used
 * (FFprobe cannot read it or it is gone, no picture or sound, a still image,
 * cut short, still being written) throws a MediaProblem; other native
 * failures (FFprobe missing, a refused path) come through as the
 * CommandFailure they are.
 */
export async function importMedia(path: string): Promise<MediaInfo> {
  let probe: string;
  try {
    probe = await invokeCoded<string>('import_media', { path });
  } catch (failure) {
    if (failure instanceof CommandFailure && (failure.code === 'unreadable' || failure.code === 'not_found')) {
      throw new MediaProblem('unreadable', failure.message, failure.code === 'not_found');
    }
    if (failure instanceof CommandFailure && failure.code === 'still_writing') throw new MediaProblem('growing', failure.message);
    throw failure;
  }
  let info: MediaInfo;
  try {
    info = readMediaInfo(probe);
  } catch (failure) {
    throw new MediaProblem('unreadable', String(failure));
  }
  const problem = mediaProblemOf(info);
  if (problem) throw new MediaProblem(problem);
  return info;
}

/** Writes the soundtrack as a temporary 16 kHz mono MP3 and answers its path. */
export function extractAudio(path: string): Promise<string> {
  return invokeCoded<string>('extract_audio', { path });
}

/** Answers the temporary MP3 as Base64 and deletes it. */
export function readAudio(path: string): Promise<string> {
  return invokeCoded<string>('read_and_delete_temp_audio', { path });
}

/** Starts the render; answers at once, progress and the end arrive as events. */
export async function runPlan(request: RunPlanRequest): Promise<void> {
  await invokeCoded('run_plan', {
    args: request.args,
    totalMs: request.totalMs,
    assPath: request.assPath ?? null,
    assContent: request.assContent ?? null,
    ...(typeof request.srtContent === 'string' ? { srtContent: request.srtContent } : {}),
    ...(request.stagedArgs ? { stagedArgs: request.stagedArgs, stageDecoder: request.stageDecoder, stageArgs: request.stageArgs } : {}),
  });
}

/**
 * Starts a smart render: the native side copies the source's untouched
 * stretches, or runs `request.args` (the fallback) when it cannot copy them
 * exactly. Answers at once; progress and the end arrive as events.
 */
export async function runSmartPlan(request: RunPlanRequest, smart: SmartPlanParts): Promise<void> {
  await invokeCoded('run_smart_plan', {
    args: request.args,
    totalMs: request.totalMs,
    assPath: request.assPath ?? null,
    assContent: request.assContent ?? null,
    ...(typeof request.srtContent === 'string' ? { srtContent: request.srtContent } : {}),
    source: smart.source,
    plannerGraph: smart.plannerGraph,
    plannerVideo: smart.plannerVideo,
    plannerAudio: smart.plannerAudio,
    pictureOutputs: smart.pictureOutputs,
    frameRate: smart.frameRate,
  });
}

export async function cancelRender(): Promise<void> {
  await invokeCoded('cancel_render');
}

export function onRenderProgress(handler: (percent: number) => void): Promise<Unsubscribe> {
  return subscribeEvent<number>('render-progress', (message) => handler(message.payload));
}

export function onRenderDone(handler: () => void): Promise<Unsubscribe> {
  return subscribeEvent('render-done', () => handler());
}

export function onRenderError(handler: (message: string) => void): Promise<Unsubscribe> {
  return subscribeEvent<string>('render-error', (message) => handler(message.payload));
}

/** How a render ended: a stable code to decide by, and the message render-error carries. */
export interface RenderEnded {
  outcome: 'done' | 'cancelled' | 'failed';
  /** "done", "cancelled", "stalled", "incomplete", "disk_full", "not_writable", "ffmpeg_missing", "ffmpeg_failed", "save_failed" or "failed". */
  code: string;
  message: string;
}

function renderEndedOf(payload: unknown): RenderEnded {
  const record = typeof payload === 'object' && payload !== null ? (payload as Record<string, unknown>) : {};
  const outcome = record.outcome === 'done' || record.outcome === 'cancelled' ? record.outcome : 'failed';
  return {
    outcome,
    code: typeof record.code === 'string' && record.code !== '' ? record.code : outcome,
    message: typeof record.message === 'string' ? record.message : '',
  };
}

/** The one event that ends every render, sent just before render-done or render-error. */
export function onRenderEnded(handler: (ended: RenderEnded) => void): Promise<Unsubscribe> {
  return subscribeEvent<unknown>('render-ended', (message) => handler(renderEndedOf(message.payload)));
}

/** The last lines FFmpeg wrote about the last render's failure; empty when the native side keeps none. */
export async function renderLog(): Promise<string[]> {
  try {
    const lines = await invokeCoded<unknown>('render_log');
    return Array.isArray(lines) ? lines.filter((line): line is string => typeof line === 'string') : [];
  } catch {
    return [];
  }
}

/** FFprobe's own reason lines for the last failed import; empty when there are none. */
export async function importLog(): Promise<string[]> {
  try {
    const lines = await invokeCoded<unknown>('import_log');
    return Array.isArray(lines) ? lines.filter((line): line is string => typeof line === 'string') : [];
  } catch {
    return [];
  }
}

/** A fresh path for a render's subtitle file in the program's private temporary folder. */
export function subtitleTempPath(): Promise<string> {
  return invokeCoded<string>('subtitle_temp_path');
}

/**
 * The program's proof that the local services are the user's own, asked
 * before every request to them. Rejects when no program is there to ask.
 */
export async function serviceCheck(): Promise<{ state: 'ready' | 'external' | 'reconnecting'; serviceBaseUrl?: string }> {
  if (!(globalThis as { __QUARLO_BRIDGE__?: unknown }).__QUARLO_BRIDGE__) throw new Error('no native side');
  const answer = await invokeCoded<unknown>('service_check');
  const record = typeof answer === 'object' && answer !== null ? (answer as Record<string, unknown>) : {};
  const state = record.state === 'ready' || record.state === 'reconnecting' ? record.state : 'external';
  return typeof record.serviceBaseUrl === 'string' ? { state, serviceBaseUrl: record.serviceBaseUrl } : { state };
}
