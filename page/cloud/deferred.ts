// A cloud client that can be handed out before its code has loaded: every
// call waits for the real client, so the screen can mount (and the sign-in
// form take typing) while the account library is still being read.
import type { CloudClient } from './types';

/**
 * `load` asks for the client's code if nobody has yet; every call that acts
 * asks for it. Reading the session and following its changes only wait, so
 * a screen that knows nobody is signed in does not pull the code in early.
 */
export function deferredCloud(loading: Promise<CloudClient>, load: () => void = () => {}): CloudClient {
  const loaded = () => {
    load();
    return loading;
  };
  return {
    accountSignIn: async (email, password) => (await loaded()).accountSignIn(email, password),
    accountSignUp: async (email, password, fullName) => (await loaded()).accountSignUp(email, password, fullName),
    accountSignOut: async () => (await loaded()).accountSignOut(),
    currentSession: async () => (await loading).currentSession(),
    onSessionChange(callback) {
      let stop: (() => void) | null = null;
      let stopped = false;
      loading.then(
        (client) => {
          if (!stopped) stop = client.onSessionChange(callback);
        },
        () => {
          // No client, no changes to report: currentSession tells the failure.
        },
      );
      return () => {
        stopped = true;
        stop?.();
      };
    },
    requestPlan: async (input) => (await loaded()).requestPlan(input),
    transcribeAudio: async (audioBase64, mediaId, projectId, options) =>
      (await loaded()).transcribeAudio(audioBase64, mediaId, projectId, options),
    async transcriptionProgress(progressId) {
      const client = await loaded();
      return client.transcriptionProgress ? client.transcriptionProgress(progressId) : null;
    },
    listProjects: async () => (await loaded()).listProjects(),
  };
}
