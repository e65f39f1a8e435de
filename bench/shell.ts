// Figures of the real program under Xvfb, driven through WebKitWebDriver:
// start-up to the page's "quarlo-interactive" mark, memory of every process
// of the program, bridge round trips, progress and cancel delays.
import { spawn, spawnSync, type ChildProcess } from 'node:child_process';
import { chmodSync, existsSync, mkdirSync, mkdtempSync, readdirSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join, resolve } from 'node:path';
import { remote } from 'webdriverio';
import { fixed, freePort, limitRow, plainRow, runs, sleep, summarize, waitFor, withSpread, type Row } from './common';

type Browser = Awaited<ReturnType<typeof remote>>;

export interface ShellSetup {
  program: string;
  /** QUARLO_BACKEND_URL and the other page settings. */
  settings: Record<string, string>;
}

const CLOCK_TICKS = Number(spawnSync('getconf', ['CLK_TCK'], { encoding: 'utf8' }).stdout.trim()) || 100;

/** Wall-clock time (epoch ms) at which a process started, to the kernel's tick. */
export function processStartEpochMs(pid: number): number {
  const stat = readFileSync(`/proc/${pid}/stat`, 'utf8');
  const fields = stat.slice(stat.lastIndexOf(')') + 2).split(' ');
  const startTicks = Number(fields[19]);
  const uptimeSec = Number(readFileSync('/proc/uptime', 'utf8').split(' ')[0]);
  const bootEpochMs = Date.now() - uptimeSec * 1000;
  return bootEpochMs + (startTicks / CLOCK_TICKS) * 1000;
}

function parentOf(pid: number): number {
  try {
    const stat = readFileSync(`/proc/${pid}/stat`, 'utf8');
    return Number(stat.slice(stat.lastIndexOf(')') + 2).split(' ')[1]);
  } catch {
    return -1;
  }
}

function nameOf(pid: number): string {
  try {
    return readFileSync(`/proc/${pid}/comm`, 'utf8').trim();
  } catch {
    return '';
  }
}

/** `root` and every process below it. */
function descendants(root: number): number[] {
  const pids = readdirSync('/proc').filter((name) => /^\d+$/.test(name)).map(Number);
  const found = new Set([root]);
  let grew = true;
  while (grew) {
    grew = false;
    for (const pid of pids) {
      if (!found.has(pid) && found.has(parentOf(pid))) {
        found.add(pid);
        grew = true;
      }
    }
  }
  return [...found];
}

export interface Memory {
  rssMb: number;
  pssMb: number;
  processes: string[];
}

export function memoryOf(root: number): Memory {
  let rssKb = 0;
  let pssKb = 0;
  const processes: string[] = [];
  for (const pid of descendants(root)) {
    try {
      const rollup = readFileSync(`/proc/${pid}/smaps_rollup`, 'utf8');
      const rss = Number(/^Rss:\s+(\d+)/m.exec(rollup)?.[1] ?? 0);
      const pss = Number(/^Pss:\s+(\d+)/m.exec(rollup)?.[1] ?? 0);
      rssKb += rss;
      pssKb += pss;
      processes.push(`${nameOf(pid)} ${Math.round(pss / 1024)}`);
    } catch {
      // gone meanwhile
    }
  }
  return { rssMb: rssKb / 1024, pssMb: pssKb / 1024, processes };
}

/** Evicts the program and the toolkit libraries from the page cache, for a cold start. */
function evictFromPageCache(program: string): void {
  const libraries = spawnSync('ldd', [program], { encoding: 'utf8' })
    .stdout.split('\n')
    .map((line) => /=> (\S+)/.exec(line)?.[1])
    .filter((path): path is string => !!path);
  const helpers = spawnSync('sh', ['-c', 'ls -d /usr/lib/*/webkit2gtk-4.1/* 2>/dev/null'], { encoding: 'utf8' }).stdout.split('\n');
  const files = [program, ...libraries, ...helpers].filter((path) => path.trim() !== '');
  // dd's "nocache" flag asks the kernel to drop each file's cached pages.
  for (const file of files) spawnSync('dd', [`if=${file}`, 'iflag=nocache', 'count=0', 'status=none']);
}

export class Display {
  private constructor(
    readonly name: string,
    private readonly server: ChildProcess,
  ) {}

  static async start(): Promise<Display> {
    for (let number = 90 + Math.floor(Math.random() * 100); ; number++) {
      if (existsSync(`/tmp/.X11-unix/X${number}`) || existsSync(`/tmp/.X${number}-lock`)) continue;
      const server = spawn('Xvfb', [`:${number}`, '-screen', '0', '1600x1000x24', '-nolisten', 'tcp'], { stdio: 'ignore' });
      try {
        await waitFor('Xvfb', () => existsSync(`/tmp/.X11-unix/X${number}`), 10_000);
      } catch (error) {
        server.kill();
        throw error;
      }
      return new Display(`:${number}`, server);
    }
  }

  stop(): void {
    this.server.kill();
  }
}

export interface Launch {
  browser: Browser;
  driver: ChildProcess;
  programPid: number;
}

export async function launch(
  setup: ShellSetup,
  display: Display,
  home: string,
  extraEnv: Record<string, string>,
  args: string[] = [],
): Promise<Launch> {
  const port = await freePort();
  const env = {
    ...process.env,
    ...setup.settings,
    ...extraEnv,
    DISPLAY: display.name,
    XDG_DATA_HOME: join(home, 'data'),
    XDG_CACHE_HOME: join(home, 'cache'),
    XDG_CONFIG_HOME: join(home, 'config'),
  };
  const driver = spawn('WebKitWebDriver', [`--port=${port}`], { env, stdio: 'ignore' });
  await waitFor('WebKitWebDriver', async () => {
    try {
      return (await fetch(`http://127.0.0.1:${port}/status`)).ok;
    } catch {
      return false;
    }
  }, 15_000);
  const browser = await remote({
    hostname: '127.0.0.1',
    port,
    path: '/',
    logLevel: 'error',
    connectionRetryTimeout: 60_000,
    capabilities: { 'webkitgtk:browserOptions': { binary: setup.program, args: ['--automation', ...args] } } as WebdriverIO.Capabilities,
  });
  const programPid = descendants(driver.pid!).find((pid) => pid !== driver.pid && nameOf(pid).startsWith('quarlo'));
  if (!programPid) throw new Error('the program did not start under the driver');
  return { browser, driver, programPid };
}

export async function close(started: Launch): Promise<void> {
  try {
    await started.browser.deleteSession();
  } catch {
    // the program may already be gone
  }
  started.driver.kill();
  // The next launch must not share the machine with this one's processes.
  await waitFor('the program to end', () => !existsSync(`/proc/${started.programPid}`), 10_000).catch(() => {
    process.kill(started.programPid, 'SIGKILL');
  });
  await sleep(300);
}

interface Interactive {
  /** Epoch ms of the mark. */
  at: number;
  /** Epoch ms at which the page's navigation began. */
  navigationStart: number;
  /** ms after navigation start of the first contentful paint, when the web view reports it. */
  firstPaint: number | null;
  /** ms after navigation start of the page's own start-up marks (quarlo-script, quarlo-shell, …), by name. */
  pageMarks: Record<string, number>;
}

/** The page's interactive mark, once it is there. */
export async function interactiveEpochMs(browser: Browser): Promise<Interactive> {
  let at: Interactive = { at: Number.NaN, navigationStart: Number.NaN, firstPaint: null, pageMarks: {} };
  await waitFor(
    'the page to become interactive',
    async () => {
      const value = await browser.execute(() => {
        const mark = performance.getEntriesByName('quarlo-interactive')[0];
        const paint = performance.getEntriesByName('first-contentful-paint')[0];
        const pageMarks = Object.fromEntries(
          performance
            .getEntriesByType('mark')
            .filter((entry) => entry.name.startsWith('quarlo-') && entry.name !== 'quarlo-interactive')
            .map((entry) => [entry.name, entry.startTime]),
        );
        return mark
          ? { at: performance.timeOrigin + mark.startTime, navigationStart: performance.timeOrigin, firstPaint: paint ? paint.startTime : null, pageMarks }
          : null;
      });
      if (value) at = value;
      return !!value;
    },
    60_000,
  );
  return at;
}

const RELAY_MARKER = 'progress-relay';

/**
 * An FFmpeg folder whose ffmpeg passes the real FFmpeg's progress lines on
 * and logs when it did, for runs whose output names the marker; every other
 * run is the real FFmpeg itself (exec keeps the process id for cancels).
 */
function relayFolder(root: string): { dir: string; log: string } {
  const dir = join(root, 'ffmpeg-relay');
  mkdirSync(dir, { recursive: true });
  const real = spawnSync('sh', ['-c', 'command -v ffmpeg'], { encoding: 'utf8' }).stdout.trim();
  const realProbe = spawnSync('sh', ['-c', 'command -v ffprobe'], { encoding: 'utf8' }).stdout.trim();
  const log = join(root, 'relay.log');
  writeFileSync(
    join(dir, 'ffmpeg'),
    `#!/usr/bin/perl
use strict; use warnings; use Time::HiRes qw(time); use IO::Handle;
my $real = '${real}';
exec($real, @ARGV) or die "exec: $!" unless grep { index($_, '${RELAY_MARKER}') >= 0 } @ARGV;
open(my $log, '>>', '${log}') or die "log: $!";
$log->autoflush(1); STDOUT->autoflush(1);
my $pid = open(my $from, '-|', $real, @ARGV) or die "ffmpeg: $!";
$SIG{TERM} = sub { kill 'TERM', $pid };
while (my $line = <$from>) {
  my $at = time() * 1000;
  print $line;
  printf $log "%.3f\\n", $at if $line =~ /^out_time_us=/;
}
close $from;
exit($? >> 8);
`,
  );
  chmodSync(join(dir, 'ffmpeg'), 0o755);
  spawnSync('ln', ['-sf', realProbe, join(dir, 'ffprobe')]);
  return { dir, log };
}

const PROGRESS_HANDLER = 4_000_000_001;
const DONE_HANDLER = 4_000_000_002;
const ERROR_HANDLER = 4_000_000_003;

/** Listens to the render events with handler ids the page's bridge does not know; its warning is the arrival. */
async function listenToRenderEvents(browser: Browser): Promise<void> {
  await browser.execute(
    async (progress: number, done: number, failed: number) => {
      const w = window as unknown as { __benchArrivals?: Array<[number, number]> };
      const arrivals: Array<[number, number]> = (w.__benchArrivals = []);
      const original = console.warn.bind(console);
      console.warn = (...parts: unknown[]) => {
        const at = Date.now();
        const id = Number(/under id (\d+)/.exec(String(parts[0]))?.[1]);
        if (id === progress || id === done || id === failed) arrivals.push([id, at]);
        else original(...parts);
      };
      const transport = window.__QUARLO_BRIDGE__!;
      for (const [event, handler] of [['render-progress', progress], ['render-done', done], ['render-error', failed]] as const) {
        await transport.post('event.listen', { event, target: { kind: 'Any' }, handler });
      }
    },
    PROGRESS_HANDLER,
    DONE_HANDLER,
    ERROR_HANDLER,
  );
}

async function arrivals(browser: Browser): Promise<Array<[number, number]>> {
  const copy = await browser.execute(() => (window as unknown as { __benchArrivals: Array<[number, number]> }).__benchArrivals.slice());
  return copy as Array<[number, number]>;
}

/**
 * Round-trip times in ms. The page's clock ticks only once a millisecond, so
 * each call starts on a tick and, when its answer is back, a spin to the
 * next tick measures the part of a tick that was left (spin speed
 * calibrated first): sub-millisecond times without a finer clock.
 */
async function bridgeRoundTrips(browser: Browser, count: number): Promise<number[]> {
  return browser.execute(async (calls: number) => {
    const transport = window.__QUARLO_BRIDGE__!;
    const nextTick = (from: number) => {
      let spins = 0;
      let now = performance.now();
      while (now === from) {
        spins++;
        now = performance.now();
      }
      return { now, spins };
    };
    const spinsPerMs: number[] = [];
    let tick = nextTick(performance.now()).now;
    for (let i = 0; i < 50; i++) {
      const next = nextTick(tick);
      spinsPerMs.push(next.spins / (next.now - tick));
      tick = next.now;
    }
    spinsPerMs.sort((a, b) => a - b);
    const rate = spinsPerMs[spinsPerMs.length >> 1]!;
    const times: number[] = [];
    for (let i = 0; i < calls; i++) {
      const start = nextTick(performance.now()).now;
      await transport.post('render_progress', {});
      const answered = performance.now();
      const after = nextTick(answered);
      times.push(Math.max(0, after.now - start - after.spins / rate));
    }
    return times;
  }, count);
}

function lavfiRender(seconds: number, output: string): string[] {
  return [
    '-hide_banner', '-nostdin', '-re', '-f', 'lavfi', '-i', `testsrc2=size=640x360:rate=30:duration=${seconds}`,
    '-stats_period', '0.1', '-progress', 'pipe:1', '-f', 'null', output,
  ];
}

async function progressDelays(browser: Browser, relayLog: string, work: string): Promise<number[]> {
  writeFileSync(relayLog, '');
  const before = (await arrivals(browser)).length;
  await browser.execute(
    async (args: string[]) => window.__QUARLO_BRIDGE__!.post('run_plan', { args, totalMs: 6000 }),
    lavfiRender(6, join(work, RELAY_MARKER)),
  );
  await waitFor('render-done', async () => (await arrivals(browser)).slice(before).some(([id]) => id === DONE_HANDLER || id === ERROR_HANDLER), 60_000);
  const lines = readFileSync(relayLog, 'utf8').split('\n').filter(Boolean).map(Number);
  const delays: number[] = [];
  // The last progress event is the closing 100 sent once FFmpeg has exited, not a line's.
  const progressEvents = (await arrivals(browser)).slice(before).filter(([id]) => id === PROGRESS_HANDLER).slice(0, -1);
  for (const [, at] of progressEvents) {
    const passedOn = lines.filter((line) => line <= at).pop();
    if (passedOn !== undefined) delays.push(at - passedOn);
  }
  return delays;
}

async function cancelDelays(browser: Browser, cycles: number): Promise<number[]> {
  const delays: number[] = [];
  for (let cycle = 0; cycle < cycles; cycle++) {
    const before = (await arrivals(browser)).length;
    await browser.execute(
      async (args: string[]) => window.__QUARLO_BRIDGE__!.post('run_plan', { args, totalMs: 60000 }),
      lavfiRender(60, '-'),
    );
    await waitFor('the first progress event', async () => (await arrivals(browser)).slice(before).some(([id]) => id === PROGRESS_HANDLER), 30_000);
    const asked = await browser.execute(() => {
      const at = Date.now();
      void window.__QUARLO_BRIDGE__!.post('cancel_render', {});
      return at;
    });
    let endedAt = Number.NaN;
    await waitFor('render-error after cancel', async () => {
      const ended = (await arrivals(browser)).slice(before).find(([id]) => id === ERROR_HANDLER);
      if (ended) endedAt = ended[1];
      return !!ended;
    }, 30_000);
    delays.push(endedAt - asked);
  }
  return delays;
}

export async function shellFigures(setup: ShellSetup, log: (line: string) => void): Promise<Row[]> {
  const work = mkdtempSync(join(tmpdir(), 'quarlo-bench-shell-'));
  const display = await Display.start();
  const relay = relayFolder(work);
  const program = resolve(setup.program);
  const rows: Row[] = [];
  try {
    const startups = { cold: [] as number[], warm: [] as number[] };
    const beforePage = { cold: [] as number[], warm: [] as number[] };
    const firstPaint = { cold: [] as number[], warm: [] as number[] };
    const memory: Memory[] = [];
    const coldRuns = runs(3);
    const warmRuns = runs(5);
    // Cold: nothing of the program or its libraries in the page cache and a fresh data folder.
    // Warm: the same data folder as the run before, files cached.
    const warmHome = join(work, 'home-warm');
    for (let i = 0; i < coldRuns + warmRuns; i++) {
      const cold = i < coldRuns;
      const home = cold ? join(work, `home-cold-${i}`) : warmHome;
      if (cold) evictFromPageCache(program);
      log(`start-up: ${cold ? 'cold' : 'warm'} run ${cold ? i + 1 : i - coldRuns + 1}`);
      const started = await launch({ ...setup, program }, display, home, { QUALRO_FFMPEG_DIR: relay.dir });
      try {
        const interactive = await interactiveEpochMs(started.browser);
        const processStart = processStartEpochMs(started.programPid);
        (cold ? startups.cold : startups.warm).push(interactive.at - processStart);
        (cold ? beforePage.cold : beforePage.warm).push(interactive.navigationStart - processStart);
        if (interactive.firstPaint !== null) (cold ? firstPaint.cold : firstPaint.warm).push(interactive.firstPaint);
        if (!cold) {
          await sleep(2000); // let the web processes settle
          memory.push(memoryOf(started.programPid));
        }
        if (i === coldRuns + warmRuns - 1) {
          log('bridge: 1,000 round trips; progress and cancel delays');
          await started.browser.setTimeout({ script: 180_000 });
          await bridgeRoundTrips(started.browser, 100); // warm-up
          const trips = summarize(await bridgeRoundTrips(started.browser, 1000));
          rows.push(
            plainRow(
              'Bridge: 1,000 sequential render_progress round trips',
              `median ${fixed(trips.median, 3)} ms, p99 ${fixed(trips.p99, 3)} ms (max ${fixed(trips.max, 2)})`,
              "through the page's transport; the page clock ticks per ms, sub-ms from a calibrated spin to the next tick",
            ),
          );
          await listenToRenderEvents(started.browser);
          const progress = summarize(await progressDelays(started.browser, relay.log, work));
          rows.push(
            plainRow(
              "Progress: FFmpeg's progress line → page event",
              `median ${fixed(progress.median, 1)} ms, p99 ${fixed(progress.p99, 1)} ms (n=${progress.count})`,
              'line time taken where a relay passes it on; ms clock',
            ),
          );
          const cancel = summarize(await cancelDelays(started.browser, runs(10)));
          rows.push(plainRow('Cancel: cancel_render → render-error at the page', withSpread(cancel, 'ms', 0), 'real FFmpeg stopped by TERM'));
        }
      } finally {
        await close(started);
      }
    }
    const phases = (kind: 'cold' | 'warm') => {
      const paint = firstPaint[kind].length > 0 ? `, first contentful paint ${fixed(summarize(firstPaint[kind]).median, 0)} ms after it` : '';
      return `page navigation began ${fixed(summarize(beforePage[kind]).median, 0)} ms after process start${paint}`;
    };
    const cold = summarize(startups.cold);
    const warm = summarize(startups.warm);
    rows.unshift(
      limitRow('Start-up to interactive, warm', withSpread(warm, 'ms', 0), warm.median, 1000, '< 1000 ms', `process start → first paint and idle; ${phases('warm')}`),
      plainRow('Start-up to interactive, cold', withSpread(cold, 'ms', 0), `program and toolkit libraries dropped from the page cache, fresh data folder; ${phases('cold')}`),
    );
    const pss = summarize(memory.map((m) => m.pssMb));
    const rss = summarize(memory.map((m) => m.rssMb));
    rows.splice(
      2,
      0,
      limitRow('Memory after start-up: PSS of all processes', withSpread(pss, 'MB', 0), pss.median, 250, '< 250 MB', `${memory[0]?.processes.join(', ')} (PSS MB); reads lower while other WebKit programs share the libraries`),
      plainRow('Memory after start-up: RSS of all processes', withSpread(rss, 'MB', 0), 'shared pages counted once per process'),
    );
    return rows;
  } finally {
    display.stop();
    rmSync(work, { recursive: true, force: true });
  }
}
