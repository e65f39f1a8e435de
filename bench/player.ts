// The player's figures: the filmstrip and waveform commands on a 10-minute
// 1080p30 source (wall time, and the children's CPU time, each also as a
// ratio to one full decode of the same file by FFmpeg, alternated with them),
// the time from a seek to the new frame in the real program, and the
// program's memory while a 1080p file plays against the idle editor.
import { mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join, resolve } from 'node:path';
import { fixed, limitRow, plainRow, run, runChecked, runs, sleep, summarize, waitFor, withSpread, type Row } from './common';
import { close, Display, launch, memoryOf, type ShellSetup } from './shell';

interface Timed {
  wallSec: number;
  cpuSec: number;
}

/** Runs under GNU time: wall and user + system CPU of the program and the children it waited for. */
async function timed(program: string, args: string[], input?: string): Promise<Timed> {
  const shell = input === undefined ? ['/usr/bin/time', '-f', '%e %U %S', program, ...args] : ['sh', '-c', `printf '%s' "$0" | /usr/bin/time -f '%e %U %S' "$@" >/dev/null`, input, program, ...args];
  const finished = await run(shell[0]!, shell.slice(1), { timeoutMs: 30 * 60_000 });
  if (finished.code !== 0) throw new Error(`${program} failed: ${finished.stderr.trim().split('\n').slice(-3).join(' ')}`);
  const last = finished.stderr.trim().split('\n').at(-1)!.split(' ').map(Number);
  return { wallSec: last[0]!, cpuSec: last[1]! + last[2]! };
}

function callLines(path: string, call?: { command: string; args: Record<string, unknown> }): string {
  const lines = [JSON.stringify({ command: 'import_media', args: { path } })];
  if (call) lines.push(JSON.stringify({ command: call.command, args: { path, ...call.args } }));
  return lines.join('\n') + '\n';
}

async function nativeFigures(cmd: string, source: string, log: (line: string) => void): Promise<Row[]> {
  const thumbs: Timed[] = [];
  const waves: Timed[] = [];
  const imports: Timed[] = [];
  const decodes: Timed[] = [];
  const rounds = runs(3);
  for (let i = 0; i < rounds; i++) {
    // One full decode per two rounds: it is by far the longest run.
    if (i % 2 === 0) {
      log(`player: reference full decode ${i / 2 + 1}`);
      decodes.push(await timed('ffmpeg', ['-v', 'error', '-nostdin', '-i', source, '-f', 'null', '-']));
    }
    log(`player: filmstrip and waveform, round ${i + 1}`);
    imports.push(await timed(cmd, [], callLines(source)));
    thumbs.push(await timed(cmd, [], callLines(source, { command: 'media_thumbnails', args: { count: 60, height: 90 } })));
    waves.push(await timed(cmd, [], callLines(source, { command: 'media_waveform', args: { buckets: 2000 } })));
  }
  const importWall = summarize(imports.map((t) => t.wallSec)).median;
  const importCpu = summarize(imports.map((t) => t.cpuSec)).median;
  const decodeWall = summarize(decodes.map((t) => t.wallSec)).median;
  const decodeCpu = summarize(decodes.map((t) => t.cpuSec)).median;
  const row = (figure: string, values: Timed[], limitSec: number, target: string): Row => {
    // The import's probe runs in the same session; it is measured alone and taken off.
    const wall = summarize(values.map((t) => Math.max(0, t.wallSec - importWall)));
    const cpu = summarize(values.map((t) => Math.max(0, t.cpuSec - importCpu)));
    return limitRow(
      figure,
      withSpread(wall, 's', 2),
      wall.median,
      limitSec,
      target,
      `children's CPU ${fixed(cpu.median, 2)} s; ${fixed(wall.median / decodeWall, 3)} of a full decode's wall time (${fixed(decodeWall, 1)} s), ` +
        `${fixed(cpu.median / decodeCpu, 3)} of its CPU (${fixed(decodeCpu, 1)} s); the import's probe (${fixed(importWall, 2)} s) taken off`,
    );
  };
  return [
    row('Filmstrip: 60 thumbnails at height 90, 10-min 1080p30', thumbs, 3, '< 3 s'),
    row('Waveform: 2,000 buckets, 10-min 1080p30', waves, 2, '< 2 s'),
  ];
}

export async function signUpAndOpen(browser: Awaited<ReturnType<typeof launch>>['browser']): Promise<void> {
  const click = async (text: string) => browser.$(`//button[normalize-space(.)="${text}"]`).click();
  await browser.$(`//button[normalize-space(.)="Don't have an account? Sign up"]`).waitForExist({ timeout: 30_000 });
  await click("Don't have an account? Sign up");
  await browser.$('//input[@placeholder="Your name"]').setValue('Bench');
  await browser.$('input[type=email]').setValue(`bench-${Date.now()}@example.com`);
  await browser.$('input[type=password]').setValue('bench-pass');
  await click('Create account');
}

/** Waits until the player's <video> has the file loaded. */
export async function waitForVideo(browser: Awaited<ReturnType<typeof launch>>['browser']): Promise<void> {
  await waitFor(
    'the 1080p file in the player',
    async () =>
      (await browser.execute(() => {
        const video = document.querySelector<HTMLVideoElement>('[data-testid=player-video]');
        return !!video && video.readyState >= 2;
      })) === true,
    120_000,
  );
}

async function programFigures(setup: ShellSetup, source: string, log: (line: string) => void): Promise<Row[]> {
  const work = mkdtempSync(join(tmpdir(), 'quarlo-bench-player-'));
  const display = await Display.start();
  try {
    // Idle editor: signed in, nothing imported.
    log('player: idle editor memory');
    const idleLaunch = await launch(setup, display, join(work, 'idle'), {});
    let idle;
    try {
      await signUpAndOpen(idleLaunch.browser);
      await idleLaunch.browser.$('//button[normalize-space(.)="Import video"]').waitForExist({ timeout: 30_000 });
      await sleep(3000);
      idle = memoryOf(idleLaunch.programPid);
    } finally {
      await close(idleLaunch);
    }

    log('player: 1080p file playing; seeks');
    const started = await launch(setup, display, join(work, 'playing'), {}, [source]);
    try {
      const browser = started.browser;
      await signUpAndOpen(browser);
      await waitForVideo(browser);
      // The player switches to the proxy once it is made; seeks and playing are measured on it.
      const proxyBegan = Date.now();
      await waitFor(
        'the proxy in the player',
        async () => (await browser.execute(() => document.querySelector('[data-testid=proxy-status]')?.textContent === 'Quick playback')) === true,
        20 * 60_000,
      );
      const proxyReadySec = (Date.now() - proxyBegan) / 1000;
      await waitForVideo(browser);
      await browser.setTimeout({ script: 60_000 });
      // Twenty seeks to random points: from setting currentTime to the frame shown
      // (seeked, then the next painted frame). Each is alternated with FFmpeg
      // decoding the frame at the same point (an exact seek), the reference
      // that shares the machine's load of the moment.
      const duration = (await browser.execute(() => document.querySelector<HTMLVideoElement>('[data-testid=player-video]')!.duration)) as number;
      const seeks: number[] = [];
      const references: number[] = [];
      for (let i = 0; i < runs(20); i++) {
        const target = Math.random() * (duration - 1);
        const ms = (await browser.executeAsync((at: number, done: (ms: number) => void) => {
          const video = document.querySelector<HTMLVideoElement>('[data-testid=player-video]')!;
          const began = performance.now();
          video.addEventListener(
            'seeked',
            () => requestAnimationFrame(() => done(performance.now() - began)),
            { once: true },
          );
          video.currentTime = at;
        }, target)) as number;
        seeks.push(ms);
        const reference = await runChecked('ffmpeg', ['-v', 'error', '-nostdin', '-ss', target.toFixed(3), '-i', source, '-frames:v', '1', '-f', 'null', '-']);
        references.push(reference.wallMs);
      }
      await browser.execute(() => void document.querySelector<HTMLVideoElement>('[data-testid=player-video]')!.play());
      await sleep(8000);
      const playing = memoryOf(started.programPid);
      const stillPlaying = await browser.execute(() => !document.querySelector<HTMLVideoElement>('[data-testid=player-video]')!.paused);
      const seek = summarize(seeks);
      const reference = summarize(references);
      const ratios = summarize(seeks.map((ms, i) => ms / references[i]!));
      const extra = playing.pssMb - idle.pssMb;
      return [
        limitRow('Seek to a random point → new frame shown (1080p30)', withSpread(seek, 'ms', 0), seek.median, 300, '< 300 ms median', `on the proxy (ready ${fixed(proxyReadySec, 0)} s after the original could play); currentTime set → seeked → next animation frame; ${seeks.length} points. FFmpeg's exact seek to the same points, alternated: ${fixed(reference.median, 0)} ms; ratio ${fixed(ratios.median, 2)} (${fixed(ratios.min, 2)}–${fixed(ratios.max, 2)})`),
        limitRow(
          'Memory while a 1080p file plays (its proxy), above the idle editor (PSS)',
          `+${fixed(extra, 0)} MB (${fixed(playing.pssMb, 0)} vs ${fixed(idle.pssMb, 0)} MB)`,
          extra,
          80,
          '≤ +80 MB',
          `${stillPlaying ? 'playing' : 'NOT playing'} after 8 s; ${playing.processes.join(', ')}`,
        ),
      ];
    } finally {
      await close(started);
    }
  } finally {
    display.stop();
    rmSync(work, { recursive: true, force: true });
  }
}

export async function playerFigures(setup: ShellSetup, cmd: string, media: string, log: (line: string) => void): Promise<Row[]> {
  const source = resolve(join(media, 'long-1080p30.mp4'));
  const rows: Row[] = [];
  try {
    rows.push(...(await nativeFigures(cmd, source, log)));
  } catch (error) {
    rows.push(plainRow('Filmstrip and waveform', 'FAILED', error instanceof Error ? error.message : String(error)));
  }
  rows.push(...(await programFigures({ ...setup, program: resolve(setup.program) }, source, log)));
  return rows;
}
