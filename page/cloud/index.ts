// Entry point of the cloud client: creates the one client from the
// application's settings, or explains which setting is missing or malformed.
// The client's own code (the account library, most of the page's bytes)
// loads as a chunk of its own; the client handed out waits for it.
import { deferredCloud } from './deferred';
import { checkSettings, type ConfigProblem } from './settings';
import { noStoredSession } from './storedSession';
import type { CloudClient } from './types';

export type { CloudClient } from './types';
export type { ConfigProblem } from './settings';
export { followProjects } from './projects';

export type CloudStart =
  | {
      kind: 'ready';
      client: CloudClient;
      /** Settles once the client's code has loaded (or failed to). */
      loaded: Promise<unknown>;
      /** No session is stored on this computer: the client will answer "signed out". */
      signedOut: boolean;
      /** Asks for the client's code; when signed out it waits for this (or for a call that acts). */
      load(): void;
    }
  | { kind: 'misconfigured'; problems: ConfigProblem[] };

declare global {
  interface Window {
    /** Set by the native shell before the page's script runs. */
    __QUARLO_SETTINGS__?: unknown;
  }
}

let started: CloudStart | null = null;

/** The client is made once per page; later calls answer the same result. */
export function startCloud(): CloudStart {
  if (started) return started;
  const injected = typeof window === 'undefined' ? undefined : window.__QUARLO_SETTINGS__;
  const check = checkSettings(injected);
  if (check.ok) {
    const settings = check.settings;
    let load!: () => void;
    const asked = new Promise<void>((resolve) => {
      load = resolve;
    });
    const loading = asked.then(() => import('./client')).then(({ createCloudClient }) => createCloudClient(settings));
    const signedOut = noStoredSession(settings.backendUrl);
    // Someone signed in here needs the client for their session at once.
    // Otherwise reading it can wait until the sign-in form has been painted.
    if (!signedOut) load();
    started = { kind: 'ready', client: deferredCloud(loading, load), loaded: loading, signedOut, load };
  } else {
    started = { kind: 'misconfigured', problems: check.problems };
  }
  return started;
}
