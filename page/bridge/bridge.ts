import type { BridgeTransport } from './transport';

/** Options of the open panel. */
export interface OpenDialogOptions {
  multiple?: boolean;
  filters?: DialogFilter[];
}

/** Options of the save panel: `defaultPath` is a file name or a path. */
export interface SaveDialogOptions {
  defaultPath?: string;
  filters?: DialogFilter[];
}

export interface DialogFilter {
  name: string;
  /** Without dots: "mp4". */
  extensions: string[];
}

/** What a subscribed handler receives for each emitted event. */
export interface EventMessage<T = unknown> {
  event: string;
  /** The listener id of this subscription. */
  id: number;
  payload: T;
}

export type Unsubscribe = () => Promise<void>;

/**
 * A native command's error with its stable code (the native registry's
 * description lists them). The page decides by `code`; shown, it is the
 * native text exactly as it came.
 */
export class CommandFailure {
  constructor(
    readonly code: string,
    readonly message: string,
  ) {}

  toString(): string {
    return this.message;
  }
}

function commandFailureOf(error: unknown): CommandFailure {
  if (error instanceof CommandFailure) return error;
  const record = typeof error === 'object' && error !== null ? (error as Record<string, unknown>) : null;
  if (record && typeof record.message === 'string') {
    return new CommandFailure(typeof record.code === 'string' && record.code !== '' ? record.code : 'failed', record.message);
  }
  return new CommandFailure('failed', String(error));
}

/** The shell operations the page reaches through the bridge. */
export const SHELL_OPERATIONS = {
  listen: 'event.listen',
  unlisten: 'event.unlisten',
  openDialog: 'dialog.open',
  saveDialog: 'dialog.save',
  startDragging: 'window.start_dragging',
  toggleMaximize: 'window.toggle_maximize',
} as const;

export interface Bridge {
  invokeCommand<T = unknown>(name: string, args?: Record<string, unknown>, options?: unknown): Promise<T>;
  /** invokeCommand whose rejection is a CommandFailure: the native text with its code. */
  invokeCoded<T = unknown>(name: string, args?: Record<string, unknown>): Promise<T>;
  bridgeCallback(fn: (message: unknown) => void, once?: boolean): number;
  unregisterCallback(id: number): void;
  openFileDialog(options?: OpenDialogOptions): Promise<string | string[] | null>;
  saveFileDialog(options?: SaveDialogOptions): Promise<string | null>;
  subscribeEvent<T = unknown>(name: string, handler: (message: EventMessage<T>) => void): Promise<Unsubscribe>;
  /** Connects the native transport; invocations made before are sent now, in order. */
  attach(transport: BridgeTransport): void;
}

function randomCallbackId(): number {
  const words = new Uint32Array(1);
  globalThis.crypto.getRandomValues(words);
  return words[0] ?? 0;
}

/** A page-side bridge over one transport. The page uses the instance in ./index. */
export function createBridge(): Bridge {
  const callbacks = new Map<number, (message: unknown) => void>();
  const held: Array<() => void> = [];
  let transport: BridgeTransport | null = null;

  function runCallback(id: number, message: unknown): void {
    const callback = callbacks.get(id);
    if (!callback) {
      console.warn(`[quarlo bridge] no callback registered under id ${id}; the answer is dropped`);
      return;
    }
    callback(message);
  }

  function bridgeCallback(fn: (message: unknown) => void, once = false): number {
    let id = randomCallbackId();
    while (callbacks.has(id)) id = randomCallbackId();
    callbacks.set(
      id,
      once
        ? (message) => {
            callbacks.delete(id);
            fn(message);
          }
        : fn,
    );
    return id;
  }

  function unregisterCallback(id: number): void {
    callbacks.delete(id);
  }

  function send(cmd: string, args: unknown, coded = false): Promise<unknown> {
    return new Promise((resolve, reject) => {
      const go = () => {
        const ready = transport as BridgeTransport;
        if (!coded) ready.post(cmd, args).then(resolve, reject);
        else if (ready.postCoded) ready.postCoded(cmd, args).then(resolve, (error: unknown) => reject(commandFailureOf(error)));
        else ready.post(cmd, args).then(resolve, (error: unknown) => reject(commandFailureOf(error)));
      };
      if (transport) go();
      else held.push(go);
    });
  }

  function invokeCommand<T = unknown>(name: string, args: Record<string, unknown> = {}, _options?: unknown): Promise<T> {
    return invokeWith<T>(name, args, false);
  }

  function invokeWith<T>(name: string, args: Record<string, unknown>, coded: boolean): Promise<T> {
    return new Promise<T>((resolve, reject) => {
      // Two one-shot callbacks: exactly one runs, and it unregisters the other.
      const success = bridgeCallback((value) => {
        unregisterCallback(failure);
        resolve(value as T);
      }, true);
      const failure = bridgeCallback((error) => {
        unregisterCallback(success);
        reject(error);
      }, true);
      send(name, args, coded).then(
        (value) => runCallback(success, value),
        (error: unknown) => runCallback(failure, error),
      );
    });
  }

  async function subscribeEvent<T = unknown>(
    name: string,
    handler: (message: EventMessage<T>) => void,
  ): Promise<Unsubscribe> {
    const handlerId = bridgeCallback((message) => handler(message as EventMessage<T>));
    let listenerId: number;
    try {
      listenerId = await invokeCommand<number>(SHELL_OPERATIONS.listen, {
        event: name,
        target: { kind: 'Any' },
        handler: handlerId,
      });
    } catch (error) {
      unregisterCallback(handlerId);
      throw error;
    }
    return async () => {
      // Page side first: no message reaches the handler from here on.
      unregisterCallback(handlerId);
      await invokeCommand(SHELL_OPERATIONS.unlisten, { event: name, eventId: listenerId });
    };
  }

  return {
    invokeCommand,
    invokeCoded: <T = unknown>(name: string, args: Record<string, unknown> = {}) => invokeWith<T>(name, args, true),
    bridgeCallback,
    unregisterCallback,
    openFileDialog: (options: OpenDialogOptions = {}) =>
      invokeCommand<string | string[] | null>(SHELL_OPERATIONS.openDialog, Object.freeze(options)),
    saveFileDialog: (options: SaveDialogOptions = {}) =>
      invokeCommand<string | null>(SHELL_OPERATIONS.saveDialog, Object.freeze(options)),
    subscribeEvent,
    attach(next: BridgeTransport) {
      transport = next;
      next.setCallbackRunner((id, message) => runCallback(id, message));
      for (const go of held.splice(0)) go();
    },
  };
}
