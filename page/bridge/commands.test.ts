import { beforeEach, describe, expect, it, vi } from 'vitest';

const native = vi.hoisted(() => ({
  invoked: [] as Array<{ name: string; args: unknown }>,
  /** What import_media answers: a text, or a native error with its code. */
  probe: { answer: '{"format":{}}', fails: false } as { answer: string; fails: boolean; code?: string },
  handlers: new Map<string, (message: unknown) => void>(),
}));

vi.mock('./index', async () => {
  const { CommandFailure } = await import('./bridge');
  return {
    invokeCoded: async (name: string, args: unknown = {}) => {
      native.invoked.push({ name, args });
      if (name !== 'import_media') return null;
      if (native.probe.fails) throw new CommandFailure(native.probe.code ?? 'failed', native.probe.answer);
      return native.probe.answer;
    },
    subscribeEvent: async (name: string, handler: (message: unknown) => void) => {
      native.handlers.set(name, handler);
      return async () => {
        native.handlers.delete(name);
      };
    },
  };
});

import { readFileSync } from 'node:fs';
import { cancelRender, importMedia, onRenderError, onRenderProgress, runPlan } from './commands';
import { CommandFailure } from './bridge';
import { MediaProblem } from './media';

const fixture = (name: string) => readFileSync(new URL(`./fixtures/${name}.json`, import.meta.url), 'utf8');

describe('editor command wrappers', () => {
  beforeEach(() => {
    native.invoked.length = 0;
    native.handlers.clear();
    native.probe = { answer: fixture('plain'), fails: false };
  });

  it('sends the argument names the native table expects', async () => {
    await expect(importMedia('/v.mp4')).resolves.toMatchObject({ durationSec: 3, width: 384, hasVideo: true });
    await runPlan({ args: ['-i', 'x'], totalMs: 1200, assPath: null, assContent: null });
    await cancelRender();
    expect(native.invoked).toEqual([
      { name: 'import_media', args: { path: '/v.mp4' } },
      { name: 'run_plan', args: { args: ['-i', 'x'], totalMs: 1200, assPath: null, assContent: null } },
      { name: 'cancel_render', args: {} },
    ]);
  });

  it('render event handlers get only the payload', async () => {
    const percents: number[] = [];
    const errors: string[] = [];
    const unsubscribe = await onRenderProgress((p) => percents.push(p));
    await onRenderError((m) => errors.push(m));
    native.handlers.get('render-progress')?.({ event: 'render-progress', id: 1, payload: 42 });
    native.handlers.get('render-error')?.({ event: 'render-error', id: 2, payload: 'render failed (ffmpeg exited exit status: 1)' });
    await unsubscribe();
    expect(percents).toEqual([42]);
    expect(errors).toEqual(['render failed (ffmpeg exited exit status: 1)']);
    expect(native.handlers.has('render-progress')).toBe(false);
  });

  it.each<[string, { answer: string; fails: boolean; code?: string }, string, string | undefined, boolean?]>([
    ['a still image', { answer: fixture('still'), fails: false }, 'still_image', undefined],
    ['a file cut short', { answer: fixture('truncated'), fails: false }, 'damaged', undefined],
    ['a file with no picture or sound', { answer: '{"streams":[],"format":{"duration":"2"}}', fails: false }, 'no_media', undefined],
    ['a file FFprobe cannot read', { answer: 'ffprobe exited with exit status: 1', fails: true, code: 'unreadable' }, 'unreadable', 'ffprobe exited with exit status: 1'],
    ['a file that is gone', { answer: 'ffprobe exited with exit status: 1', fails: true, code: 'not_found' }, 'unreadable', 'ffprobe exited with exit status: 1', true],
    ['a recording still being written', { answer: 'still being written: /in.file', fails: true, code: 'still_writing' }, 'growing', 'still being written: /in.file'],
    ['an answer that is not JSON', { answer: 'Invalid data', fails: false }, 'unreadable', expect.stringContaining('SyntaxError')],
  ])('refuses %s with a typed problem', async (_name, probe, kind, detail, missing = false) => {
    native.probe = probe;
    const failure = await importMedia('/in.file').catch((error: unknown) => error);
    expect(failure).toBeInstanceOf(MediaProblem);
    expect(failure).toMatchObject({ kind, detail, missing });
  });

  it('imports sound-only files and passes other native failures through as they come', async () => {
    native.probe = { answer: fixture('cover-art'), fails: false };
    await expect(importMedia('/song.mp3')).resolves.toMatchObject({ hasVideo: false, coverArt: true, durationSec: 3.024 });
    const missing = 'ffprobe failed to start: No such file or directory (os error 2). Is FFmpeg installed?';
    native.probe = { answer: missing, fails: true, code: 'ffmpeg_missing' };
    const failure = await importMedia('/in.mp4').catch((error: unknown) => error);
    expect(failure).toEqual(new CommandFailure('ffmpeg_missing', missing));
    expect(String(failure)).toBe(missing);
  });
});
