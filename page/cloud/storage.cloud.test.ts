// @vitest-environment happy-dom
// The session as the web view keeps it: in local storage under the key
// derived from the backend host, surviving a restart of the page.
import { afterEach, describe, expect, inject, it } from 'vitest';
import { createCloudClient } from './client';
import type { ServiceSettings } from './settings';

const cloud = inject('localcloud');
const settings: ServiceSettings = {
  backendUrl: cloud.backendUrl,
  backendPublicKey: cloud.backendPublicKey,
  serviceBaseUrl: cloud.serviceBaseUrl,
};

afterEach(() => localStorage.clear());

describe('stored session', () => {
  it('is kept under "sb-{first host label}-auth-token" and restored by a new page', async () => {
    const host = new URL(settings.backendUrl).hostname;
    const key = `sb-${host.split('.')[0]}-auth-token`;
    const email = `stored-${Date.now()}@example.test`;

    const first = createCloudClient(settings);
    expect(await first.accountSignUp(email, 'correct horse battery 9', 'Stored User')).toEqual({ error: null });
    const stored = JSON.parse(localStorage.getItem(key) ?? 'null') as { access_token?: string; user?: { email?: string } };
    expect(stored?.user?.email).toBe(email);
    expect(stored?.access_token).toBe((await first.currentSession())?.access_token);

    // A restart: a fresh client over the same storage is signed in at once.
    const restarted = createCloudClient(settings);
    expect((await restarted.currentSession())?.user.email).toBe(email);

    await restarted.accountSignOut();
    expect(localStorage.getItem(key)).toBeNull();
  });
});
