import { readFileSync } from 'node:fs';
import { describe, expect, it } from 'vitest';
import { readMediaInfo } from '../../bridge/media';
import type { PlanStep, TranscriptWord } from '../../render/index';
import { mediaSummary, subtitlePathFor } from '../common/format';
import { TABLES, type Locale } from '../common/texts';
import { initialTrimEnd } from './document';
import { buildPlan, cutsFromDeletedWords, type PlanInputs } from './plan';

const FILE = '/videos/clip.mov';

const words = (...ranges: Array<[number, number]>): TranscriptWord[] =>
  ranges.map(([startMs, endMs], index) => ({ text: `w${index}`, startMs, endMs }));

const cut = (startMs: number, endMs: number): PlanStep => ({
  type: 'cut',
  range: { mediaAssetId: FILE, startMs, endMs },
});
const keep = (startMs: number, endMs: number): PlanStep => ({
  type: 'keep',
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
    [1, 1],
    // Below a second the exact length stays, or nothing would be left to render.
    [0.2, 0.2],
    [0.04, 0.04],
    [0, 0],
    [Number.NaN, 0],
  ])('duration %s s sets the trim end to %s s', (duration, end) => {
    expect(initialTrimEnd(duration)).toBe(end);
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

describe('the media card line', () => {
  // FFprobe's real answers: an MP3 whose only picture is its PNG cover, an AAC file, an H.264 clip.
  const probed = (name: string) =>
    readMediaInfo(readFileSync(new URL(`../../bridge/fixtures/${name}.json`, import.meta.url), 'utf8'));

  it.each<[string, Locale, string]>([
    ['cover-art', 'en', '3.0s · mp3 · cover picture'],
    ['cover-art', 'ar', '3.0ث · mp3 · صورة الغلاف'],
    ['audio-only', 'en', '3.0s · aac'],
    ['plain', 'en', '384×216 · 3.0s · h264'],
    ['plain', 'ar', '384×216 · 3.0ث · h264'],
  ])('%s in %s reads "%s"', (name, locale, line) => {
    expect(mediaSummary(probed(name), (key) => TABLES[locale].flat[key])).toBe(line);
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
      media: { path: FILE, durationSec: 20 },
      zoomOn: true,
      gradeOn: true,
      look: 'noir',
      captionText: '  مرحبا  ',
    });
    expect(plan.steps).toEqual([
      { type: 'keep', range: range(1100, 12300) },
      { type: 'zoom', range: range(1100, 12300), intensity: 1.3 },
      { type: 'grade', range: range(1100, 12300), lut: 'noir' },
      { type: 'caption', range: range(1100, 12300), style: 'glass_liquid', text: 'مرحبا' },
    ]);
  });

  it('splits the kept range of an AI plan at its zoom, on frame boundaries', () => {
    const plan = buildPlan({
      ...base,
      trimStartSec: 0,
      trimEndSec: 12,
      media: { path: FILE, durationSec: 12, fps: 30 },
      aiSteps: [keep(0, 12000), { type: 'zoom', range: range(2010, 5000), intensity: 1.2 }],
    });
    expect(plan.steps).toEqual([
      keep(0, 2033),
      keep(2033, 5000),
      keep(5000, 12000),
      { type: 'zoom', range: range(2033, 5000), intensity: 1.2 },
    ]);
  });

  // A manual caption is on screen for the whole output: one caption per kept
  // stretch, since the compiler ends a caption where its segment ends.
  it.each([
    ['the trim', 0, 2.5, [], [[0, 2500]]],
    ['a later trim', 3, 10, [], [[3000, 10000]]],
    ['struck words', 0, 10, [cut(2000, 3000)], [[0, 2000], [3000, 10000]]],
  ])('a manual caption spans the output of %s', (_name, start, end, cuts, spans) => {
    const plan = buildPlan({ ...base, trimStartSec: start, trimEndSec: end, captionText: 'Hi', transcriptCuts: cuts });
    expect(plan.steps.filter((step) => step.type === 'caption').map((step) => 'range' in step && [step.range.startMs, step.range.endMs])).toEqual(spans);
  });

  // Whatever made the plan, nothing outside the trim reaches the output.
  it.each<[string, Partial<PlanInputs>, Array<[number, number]>]>([
    ['the manual controls', {}, [[2000, 7000]]],
    ['an AI plan of keeps', { aiSteps: [keep(0, 3000), keep(4000, 9000)] }, [[2000, 3000], [4000, 7000]]],
    ['an AI plan of cuts', { aiSteps: [cut(0, 1000), cut(5000, 6000)] }, [[2000, 5000], [6000, 7000]]],
    ['an AI plan with no keep or cut', { aiSteps: [{ type: 'zoom', range: range(0, 1000), intensity: 2 }] }, [[2000, 7000]]],
    ['struck words', { transcriptCuts: [cut(1000, 2500), cut(6000, 8000)] }, [[2500, 6000]]],
    ['struck words in an AI plan', { aiSteps: [keep(0, 4000), keep(5000, 10000)], transcriptCuts: [cut(3000, 5500)] }, [[2000, 3000], [5500, 7000]]],
    ['an AI keep wholly outside the trim', { aiSteps: [keep(8000, 9000)] }, []],
  ])('%s is clipped to a 2–7 s trim', (_name, change, kept) => {
    const plan = buildPlan({ ...base, trimStartSec: 2, trimEndSec: 7, ...change });
    expect(plan.steps.filter((step) => step.type === 'cut')).toEqual([]);
    expect(plan.steps.filter((step) => step.type === 'keep')).toEqual(kept.map(([from, to]) => keep(from, to)));
  });

  it('moves an AI transition to where its cut lands after the trim, and drops one whose cut is gone', () => {
    const plan = buildPlan({
      ...base,
      trimStartSec: 2,
      trimEndSec: 10,
      aiSteps: [
        keep(0, 3000),
        keep(4000, 6000),
        keep(7000, 10000),
        { type: 'transition', atMs: 3000, kind: 'wipe', durationMs: 300 },
        { type: 'transition', atMs: 5000, kind: 'slide', durationMs: 400 },
      ],
    });
    // Segments 2–3 s, 4–6 s, 7–10 s: the cuts now lie at 1000 and 3000 ms of output.
    expect(plan.steps.filter((step) => step.type === 'transition')).toEqual([
      { type: 'transition', atMs: 1000, kind: 'wipe', durationMs: 300 },
      { type: 'transition', atMs: 3000, kind: 'slide', durationMs: 400 },
    ]);
    const trimmedAway = buildPlan({
      ...base,
      trimStartSec: 4,
      aiSteps: [keep(0, 3000), keep(4000, 6000), { type: 'transition', atMs: 3000, kind: 'wipe', durationMs: 300 }],
    });
    expect(trimmedAway.steps.filter((step) => step.type === 'transition')).toEqual([]);
  });

  it('leaves a blank caption out', () => {
    const plan = buildPlan({ ...base, captionText: ' \t ' });
    expect(plan.steps.map((step) => step.type)).toEqual(['keep']);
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

  it('uses the AI steps besides keeps and ignores the manual controls', () => {
    const caption: PlanStep = { type: 'caption', range: range(0, 1000), style: 'kinetic', text: 'Hey' };
    const plan = buildPlan({
      ...base,
      aiSteps: [keep(0, 3000), keep(6000, 9000), caption],
      zoomOn: true,
      gradeOn: true,
      captionText: 'manual',
      transitionKind: 'slide',
      transitionMs: 300,
    });
    expect(plan.steps).toEqual([
      keep(0, 3000),
      keep(6000, 9000),
      caption,
      { type: 'transition', atMs: 3000, kind: 'slide', durationMs: 300 },
    ]);
  });

  it('starts an AI caption at the trim start when it began before it', () => {
    const plan = buildPlan({
      ...base,
      trimStartSec: 2,
      aiSteps: [{ type: 'caption', range: range(1000, 4000), style: 'clean', text: 'Hey' }],
    });
    expect(plan.steps).toContainEqual({ type: 'caption', range: range(2000, 4000), style: 'clean', text: 'Hey' });
  });
});
