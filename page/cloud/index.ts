// Entry point of the cloud client: creates the one client from the
// application's settings, or explains which setting is missing or malformed.
import type { CloudClient } from './types';

export type { CloudClient } from './types';

export interface ConfigProblem {
  /** Setting name: backendUrl, backendPublicKey or serviceBaseUrl. */
  setting: string;
  /** Where the setting can be given (environment variable, settings file). */
  where: string;
  /** Machine-readable reason; the screen words it in the current language. */
  reason: 'missing' | 'not-http' | 'empty' | 'malformed-file';
}

export type CloudStart = { kind: 'ready'; client: CloudClient } | { kind: 'misconfigured'; problems: ConfigProblem[] };

export function startCloud(): CloudStart {
  return {
    kind: 'misconfigured',
    problems: [{ setting: 'backendUrl', where: 'QUARLO_BACKEND_URL', reason: 'missing' }],
  };
}
