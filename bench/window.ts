// The window's cost: start-up to interactive and the memory of the whole
// program (its process, the web and network processes, FFmpeg children) with
// a 1080p clip open in the idle editor, launched alternately so all variants
// see the same machine:
//  - kept: CPU drawing (the program's default), the player touched every few
//    seconds, as while editing;
//  - glSink: video frames through WebKit's GL sink (the program turns it off), kept;
//  - webkit: WebKit's own choice of drawing, kept like the first.
// Each launch waits for the clip's quick copy, measures idle, then plays it
// for a while and measures again. A minimal WebKitGTK program showing a static
// page, launched in the same rotation, tells what any such program pays.
import { existsSync, mkdtempSync, rmSync } from 'node:fs';
import { loadavg, tmpdir } from 'node:os';
import { join, resolve } from 'node:path';
import { fixed, limitRow, plainRow, runs, sleep, summarize, waitFor, withSpread, type Row } from './common';
import { signUpAndOpen, waitForVideo } from './player';
import { close, Display, interactiveEpochMs, launch, memoryOf, processStartEpochMs, type Launch, type Memory, type ShellSetup } from './shell';

const VARIANTS = {
  // The program sets the variable itself unless the user did.
  kept: {},
  // "0" gives the video frames back to WebKit's GL sink.
  glSink: { WEBKIT_GST_DISABLE_GL_SINK: '0' },
  // "0" leaves the choice to WebKit, as before the program set it.
  webkit: { WEBKIT_SKIA_ENABLE_CPU_RENDERING: '0' },
} as const;
type Variant = keyof typeof VARIANTS;

/** How long the player is touched before measuring. */
const HELD_FOR_MS = 24_000;
const PLAY_MS = 8_000;

type Browser = Launch['browser'];

/** Seeks the player to where it is: use, as a click on the timeline is, without moving the picture. */
async function touchPlayer(browser: Browser): Promise<void> {
  await browser.execute(() => {
    const video = document.querySelector<HTMLVideoElement>('[data-testid=player-video]')!;
    video.currentTime = video.currentTime;
  });
}

async function playFor(browser: Browser): Promise<boolean> {
  await browser.$('[data-testid=player-video]').click();
  await sleep(PLAY_MS);
  return (await browser.execute(() => !document.querySelector<HTMLVideoElement>('[data-testid=player-video]')!.paused)) === true;
}

export async function windowFigures(setup: ShellSetup, media: string, log: (line: string) => void, reference?: string): Promise<Row[]> {
  const work = mkdtempSync(join(tmpdir(), 'quarlo-bench-window-'));
  const display = await Display.start();
  const clip = resolve(join(media, 'short-1080p30.mp4'));
  const variants: Variant[] = ['kept', 'glSink', 'webkit'];
  const each = <T>(): Record<Variant, T[]> => ({ kept: [], glSink: [], webkit: [] });
  const startup = each<number>();
  const idle = each<Memory>();
  const playing = each<Memory>();
  const notPlaying: string[] = [];
  const referenceIdle: Memory[] = [];
  const hasReference = !!reference && existsSync(reference);
  const loads: number[] = [];
  try {
    const rounds = runs(3);
    for (let round = 0; round < rounds; round++) {
      // Each variant goes first, second and last in turn; the reference after them.
      const order = variants.map((_, i) => variants[(i + round) % variants.length]!);
      for (const variant of order) {
        log(`window: ${variant}, round ${round + 1}`);
        const started = await launch(setup, display, join(work, `${variant}-${round}`), { ...VARIANTS[variant] }, [clip]);
        try {
          const browser = started.browser;
          const interactive = await interactiveEpochMs(browser);
          startup[variant].push(interactive.at - processStartEpochMs(started.programPid));
          await signUpAndOpen(browser);
          await waitForVideo(browser);
          // Measured on the quick copy, once its FFmpeg is done.
          await waitFor(
            'the quick copy in the player',
            async () => (await browser.execute(() => document.querySelector('[data-testid=proxy-status]')?.textContent === 'Quick playback')) === true,
            10 * 60_000,
          );
          await waitForVideo(browser);
          for (let waited = 0; waited < HELD_FOR_MS; waited += 4000) {
            await touchPlayer(browser);
            await sleep(4000);
          }
          await sleep(3000); // let the web processes settle
          loads.push(loadavg()[0]!);
          idle[variant].push(memoryOf(started.programPid));
          if (!(await playFor(browser))) notPlaying.push(`${variant} ${round + 1}`);
          playing[variant].push(memoryOf(started.programPid));
        } finally {
          await close(started);
        }
      }
      if (hasReference) {
        log(`window: minimal WebKitGTK program, round ${round + 1}`);
        const other = await launch({ ...setup, program: resolve(reference!) }, display, join(work, `reference-${round}`), {});
        try {
          await interactiveEpochMs(other.browser);
          await sleep(3000);
          referenceIdle.push(memoryOf(other.programPid));
        } finally {
          await close(other);
        }
      }
    }
    const pss = (memories: Memory[]) => summarize(memories.map((m) => m.pssMb));
    const ratio = (a: Memory[], b: Memory[]) => summarize(a.map((m, i) => m.pssMb / b[i]!.pssMb));
    const above = (variant: Variant) => summarize(playing[variant].map((m, i) => m.pssMb - idle[variant][i]!.pssMb));
    const keptPss = pss(idle.kept);
    const load = `load average ${fixed(summarize(loads).median, 1)} (${fixed(summarize(loads).min, 1)}–${fixed(summarize(loads).max, 1)})`;
    const processes = (memories: Memory[]) => memories[0]?.processes.join(', ') ?? '';
    const rows: Row[] = [
      limitRow(
        'Window: PSS of the whole program, idle editor with a 1080p clip open (its quick copy)',
        `${withSpread(keptPss, 'MB', 0)}`,
        keptPss.median,
        200,
        '< 200 MB',
        `alternate launches, ${fixed(rounds, 0)} each, ${load}; ${processes(idle.kept)} (PSS MB)`,
      ),
      limitRow(
        'Window: PSS while the clip plays, above the idle editor',
        `+${fixed(above('kept').median, 0)} MB (${fixed(above('kept').min, 0)}–${fixed(above('kept').max, 0)}); playing / idle ${withSpread(ratio(playing.kept, idle.kept), '×')}`,
        above('kept').median,
        80,
        '≤ +80 MB',
        `${PLAY_MS / 1000} s after play${notPlaying.length ? `; NOT playing: ${notPlaying.join(', ')}` : ''}; playing: ${processes(playing.kept)} (PSS MB)`,
      ),
      plainRow(
        'Window: PSS with video frames in ordinary memory / through WebKit’s GL sink, idle and playing',
        `idle ${withSpread(ratio(idle.kept, idle.glSink), '×')}; playing ${withSpread(ratio(playing.kept, playing.glSink), '×')}; GL sink idle ${withSpread(pss(idle.glSink), 'MB', 0)}, playing +${fixed(above('glSink').median, 0)} MB`,
        `both with the player kept; GL sink: ${processes(playing.glSink)} playing (PSS MB)`,
      ),
      plainRow(
        'Window: idle PSS, CPU drawing / WebKit’s own choice',
        `${withSpread(ratio(idle.kept, idle.webkit), '×')}; ${withSpread(keptPss, 'MB', 0)} vs ${withSpread(pss(idle.webkit), 'MB', 0)}`,
        'both with the player kept',
      ),
      plainRow(
        'Window: start-up to interactive, CPU drawing / WebKit’s own choice',
        `${withSpread(summarize(startup.kept.map((ms, i) => ms / startup.webkit[i]!)), '×')}; ${withSpread(summarize(startup.kept), 'ms', 0)} vs ${withSpread(summarize(startup.webkit), 'ms', 0)}`,
        `process start → the page's interactive mark; alternate launches, ${fixed(rounds, 0)} each`,
      ),
    ];
    if (hasReference) {
      const referencePss = pss(referenceIdle);
      rows.push(
        plainRow(
          'Window: PSS of a minimal WebKitGTK program showing a static page',
          `${withSpread(referencePss, 'MB', 0)}; the program / it: ${withSpread(ratio(idle.kept, referenceIdle), '×')}`,
          `what any WebKitGTK program pays; launched after each round; ${processes(referenceIdle)} (PSS MB)`,
        ),
      );
    }
    return rows;
  } finally {
    display.stop();
    rmSync(work, { recursive: true, force: true });
  }
}
