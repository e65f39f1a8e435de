// The way to the services goes through the desktop program's check: before
// a request leaves, the program proves the local services are the user's own
// instance (another process may have taken the port after a crash). While it
// starts them again the request waits and the screen says "Reconnecting…";
// a request that meets a dead service is sent again once they answer.

export type ServiceState =
  | { state: 'ready'; serviceBaseUrl?: string }
  | { state: 'external' }
  | { state: 'reconnecting' };

/** Asks the program; rejects when there is no program to ask (tests, a browser). */
export type ServiceCheck = () => Promise<ServiceState>;

export interface ConnectionOptions {
  check: ServiceCheck;
  /** The service address the page was started with: an answer naming another means the page is being reloaded. */
  serviceBaseUrl: string;
  waitMs?: number;
  pollMs?: number;
  sleep?: (ms: number) => Promise<void>;
}

type Listener = (reconnecting: boolean) => void;
const listeners = new Set<Listener>();
let reconnecting = false;

function setReconnecting(value: boolean): void {
  if (reconnecting === value) return;
  reconnecting = value;
  for (const listener of listeners) listener(value);
}

export function isReconnecting(): boolean {
  return reconnecting;
}

/** Calls back whenever the services start or stop reconnecting; returns the unsubscribe operation. */
export function onReconnecting(listener: Listener): () => void {
  listeners.add(listener);
  return () => listeners.delete(listener);
}

const realSleep = (ms: number) => new Promise<void>((done) => setTimeout(done, ms));

/** A TypeError like the one fetch gives when nothing answers. */
function unreachable(): TypeError {
  return new TypeError('Failed to fetch: the Quarlo service is still restarting');
}

/**
 * A fetch that asks the program first and, when the service was found dead,
 * waits for it to come back and sends the request once more.
 */
export function guardedFetch(options: ConnectionOptions, base: typeof fetch = fetch): typeof fetch {
  const waitMs = options.waitMs ?? 20000;
  const pollMs = options.pollMs ?? 250;
  const sleep = options.sleep ?? realSleep;

  const ready = async (): Promise<void> => {
    const deadline = Date.now() + waitMs;
    for (;;) {
      let answer: ServiceState;
      try {
        answer = await options.check();
      } catch {
        return; // no program to ask: the settings are the user's own
      }
      if (answer.state === 'external') return;
      if (answer.state === 'ready') {
        setReconnecting(false);
        // The program moved the services to another port and loads the page again.
        if (answer.serviceBaseUrl && answer.serviceBaseUrl !== options.serviceBaseUrl) throw unreachable();
        return;
      }
      setReconnecting(true);
      if (Date.now() >= deadline) {
        setReconnecting(false);
        throw unreachable();
      }
      await sleep(pollMs);
    }
  };

  return async (input, init) => {
    await ready();
    try {
      return await base(input, init);
    } catch (failure) {
      // Died between the check and the request: once it answers again, once more.
      if (!(failure instanceof TypeError)) throw failure;
      await ready();
      return base(input, init);
    }
  };
}
