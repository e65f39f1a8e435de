// The cloud client over the hosted account service. The backend client keeps
// the session in local storage and refreshes its token on its own; this file
// only turns its answers into what the editor reads.
import { createClient, type SupabaseClient } from '@supabase/supabase-js';
import { serviceCheck } from '../bridge/commands';
import { guardedFetch } from './connection';
import { createServiceRequests } from './requests';
import type { ServiceSettings } from './settings';
import { sessionStorageKey } from './storedSession';
import type { CloudClient, ProjectRow, Session } from './types';

export interface BackendCloudClient extends CloudClient {
  /** The one backend client behind this object (for tests and diagnostics). */
  readonly backend: SupabaseClient;
}

function messageOf(failure: unknown): string {
  return failure instanceof Error ? failure.message : String(failure);
}

/**
 * Forgets the session on this computer without asking the service. The
 * client's own removal also tells the change subscription; the storage entry
 * is removed directly as well in case that removal is not there.
 */
async function dropLocalSession(backend: SupabaseClient): Promise<void> {
  const auth = backend.auth as unknown as { _removeSession?: () => Promise<void>; storageKey?: string };
  try {
    if (typeof auth._removeSession === 'function') await auth._removeSession();
  } catch {
    // Fall through to the storage entry.
  }
  try {
    if (typeof auth.storageKey === 'string') globalThis.localStorage?.removeItem(auth.storageKey);
  } catch {
    // Storage unavailable: nothing was persisted there either.
  }
}

export function createCloudClient(settings: ServiceSettings): BackendCloudClient {
  // Every request, the account's included, waits for the program's proof
  // that the services are the user's own.
  const fetchChecked = guardedFetch({ check: serviceCheck, serviceBaseUrl: settings.serviceBaseUrl });
  // Persistence and automatic refresh are the defaults we rely on. The
  // storage entry is named here (with the library's default name) because
  // the page reads it before this client has loaded.
  const backend = createClient(settings.backendUrl, settings.backendPublicKey, {
    global: { fetch: fetchChecked },
    auth: { storageKey: sessionStorageKey(settings.backendUrl) },
  });

  const currentSession = async (): Promise<Session | null> => {
    const { data } = await backend.auth.getSession();
    return data.session;
  };

  const requests = createServiceRequests(
    settings.serviceBaseUrl,
    async () => {
      const session = await currentSession();
      return session?.access_token ?? null;
    },
    fetchChecked,
  );

  return {
    backend,

    async accountSignIn(email, password) {
      try {
        const { error } = await backend.auth.signInWithPassword({ email, password });
        return error ? { error: error.message, failure: error } : { error: null };
      } catch (failure) {
        return { error: messageOf(failure), failure };
      }
    },

    async accountSignUp(email, password, fullName) {
      try {
        const { error } = await backend.auth.signUp({ email, password, options: { data: { full_name: fullName } } });
        return error ? { error: error.message, failure: error } : { error: null };
      } catch (failure) {
        return { error: messageOf(failure), failure };
      }
    },

    async accountSignOut() {
      // The outcome is not looked at: the change subscription reports the result.
      let ended = false;
      try {
        ended = (await backend.auth.signOut()).error === null;
      } catch {
        ended = false;
      }
      // The service could not be told (offline, or it failed): the person at
      // this computer still asked to leave, so the stored session goes anyway.
      if (!ended) await dropLocalSession(backend);
    },

    currentSession,

    onSessionChange(callback) {
      const { data } = backend.auth.onAuthStateChange((_event, session) => callback(session));
      return () => data.subscription.unsubscribe();
    },

    requestPlan: requests.requestPlan,
    transcribeAudio: requests.transcribeAudio,
    transcriptionProgress: requests.transcriptionProgress,

    async listProjects(): Promise<ProjectRow[]> {
      try {
        // No filter of our own: the backend decides which rows this user sees.
        const { data } = await backend
          .from('projects')
          .select('id, name, status, updated_at')
          .order('created_at', { ascending: false });
        return Array.isArray(data) ? (data as ProjectRow[]) : [];
      } catch {
        return [];
      }
    },
  };
}
