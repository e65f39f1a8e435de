/**
 * The native side's half of the bridge, as the shell injects it into the page
 * at document start (`window.__QUARLO_BRIDGE__`). Tests pass a fake.
 */
export interface BridgeTransport {
  /** Sends one invocation; resolves with the answer or rejects with the error value as sent. */
  post(cmd: string, args: unknown): Promise<unknown>;
  /**
   * Like post, but a failure rejects with `{code, message}`: the native
   * side's stable code beside its text. Transports without it give "failed".
   */
  postCoded?(cmd: string, args: unknown): Promise<unknown>;
  /** Installs the function the native side calls to run a page callback by id. */
  setCallbackRunner(runner: (id: number, message: unknown) => void): void;
}

declare global {
  interface Window {
    __QUARLO_BRIDGE__?: BridgeTransport;
    __QUARLO_BRIDGE_WAITERS__?: Array<(transport: BridgeTransport) => void>;
  }
}

type BridgeGlobals = {
  __QUARLO_BRIDGE__?: BridgeTransport;
  __QUARLO_BRIDGE_WAITERS__?: Array<(transport: BridgeTransport) => void>;
};

/** Calls `ready` with the shell's transport now, or when the shell installs it. */
export function whenTransportReady(ready: (transport: BridgeTransport) => void): void {
  const globals = globalThis as BridgeGlobals;
  if (globals.__QUARLO_BRIDGE__) {
    ready(globals.__QUARLO_BRIDGE__);
    return;
  }
  (globals.__QUARLO_BRIDGE_WAITERS__ ??= []).push(ready);
}
