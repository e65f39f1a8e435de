// Render figures with the real FFmpeg: the compiled plan against the plain
// encode of the same length, side by side in alternating order.
import { mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { buildRenderJob, encoderSettingsFor, type PlanStep, type RenderSettings } from '../page/render/index';
import { planOf } from '../page/render/testPlans';
import { fixed, limitRow, plainRow, probeDurationSec, run, runChecked, runs, summarize, withSpread, type Row } from './common';

const SETTINGS: RenderSettings = { preset: 'youtube_16_9', quality: '1080p', burnCaptions: true };

const span = (source: string, startMs: number, endMs: number) => ({ mediaAssetId: source, startMs, endMs });

/** The arguments of the compiled render, its subtitle file written where FFmpeg will read it. */
function compiledRender(source: string, steps: PlanStep[], out: string, settings: RenderSettings, keepProgress = false): string[] {
  const job = buildRenderJob({
    inputPath: source,
    outputPath: out,
    assPath: out.replace(/\.mp4$/, '.ass'),
    plan: planOf(steps),
    render: settings,
    sourceDurationSec: probeDurationSec(source),
    sourceHasAudio: true,
  });
  if (job.ass) writeFileSync(job.ass.path, job.ass.content);
  // Progress lines are for the program; here only the time counts.
  const progressAt = keepProgress ? -1 : job.args.indexOf('-progress');
  return progressAt >= 0 ? [...job.args.slice(0, progressAt), ...job.args.slice(progressAt + 2)] : job.args;
}

/** The floor: the same stretch of the source encoded with the same settings and no filters. */
function plainEncode(source: string, startSec: number, seconds: number, out: string, settings: RenderSettings): string[] {
  const enc = encoderSettingsFor(settings.quality, settings.proxy ?? false);
  return [
    '-hide_banner', '-nostdin', '-y',
    ...(startSec > 0 ? ['-ss', String(startSec)] : []),
    '-t', String(seconds), '-i', source,
    '-map', '0:v:0', '-map', '0:a:0',
    '-c:v', enc.vcodec, '-crf', String(enc.crf), '-preset', enc.preset, '-pix_fmt', enc.pixFmt, ...enc.extra,
    '-c:a', 'aac', '-b:a', '192k', '-movflags', '+faststart', out,
  ];
}

/** Render and floor in alternating order; answers both times in seconds. */
async function sideBySide(renderArgs: string[], floorArgs: string[], rounds: number) {
  const render: number[] = [];
  const floor: number[] = [];
  for (let round = 0; round < rounds; round++) {
    const order = round % 2 === 0 ? ['render', 'floor'] : ['floor', 'render'];
    for (const which of order) {
      const finished = await runChecked('ffmpeg', which === 'render' ? renderArgs : floorArgs);
      (which === 'render' ? render : floor).push(finished.wallMs / 1000);
    }
  }
  return { render, floor, ratio: render.map((seconds, i) => seconds / floor[i]!) };
}

export async function renderFigures(media: string, log: (line: string) => void): Promise<Row[]> {
  const work = mkdtempSync(join(tmpdir(), 'quarlo-bench-render-'));
  const rows: Row[] = [];
  try {
    // 1. A typical plan: three keeps (12 s out), a zoom, a look, a caption and a crossfade.
    const short = join(media, 'short-1080p30.mp4');
    const typical: PlanStep[] = [
      { type: 'keep', range: span(short, 2000, 6000) },
      { type: 'keep', range: span(short, 10000, 14000) },
      { type: 'keep', range: span(short, 20000, 24000) },
      { type: 'zoom', range: span(short, 2000, 6000), intensity: 1.3 },
      { type: 'grade', range: span(short, 10000, 24000), lut: 'cinematic' },
      { type: 'caption', range: span(short, 20500, 23500), style: 'clean', text: 'A typical caption' },
      { type: 'transition', atMs: 4000, kind: 'crossfade', durationMs: 500 },
    ];
    log('render: typical plan against the plain encode');
    const typicalRuns = await sideBySide(
      compiledRender(short, typical, join(work, 'typical.mp4'), SETTINGS),
      plainEncode(short, 0, 12, join(work, 'typical-floor.mp4'), SETTINGS),
      runs(3),
    );
    const typicalRatio = summarize(typicalRuns.ratio);
    rows.push(
      limitRow(
        'Render overhead: typical plan / plain encode (1080p30, 12 s out)',
        `${withSpread(typicalRatio, '×')}; render ${withSpread(summarize(typicalRuns.render), 's', 1)}, floor ${withSpread(summarize(typicalRuns.floor), 's', 1)}`,
        typicalRatio.median,
        1.15,
        '≤ 1.15',
        'libx264 medium, CRF 21, both in the same round',
      ),
    );

    // 2. Sparse: 20 s kept near the end of a 10-minute source.
    const long = join(media, 'long-1080p30.mp4');
    log('render: 20 s near the end of the 10-minute source');
    const sparseRuns = await sideBySide(
      compiledRender(long, [{ type: 'keep', range: span(long, 570000, 590000) }], join(work, 'sparse.mp4'), {
        ...SETTINGS,
        burnCaptions: false,
      }),
      plainEncode(long, 570, 20, join(work, 'sparse-floor.mp4'), SETTINGS),
      runs(2),
    );
    const sparseRatio = summarize(sparseRuns.ratio);
    rows.push(
      plainRow(
        'Sparse edit: 20 s of a 10-min source / those 20 s alone',
        `${withSpread(sparseRatio, '×', 1)}; render ${withSpread(summarize(sparseRuns.render), 's', 1)}, alone ${withSpread(summarize(sparseRuns.floor), 's', 1)}`,
        'the gap is decoding the unused 9.5 minutes',
      ),
    );

    // 3. A transcript-style plan: 300 struck words (0.4 s each) over 10 minutes.
    const cuts: PlanStep[] = Array.from({ length: 300 }, (_, i) => ({
      type: 'cut',
      range: span(long, i * 2000 + 800, i * 2000 + 1200),
    }));
    const proxy: RenderSettings = { ...SETTINGS, burnCaptions: false, proxy: true };
    const manyArgs = compiledRender(long, cuts, join(work, 'many.mp4'), proxy, true);
    const limitMin = 5;
    log(`render: 300 cuts over the 10-minute source (one run, at most ${limitMin} min)`);
    const timed = await run('/usr/bin/time', ['-v', 'ffmpeg', ...manyArgs], { timeoutMs: limitMin * 60_000 });
    const peakKb = Number(/Maximum resident set size \(kbytes\): (\d+)/.exec(timed.stderr)?.[1] ?? Number.NaN);
    const reachedSec = Number([...timed.stdout.matchAll(/^out_time_us=(\d+)/gm)].pop()?.[1] ?? Number.NaN) / 1e6;
    const outSec = timed.code === 0 ? probeDurationSec(join(work, 'many.mp4')) : Number.NaN;
    const succeeded = timed.code === 0 && Math.abs(outSec - 480) < 1;
    const outcome = succeeded
      ? 'succeeded'
      : timed.signal === 'SIGKILL'
        ? `stopped at the ${limitMin}-min limit`
        : `FAILED (${timed.code ?? timed.signal}: ${timed.stderr.trim().split('\n').find((line) => /error/i.test(line)) ?? ''})`;
    rows.push(
      plainRow(
        'Many segments: 300 cuts over 10 min (proxy encode)',
        `${outcome}; ${fixed(timed.wallMs / 1000, 1)} s for ${fixed(succeeded ? outSec : reachedSec, 1)} s of the 480 s output (${fixed((succeeded ? outSec : reachedSec) / (timed.wallMs / 1000), 2)}× real time); FFmpeg peak RSS ${Number.isFinite(peakKb) ? `${fixed(peakKb / 1024, 0)} MB` : 'not read (stopped)'}`,
        'n=1; libx264 ultrafast so the filter graph, not the encoder, dominates',
      ),
    );
    return rows;
  } finally {
    rmSync(work, { recursive: true, force: true });
  }
}
