// The local cloud over real HTTP: sign-in, the plan request for a 10-minute
// source, and transcription of the PocketSphinx test recordings (real-time
// factor and word error rate against their reference transcripts).
import { spawn, type ChildProcess } from 'node:child_process';
import { existsSync, mkdtempSync, readFileSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { fixed, freePort, nowMs, plainRow, probeDurationSec, runChecked, runs, summarize, waitFor, withSpread, type Row } from './common';

export interface LocalCloud {
  settings: { QUARLO_BACKEND_URL: string; QUARLO_BACKEND_PUBLIC_KEY: string; QUARLO_SERVICE_BASE_URL: string };
  stop(): void;
}

export async function startLocalCloud(program: string): Promise<LocalCloud> {
  const dataDir = mkdtempSync(join(tmpdir(), 'quarlo-bench-cloud-'));
  const port = await freePort();
  const args = ['--port', String(port), '--data-dir', dataDir];
  const config = JSON.parse((await runChecked(program, [...args, '--print-config'])).stdout) as Record<string, string>;
  const server: ChildProcess = spawn(program, args, { stdio: 'ignore' });
  const backendUrl = config.backendUrl!;
  await waitFor('the local cloud', async () => {
    try {
      return (await fetch(`${backendUrl}/health`)).ok;
    } catch {
      return false;
    }
  }, 20_000);
  return {
    settings: {
      QUARLO_BACKEND_URL: backendUrl,
      QUARLO_BACKEND_PUBLIC_KEY: config.backendPublicKey!,
      QUARLO_SERVICE_BASE_URL: config.serviceBaseUrl!,
    },
    stop() {
      server.kill();
      rmSync(dataDir, { recursive: true, force: true });
    },
  };
}

/** Lower-case words without punctuation; a recogniser's "(2)" variants and fillers are already gone. */
function words(text: string): string[] {
  return text.toLowerCase().replace(/[^a-z' ]+/g, ' ').split(/\s+/).filter(Boolean);
}

/** Word-level edit distance. */
function editDistance(reference: string[], hypothesis: string[]): number {
  let previous = Array.from({ length: hypothesis.length + 1 }, (_, j) => j);
  for (let i = 1; i <= reference.length; i++) {
    const current = [i];
    for (let j = 1; j <= hypothesis.length; j++) {
      const substitution = previous[j - 1]! + (reference[i - 1] === hypothesis[j - 1] ? 0 : 1);
      current.push(Math.min(substitution, previous[j]! + 1, current[j - 1]! + 1));
    }
    previous = current;
  }
  return previous[hypothesis.length]!;
}

async function post(url: string, body: unknown, headers: Record<string, string>): Promise<{ ms: number; json: unknown }> {
  const started = nowMs();
  const response = await fetch(url, { method: 'POST', headers: { 'content-type': 'application/json', ...headers }, body: JSON.stringify(body) });
  const json = (await response.json()) as unknown;
  const ms = nowMs() - started;
  if (!response.ok) throw new Error(`${url} answered ${response.status}: ${JSON.stringify(json)}`);
  return { ms, json };
}

export async function cloudFigures(cloud: LocalCloud, longSource: string, testData: string, log: (line: string) => void): Promise<Row[]> {
  const { QUARLO_BACKEND_URL: backend, QUARLO_BACKEND_PUBLIC_KEY: key, QUARLO_SERVICE_BASE_URL: service } = cloud.settings;
  const rows: Row[] = [];
  const account = { email: `bench-${Date.now()}@example.com`, password: 'bench-password-1' };
  await post(`${backend}/auth/v1/signup`, account, { apikey: key });

  log('cloud: sign-in');
  const signIns: number[] = [];
  let token = '';
  for (let i = 0; i < runs(20); i++) {
    const answer = await post(`${backend}/auth/v1/token?grant_type=password`, account, { apikey: key });
    signIns.push(answer.ms);
    token = (answer.json as { access_token: string }).access_token;
  }
  rows.push(plainRow('Local cloud: sign-in (password grant)', withSpread(summarize(signIns), 'ms', 1), 'HTTP round trip on 127.0.0.1'));

  log('cloud: plan requests');
  const plans: number[] = [];
  const duration = probeDurationSec(longSource);
  // Each request analyses the whole source with FFmpeg: few runs.
  for (let i = 0; i < runs(2); i++) {
    const answer = await post(
      `${service}/api/prompt/plan`,
      { command: 'Cut the silences, punch in on key moments and add captions', mediaId: longSource, durationSec: duration, locale: 'en' },
      { authorization: `Bearer ${token}` },
    );
    plans.push(answer.ms);
  }
  rows.push(plainRow('Local cloud: plan for a 10-minute source', withSpread(summarize(plans.map((ms) => ms / 1000)), 's', 1), 'the planner runs FFmpeg scene and silence detection over the whole source'));

  const librivox = join(testData, 'librivox');
  if (!existsSync(join(librivox, 'transcription'))) {
    rows.push(plainRow('Local cloud: transcription', 'not measured', `no test recordings at ${librivox}`));
    return rows;
  }
  log('cloud: transcription of the test recordings');
  const work = mkdtempSync(join(tmpdir(), 'quarlo-bench-speech-'));
  try {
    let audioSec = 0;
    let processingMs = 0;
    let errors = 0;
    let referenceWords = 0;
    const references = readFileSync(join(librivox, 'transcription'), 'utf8').split('\n').filter(Boolean);
    for (const line of references) {
      const match = /^(.*)\(([^)]+)\)\s*$/.exec(line);
      if (!match) continue;
      const reference = words(match[1]!.replace(/<\/?s>/g, ''));
      const wav = join(librivox, `${match[2]!.trim()}.wav`);
      // The same hand-off the editor makes: 16 kHz mono MP3.
      const mp3 = join(work, 'speech.mp3');
      await runChecked('ffmpeg', ['-hide_banner', '-nostdin', '-y', '-loglevel', 'error', '-i', wav, '-vn', '-ac', '1', '-ar', '16000', '-c:a', 'libmp3lame', '-b:a', '64k', mp3]);
      audioSec += probeDurationSec(wav);
      const form = new FormData();
      form.append('audio', new Blob([readFileSync(mp3)], { type: 'audio/mpeg' }), 'audio.mp3');
      form.append('mediaId', wav);
      const started = nowMs();
      const response = await fetch(`${service}/api/transcribe`, { method: 'POST', headers: { authorization: `Bearer ${token}` }, body: form });
      const answer = (await response.json()) as { words?: Array<{ text: string }> };
      processingMs += nowMs() - started;
      if (!response.ok || !answer.words) throw new Error(`transcription answered ${response.status}: ${JSON.stringify(answer)}`);
      errors += editDistance(reference, words(answer.words.map((word) => word.text).join(' ')));
      referenceWords += reference.length;
    }
    rows.push(
      plainRow(
        'Local cloud: transcription real-time factor',
        `${fixed(processingMs / 1000 / audioSec, 3)} (${fixed(processingMs / 1000, 1)} s for ${fixed(audioSec, 1)} s of speech)`,
        'PocketSphinx US English; upload and decode included',
      ),
      plainRow('Local cloud: transcription word error rate', `${fixed((errors / referenceWords) * 100, 1)} % (${errors} / ${referenceWords} words)`, `${references.length} LibriVox test recordings`),
    );
  } finally {
    rmSync(work, { recursive: true, force: true });
  }
  return rows;
}
