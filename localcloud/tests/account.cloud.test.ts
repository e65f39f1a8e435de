// The official account and table client against a real quarlo-localcloud:
// proves the server speaks the client's protocol end to end.
import { execFileSync } from 'node:child_process';
import { createClient, type SupabaseClient } from '@supabase/supabase-js';
import { describe, expect, inject, it } from 'vitest';

const cloud = inject('localcloud');
let counter = 0;
const uniqueEmail = (tag: string) => `${tag}-${Date.now()}-${counter++}@example.com`;

function newClient(): SupabaseClient {
  return createClient(cloud.backendUrl, cloud.backendPublicKey, {
    auth: { autoRefreshToken: false, persistSession: false },
  });
}

async function signedUp(tag: string): Promise<{ client: SupabaseClient; email: string }> {
  const client = newClient();
  const email = uniqueEmail(tag);
  const { data, error } = await client.auth.signUp({ email, password: 'correct horse', options: { data: { full_name: tag } } });
  expect(error).toBeNull();
  expect(data.session).not.toBeNull();
  return { client, email };
}

describe('accounts', () => {
  it('signs up with a session, keeps the name as metadata and reports the user', async () => {
    const client = newClient();
    const events: string[] = [];
    client.auth.onAuthStateChange((event) => events.push(event));
    const email = uniqueEmail('Mixed.Case');
    const { data, error } = await client.auth.signUp({
      email,
      password: 'secret-pass',
      options: { data: { full_name: 'Lina Haddad' } },
    });
    expect(error).toBeNull();
    expect(data.session?.access_token.split('.')).toHaveLength(3);
    expect(data.session?.expires_at).toBeGreaterThan(Date.now() / 1000 + 600);
    expect(data.user?.email).toBe(email.toLowerCase());
    expect(data.user?.user_metadata).toEqual({ full_name: 'Lina Haddad' });
    expect(events).toContain('SIGNED_IN');

    const user = await client.auth.getUser();
    expect(user.error).toBeNull();
    expect(user.data.user?.id).toBe(data.user?.id);
  });

  it('refuses duplicate, malformed and weak sign-ups with the service messages', async () => {
    const { email } = await signedUp('dup');
    const client = newClient();
    const duplicate = await client.auth.signUp({ email, password: 'another-pass' });
    expect(duplicate.error?.message).toBe('User already registered');
    expect(duplicate.error?.code).toBe('user_already_exists');
    expect(duplicate.error?.status).toBe(422);

    const weak = await client.auth.signUp({ email: uniqueEmail('weak'), password: '12345' });
    expect(weak.error?.name).toBe('AuthWeakPasswordError');
    expect((weak.error as { reasons?: string[] }).reasons).toEqual(['length']);

    const malformed = await client.auth.signUp({ email: 'not-an-address', password: 'long-enough' });
    expect(malformed.error?.status).toBe(400);
    expect(malformed.error?.message).toMatch(/email/i);
  });

  it('signs in, refreshes with a rotated token and signs out', async () => {
    const { email } = await signedUp('cycle');
    const client = newClient();
    const wrong = await client.auth.signInWithPassword({ email, password: 'wrong password' });
    expect(wrong.error?.message).toBe('Invalid login credentials');
    expect(wrong.error?.code).toBe('invalid_credentials');

    const signedIn = await client.auth.signInWithPassword({ email: email.toUpperCase(), password: 'correct horse' });
    expect(signedIn.error).toBeNull();
    const first = signedIn.data.session!;

    const refreshed = await client.auth.refreshSession();
    expect(refreshed.error).toBeNull();
    expect(refreshed.data.session?.refresh_token).not.toBe(first.refresh_token);
    expect(refreshed.data.user?.email).toBe(email);
    const accessToken = refreshed.data.session!.access_token;

    const out = await client.auth.signOut();
    expect(out.error).toBeNull();
    expect((await client.auth.getSession()).data.session).toBeNull();

    // The signed-out token no longer opens the account.
    const res = await fetch(`${cloud.backendUrl}/auth/v1/user`, {
      headers: { apikey: cloud.backendPublicKey, authorization: `Bearer ${accessToken}` },
    });
    expect(res.status).toBe(403);
    expect((await res.json()).code).toBe('session_not_found');
  });
});

describe('projects', () => {
  it('lists only the signed-in user’s projects, newest first, with the selected columns', async () => {
    const alice = await signedUp('alice');
    const bob = await signedUp('bob');

    expect((await alice.client.from('projects').insert({ name: 'First cut' })).error).toBeNull();
    const made = await alice.client.from('projects').insert({ name: 'Second cut' }).select();
    expect(made.error).toBeNull();
    expect(made.data).toHaveLength(1);
    expect(made.data?.[0]).toMatchObject({ name: 'Second cut', status: 'draft' });

    execFileSync(cloud.binary, ['--data-dir', cloud.dataDir, 'add-project', bob.email, 'Bob from the command line']);

    const aliceList = await alice.client
      .from('projects')
      .select('id, name, status, updated_at')
      .order('created_at', { ascending: false });
    expect(aliceList.error).toBeNull();
    expect(aliceList.data?.map((p) => p.name)).toEqual(['Second cut', 'First cut']);
    expect(Object.keys(aliceList.data?.[0] ?? {}).sort()).toEqual(['id', 'name', 'status', 'updated_at']);

    const bobList = await bob.client.from('projects').select('id, name').order('created_at', { ascending: false });
    expect(bobList.data?.map((p) => p.name)).toEqual(['Bob from the command line']);
  });

  it('answers table errors in the gateway shape and hides rows from the bare public key', async () => {
    const { client } = await signedUp('errors');
    const badColumn = await client.from('projects').select('id, secret');
    expect(badColumn.error?.code).toBe('42703');
    expect(badColumn.data).toBeNull();

    const missingName = await client.from('projects').insert({ status: 'draft' });
    expect(missingName.error?.code).toBe('23502');

    const anonymous = newClient();
    const hidden = await anonymous.from('projects').select('id, name');
    expect(hidden.error).toBeNull();
    expect(hidden.data).toEqual([]);
    const refused = await anonymous.from('projects').insert({ name: 'nobody' });
    expect(refused.error?.code).toBe('42501');
  });
});
