// @vitest-environment happy-dom
import { createClient } from '@supabase/supabase-js';
import { afterEach, describe, expect, it, vi } from 'vitest';
import { pending } from '../dev/pending';
import { createCloudClient } from './client';
import { deferredCloud } from './deferred';
import { noStoredSession, sessionStorageKey } from './storedSession';
import type { CloudClient, Session } from './types';

vi.mock('../bridge/commands', () => ({ serviceCheck: async () => ({ state: 'ready' }) }));

const SESSION: Session = { access_token: 'token', user: { id: 'u1', email: 'ada@example.com' } };

function fakeClient(): CloudClient & { listeners: Set<(session: Session | null) => void> } {
  const listeners = new Set<(session: Session | null) => void>();
  return {
    listeners,
    accountSignIn: vi.fn(async () => ({ error: null })),
    accountSignUp: vi.fn(async () => ({ error: null })),
    accountSignOut: vi.fn(async () => {}),
    currentSession: vi.fn(async () => SESSION),
    onSessionChange(callback) {
      listeners.add(callback);
      return () => listeners.delete(callback);
    },
    requestPlan: vi.fn(async () => ({ steps: [] })),
    transcribeAudio: vi.fn(async () => ({ words: [] })),
    listProjects: vi.fn(async () => []),
  };
}

describe('a cloud client handed out before its code has loaded', () => {
  it('holds calls made before the load and passes them on, with their arguments, once it is there', async () => {
    const loading = pending<CloudClient>();
    const deferred = deferredCloud(loading.promise);
    const client = fakeClient();
    const signIn = deferred.accountSignIn('ada@example.com', 'secret1');
    const session = deferred.currentSession();
    expect(client.accountSignIn).not.toHaveBeenCalled();
    loading.resolve(client);
    await expect(signIn).resolves.toEqual({ error: null });
    await expect(session).resolves.toEqual(SESSION);
    expect(client.accountSignIn).toHaveBeenCalledWith('ada@example.com', 'secret1');
    // A client without progress questions answers "nothing known".
    await expect(deferred.transcriptionProgress!('p1')).resolves.toBeNull();
  });

  it('subscribes to session changes once loaded, and not at all when unsubscribed before', async () => {
    const loading = pending<CloudClient>();
    const deferred = deferredCloud(loading.promise);
    const client = fakeClient();
    const seen: Array<Session | null> = [];
    const stopEarly = deferred.onSessionChange(() => seen.push(null));
    const stop = deferred.onSessionChange((session) => seen.push(session));
    stopEarly();
    loading.resolve(client);
    await loading.promise;
    expect(client.listeners.size).toBe(1);
    for (const listener of client.listeners) listener(SESSION);
    expect(seen).toEqual([SESSION]);
    stop();
    expect(client.listeners.size).toBe(0);
  });

  it('asks for the code on a call that acts, while reading the session and following it only wait', async () => {
    const loading = pending<CloudClient>();
    const load = vi.fn();
    const deferred = deferredCloud(loading.promise, load);
    const session = deferred.currentSession();
    deferred.onSessionChange(() => {});
    expect(load).not.toHaveBeenCalled();
    const signUp = deferred.accountSignUp('ada@example.com', 'secret1', 'Ada');
    expect(load).toHaveBeenCalledTimes(1);
    loading.resolve(fakeClient());
    await expect(signUp).resolves.toEqual({ error: null });
    await expect(session).resolves.toEqual(SESSION);
  });

  it('reports a client that could not load through its calls, not as an unhandled failure', async () => {
    const loading = pending<CloudClient>();
    const deferred = deferredCloud(loading.promise);
    const stop = deferred.onSessionChange(() => {});
    const session = deferred.currentSession();
    loading.reject(new Error('chunk missing'));
    await expect(session).rejects.toThrow('chunk missing');
    stop();
  });
});

describe('the stored session, read before the account client loads', () => {
  afterEach(() => localStorage.clear());

  it('is looked for under the entry the account client keeps it in', () => {
    for (const backendUrl of ['http://127.0.0.1:54321', 'https://abcd.supabase.co/', 'http://localhost:8000/base']) {
      const settings = { backendUrl, backendPublicKey: 'public-key', serviceBaseUrl: 'http://127.0.0.1:5000' };
      const ours = createCloudClient(settings).backend.auth as unknown as { storageKey: string };
      // The library's default name, so sessions stored before keep working.
      const libraryDefault = createClient(backendUrl, 'public-key').auth as unknown as { storageKey: string };
      expect([ours.storageKey, libraryDefault.storageKey]).toEqual([sessionStorageKey(backendUrl), sessionStorageKey(backendUrl)]);
    }
  });

  it('tells "signed out" only when nothing is stored for this backend', () => {
    const backendUrl = 'http://127.0.0.1:54321';
    expect(noStoredSession(backendUrl)).toBe(true);
    localStorage.setItem(sessionStorageKey('http://other.example:1'), '{}');
    expect(noStoredSession(backendUrl)).toBe(true);
    localStorage.setItem(sessionStorageKey(backendUrl), '{"access_token":"t"}');
    expect(noStoredSession(backendUrl)).toBe(false);
  });
});
