// The start-up timeline of the real program, warm: the stages its debug log
// (QUARLO_STARTUP_LOG) marks, then the page's navigation start, first
// contentful paint and interactive mark, each as ms after the process
// started and as a share of the time to interactive. Each launch is
// followed by one of a minimal WebKitGTK program that shows a static page
// (quarlo_webview_reference), driven the same way: the program's times as
// ratios to it.
import { existsSync, mkdtempSync, readFileSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join, resolve } from 'node:path';
import { fixed, limitRow, plainRow, runs, summarize, withSpread, type Row } from './common';
import { close, Display, interactiveEpochMs, launch, processStartEpochMs, type ShellSetup } from './shell';

const NATIVE_STAGES = ['main', 'toolkit-init', 'toolkit-ready', 'settings-wait', 'settings-ready', 'web-view', 'navigation', 'window-shown', 'load-committed'];

export async function startupFigures(setup: ShellSetup, reference: string, log: (line: string) => void): Promise<Row[]> {
  const work = mkdtempSync(join(tmpdir(), 'quarlo-bench-startup-'));
  const display = await Display.start();
  const offsets = new Map<string, number[]>();
  const add = (stage: string, ms: number) => offsets.set(stage, [...(offsets.get(stage) ?? []), ms]);
  const referenceOffsets = new Map<string, number[]>();
  const addReference = (stage: string, ms: number) => referenceOffsets.set(stage, [...(referenceOffsets.get(stage) ?? []), ms]);
  const hasReference = existsSync(reference);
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
        for (const [name, ms] of Object.entries(interactive.pageMarks)) add(`page: ${name}`, interactive.navigationStart + ms - processStart);
        if (interactive.firstPaint !== null) add('first contentful paint', interactive.navigationStart + interactive.firstPaint - processStart);
        add('interactive', interactive.at - processStart);
      } finally {
        await close(started);
      }
      if (!hasReference) continue;
      const other = await launch({ ...setup, program: resolve(reference) }, display, join(work, 'reference'), {});
      try {
        const interactive = await interactiveEpochMs(other.browser);
        if (i === 0) continue;
        const processStart = processStartEpochMs(other.programPid);
        addReference('page navigation start', interactive.navigationStart - processStart);
        if (interactive.firstPaint !== null) addReference('first contentful paint', interactive.navigationStart + interactive.firstPaint - processStart);
        addReference('interactive', interactive.at - processStart);
      } finally {
        await close(other);
      }
    }
  } finally {
    display.stop();
    rmSync(work, { recursive: true, force: true });
  }
  const total = summarize(offsets.get('interactive') ?? []).median;
  // The page's stages, its own marks among them (its script began, its shell
  // rendered, the account client loaded, the screen for the session
  // rendered), in the order they came.
  const pageStages = ['page navigation start', ...[...offsets.keys()].filter((stage) => stage.startsWith('page: ')), 'first contentful paint', 'interactive']
    .filter((stage) => offsets.has(stage))
    .sort((a, b) => summarize(offsets.get(a)!).median - summarize(offsets.get(b)!).median);
  const stages = [...NATIVE_STAGES, 'load-finished', ...pageStages];
  // Launch by launch: the program's time over the reference's right after it.
  const ratioRows = ['page navigation start', 'first contentful paint', 'interactive']
    .filter((stage) => (referenceOffsets.get(stage)?.length ?? 0) > 0 && (offsets.get(stage)?.length ?? 0) > 0)
    .map((stage) => {
      const ours = offsets.get(stage)!;
      const theirs = referenceOffsets.get(stage)!;
      const count = Math.min(ours.length, theirs.length);
      const ratio = summarize(ours.slice(0, count).map((ms, i) => ms / theirs[i]!));
      const value = `${withSpread(ratio, '×')}; ${withSpread(summarize(ours), 'ms', 0)} vs ${withSpread(summarize(theirs), 'ms', 0)}`;
      const note = 'process start → the stage, warm; alternate launches, the reference a minimal WebKitGTK program showing a static page';
      return stage === 'interactive'
        ? limitRow('Start-up to interactive / minimal WebKitGTK program', value, ratio.median, 1.2, '≤ 1.2×', note)
        : plainRow(`Start-up: ${stage} / minimal WebKitGTK program`, value, note);
    });
  if (!hasReference) ratioRows.push(plainRow('Start-up / minimal WebKitGTK program', 'n/a', `${reference} was not built`));
  return [...ratioRows, ...stages
    .filter((stage) => offsets.has(stage))
    .map((stage) => {
      const at = summarize(offsets.get(stage)!);
      return plainRow(
        `Start-up timeline (warm): ${stage}`,
        `${fixed(at.median, 0)} ms after process start (${fixed(at.min, 0)}–${fixed(at.max, 0)})`,
        `${fixed((at.median / total) * 100, 0)} % of the time to interactive; n=${at.count}`,
      );
    })];
}
