// The AI routes of a running local cloud, as the editor calls them: plans for
// English and Arabic commands on a generated clip, laid out by the editor's
// render compiler and rendered once by FFmpeg; and a transcription upload.
import { spawnSync } from 'node:child_process';
import { mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { afterAll, beforeAll, describe, expect, inject, it } from 'vitest';
import { buildRenderJob, buildSegments, placeTransitions, type EditPlan } from '../../page/render/index';

const cloud = inject('localcloud');
const DURATION_SEC = 7.3;
let workDir = '';
let clip = '';
let token = '';

function run(program: string, args: string[]): string {
  const result = spawnSync(program, args, { encoding: 'utf8', maxBuffer: 64 * 1024 * 1024 });
  if (result.error) throw result.error;
  if (result.status !== 0) throw new Error(`${program} failed: ${result.stderr.slice(-2000)}`);
  return result.stdout;
}

beforeAll(async () => {
  workDir = mkdtempSync(join(tmpdir(), 'localcloud-plans-'));
  clip = join(workDir, 'talk.mp4');
  // Tone 0–2 s, pause 2–3 s, tone 3–5 s, pause 5–5.3 s, tone 5.3–7.3 s; red turns blue at 3.5 s.
  run('ffmpeg', [
    '-hide_banner', '-loglevel', 'error', '-nostdin', '-y', '-filter_complex',
    'sine=f=440:d=2[a1];anullsrc=r=48000:cl=mono,atrim=duration=1[s1];sine=f=440:d=2[a2];' +
      'anullsrc=r=48000:cl=mono,atrim=duration=0.3[s2];sine=f=440:d=2[a3];[a1][s1][a2][s2][a3]concat=n=5:v=0:a=1[a];' +
      'color=c=red:s=320x240:r=30:d=3.5[v1];color=c=blue:s=320x240:r=30:d=3.8[v2];[v1][v2]concat=n=2:v=1:a=0[v]',
    '-map', '[v]', '-map', '[a]', '-c:v', 'libx264', '-preset', 'ultrafast', '-pix_fmt', 'yuv420p', '-c:a', 'aac', clip,
  ]);
  const res = await fetch(`${cloud.backendUrl}/auth/v1/signup`, {
    method: 'POST',
    headers: { apikey: cloud.backendPublicKey, 'content-type': 'application/json' },
    body: JSON.stringify({ email: `planner-${Date.now()}@example.com`, password: 'planner-pass' }),
  });
  token = ((await res.json()) as { access_token: string }).access_token;
});

afterAll(() => {
  if (workDir) rmSync(workDir, { recursive: true, force: true });
});

async function requestPlan(command: string, locale: 'en' | 'ar', bearer = token): Promise<Response> {
  return fetch(`${cloud.serviceBaseUrl}/api/prompt/plan`, {
    method: 'POST',
    headers: { 'content-type': 'application/json', authorization: `Bearer ${bearer}` },
    body: JSON.stringify({ command, mediaId: clip, durationSec: DURATION_SEC, locale }),
  });
}

const commands: Array<[string, 'en' | 'ar']> = [
  ['Edit as a fast-paced story vlog: punchy jump cuts, punch-in zooms on my reactions, heavy b-roll, and kinetic captions.', 'en'],
  ['اصنع تريلر سينمائي: كشوفات درامية، وقطعات إيقاعية سريعة تتصاعد نحو الذروة، وتدرّج لوني سينمائي.', 'ar'],
  ['Make a clean vertical explainer short: calm pacing, minimal purposeful cuts, and clean legible captions.', 'en'],
  ['مونتاج بودكاست طويل: إيقاع ثابت، وإزالة دقيقة للصمت، وتقريب بسيط، وترجمة نظيفة.', 'ar'],
  ['remove silences, wipe between cuts, noir, TikTok', 'en'],
  ['أزل الصمت مع انتقال انزلاق ولون دافئ', 'ar'],
];

describe('plans', () => {
  it.each(commands)('%s', async (command, locale) => {
    const res = await requestPlan(command, locale);
    expect(res.status).toBe(200);
    const plan = (await res.json()) as EditPlan & { modelUsed: string };
    expect(plan.modelUsed).toMatch(/^quarlo-local-planner\//);
    expect(plan.steps.length).toBeGreaterThan(0);
    // Every transition the planner sends lands on a boundary the compiler computes.
    const segments = buildSegments(plan, DURATION_SEC);
    const transitions = plan.steps.filter((s) => s.type === 'transition');
    expect(placeTransitions(plan, segments).size).toBe(transitions.length);
    for (const segment of segments) expect(segment.inEndMs ?? Infinity).toBeLessThanOrEqual(DURATION_SEC * 1000);
  });

  it.each([
    ['en', 'Captions were left out. '],
    ['ar', 'لم تُضف الترجمة. '],
  ] as const)('a plan whose captions could not be made says why (%s)', async (locale, opening) => {
    // Tones are no speech the offline recogniser can read: the cuts come, the captions do not.
    const res = await requestPlan('remove silences and add captions', locale);
    expect(res.status).toBe(200);
    const plan = (await res.json()) as EditPlan & { notice?: string };
    expect(plan.steps.some((s) => s.type === 'caption')).toBe(false);
    expect(plan.steps.filter((s) => s.type === 'keep').length).toBeGreaterThan(1);
    expect(plan.notice?.startsWith(opening)).toBe(true);
  });

  it('renders a planned edit with FFmpeg', async () => {
    const plan = (await (await requestPlan('remove silences, crossfade between cuts, warm look, punch-in zoom', 'en')).json()) as EditPlan;
    const segments = buildSegments(plan, DURATION_SEC);
    expect(segments.length).toBe(2);
    const expectedMs = segments.reduce((sum, s) => sum + ((s.inEndMs ?? 0) - s.inStartMs), 0);
    const outputPath = join(workDir, 'planned.mp4');
    const job = buildRenderJob({
      inputPath: clip,
      outputPath,
      assPath: join(workDir, 'planned.ass'),
      plan,
      render: { preset: plan.renderPreset, quality: '1080p', burnCaptions: false, proxy: true },
      sourceDurationSec: DURATION_SEC,
      sourceDimensions: { width: 320, height: 240 },
      sourceHasAudio: true,
    });
    if (job.ass) writeFileSync(job.ass.path, job.ass.content, 'utf8');
    run('ffmpeg', job.args);
    const seconds = Number(run('ffprobe', ['-v', 'error', '-show_entries', 'format=duration', '-of', 'csv=p=0', outputPath]));
    expect(Math.abs(seconds * 1000 - expectedMs)).toBeLessThan(100);
    // The render held the event loop longer than the server keeps an idle
    // connection; let the client see that close before its next request.
    await new Promise((resolve) => setTimeout(resolve, 100));
  });

  it('answers failures as JSON: no token, an unknown command, unreadable media', async () => {
    const anonymous = await requestPlan('zoom in', 'en', cloud.backendPublicKey);
    expect(anonymous.status).toBe(401);
    const unknown = await requestPlan('what is the weather', 'en');
    expect(unknown.status).toBe(422);
    expect(((await unknown.json()) as { message: string }).message).toMatch(/could not be understood/);
    const unreadable = await fetch(`${cloud.serviceBaseUrl}/api/prompt/plan`, {
      method: 'POST',
      headers: { 'content-type': 'application/json', authorization: `Bearer ${token}` },
      body: JSON.stringify({ command: 'zoom', mediaId: join(workDir, 'missing.mp4'), durationSec: 3, locale: 'en' }),
    });
    expect(unreadable.status).toBe(422);
  });
});

describe('transcription', () => {
  it('answers the words of an uploaded MP3 in source time', async () => {
    const wav = join(workDir, 'speech.wav');
    const mp3 = join(workDir, 'speech.mp3');
    run('espeak-ng', ['-v', 'en-us', '-s', '140', '-w', wav, 'good morning everyone and welcome back']);
    run('ffmpeg', ['-hide_banner', '-loglevel', 'error', '-nostdin', '-y', '-i', wav, '-af', 'adelay=1500:all=1',
      '-ac', '1', '-ar', '16000', '-c:a', 'libmp3lame', mp3]);
    const form = new FormData();
    form.append('audio', new Blob([readFileSync(mp3)], { type: 'audio/mpeg' }), 'audio.mp3');
    form.append('mediaId', '/videos/talk.mp4');
    const res = await fetch(`${cloud.serviceBaseUrl}/api/transcribe`, {
      method: 'POST',
      headers: { authorization: `Bearer ${token}` },
      body: form,
    });
    expect(res.status).toBe(200);
    const { words } = (await res.json()) as { words: Array<{ text: string; startMs: number; endMs: number }> };
    expect(words.length).toBeGreaterThanOrEqual(3);
    expect(words[0]!.startMs).toBeGreaterThanOrEqual(1300);
    for (const w of words) expect(w.endMs).toBeGreaterThan(w.startMs);
  });
});
