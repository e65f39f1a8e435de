// The start-up timeline of the real program, warm: the stages its debug log
// (QUARLO_STARTUP_LOG) marks, then the page's navigation start, first
// contentful paint and interactive mark, each as ms after the process
// started and as a share of the time to interactive.
import { existsSync, mkdtempSync, readFileSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join, resolve } from 'node:path';
import { fixed, plainRow, runs, summarize, type Row } from './common';
import { close, Display, interactiveEpochMs, launch, processStartEpochMs, type ShellSetup } from './shell';

const NATIVE_STAGES = ['main', 'toolkit-init', 'toolkit-ready', 'settings-wait', 'settings-ready', 'web-view', 'navigation', 'window-shown', 'load-committed'];

export async function startupFigures(setup: ShellSetup, log: (line: string) => void): Promise<Row[]> {
  const work = mkdtempSync(join(tmpdir(), 'quarlo-bench-startup-'));
  const display = await Display.start();
  const offsets = new Map<string, number[]>();
  const add = (stage: string, ms: number) => offsets.set(stage, [...(offsets.get(stage) ?? []), ms]);
  try {
    const home = join(work, 'home');
    // The first run fills the caches; the timeline is of the warm runs after it.
    for (let i = 0; i <= runs(5); i++) {
      log(`start-up timeline: run ${i + 1}`);
      const file = join(work, `startup-${i}.log`);
      const started = await launch({ ...setup, program: resolve(setup.program) }, display, home, { QUARLO_STARTUP_LOG: file });
      try {
        const interactive = await interactiveEpochMs(started.browser);
        if (i === 0) continue;
        const processStart = processStartEpochMs(started.programPid);
        if (existsSync(file)) {
          for (const line of readFileSync(file, 'utf8').trim().split('\n')) {
            const [stage, at] = line.split(' ');
            if (stage && at) add(stage, Number(at) - processStart);
          }
        }
        add('page navigation start', interactive.navigationStart - processStart);
        if (interactive.firstPaint !== null) add('first contentful paint', interactive.navigationStart + interactive.firstPaint - processStart);
        add('interactive', interactive.at - processStart);
      } finally {
        await close(started);
      }
    }
  } finally {
    display.stop();
    rmSync(work, { recursive: true, force: true });
  }
  const total = summarize(offsets.get('interactive') ?? []).median;
  const stages = [...NATIVE_STAGES, 'load-finished', 'page navigation start', 'first contentful paint', 'interactive'];
  return stages
    .filter((stage) => offsets.has(stage))
    .map((stage) => {
      const at = summarize(offsets.get(stage)!);
      return plainRow(
        `Start-up timeline (warm): ${stage}`,
        `${fixed(at.median, 0)} ms after process start (${fixed(at.min, 0)}–${fixed(at.max, 0)})`,
        `${fixed((at.median / total) * 100, 0)} % of the time to interactive; n=${at.count}`,
      );
    });
}
