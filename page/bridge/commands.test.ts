import { beforeEach, describe, expect, it, vi } from 'vitest';

const native = vi.hoisted(() => ({
  invoked: [] as Array<{ name: string; args: unknown }>,
  handlers: new Map<string, (message: unknown) => void>(),
}));

vi.mock('./index', () => ({
  invokeCommand: async (name: string, args: unknown = {}) => {
    native.invoked.push({ name, args });
    return name === 'import_media' ? '{"format":{}}' : null;
  },
  subscribeEvent: async (name: string, handler: (message: unknown) => void) => {
    native.handlers.set(name, handler);
    return async () => {
      native.handlers.delete(name);
    };
  },
}));
vi.mock('./media', () => ({ readMediaInfo: (text: string) => ({ read: text }) }));

import { cancelRender, importMedia, onRenderError, onRenderProgress, runPlan } from './commands';

describe('editor command wrappers', () => {
  beforeEach(() => {
    native.invoked.length = 0;
    native.handlers.clear();
  });

  it('sends the argument names the native table expects', async () => {
    await expect(importMedia('/v.mp4')).resolves.toEqual({ read: '{"format":{}}' });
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
});
