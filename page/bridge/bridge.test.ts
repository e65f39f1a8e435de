import { describe, expect, it, vi } from 'vitest';
import { CommandFailure, createBridge, type EventMessage } from './bridge';
import type { BridgeTransport } from './transport';

/** A native side in memory: answers by command name and keeps listeners like the shell does. */
class FakeNative implements BridgeTransport {
  sent: Array<{ cmd: string; args: unknown }> = [];
  runner: ((id: number, message: unknown) => void) | null = null;
  listeners = new Map<number, { event: string; handler: number }>();
  nextListener = 1;
  answers: Record<string, (args: any) => unknown> = {};

  post(cmd: string, args: unknown): Promise<unknown> {
    this.sent.push({ cmd, args });
    const a = args as any;
    if (cmd === 'event.listen') {
      const id = this.nextListener++;
      this.listeners.set(id, { event: a.event, handler: a.handler });
      return Promise.resolve(id);
    }
    if (cmd === 'event.unlisten') {
      this.listeners.delete(a.eventId);
      return Promise.resolve(null);
    }
    const answer = this.answers[cmd];
    if (!answer) return Promise.reject(`Command ${cmd} not found`);
    try {
      return Promise.resolve(answer(args));
    } catch (error) {
      return Promise.reject(error);
    }
  }
  setCallbackRunner(runner: (id: number, message: unknown) => void): void {
    this.runner = runner;
  }
  emit(event: string, payload: unknown): void {
    for (const [id, listener] of this.listeners) {
      if (listener.event === event) this.runner?.(listener.handler, { event, id, payload });
    }
  }
}

function connected() {
  const bridge = createBridge();
  const native = new FakeNative();
  bridge.attach(native);
  return { bridge, native };
}

describe('invokeCoded', () => {
  it('rejects with the native text and its code, where invokeCommand keeps the text alone', async () => {
    const bridge = createBridge();
    const busy = { error: 'a render is already running', code: 'busy' };
    // As the shell's transport does: post throws the text, postCoded both.
    bridge.attach({
      post: () => Promise.reject(busy.error),
      postCoded: () => Promise.reject({ code: busy.code, message: busy.error }),
      setCallbackRunner: () => undefined,
    });
    const coded = await bridge.invokeCoded('run_plan', {}).catch((error: unknown) => error);
    expect(coded).toEqual(new CommandFailure('busy', 'a render is already running'));
    expect(String(coded)).toBe('a render is already running');
    await expect(bridge.invokeCommand('run_plan', {})).rejects.toBe('a render is already running');
  });

  it('gives "failed" where the transport sends no code', async () => {
    const { bridge } = connected();
    await expect(bridge.invokeCoded('open_window')).rejects.toEqual(new CommandFailure('failed', 'Command open_window not found'));
  });
});

describe('invokeCommand', () => {
  it('resolves with the answer and rejects with the error value exactly as sent', async () => {
    const { bridge, native } = connected();
    native.answers.import_media = (args) => `probe of ${args.path}`;
    native.answers.run_plan = () => {
      throw 'invalid args `totalMs` for command `run_plan`: invalid type: floating point `1.5`, expected u64';
    };
    await expect(bridge.invokeCommand('import_media', { path: '/a.mp4' })).resolves.toBe('probe of /a.mp4');
    await expect(bridge.invokeCommand('run_plan', { totalMs: 1.5 })).rejects.toBe(
      'invalid args `totalMs` for command `run_plan`: invalid type: floating point `1.5`, expected u64',
    );
    await expect(bridge.invokeCommand('nope')).rejects.toBe('Command nope not found');
    expect(native.sent.map((s) => s.args)).toEqual([{ path: '/a.mp4' }, { totalMs: 1.5 }, {}]);
  });

  it('holds invocations made before the bridge is ready and sends them in order once it is', async () => {
    const bridge = createBridge();
    const native = new FakeNative();
    native.answers.echo = (args) => args.n;
    const results = [bridge.invokeCommand('echo', { n: 1 }), bridge.invokeCommand('echo', { n: 2 })];
    const dialog = bridge.openFileDialog({ multiple: false });
    native.answers['dialog.open'] = () => null;
    await Promise.resolve();
    expect(native.sent).toEqual([]);
    bridge.attach(native);
    bridge.invokeCommand('echo', { n: 3 });
    expect(native.sent.map((s) => s.cmd)).toEqual(['echo', 'echo', 'dialog.open', 'echo']);
    await expect(Promise.all(results)).resolves.toEqual([1, 2]);
    await expect(dialog).resolves.toBeNull();
  });

  it('drops an answer whose callback is gone, with a warning', () => {
    const { bridge, native } = connected();
    const warn = vi.spyOn(console, 'warn').mockImplementation(() => undefined);
    const seen: unknown[] = [];
    const id = bridge.bridgeCallback((message) => seen.push(message), true);
    native.runner?.(id, 'first');
    native.runner?.(id, 'second');
    expect(seen).toEqual(['first']);
    expect(warn).toHaveBeenCalledTimes(1);
    warn.mockRestore();
  });
});

describe('file dialogs', () => {
  it('freezes the options and sends them unchanged', async () => {
    const { bridge, native } = connected();
    native.answers['dialog.save'] = () => '/home/u/out.mp4';
    const options = { defaultPath: 'quarlo-export.mp4', filters: [{ name: 'Video', extensions: ['mp4'] }] };
    await expect(bridge.saveFileDialog(options)).resolves.toBe('/home/u/out.mp4');
    expect(Object.isFrozen(options)).toBe(true);
    expect(native.sent[0]).toEqual({ cmd: 'dialog.save', args: options });
    native.answers['dialog.open'] = () => null;
    await expect(bridge.openFileDialog()).resolves.toBeNull();
    expect(native.sent[1]).toEqual({ cmd: 'dialog.open', args: {} });
  });
});

describe('subscribeEvent', () => {
  it('delivers each event to every subscriber of its name, in order, with the listener id', async () => {
    const { bridge, native } = connected();
    const a: EventMessage[] = [];
    const b: number[] = [];
    await bridge.subscribeEvent('render-progress', (m) => a.push(m));
    await bridge.subscribeEvent<number>('render-progress', (m) => b.push(m.payload));
    await bridge.subscribeEvent('render-done', () => b.push(-1));
    expect(native.sent[0]).toMatchObject({ cmd: 'event.listen', args: { event: 'render-progress', target: { kind: 'Any' } } });
    for (const percent of [1, 2, 3]) native.emit('render-progress', percent);
    native.emit('render-done', null);
    expect(a).toEqual([1, 2, 3].map((payload) => ({ event: 'render-progress', id: 1, payload })));
    expect(b).toEqual([1, 2, 3, -1]);
  });

  it('unsubscribing stops that handler before the native side hears of it, and only that one', async () => {
    const { bridge, native } = connected();
    const first: number[] = [];
    const second: number[] = [];
    const unsubscribe = await bridge.subscribeEvent<number>('render-progress', (m) => first.push(m.payload));
    await bridge.subscribeEvent<number>('render-progress', (m) => second.push(m.payload));
    // Hold the unlisten answer: the page side must already be deaf.
    let release = () => {};
    const post = native.post.bind(native);
    native.post = (cmd, args) =>
      cmd === 'event.unlisten' ? new Promise((resolve) => (release = () => resolve(post(cmd, args)))) : post(cmd, args);
    const unsubscribing = unsubscribe();
    expect(native.listeners.has(1)).toBe(true); // the native side still sends to it
    const warn = vi.spyOn(console, 'warn').mockImplementation(() => undefined);
    native.emit('render-progress', 50);
    warn.mockRestore();
    release();
    await unsubscribing;
    expect(native.sent.at(-1)).toEqual({ cmd: 'event.unlisten', args: { event: 'render-progress', eventId: 1 } });
    native.emit('render-progress', 60);
    expect(first).toEqual([]);
    expect(second).toEqual([50, 60]);
  });

  it('a refused subscription rejects with the native error', async () => {
    const bridge = createBridge();
    bridge.attach({
      post: (cmd) => Promise.reject(`Command ${cmd} not allowed by ACL`),
      setCallbackRunner: () => undefined,
    });
    await expect(bridge.subscribeEvent('render-done', () => undefined)).rejects.toBe(
      'Command event.listen not allowed by ACL',
    );
  });
});
