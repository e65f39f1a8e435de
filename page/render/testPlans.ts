// Plans shared by the compiler's tests and benchmark.
import type { EditPlan, PlanStep } from './model';

export function planOf(steps: PlanStep[]): EditPlan {
  return {
    id: 'plan-1',
    projectId: 'desktop',
    versionId: 'version-1',
    parentVersionId: null,
    steps,
    renderPreset: 'youtube_16_9',
    createdAt: '1970-01-01T00:00:00.000Z',
  };
}

export const range = (startMs: number, endMs: number) => ({ mediaAssetId: '/Volumes/Media/talk.mov', startMs, endMs });
export const keep = (startMs: number, endMs: number): PlanStep => ({ type: 'keep', range: range(startMs, endMs) });
export const cut = (startMs: number, endMs: number): PlanStep => ({ type: 'cut', range: range(startMs, endMs) });

/**
 * Three keeps out of order, a zoom on the first, the warm look on the other
 * two and a crossfade at the second cut point; on a 20 s source.
 */
export const threeKeepsWithCrossfade: PlanStep[] = [
  keep(12000, 15000),
  keep(0, 4000),
  keep(6000, 10000),
  { type: 'zoom', range: range(0, 4000), intensity: 1.3 },
  { type: 'grade', range: range(6000, 15000), lut: 'warm' },
  { type: 'transition', atMs: 8000, kind: 'crossfade', durationMs: 500 },
];

/** Captions for the plan above: one kinetic, one clean with a line break. */
export const twoCaptions: PlanStep[] = [
  { type: 'caption', range: range(1000, 5000), style: 'kinetic', text: 'Hello {world}' },
  { type: 'caption', range: range(7000, 9000), style: 'clean', text: 'Line one\nLine two' },
];
