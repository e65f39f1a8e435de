// The cloud client against a running local cloud: accounts, the project list
// per user, both AI requests with real media, refresh and sign-out.
import { execFileSync } from 'node:child_process';
import { createServer, request as httpRequest } from 'node:http';
import type { AddressInfo } from 'node:net';
import { mkdtempSync, readFileSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { afterAll, beforeAll, describe, expect, inject, it } from 'vitest';
import { createCloudClient, type BackendCloudClient } from './client';
import { followProjects } from './projects';
import { createServiceRequests } from './requests';
import type { ServiceSettings } from './settings';
import type { ProjectRow, Session } from './types';

const cloud = inject('localcloud');
const settings: ServiceSettings = {
  backendUrl: cloud.backendUrl,
  backendPublicKey: cloud.backendPublicKey,
  serviceBaseUrl: cloud.serviceBaseUrl,
};

let mediaDir: string;
let clipPath: string;
let speechBase64: string;

beforeAll(() => {
  mediaDir = mkdtempSync(join(tmpdir(), 'quarlo-cloud-'));
  clipPath = join(mediaDir, 'clip.mp4');
  // Four seconds of picture and tone, with a pause in the middle for the planner to find.
  execFileSync('ffmpeg', [
    '-v', 'error', '-f', 'lavfi', '-i', 'testsrc2=size=320x240:rate=25:d=4',
    '-f', 'lavfi', '-i', 'sine=frequency=440:d=4,volume=enable=between(t\\,1.5\\,2.5):volume=0',
    '-shortest', '-c:v', 'libx264', '-preset', 'ultrafast', '-c:a', 'aac', clipPath,
  ]);
  const wav = join(mediaDir, 'speech.wav');
  const mp3 = join(mediaDir, 'speech.mp3');
  execFileSync('espeak-ng', ['-w', wav, 'hello world this is a test of the transcription service']);
  // The same form the native side hands over: 16 kHz mono MP3.
  execFileSync('ffmpeg', ['-v', 'error', '-i', wav, '-ar', '16000', '-ac', '1', '-c:a', 'libmp3lame', mp3]);
  speechBase64 = readFileSync(mp3).toString('base64');
});

afterAll(() => {
  rmSync(mediaDir, { recursive: true, force: true });
});

let counter = 0;
function newAccount() {
  counter += 1;
  return { email: `user${counter}-${Date.now()}@example.test`, password: 'correct horse battery 9', name: `User ${counter}` };
}

/**
 * Resolves with the first session the change subscription reports that
 * `accept` takes; a new subscriber first hears the current session.
 */
function nextChange(client: BackendCloudClient, accept: (session: Session | null) => boolean) {
  return new Promise<Session | null>((resolve) => {
    const stop = client.onSessionChange((session) => {
      if (!accept(session)) return;
      // Unsubscribing inside the callback is fine; deferred to keep the notifier's loop simple.
      setTimeout(stop, 0);
      resolve(session);
    });
  });
}

async function addProject(client: BackendCloudClient, name: string) {
  const { error } = await client.backend.from('projects').insert({ name });
  expect(error).toBeNull();
}

describe('one user from sign-up to sign-out', () => {
  const account = newAccount();
  const client = createCloudClient(settings);
  let accessToken = '';

  it('signs up and starts a session for that user', async () => {
    const signedIn = nextChange(client, (session) => session !== null);
    expect(await client.accountSignUp(account.email, account.password, account.name)).toEqual({ error: null });
    const changed = await signedIn;
    const session = await client.currentSession();
    expect(session?.user.email).toBe(account.email);
    expect(changed?.user.id).toBe(session?.user.id);
    expect((session?.user as { user_metadata?: unknown }).user_metadata).toMatchObject({ full_name: account.name });
    accessToken = session?.access_token ?? '';
    expect(accessToken.split('.')).toHaveLength(3);
  });

  it('lists only this user\'s projects, newest first', async () => {
    expect(await client.listProjects()).toEqual([]);
    await addProject(client, 'First cut');
    await addProject(client, 'Second cut');
    const projects = await client.listProjects();
    expect(projects.map((row) => row.name)).toEqual(['Second cut', 'First cut']);
    for (const row of projects) {
      expect(Object.keys(row).sort()).toEqual(['id', 'name', 'status', 'updated_at']);
    }
  });

  it('gets a plan for a real clip, with and without a project', async () => {
    const [project] = await client.listProjects();
    for (const projectId of [project?.id, undefined]) {
      const plan = await client.requestPlan({
        command: '  add a dynamic zoom and a cinematic look ',
        mediaId: clipPath,
        durationSec: 4,
        projectId,
        locale: 'en',
      });
      expect(Array.isArray(plan.steps)).toBe(true);
      expect(plan.steps?.length).toBeGreaterThan(0);
      expect(typeof plan.modelUsed).toBe('string');
    }
  });

  it('transcribes a spoken MP3 into timed words, saying how far it is meanwhile', async () => {
    const [project] = await client.listProjects();
    const progressId = 'cloud-test-7d1e';
    const seen: Array<{ doneSec: number; totalSec: number }> = [];
    let running = true;
    const polling = (async () => {
      while (running) {
        const progress = await client.transcriptionProgress?.(progressId);
        if (progress) seen.push(progress);
        await new Promise((resolve) => setTimeout(resolve, 20));
      }
    })();
    const result = await client.transcribeAudio(speechBase64, clipPath, project?.id, { progressId });
    running = false;
    await polling;
    expect(seen.length).toBeGreaterThan(0);
    for (const progress of seen) {
      if (progress.totalSec > 0) expect(progress.doneSec).toBeLessThanOrEqual(progress.totalSec);
      else expect(progress.doneSec).toBe(0);
    }
    expect(await client.transcriptionProgress?.(progressId)).toBeNull();
    expect(result.words?.length).toBeGreaterThan(0);
    // Synthetic speech is not recognised word for word; what matters is timed words in order.
    let previousStart = 0;
    for (const word of result.words ?? []) {
      expect(word.text).toMatch(/\S/);
      expect(word.startMs).toBeGreaterThanOrEqual(previousStart);
      expect(word.endMs).toBeGreaterThanOrEqual(word.startMs);
      expect(word.endMs).toBeLessThan(10000);
      previousStart = word.startMs;
    }
  });

  it('service errors come back as the exact failure texts', async () => {
    // A command with nothing to act on is refused by the planner.
    await expect(
      client.requestPlan({ command: 'zzz qqq', mediaId: clipPath, durationSec: 4, locale: 'en' }),
    ).rejects.toThrow(/^plan request failed \(4\d\d\)$/);
    // Bytes that are not audio.
    await expect(client.transcribeAudio(btoa('not an mp3 at all'), clipPath)).rejects.toThrow(
      /^transcribe request failed \(4\d\d\)$/,
    );
  });

  it('signs out: no session, requests refused before sending, the old token answered with 401', async () => {
    const signedOut = nextChange(client, (session) => session === null);
    await client.accountSignOut();
    expect(await signedOut).toBeNull();
    expect(await client.currentSession()).toBeNull();
    expect(await client.listProjects()).toEqual([]);
    await expect(
      client.requestPlan({ command: 'zoom', mediaId: clipPath, durationSec: 4, locale: 'en' }),
    ).rejects.toThrow(new Error('not signed in'));
    await expect(client.transcribeAudio(speechBase64, clipPath)).rejects.toThrow(new Error('not signed in'));

    const withOldToken = createServiceRequests(settings.serviceBaseUrl, async () => accessToken);
    await expect(
      withOldToken.requestPlan({ command: 'zoom', mediaId: clipPath, durationSec: 4, locale: 'en' }),
    ).rejects.toMatchObject({ message: 'plan request failed (401)', status: 401 });
    await expect(withOldToken.transcribeAudio(speechBase64, clipPath)).rejects.toMatchObject({
      message: 'transcribe request failed (401)',
      status: 401,
    });
  });

  it('signs out on this computer when the service cannot be reached', async () => {
    // The account service behind a relay that the test can cut.
    const backend = new URL(settings.backendUrl);
    const relay = createServer((request, response) => {
      const upstream = httpRequest(
        { host: backend.hostname, port: backend.port, path: request.url, method: request.method, headers: { ...request.headers, host: backend.host } },
        (answer) => {
          response.writeHead(answer.statusCode ?? 502, answer.headers);
          answer.pipe(response);
        },
      );
      upstream.on('error', () => response.destroy());
      request.pipe(upstream);
    });
    await new Promise<void>((resolve) => relay.listen(0, '127.0.0.1', resolve));
    const relayed = createCloudClient({ ...settings, backendUrl: `http://127.0.0.1:${(relay.address() as AddressInfo).port}` });
    expect(await relayed.accountSignIn(account.email, account.password)).toEqual({ error: null });
    relay.closeAllConnections();
    await new Promise((resolve) => relay.close(resolve));

    const signedOut = nextChange(relayed, (session) => session === null);
    await relayed.accountSignOut();
    expect(await signedOut).toBeNull();
    expect(await relayed.currentSession()).toBeNull();
  });

  it('signs back in with the password; a wrong one gives the service message', async () => {
    // The message as the service words it, and the error itself, whose code tells the cases apart.
    expect(await client.accountSignIn(account.email, 'wrong password 1')).toMatchObject({
      error: 'Invalid login credentials',
      failure: { code: 'invalid_credentials' },
    });
    expect(await client.accountSignUp(account.email, account.password, account.name)).toMatchObject({
      error: 'User already registered',
      failure: { code: 'user_already_exists' },
    });
    expect(await client.accountSignIn(account.email, account.password)).toEqual({ error: null });
    expect((await client.listProjects()).map((row) => row.name)).toEqual(['Second cut', 'First cut']);
    await client.accountSignOut();
  });
});

describe('project list and the signed-in user', () => {
  it('another user sees none of the first user\'s projects', async () => {
    const first = createCloudClient(settings);
    const second = createCloudClient(settings);
    const a = newAccount();
    const b = newAccount();
    await first.accountSignUp(a.email, a.password, a.name);
    await second.accountSignUp(b.email, b.password, b.name);
    await addProject(first, 'Private to A');
    await addProject(second, 'Private to B');
    expect((await first.listProjects()).map((row) => row.name)).toEqual(['Private to A']);
    expect((await second.listProjects()).map((row) => row.name)).toEqual(['Private to B']);
    await Promise.all([first.accountSignOut(), second.accountSignOut()]);
  });

  it('a token refresh keeps the user and does not reload the list; a new user does', async () => {
    const client = createCloudClient(settings);
    const a = newAccount();
    const b = newAccount();
    await client.accountSignUp(b.email, b.password, b.name);
    await addProject(client, 'B project');
    await client.accountSignOut();
    await client.accountSignUp(a.email, a.password, a.name);
    await addProject(client, 'A project');

    let loads = 0;
    const counted = { ...client, listProjects: () => ((loads += 1), client.listProjects()) };
    const lists: ProjectRow[][] = [];
    let delivered: () => void = () => {};
    const stop = followProjects(counted, (rows) => {
      lists.push(rows);
      delivered();
    });
    await new Promise<void>((resolve) => (delivered = resolve));
    expect(lists.map((rows) => rows.map((row) => row.name))).toEqual([['A project']]);

    const before = await client.backend.auth.getSession();
    const refreshed = new Promise<string | undefined>((resolve) => {
      const { data } = client.backend.auth.onAuthStateChange((event, session) => {
        if (event !== 'TOKEN_REFRESHED') return;
        setTimeout(() => data.subscription.unsubscribe(), 0);
        resolve(session?.user.id);
      });
    });
    const { data, error } = await client.backend.auth.refreshSession();
    expect(error).toBeNull();
    expect(await refreshed).toBe(before.data.session?.user.id);
    // The refresh token is what rotates; the access token may come out identical.
    expect(data.session?.refresh_token).not.toBe(before.data.session?.refresh_token);
    // The refreshed session still reads the backend.
    expect((await client.listProjects()).map((row) => row.name)).toEqual(['A project']);
    expect(loads).toBe(1);

    const signedOut = new Promise<void>((resolve) => (delivered = resolve));
    await client.accountSignOut();
    await signedOut;
    const switched = new Promise<void>((resolve) => (delivered = resolve));
    expect(await client.accountSignIn(b.email, b.password)).toEqual({ error: null });
    await switched;
    expect(loads).toBe(2);
    expect(lists.map((rows) => rows.map((row) => row.name))).toEqual([['A project'], [], ['B project']]);
    stop();
    await client.accountSignOut();
  });

  it('a list that cannot be read is empty, not an error', async () => {
    const wrongKey = createCloudClient({ ...settings, backendPublicKey: 'not-the-key' });
    expect(await wrongKey.listProjects()).toEqual([]);
    expect((await wrongKey.accountSignIn('nobody@example.test', 'whatever 123')).error).toEqual(expect.any(String));
  });
});
