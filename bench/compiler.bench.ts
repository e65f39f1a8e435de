// Compiling a long plan: 1,000 keeps, each with a zoom, a look and a
// caption, and a transition at every boundary.
// Run: npm run bench:compiler
import { bench, describe } from 'vitest';
import { buildRenderJob, buildSegments, COLOR_LOOKS, TRANSITION_KINDS, type PlanStep } from '../page/render/index';
import { planOf, range } from '../page/render/testPlans';

const KEEPS = 1000;
const steps: PlanStep[] = [];
for (let i = 0; i < KEEPS; i++) {
  const start = i * 3000;
  steps.push(
    { type: 'keep', range: range(start, start + 2000) },
    { type: 'zoom', range: range(start, start + 2000), intensity: 1 + (i % 5) * 0.1 },
    { type: 'grade', range: range(start, start + 2000), lut: COLOR_LOOKS[i % COLOR_LOOKS.length]! },
    { type: 'caption', range: range(start + 100, start + 1900), style: i % 2 ? 'kinetic' : 'clean', text: `Caption ${i}` },
  );
}
for (const segment of buildSegments(planOf(steps), KEEPS * 3)) {
  if (segment.outStartMs === 0) continue;
  steps.push({ type: 'transition', atMs: segment.outStartMs, kind: TRANSITION_KINDS[segment.outStartMs % 3]!, durationMs: 300 });
}
const plan = planOf(steps);

describe('render compiler', () => {
  bench('buildRenderJob, 1,000 keeps with zooms, looks, captions and 999 transitions', () => {
    buildRenderJob({
      inputPath: '/Volumes/Media/talk.mov',
      outputPath: '/Volumes/Media/out.mp4',
      assPath: '/Volumes/Media/out.ass',
      plan,
      render: { preset: 'youtube_16_9', quality: '1080p', burnCaptions: true },
      sourceDurationSec: KEEPS * 3,
    });
  }, { time: 3000, warmupTime: 500 });
});
