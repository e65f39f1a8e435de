// Shared helpers of the benchmark suite: timing, summaries, child processes.
import { spawn, spawnSync, type SpawnOptions } from 'node:child_process';
import { freePort } from '../tests/support/net';

export { freePort };

/** One line of the results table. */
export interface Row {
  figure: string;
  /** Median with its spread, as shown. */
  value: string;
  target: string;
  /** Met, missed, or blank when the figure has no target. */
  verdict: '' | 'met' | 'MISSED';
  /** How far from the target: measured / target; 0 when there is none. */
  ratioToTarget: number;
  note: string;
}

export interface Summary {
  median: number;
  min: number;
  max: number;
  p99: number;
  count: number;
}

export function quantile(sorted: number[], q: number): number {
  if (sorted.length === 0) return Number.NaN;
  const at = (sorted.length - 1) * q;
  const low = Math.floor(at);
  const high = Math.ceil(at);
  return sorted[low]! + (sorted[high]! - sorted[low]!) * (at - low);
}

export function summarize(values: number[]): Summary {
  const sorted = [...values].sort((a, b) => a - b);
  return {
    median: quantile(sorted, 0.5),
    min: sorted[0] ?? Number.NaN,
    max: sorted[sorted.length - 1] ?? Number.NaN,
    p99: quantile(sorted, 0.99),
    count: sorted.length,
  };
}

export function fixed(value: number, digits: number): string {
  return Number.isFinite(value) ? value.toFixed(digits) : 'n/a';
}

/** "12.3 s (11.9–13.0, n=3)" */
export function withSpread(summary: Summary, unit: string, digits = 2): string {
  if (summary.count === 0) return 'n/a';
  const spread = summary.count > 1 ? ` (${fixed(summary.min, digits)}–${fixed(summary.max, digits)}, n=${summary.count})` : ' (n=1)';
  return `${fixed(summary.median, digits)}${unit ? ` ${unit}` : ''}${spread}`;
}

/** A row judged against an upper limit. */
export function limitRow(figure: string, value: string, measured: number, limit: number, target: string, note = ''): Row {
  const met = Number.isFinite(measured) && measured <= limit;
  return { figure, value, target, verdict: met ? 'met' : 'MISSED', ratioToTarget: measured / limit, note };
}

export function plainRow(figure: string, value: string, note = ''): Row {
  return { figure, value, target: '', verdict: '', ratioToTarget: 0, note };
}

export function nowMs(): number {
  return Number(process.hrtime.bigint()) / 1e6;
}

export interface Finished {
  code: number | null;
  signal: NodeJS.Signals | null;
  stdout: string;
  stderr: string;
  wallMs: number;
}

/** Runs a program to its end, with an optional time limit. */
export function run(program: string, args: string[], options: SpawnOptions & { timeoutMs?: number } = {}): Promise<Finished> {
  return new Promise((resolve, reject) => {
    const started = nowMs();
    // Its own process group, so a time limit also stops what it started.
    const child = spawn(program, args, { stdio: ['ignore', 'pipe', 'pipe'], detached: !!options.timeoutMs, ...options });
    let stdout = '';
    let stderr = '';
    child.stdout?.on('data', (chunk: Buffer) => (stdout += chunk.toString()));
    child.stderr?.on('data', (chunk: Buffer) => (stderr += chunk.toString()));
    const timer = options.timeoutMs
      ? setTimeout(() => {
          try {
            process.kill(-child.pid!, 'SIGKILL');
          } catch {
            child.kill('SIGKILL');
          }
        }, options.timeoutMs)
      : undefined;
    child.on('error', reject);
    child.on('close', (code, signal) => {
      if (timer) clearTimeout(timer);
      resolve({ code, signal, stdout, stderr, wallMs: nowMs() - started });
    });
  });
}

/** Fails with the program's own error output when it did not exit 0. */
export async function runChecked(program: string, args: string[], options: SpawnOptions & { timeoutMs?: number } = {}): Promise<Finished> {
  const finished = await run(program, args, options);
  if (finished.code !== 0) {
    const tail = finished.stderr.trim().split('\n').slice(-5).join('\n');
    throw new Error(`${program} exited ${finished.code ?? finished.signal}: ${tail}`);
  }
  return finished;
}

export function probeDurationSec(path: string): number {
  const out = spawnSync('ffprobe', ['-v', 'error', '-show_entries', 'format=duration', '-of', 'csv=p=0', path], { encoding: 'utf8' });
  return Number.parseFloat(out.stdout.trim());
}

export function sleep(ms: number): Promise<void> {
  return new Promise((resolve) => setTimeout(resolve, ms));
}

export async function waitFor(what: string, check: () => Promise<boolean> | boolean, timeoutMs: number): Promise<void> {
  const deadline = Date.now() + timeoutMs;
  while (Date.now() < deadline) {
    if (await check()) return;
    await sleep(50);
  }
  throw new Error(`timed out waiting for ${what}`);
}

/** The number of runs for a figure: QUARLO_BENCH_RUNS_SCALE scales them all (0.3 for a quick try). */
export function runs(normal: number): number {
  const scale = Number.parseFloat(process.env.QUARLO_BENCH_RUNS_SCALE ?? '1');
  return Math.max(1, Math.round(normal * (Number.isFinite(scale) ? scale : 1)));
}
