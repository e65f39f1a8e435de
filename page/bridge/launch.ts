// A video named on the program's command line ("Open with Quarlo"): the shell
// passes its path with the settings; the editor imports it once, when it first shows.

let taken = false;

/** The path the program was started with, the first time it is asked for; null after that or when none. */
export function takeLaunchFile(): string | null {
  if (taken) return null;
  taken = true;
  const injected: unknown = typeof window === 'undefined' ? undefined : window.__QUARLO_SETTINGS__;
  if (typeof injected !== 'object' || injected === null) return null;
  const path = (injected as { openPath?: unknown }).openPath;
  return typeof path === 'string' && path !== '' ? path : null;
}
