// Entry point of the cloud client: creates the one client from the
// application's settings, or explains which setting is missing or malformed.
import { createCloudClient } from './client';
import { checkSettings, type ConfigProblem } from './settings';
import type { CloudClient } from './types';

export type { CloudClient } from './types';
export type { ConfigProblem } from './settings';
export { followProjects } from './projects';

export type CloudStart = { kind: 'ready'; client: CloudClient } | { kind: 'misconfigured'; problems: ConfigProblem[] };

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
  started = check.ok
    ? { kind: 'ready', client: createCloudClient(check.settings) }
    : { kind: 'misconfigured', problems: check.problems };
  return started;
}
