import { createServer, type IncomingHttpHeaders, type Server } from 'node:http';
import type { AddressInfo } from 'node:net';
import { afterAll, beforeAll, beforeEach, describe, expect, it } from 'vitest';
import { createServiceRequests } from './requests';
import type { PlanRequestInput } from './types';

interface Received {
  method: string;
  url: string;
  headers: IncomingHttpHeaders;
  body: Buffer;
}

// A real HTTP server: what the service would see on the wire.
let server: Server;
let baseUrl: string;
let received: Received[] = [];
let answer: { status: number; body: string } = { status: 200, body: '{"steps":[]}' };

beforeAll(async () => {
  server = createServer((req, res) => {
    const chunks: Buffer[] = [];
    req.on('data', (chunk: Buffer) => chunks.push(chunk));
    req.on('end', () => {
      received.push({ method: req.method ?? '', url: req.url ?? '', headers: req.headers, body: Buffer.concat(chunks) });
      res.writeHead(answer.status, { 'content-type': 'application/json' });
      res.end(answer.body);
    });
  });
  await new Promise<void>((resolve) => server.listen(0, '127.0.0.1', resolve));
  baseUrl = `http://127.0.0.1:${(server.address() as AddressInfo).port}`;
});

afterAll(async () => {
  await new Promise((resolve) => server.close(resolve));
});

beforeEach(() => {
  received = [];
  answer = { status: 200, body: '{"steps":[]}' };
});

const signedIn = () => createServiceRequests(baseUrl, async () => 'token-abc');
const signedOut = () => createServiceRequests(baseUrl, async () => null);

const planInput: PlanRequestInput = {
  command: '  make it punchy \n',
  mediaId: '/videos/talk.mp4',
  durationSec: 12.345,
  projectId: 'p-1',
  locale: 'ar',
};

// "ID3" followed by bytes that are not valid UTF-8, so any text re-encoding shows.
const AUDIO = Buffer.from([0x49, 0x44, 0x33, 0x04, 0x00, 0xff, 0xfe, 0x80, 0x00, 0x7f]);

async function formOf(request: Received): Promise<FormData> {
  return new Response(new Uint8Array(request.body), { headers: { 'content-type': String(request.headers['content-type']) } }).formData();
}

describe('plan request', () => {
  it('posts the trimmed command with the fields in order and the bearer token', async () => {
    answer = { status: 200, body: '{"steps":[{"type":"cut"}],"renderPreset":"shorts_9_16","modelUsed":"m1","extra":1}' };
    const plan = await signedIn().requestPlan(planInput);
    expect(plan).toEqual({ steps: [{ type: 'cut' }], renderPreset: 'shorts_9_16', modelUsed: 'm1', extra: 1 });
    expect(received).toHaveLength(1);
    const [request] = received;
    expect(request?.method).toBe('POST');
    expect(request?.url).toBe('/api/prompt/plan');
    expect(request?.headers['content-type']).toBe('application/json');
    expect(request?.headers.authorization).toBe('Bearer token-abc');
    expect(request?.body.toString()).toBe(
      '{"command":"make it punchy","mediaId":"/videos/talk.mp4","durationSec":12.345,"projectId":"p-1","locale":"ar"}',
    );
  });

  it.each([undefined, ''])('leaves projectId out when no project is selected (%j)', async (projectId) => {
    await signedIn().requestPlan({ ...planInput, projectId, locale: 'en' });
    expect(received[0]?.body.toString()).toBe(
      '{"command":"make it punchy","mediaId":"/videos/talk.mp4","durationSec":12.345,"locale":"en"}',
    );
  });

  it('carries the plan on screen last, so a follow-up command edits it', async () => {
    const steps = [{ type: 'keep' as const, range: { mediaAssetId: 'm', startMs: 0, endMs: 900 } }];
    await signedIn().requestPlan({ ...planInput, currentPlan: { steps, renderPreset: 'shorts_9_16' } });
    expect(received[0]?.body.toString()).toBe(
      '{"command":"make it punchy","mediaId":"/videos/talk.mp4","durationSec":12.345,"projectId":"p-1","locale":"ar",' +
        '"currentPlan":{"steps":[{"type":"keep","range":{"mediaAssetId":"m","startMs":0,"endMs":900}}],"renderPreset":"shorts_9_16"}}',
    );
  });

  it('an aborted request ends with the abort, for both requests', async () => {
    const stopped = new AbortController();
    stopped.abort();
    await expect(signedIn().requestPlan({ ...planInput, signal: stopped.signal })).rejects.toMatchObject({ name: 'AbortError' });
    await expect(signedIn().transcribeAudio('QUJD', '/videos/talk.mp4', undefined, { signal: stopped.signal })).rejects.toMatchObject({
      name: 'AbortError',
    });
    expect(received).toHaveLength(0);
  });

  it.each([
    [401, 'plan request failed (401)'],
    [500, 'plan request failed (500)'],
    [404, 'plan request failed (404)'],
  ])('a %i answer fails with "%s"', async (status, message) => {
    answer = { status, body: '{"steps":[]}' };
    await expect(signedIn().requestPlan(planInput)).rejects.toMatchObject({ message, status, serviceMessage: null });
    expect(String(await signedIn().requestPlan(planInput).catch((failure: unknown) => failure))).toBe(`Error: ${message}`);
  });

  it("keeps the service's own explanation of a failure for the user", async () => {
    answer = { status: 422, body: '{"code":"unprocessable","message":"لا يمكن فهم الأمر"}' };
    await expect(signedIn().requestPlan(planInput)).rejects.toMatchObject({
      message: 'plan request failed (422)',
      status: 422,
      serviceMessage: 'لا يمكن فهم الأمر',
    });
  });

  it.each([
    ['null', 'null'],
    ['an array', '[{"type":"cut"}]'],
    ['no steps', '{"modelUsed":"m1"}'],
    ['steps not a list', '{"steps":{"0":{}}}'],
  ])('an answer with %s is refused with a clear error', async (_name, body) => {
    answer = { status: 200, body };
    await expect(signedIn().requestPlan(planInput)).rejects.toThrow(new Error('plan response has no steps'));
  });

  it('a body that is not JSON fails with the parser error', async () => {
    answer = { status: 200, body: '<html>oops</html>' };
    await expect(signedIn().requestPlan(planInput)).rejects.toThrow(SyntaxError);
  });
});

describe('transcription upload', () => {
  it('sends the decoded MP3, media id and project as multipart parts in order', async () => {
    answer = { status: 200, body: '{"words":[{"text":"hi","startMs":0,"endMs":300}]}' };
    const result = await signedIn().transcribeAudio(AUDIO.toString('base64'), '/videos/talk.mp4', 'p-9');
    expect(result).toEqual({ words: [{ text: 'hi', startMs: 0, endMs: 300 }] });

    const [request] = received;
    expect(request?.url).toBe('/api/transcribe');
    expect(request?.headers.authorization).toBe('Bearer token-abc');
    expect(request?.headers['content-type']).toMatch(/^multipart\/form-data; boundary=/);
    const form = await formOf(request!);
    expect([...form.keys()]).toEqual(['audio', 'mediaId', 'projectId']);
    const audio = form.get('audio') as File;
    expect(audio.name).toBe('audio.mp3');
    expect(audio.type).toBe('audio/mpeg');
    expect(Buffer.from(await audio.arrayBuffer())).toEqual(AUDIO);
    expect(form.get('mediaId')).toBe('/videos/talk.mp4');
    expect(form.get('projectId')).toBe('p-9');
  });

  it('names the language for the service\'s refusals in a last part', async () => {
    await signedIn().transcribeAudio(AUDIO.toString('base64'), '/videos/talk.mp4', 'p-9', { locale: 'ar' });
    const form = await formOf(received[0]!);
    expect([...form.keys()]).toEqual(['audio', 'mediaId', 'projectId', 'locale']);
    expect(form.get('locale')).toBe('ar');
  });

  it('names the transcription for its progress in a part of its own, and asks for the progress by that name', async () => {
    await signedIn().transcribeAudio(AUDIO.toString('base64'), '/videos/talk.mp4', undefined, { locale: 'en', progressId: 'a1b2c3d4-e5' });
    const form = await formOf(received[0]!);
    expect([...form.keys()]).toEqual(['audio', 'mediaId', 'locale', 'progressId']);
    expect(form.get('progressId')).toBe('a1b2c3d4-e5');

    answer = { status: 200, body: '{"doneSec":12.5,"totalSec":50}' };
    expect(await signedIn().transcriptionProgress('a1b2c3d4-e5')).toEqual({ doneSec: 12.5, totalSec: 50 });
    expect(received[1]).toMatchObject({ method: 'GET', url: '/api/transcribe/progress?id=a1b2c3d4-e5' });
    expect(received[1]!.headers.authorization).toBe('Bearer token-abc');
  });

  it.each([
    [404, '{"code":"not_found"}'],
    [200, '{"doneSec":"half"}'],
    [200, '{"doneSec":-1,"totalSec":5}'],
    [200, 'not json'],
  ])('a progress answer %i %s reads as no progress', async (status, body) => {
    answer = { status, body };
    expect(await signedIn().transcriptionProgress('a1b2c3d4-e5')).toBeNull();
  });

  it('has no projectId part when no project is selected', async () => {
    await signedIn().transcribeAudio(AUDIO.toString('base64'), '/videos/talk.mp4');
    const form = await formOf(received[0]!);
    expect([...form.keys()]).toEqual(['audio', 'mediaId']);
  });

  it.each([
    [401, 'transcribe request failed (401)'],
    [500, 'transcribe request failed (500)'],
  ])('a %i answer fails with "%s"', async (status, message) => {
    answer = { status, body: '{}' };
    await expect(signedIn().transcribeAudio(AUDIO.toString('base64'), '/v.mp4')).rejects.toMatchObject({ message, status });
  });

  it('an answer without words gives an object without words', async () => {
    for (const body of ['{"text":"hello"}', 'null']) {
      answer = { status: 200, body };
      const result = await signedIn().transcribeAudio(AUDIO.toString('base64'), '/v.mp4');
      expect(result.words).toBeUndefined();
    }
  });

  it('malformed Base64 fails before anything is sent', async () => {
    await expect(signedIn().transcribeAudio('not base64!!', '/v.mp4')).rejects.toThrow();
    expect(received).toHaveLength(0);
  });
});

describe('without a session', () => {
  it('both requests fail with "not signed in" and send nothing', async () => {
    await expect(signedOut().requestPlan(planInput)).rejects.toThrow(new Error('not signed in'));
    expect(await signedOut().transcriptionProgress('a1b2c3d4-e5')).toBeNull();
    // Not even decoded: malformed audio still reports the missing session.
    await expect(signedOut().transcribeAudio('not base64!!', '/v.mp4')).rejects.toThrow(new Error('not signed in'));
    expect(received).toHaveLength(0);
  });

  it('the token is asked for again before every request', async () => {
    const tokens = ['first', 'second'];
    const requests = createServiceRequests(baseUrl, async () => tokens.shift() ?? null);
    await requests.requestPlan(planInput);
    await requests.transcribeAudio(AUDIO.toString('base64'), '/v.mp4');
    await expect(requests.requestPlan(planInput)).rejects.toThrow('not signed in');
    expect(received.map((request) => request.headers.authorization)).toEqual(['Bearer first', 'Bearer second']);
  });
});

describe('network failure', () => {
  it('surfaces the network error unchanged', async () => {
    const closed = createServer();
    await new Promise<void>((resolve) => closed.listen(0, '127.0.0.1', resolve));
    const port = (closed.address() as AddressInfo).port;
    await new Promise((resolve) => closed.close(resolve));
    const requests = createServiceRequests(`http://127.0.0.1:${port}`, async () => 'token');
    await expect(requests.requestPlan(planInput)).rejects.toThrow(TypeError);
  });
});
