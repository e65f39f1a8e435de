import { describe, expect, it } from 'vitest';
import type { PlanStep, TranscriptWord } from '../render/index';
import {
  buildPlan,
  cutsFromDeletedWords,
  initialTrimEnd,
  subtitlePathFor,
  totalMsFor,
  type PlanInputs,
} from './workflow';

const FILE = '/videos/clip.mov';

const words = (...ranges: Array<[number, number]>): TranscriptWord[] =>
  ranges.map(([startMs, endMs], index) => ({ text: `w${index}`, startMs, endMs }));

const cut = (startMs: number, endMs: number): PlanStep => ({
  type: 'cut',
  range: { mediaAssetId: FILE, startMs, endMs },
});

describe('cutsFromDeletedWords', () => {
  const abcd = words([0, 400], [450, 900], [950, 1300], [1400, 1800]);
  it.each([
    ['a run of two words', [1, 2], [[450, 1300]]],
    ['two separate words', [0, 2], [[0, 400], [950, 1300]]],
    ['every word', [0, 1, 2, 3], [[0, 1800]]],
    ['nothing struck', [], []],
    ['indexes past the end are ignored', [3, 4, 9], [[1400, 1800]]],
  ])('%s', (_name, struck, expected) => {
    expect(cutsFromDeletedWords(abcd, new Set(struck), FILE)).toEqual(
      expected.map(([start, end]) => cut(start!, end!)),
    );
  });

  it('starts at the first word and ends at the largest end of the run', () => {
    const overlapping = words([100, 900], [50, 600]);
    expect(cutsFromDeletedWords(overlapping, new Set([0, 1]), FILE)).toEqual([cut(100, 900)]);
  });
});

describe('numbers derived from the trim range', () => {
  it.each([
    [12.6, 13],
    [12.5, 13],
    [12.4, 12],
    [0, 0],
  ])('duration %s s sets the trim end to %s s', (duration, end) => {
    expect(initialTrimEnd(duration)).toBe(end);
  });

  it.each([
    [0, 13, 13000],
    [1.1, 12.3, 11200],
    [0, 0, 1],
    [4.2, 4.2, 1],
  ])('trim %s–%s s gives totalMs %s', (start, end, total) => {
    expect(totalMsFor(start, end)).toBe(total);
  });

  it.each([
    ['/a/b/clip.mp4', '/a/b/clip.ass'],
    ['/a/b/clip', '/a/b/clip.ass'],
    ['/a/b/clip.MP4', '/a/b/clip.MP4.ass'],
    ['/a/b/clip.mp4.mp4', '/a/b/clip.mp4.ass'],
  ])('output %s writes its subtitles to %s', (output, subtitles) => {
    expect(subtitlePathFor(output)).toBe(subtitles);
  });
});

describe('buildPlan', () => {
  const base: PlanInputs = {
    media: { path: FILE, durationSec: 10 },
    aiSteps: null,
    trimStartSec: 0,
    trimEndSec: 10,
    zoomOn: false,
    gradeOn: false,
    look: 'cinematic',
    captionText: '',
    transitionKind: 'none',
    transitionMs: 500,
    transcriptCuts: [],
    selectedProjectId: null,
    renderPreset: 'youtube_16_9',
  };
  const ids = () => {
    let n = 0;
    return () => `id-${++n}`;
  };
  const range = (startMs: number, endMs: number) => ({ mediaAssetId: FILE, startMs, endMs });

  it('stamps the plan record', () => {
    const plan = buildPlan({ ...base, renderPreset: 'shorts_9_16' }, ids());
    expect(plan).toMatchObject({
      id: 'id-1',
      versionId: 'id-2',
      projectId: 'desktop',
      parentVersionId: null,
      renderPreset: 'shorts_9_16',
      createdAt: '1970-01-01T00:00:00.000Z',
    });
    expect(buildPlan({ ...base, selectedProjectId: 'p7' }).projectId).toBe('p7');
  });

  it('makes real random ids by default', () => {
    const plan = buildPlan(base);
    expect(plan.id).toMatch(/^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$/);
    expect(plan.versionId).not.toBe(plan.id);
  });

  it('orders the manual steps keep, zoom, grade, caption over the rounded trim range', () => {
    const plan = buildPlan({
      ...base,
      trimStartSec: 1.1,
      trimEndSec: 12.3,
      zoomOn: true,
      gradeOn: true,
      look: 'noir',
      captionText: '  مرحبا  ',
    });
    expect(plan.steps).toEqual([
      { type: 'keep', range: range(1100, 12300) },
      { type: 'zoom', range: range(1100, 12300), intensity: 1.3 },
      { type: 'grade', range: range(1100, 12300), lut: 'noir' },
      { type: 'caption', range: range(1100, 5100), style: 'glass_liquid', text: 'مرحبا' },
    ]);
  });

  it.each([
    [0, 2.5, [0, 2500]],
    [0, 10, [0, 4000]],
    [3, 10, [3000, 7000]],
  ])('a caption with trim %s–%s s covers %j ms', (start, end, [from, to]) => {
    const plan = buildPlan({ ...base, trimStartSec: start, trimEndSec: end, captionText: 'Hi' });
    expect(plan.steps.find((step) => step.type === 'caption')).toMatchObject({ range: range(from!, to!) });
  });

  it('leaves a blank caption out', () => {
    const plan = buildPlan({ ...base, captionText: ' \t ' });
    expect(plan.steps.map((step) => step.type)).toEqual(['keep']);
  });

  it('puts transcript cuts in place of the keep step and keeps the other steps after them', () => {
    const plan = buildPlan({
      ...base,
      gradeOn: true,
      captionText: 'Hi',
      transcriptCuts: [cut(2000, 3000), cut(5000, 6500)],
    });
    expect(plan.steps.map((step) => step.type)).toEqual(['cut', 'cut', 'grade', 'caption']);
  });

  it('places transitions at the ends of all but the last segment left by transcript cuts', () => {
    const plan = buildPlan({
      ...base,
      transitionKind: 'crossfade',
      transitionMs: 500,
      transcriptCuts: [cut(2000, 3000), cut(5000, 6500)],
    });
    expect(plan.steps.filter((step) => step.type === 'transition')).toEqual([
      { type: 'transition', atMs: 2000, kind: 'crossfade', durationMs: 500 },
      { type: 'transition', atMs: 4000, kind: 'crossfade', durationMs: 500 },
    ]);
  });

  it('adds no transition to a single kept stretch', () => {
    const plan = buildPlan({ ...base, transitionKind: 'wipe' });
    expect(plan.steps.some((step) => step.type === 'transition')).toBe(false);
  });

  it('uses the AI steps as they are and ignores the manual controls', () => {
    const aiSteps: PlanStep[] = [
      { type: 'keep', range: range(0, 3000) },
      { type: 'keep', range: range(6000, 9000) },
      { type: 'caption', range: range(0, 1000), style: 'kinetic', text: 'Hey' },
    ];
    const plan = buildPlan({
      ...base,
      aiSteps,
      zoomOn: true,
      gradeOn: true,
      captionText: 'manual',
      trimStartSec: 1,
      trimEndSec: 2,
      transitionKind: 'slide',
      transitionMs: 300,
    });
    expect(plan.steps).toEqual([
      ...aiSteps,
      { type: 'transition', atMs: 3000, kind: 'slide', durationMs: 300 },
    ]);
  });

  it('replaces the keep and cut steps of an AI plan with transcript cuts', () => {
    const plan = buildPlan({
      ...base,
      aiSteps: [
        { type: 'keep', range: range(0, 3000) },
        { type: 'zoom', range: range(0, 3000), intensity: 1.5 },
        cut(4000, 5000),
      ],
      transcriptCuts: [cut(1000, 2000)],
    });
    expect(plan.steps).toEqual([cut(1000, 2000), { type: 'zoom', range: range(0, 3000), intensity: 1.5 }]);
  });
});
