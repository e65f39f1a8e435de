// The benchmark suite: runs every figure and prints one table, also written
// to bench/results/latest.md. Run through bench/run.sh, which builds first.
import { mkdirSync, writeFileSync } from 'node:fs';
import { cpus, loadavg } from 'node:os';
import { join, resolve } from 'node:path';
import { startLocalCloud, cloudFigures, type LocalCloud } from './cloud';
import { fixed, plainRow, type Row } from './common';
import { assetFigures, compilerFigures, type AssetDetail } from './inprocess';
import { lookStageFigures } from './look';
import { qualityFigures, renderFigures } from './render';
import { shellFigures } from './shell';
import { smartFigures } from './smart';
import { playerFigures } from './player';
import { proxyFigures } from './proxy';
import { startupFigures } from './startup';
import { windowFigures } from './window';

const buildDir = resolve(process.env.QUARLO_BENCH_BUILD_DIR ?? 'build');
const media = resolve(process.env.QUARLO_BENCH_MEDIA ?? 'bench/results/media');
const speechData = process.env.QUARLO_BENCH_SPEECH_DATA ?? '/usr/share/pocketsphinx/test/data';
const only = (process.env.QUARLO_BENCH_ONLY ?? '').split(',').filter(Boolean);
const bin = (name: string) => join(buildDir, 'bin', name);

const began = Date.now();
const log = (line: string) => console.error(`[${fixed((Date.now() - began) / 1000, 0).padStart(4)} s] ${line}`);

const rows: Row[] = [];
let assetDetails: AssetDetail[] = [];

async function section(name: string, produce: () => Promise<Row[]>): Promise<void> {
  if (only.length > 0 && !only.includes(name)) return;
  try {
    rows.push(...(await produce()));
  } catch (error) {
    log(`${name} failed: ${error instanceof Error ? error.stack ?? error.message : String(error)}`);
    rows.push(plainRow(`${name}`, 'FAILED', error instanceof Error ? error.message.split('\n')[0]! : String(error)));
  }
}

const loadBefore = loadavg()[0]!;
let cloud: LocalCloud | undefined;
try {
  await section('assets', async () => {
    const result = await assetFigures(bin('quarlo_assets_bench'), log);
    assetDetails = result.details;
    return result.rows;
  });
  await section('compiler', () => compilerFigures(log));
  await section('render', () => renderFigures(media, bin('quarlo-cmd'), log));
  await section('smart', () => smartFigures(media, bin('quarlo-cmd'), log));
  await section('quality', () => qualityFigures(bin('quarlo-cmd'), log));
  await section('look', () => lookStageFigures(media, bin('quarlo-look-stage'), log));
  // The sections below talk to the program, which needs the local services.
  const needsCloud = ['cloud', 'shell', 'window', 'player', 'startup', 'proxy'];
  if (only.length === 0 || only.some((name) => needsCloud.includes(name))) cloud = await startLocalCloud(bin('quarlo-localcloud'));
  const started = cloud;
  const settings = cloud?.settings;
  if (started && settings) {
    await section('cloud', () => cloudFigures(started, join(media, 'long-1080p30.mp4'), speechData, log));
    await section('shell', () => shellFigures({ program: bin('quarlo'), settings }, log));
    await section('window', () => windowFigures({ program: bin('quarlo'), settings }, media, log, bin('quarlo_webview_reference')));
    await section('player', () => playerFigures({ program: bin('quarlo'), settings }, bin('quarlo-cmd'), media, log));
    await section('startup', () => startupFigures({ program: bin('quarlo'), settings }, bin('quarlo_webview_reference'), log));
    await section('proxy', () => proxyFigures({ program: bin('quarlo'), settings }, bin('quarlo-cmd'), media, log));
  }
} finally {
  cloud?.stop();
}

const minutes = (Date.now() - began) / 60000;
const escape = (text: string) => text.replace(/\|/g, '\\|');
const lines = [
  '| Figure | Measured: median (min–max, runs) | Target | Verdict | Notes |',
  '|---|---|---|---|---|',
  ...rows.map((row) => `| ${escape(row.figure)} | ${escape(row.value)} | ${row.target} | ${row.verdict} | ${escape(row.note)} |`),
];
const missed = rows.filter((row) => row.ratioToTarget > 0).sort((a, b) => b.ratioToTarget - a.ratioToTarget);
const report = [
  `# Quarlo benchmarks`,
  '',
  `${new Date().toISOString()}; ${cpus().length} cores, load average ${fixed(loadBefore, 1)} at the start and ${fixed(loadavg()[0]!, 1)} at the end; suite took ${fixed(minutes, 1)} min.`,
  '',
  ...lines,
  '',
  'Furthest from their targets (measured / target): ' +
    (missed.map((row) => `${row.figure} ${fixed(row.ratioToTarget, 2)}`).join('; ') || 'none'),
  '',
  ...(assetDetails.length > 0
    ? ['## Each embedded asset', '', '| Asset | Lookup + decode (µs) | Stored bytes | Decoded bytes |', '|---|---|---|---|',
       ...assetDetails.map((d) => `| ${d.key} | ${fixed(d.microseconds, 1)} | ${d.stored} | ${d.decoded} |`), '']
    : []),
].join('\n');

mkdirSync('bench/results', { recursive: true });
writeFileSync('bench/results/latest.md', report + '\n');
console.log(report);
if (rows.some((row) => row.value === 'FAILED')) process.exitCode = 1;
