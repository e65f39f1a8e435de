// In-process figures: serving the embedded page (Google Benchmark) and
// compiling a 1,000-step plan (the compiler's Vitest benchmark).
import { mkdtempSync, readFileSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { fixed, plainRow, runChecked, runs, summarize, type Row } from './common';

interface GoogleBenchmarkRow {
  name: string;
  run_name: string;
  run_type: 'iteration' | 'aggregate';
  real_time: number;
  time_unit: string;
  stored_bytes?: number;
  decoded_bytes?: number;
  assets?: number;
}

const TO_MICROSECONDS: Record<string, number> = { ns: 1e-3, us: 1, ms: 1e3, s: 1e6 };

export interface AssetDetail {
  key: string;
  microseconds: number;
  stored: number;
  decoded: number;
}

export async function assetFigures(benchProgram: string, log: (line: string) => void): Promise<{ rows: Row[]; details: AssetDetail[] }> {
  log('assets: lookup and Brotli decode of every embedded file');
  const out = await runChecked(benchProgram, [
    '--benchmark_format=json',
    `--benchmark_repetitions=${runs(5)}`,
    '--benchmark_min_time=0.05',
  ]);
  const report = JSON.parse(out.stdout) as { benchmarks: GoogleBenchmarkRow[] };
  const byName = new Map<string, GoogleBenchmarkRow[]>();
  for (const row of report.benchmarks.filter((r) => r.run_type === 'iteration')) {
    byName.set(row.run_name, [...(byName.get(row.run_name) ?? []), row]);
  }
  const micro = (rows: GoogleBenchmarkRow[]) => summarize(rows.map((r) => r.real_time * (TO_MICROSECONDS[r.time_unit] ?? Number.NaN)));
  const details: AssetDetail[] = [];
  let whole: { rows: GoogleBenchmarkRow[] } | undefined;
  for (const [name, rows] of byName) {
    if (name === 'serve_every_asset') {
      whole = { rows };
      continue;
    }
    details.push({
      key: name.replace(/^serve_asset/, ''),
      microseconds: micro(rows).median,
      stored: rows[0]?.stored_bytes ?? 0,
      decoded: rows[0]?.decoded_bytes ?? 0,
    });
  }
  details.sort((a, b) => b.microseconds - a.microseconds);
  const slowest = details[0];
  const all = whole ? micro(whole.rows) : summarize([]);
  const first = whole?.rows[0];
  const rows = [
    plainRow(
      'Assets: serve one asset (lookup + Brotli decode)',
      slowest
        ? `slowest ${slowest.key} ${fixed(slowest.microseconds, 0)} µs; median asset ${fixed(summarize(details.map((d) => d.microseconds)).median, 1)} µs`
        : 'n/a',
      'every asset in the list below the table',
    ),
    plainRow(
      'Assets: every asset once; stored / decoded bytes',
      `${fixed(all.median / 1000, 2)} ms (${fixed(all.min / 1000, 2)}–${fixed(all.max / 1000, 2)}, n=${all.count}); ${first?.assets ?? '?'} assets, ${fixed((first?.stored_bytes ?? 0) / 1024, 0)} KiB stored, ${fixed((first?.decoded_bytes ?? 0) / 1024, 0)} KiB decoded`,
    ),
  ];
  return { rows, details };
}

interface VitestBenchmark {
  name: string;
  median?: number;
  mean: number;
  min: number;
  max: number;
  p99?: number;
  sampleCount: number;
}

export async function compilerFigures(log: (line: string) => void): Promise<Row[]> {
  log('compiler: 1,000-keep plan');
  const work = mkdtempSync(join(tmpdir(), 'quarlo-bench-compiler-'));
  try {
    const json = join(work, 'compiler.json');
    await runChecked('npx', ['vitest', 'bench', '--run', '--config', 'bench/vitest.bench.config.ts', '--outputJson', json]);
    const report = JSON.parse(readFileSync(json, 'utf8')) as { files: Array<{ groups: Array<{ benchmarks: VitestBenchmark[] }> }> };
    const result = report.files.flatMap((file) => file.groups.flatMap((group) => group.benchmarks))[0];
    if (!result) return [plainRow('Compiler: 1,000-step plan', 'n/a', 'the benchmark reported nothing')];
    return [
      plainRow(
        'Compiler: plan of 1,000 keeps (4,000 steps + 999 transitions)',
        `${fixed(result.median ?? result.mean, 1)} ms (${fixed(result.min, 1)}–${fixed(result.max, 1)}, p99 ${fixed(result.p99 ?? Number.NaN, 1)}, n=${result.sampleCount})`,
        'buildRenderJob under Node',
      ),
    ];
  } finally {
    rmSync(work, { recursive: true, force: true });
  }
}
