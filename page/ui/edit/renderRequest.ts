// From the edit to what the render runs: the plan the document stands for,
// the rendered length, and the run_plan request. Pure: the render's files
// (output, subtitle path, baked looks) come in as arguments.
import type { RunPlanRequest } from '../../bridge/commands';
import {
  buildFastRenderJob,
  buildRenderJob,
  buildSegments,
  buildSmartRenderJob,
  placeCaptions,
  smartRenderBlockers,
  writeSrt,
  type EditPlan,
  type PlanStep,
  type RenderPreset,
  type RenderRequest,
  type SmartRenderBlocker,
} from '../../render/index';
import type { SmartPlanParts } from '../../render/smart';
import { buildPlan, keptLengthMs } from './plan';
import type { EditDocument } from './document';

/** The plan the render would use now; null without a file. */
export function planFor(document: EditDocument): EditPlan | null {
  const source = document.source;
  if (!source) return null;
  return buildPlan({
    media: source,
    aiSteps: document.aiPlan ? document.aiPlan.steps : null,
    trimStartSec: document.trimStartSec,
    trimEndSec: document.trimEndSec,
    zoomOn: document.zoomOn,
    gradeOn: document.gradeOn,
    look: document.look,
    captionText: document.captionText,
    transitionKind: document.transitionKind,
    transitionMs: document.transitionMs,
    transcriptCuts: document.transcriptCuts,
    handCuts: document.handCuts,
    manualRanges: document.manualRanges,
    selectedProjectId: document.selectedProjectId,
    renderPreset: document.renderPreset,
  });
}

export function keepsSomething(plan: EditPlan): boolean {
  return plan.steps.some((step: PlanStep) => step.type === 'keep');
}

/**
 * Length of the rendered video in milliseconds: what the compiler reports for
 * the job (transitions included), or, before there is a job, for the same plan
 * compiled with placeholder paths.
 */
export function outputMsOf(plan: EditPlan, document: EditDocument, job?: { outputMs: number }): number {
  const source = document.source;
  if (!source) return 0;
  const reported =
    job?.outputMs ??
    buildRenderJob({
      inputPath: source.path,
      outputPath: '/dev/null',
      plan,
      render: { preset: document.renderPreset as RenderPreset, quality: document.quality, burnCaptions: false },
      sourceDurationSec: source.durationSec,
      sourceDimensions: { width: source.width, height: source.height },
      sourceHasAudio: source.hasAudio,
      sourceInfo: source,
    }).outputMs;
  return reported > 0 ? reported : keptLengthMs(plan, source.durationSec);
}

// Documents never change (every edit makes a new one), so what is derived
// from one is worked out once per document, however often the screen draws.
const shownPlans = new WeakMap<EditDocument, EditPlan | null>();
const shownLengths = new WeakMap<EditDocument, number>();

/** planFor as the screen shows it: null without a file or for a plan the compiler refuses. */
export function shownPlanOf(document: EditDocument): EditPlan | null {
  if (!shownPlans.has(document)) {
    let plan: EditPlan | null;
    try {
      plan = planFor(document);
    } catch {
      plan = null;
    }
    shownPlans.set(document, plan);
  }
  return shownPlans.get(document) ?? null;
}

/** The rendered length of the document's plan; 0 when it keeps nothing. */
export function outputMsOfDocument(document: EditDocument): number {
  let length = shownLengths.get(document);
  if (length === undefined) {
    const plan = shownPlanOf(document);
    length = plan && keepsSomething(plan) ? outputMsOf(plan, document) : 0;
    shownLengths.set(document, length);
  }
  return length;
}

/** Whether the render burns the plan's captions into the picture: with an AI plan its caption steps decide; by hand, the caption text. */
function burnsCaptions(plan: EditPlan, document: EditDocument): boolean {
  return document.aiPlan ? plan.steps.some((step) => step.type === 'caption') : document.captionText.trim() !== '';
}

/** What the compiler is asked to render for the document's file; the paths are where the render writes. */
export function renderRequestFor(
  document: EditDocument,
  plan: EditPlan,
  paths: { outputPath: string; assPath?: string | undefined },
): RenderRequest {
  const source = document.source!;
  return {
    inputPath: source.path,
    outputPath: paths.outputPath,
    plan,
    render: { preset: document.renderPreset as RenderPreset, quality: document.quality, burnCaptions: burnsCaptions(plan, document) },
    sourceDurationSec: source.durationSec,
    sourceDimensions: { width: source.width, height: source.height },
    assPath: paths.assPath,
    sourceHasAudio: source.hasAudio,
    sourceInfo: source,
  };
}

/**
 * What stops the render from copying the file instead of re-encoding it:
 * empty when it will copy, null when there is nothing to render.
 */
export function smartExportBlockers(document: EditDocument): SmartRenderBlocker[] | null {
  const plan = planFor(document);
  if (!plan || !keepsSomething(plan)) return null;
  try {
    return smartRenderBlockers(renderRequestFor(document, plan, { outputPath: '/dev/null', assPath: '/dev/null' }));
  } catch {
    return null;
  }
}

/** The files a render needs besides the edit. */
export interface RenderFiles {
  outputPath: string;
  /** The private subtitle path the native side handed out. */
  assPath: string;
  /** Baked LUT paths by look stage (rgbStagesOfPlan); a stage left out renders as written. */
  lookLuts: Readonly<Record<string, string>>;
  cpuCount?: number;
}

/**
 * What the native side runs for `plan` (planFor of `document`): the
 * run_plan request, and for a cut-only edit the smart render's parts (the
 * request is then its fallback). Throws what the compiler throws for a plan
 * it cannot assemble; the caller checks keepsSomething first.
 */
export function runRequestFor(
  document: EditDocument,
  plan: EditPlan,
  files: RenderFiles,
): { request: RunPlanRequest; smart: SmartPlanParts | null } {
  const source = document.source;
  if (!source) throw new Error('no file is open');
  const compilerRequest: RenderRequest = {
    ...renderRequestFor(document, plan, { outputPath: files.outputPath, assPath: files.assPath }),
    lookLuts: files.lookLuts,
    cpuCount: files.cpuCount,
  };
  // A cut-only edit is copied from the file where it can be; the fast job is
  // what runs when the native side finds it cannot.
  const smart = buildSmartRenderJob(compilerRequest);
  const job = smart?.fallback ?? buildFastRenderJob(compilerRequest);
  const srt = document.saveSrt ? writeSrt(placeCaptions(plan, buildSegments(plan, source.durationSec))) : '';
  const request: RunPlanRequest = {
    args: job.args,
    // The rendered video's length, so the percentage reaches 100 when FFmpeg does.
    totalMs: Math.max(1, Math.round(outputMsOf(plan, document, job))),
    assPath: job.ass ? job.ass.path : null,
    assContent: job.ass ? job.ass.content : null,
    ...(srt !== '' ? { srtContent: srt } : {}),
    ...(job.lookStage ? { stagedArgs: job.lookStage.args, stageDecoder: job.lookStage.decoder, stageArgs: job.lookStage.stage } : {}),
  };
  if (!smart) return { request, smart: null };
  const { fallback: _fallback, ...parts } = smart;
  return { request, smart: parts };
}
