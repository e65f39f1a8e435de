// Where the account client keeps the session on this computer, so the page
// can tell before that client has loaded whether anyone is signed in here.

/** The storage entry of the session for this backend (the account library's own default name). */
export function sessionStorageKey(backendUrl: string): string {
  return `sb-${new URL(backendUrl).hostname.split('.')[0]}-auth-token`;
}

/**
 * True when no session is stored for this backend, so the account client
 * will answer "signed out"; false when one is stored or storage cannot be read.
 */
export function noStoredSession(backendUrl: string): boolean {
  try {
    return globalThis.localStorage?.getItem(sessionStorageKey(backendUrl)) === null;
  } catch {
    return false;
  }
}
