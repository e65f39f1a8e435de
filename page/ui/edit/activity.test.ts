import { describe, expect, it } from 'vitest';
import type { PlanStep } from '../../render/index';
import type { Problem } from '../common/messages';
import { activityReducer, IDLE_ACTIVITY, mayGenerate, type Activity, type ActivityEvent } from './activity';

const unreachable: Problem = { key: 'msgServiceUnreachable', detail: 'TypeError: Failed to fetch' };
const planFailed: Problem = { key: 'msgPlanFailed', detail: 'plan request failed (500)' };
const renderFailed: Problem = { key: 'msgRenderFailed', detail: 'render failed (ffmpeg exited exit status: 1)' };
const withLog: Problem = { key: 'msgRenderFailed', detail: 'render failed (ffmpeg exited exit status: 1)\n\nError opening output' };
const steps: PlanStep[] = [{ type: 'keep', range: { mediaAssetId: '/a.mp4', startMs: 0, endMs: 1000 } }];

const at = (change: Partial<Activity>): Activity => ({ ...IDLE_ACTIVITY, ...change });
const rendering = at({ renderStatus: 'rendering', progress: 40, lastOutputPath: '/out.mp4', renderSourcePath: '/a.mp4', readyPath: '/a.mp4' });

// Each row: the state before, the event, the state after. A row that expects
// `before` unchanged says the event is refused in that state.
describe('activityReducer', () => {
  it.each<[string, Activity, ActivityEvent, Activity]>([
    ['a plan request starts generating and clears the last plan problem',
      at({ planProblem: planFailed, planChange: { text: 'old', steps }, planNotice: { text: 'old', steps } }), { type: 'planRequested' },
      at({ generating: true })],
    ['a second plan request while one runs changes nothing (the generating guard)',
      at({ generating: true, planChange: { text: 'kept', steps } }), { type: 'planRequested' },
      at({ generating: true, planChange: { text: 'kept', steps } })],
    ['a plan answer clears the unreachable messages of both requests, not other problems',
      at({ generating: true, planProblem: unreachable, transcriptProblem: unreachable }), { type: 'planReceived', change: { text: 'Added zooms', steps }, notice: { text: 'No captions', steps } },
      at({ generating: true, planChange: { text: 'Added zooms', steps }, planNotice: { text: 'No captions', steps } })],
    ['a plan answer keeps a transcript problem that is not about the service',
      at({ transcriptProblem: planFailed }), { type: 'planReceived', change: null, notice: null },
      at({ transcriptProblem: planFailed })],
    ['a transcript answer clears the unreachable plan message',
      at({ transcribing: true, planProblem: unreachable }), { type: 'transcriptReceived' },
      at({ transcribing: true })],
    ['a plan failure is shown', at({ generating: true }), { type: 'planFailed', problem: planFailed }, at({ generating: true, planProblem: planFailed })],
    ['the request ends', at({ generating: true }), { type: 'planEnded' }, IDLE_ACTIVITY],
    ['a transcription starts knowing nothing of its progress', at({ transcribeProgress: 80, transcriptProblem: unreachable }), { type: 'transcribeRequested' }, at({ transcribing: true })],
    ['a second transcription while one runs changes nothing',
      at({ transcribing: true, transcribeProgress: 30 }), { type: 'transcribeRequested' },
      at({ transcribing: true, transcribeProgress: 30 })],
    ['the service’s progress is shown', at({ transcribing: true }), { type: 'transcribeProgressed', percent: 42 }, at({ transcribing: true, transcribeProgress: 42 })],
    ['progress after the transcription ended is dropped', IDLE_ACTIVITY, { type: 'transcribeProgressed', percent: 50 }, IDLE_ACTIVITY],
    ['a file opened clears the problems of the last one',
      at({ importProblem: planFailed, planProblem: planFailed, transcriptProblem: planFailed, sourceLost: { path: '/old.mp4', missing: true, problem: planFailed } }),
      { type: 'fileOpened', path: '/b.mp4' }, at({ readyPath: '/b.mp4' })],
    ['FFprobe’s reasons go under the import problem’s details',
      at({ importProblem: { key: 'msgFileUnreadable', detail: 'ffprobe exited with exit status: 1' } }),
      { type: 'importReasonsRead', lines: ['/a.txt: Invalid data found when processing input'] },
      at({ importProblem: { key: 'msgFileUnreadable', detail: 'ffprobe exited with exit status: 1\n/a.txt: Invalid data found when processing input' } })],
    ['reasons without an import problem change nothing', IDLE_ACTIVITY, { type: 'importReasonsRead', lines: ['x'] }, IDLE_ACTIVITY],
    ['a render starts at 0 % and forgets the last failure',
      at({ renderStatus: 'error', renderProblem: renderFailed, importProblem: planFailed, progress: 70 }),
      { type: 'renderStarted', outputPath: '/out.mp4', sourcePath: '/a.mp4' },
      at({ renderStatus: 'rendering', lastOutputPath: '/out.mp4', renderSourcePath: '/a.mp4' })],
    ['a refused render names the file it was for', IDLE_ACTIVITY, { type: 'renderRefused', problem: renderFailed, sourcePath: '/a.mp4' },
      at({ renderStatus: 'error', renderProblem: renderFailed, renderSourcePath: '/a.mp4' })],
    ['progress', rendering, { type: 'renderProgressed', percent: 41 }, { ...rendering, progress: 41 }],
    ['done reaches 100 % and closes the stop question', { ...rendering, confirmingCancel: true }, { type: 'renderDone' }, { ...rendering, renderStatus: 'done', progress: 100 }],
    ['cancelled', { ...rendering, renderStatus: 'cancelling' }, { type: 'renderCancelled' }, { ...rendering, renderStatus: 'cancelled' }],
    ['failed', rendering, { type: 'renderFailed', problem: renderFailed }, { ...rendering, renderStatus: 'error', renderProblem: renderFailed }],
    ['FFmpeg’s lines join the failure shown', { ...rendering, renderStatus: 'error', renderProblem: renderFailed }, { type: 'renderLogRead', problem: withLog },
      { ...rendering, renderStatus: 'error', renderProblem: withLog }],
    ['FFmpeg’s lines of an old failure do not come back over a new render', rendering, { type: 'renderLogRead', problem: withLog }, rendering],
    ['Escape during a render asks first', rendering, { type: 'cancelAsked' }, { ...rendering, confirmingCancel: true }],
    ['Escape without a render asks nothing', IDLE_ACTIVITY, { type: 'cancelAsked' }, IDLE_ACTIVITY],
    ['stopping', { ...rendering, confirmingCancel: true }, { type: 'cancelConfirmed' }, { ...rendering, renderStatus: 'cancelling' }],
    ['stopping a render that is over does nothing', at({ renderStatus: 'done' }), { type: 'cancelConfirmed' }, at({ renderStatus: 'done' })],
    ['sign-out keeps a running render’s card and the open file, nothing else',
      { ...rendering, planProblem: planFailed, generating: true, importProblem: planFailed },
      { type: 'reset' }, at({ renderStatus: 'rendering', progress: 40, readyPath: '/a.mp4' })],
    ['sign-out after a render keeps only the open file',
      { ...rendering, renderStatus: 'done', progress: 100, planChange: { text: 'x', steps } },
      { type: 'reset' }, at({ readyPath: '/a.mp4' })],
  ])('%s', (_name, before, event, after) => {
    expect(activityReducer(before, event)).toEqual(after);
  });

  it('one plan request at a time', () => {
    expect(mayGenerate(IDLE_ACTIVITY)).toBe(true);
    expect(mayGenerate(activityReducer(IDLE_ACTIVITY, { type: 'planRequested' }))).toBe(false);
    expect(mayGenerate(activityReducer(at({ generating: true }), { type: 'planEnded' }))).toBe(true);
  });
});
