// The window's cost: start-up to interactive and the memory of the whole
// program with a clip open in the idle editor, with the web view drawing on
// the CPU (the program's default) and with WebKit's own choice, launched
// alternately so both see the same machine. A third launch, also alternated,
// releases the player's media pipeline once the clip has loaded (the source
// taken off the element, as an idle editor could do), to tell whether that
// lowers the idle figure.
import { mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join, resolve } from 'node:path';
import { fixed, limitRow, plainRow, runs, sleep, summarize, withSpread, type Row } from './common';
import { signUpAndOpen, waitForVideo } from './player';
import { close, Display, interactiveEpochMs, launch, memoryOf, processStartEpochMs, type Memory, type ShellSetup } from './shell';

const VARIANTS = {
  // The program sets the variable itself unless the user did.
  cpu: {},
  // "0" leaves the choice to WebKit, as before the program set it.
  webkit: { WEBKIT_SKIA_ENABLE_CPU_RENDERING: '0' },
  // CPU drawing, the player's pipeline released once the clip has loaded.
  released: {},
} as const;
type Variant = keyof typeof VARIANTS;

export async function windowFigures(setup: ShellSetup, media: string, log: (line: string) => void): Promise<Row[]> {
  const work = mkdtempSync(join(tmpdir(), 'quarlo-bench-window-'));
  const display = await Display.start();
  const clip = resolve(join(media, 'short-1080p30.mp4'));
  const startup = { cpu: [] as number[], webkit: [] as number[], released: [] as number[] };
  const memory = { cpu: [] as Memory[], webkit: [] as Memory[], released: [] as Memory[] };
  try {
    const rounds = runs(3);
    const variants: Variant[] = ['cpu', 'webkit', 'released'];
    for (let round = 0; round < rounds; round++) {
      // Each variant goes first, second and last in turn.
      const order = variants.map((_, i) => variants[(i + round) % variants.length]!);
      for (const variant of order) {
        log(`window: ${variant} drawing, round ${round + 1}`);
        const started = await launch(setup, display, join(work, `${variant}-${round}`), { ...VARIANTS[variant] }, [clip]);
        try {
          const interactive = await interactiveEpochMs(started.browser);
          startup[variant].push(interactive.at - processStartEpochMs(started.programPid));
          await signUpAndOpen(started.browser);
          await waitForVideo(started.browser);
          if (variant === 'released') {
            await started.browser.execute(() => {
              const video = document.querySelector<HTMLVideoElement>('[data-testid=player-video]')!;
              video.pause();
              video.removeAttribute('src');
              video.load();
            });
          }
          await sleep(3000); // let the web processes settle
          memory[variant].push(memoryOf(started.programPid));
        } finally {
          await close(started);
        }
      }
    }
    const pss = (variant: Variant) => summarize(memory[variant].map((m) => m.pssMb));
    const ratios = (values: { cpu: number[]; webkit: number[] }) => summarize(values.cpu.map((value, i) => value / values.webkit[i]!));
    const releasedRatio = summarize(memory.released.map((m, i) => m.pssMb / memory.cpu[i]!.pssMb));
    const cpuPss = pss('cpu');
    const cpuStart = summarize(startup.cpu);
    return [
      limitRow(
        'Window: PSS of the whole program, idle editor with a 1080p clip open',
        `${withSpread(cpuPss, 'MB', 0)}; WebKit's own choice ${withSpread(pss('webkit'), 'MB', 0)}; ratio ${withSpread(ratios({ cpu: memory.cpu.map((m) => m.pssMb), webkit: memory.webkit.map((m) => m.pssMb) }), '×')}`,
        cpuPss.median,
        200,
        '< 200 MB',
        `CPU drawing (WEBKIT_SKIA_ENABLE_CPU_RENDERING=1, the default); ${memory.cpu[0]?.processes.join(', ')} (PSS MB)`,
      ),
      plainRow(
        'Window: idle PSS with the player’s media pipeline released / kept',
        `${withSpread(releasedRatio, '×')}; ${withSpread(pss('released'), 'MB', 0)} vs ${withSpread(cpuPss, 'MB', 0)}`,
        `released: the source taken off the <video> once the 1080p clip had loaded; alternate launches, ${fixed(rounds, 0)} each; ${memory.released[0]?.processes.join(', ')} (PSS MB)`,
      ),
      plainRow(
        'Window: start-up to interactive, CPU drawing / WebKit’s own choice',
        `${withSpread(ratios(startup), '×')}; ${withSpread(cpuStart, 'ms', 0)} vs ${withSpread(summarize(startup.webkit), 'ms', 0)}`,
        `process start → the page's interactive mark; alternate launches, ${fixed(rounds, 0)} each`,
      ),
    ];
  } finally {
    display.stop();
    rmSync(work, { recursive: true, force: true });
  }
}
