import { describe, expect, it } from 'vitest';
import { CommandFailure } from '../../bridge/bridge';
import { MediaProblem } from '../../bridge/media';
import { ServiceError } from '../../cloud/requests';
import { problemFrom, renderProblem, type FailureContext } from './messages';
import { AR, EN } from './texts';

// A failure in a part of the editor to the sentence the user reads.
describe('problemFrom', () => {
  const authError = (code: string, message: string) => Object.assign(new Error(message), { name: 'AuthApiError', code, status: 400 });
  it.each<[string, unknown, FailureContext, string]>([
    ['browser network failure', new TypeError('Load failed'), 'plan', 'msgServiceUnreachable'],
    ['Node network failure', new TypeError('fetch failed'), 'transcribe', 'msgServiceUnreachable'],
    ['account client offline', Object.assign(new Error('Failed to fetch'), { name: 'AuthRetryableFetchError', status: 0 }), 'signin', 'msgServiceUnreachable'],
    ['no session', new Error('not signed in'), 'plan', 'msgSignedOut'],
    ['expired token', new ServiceError('plan request failed (401)', 401, null), 'plan', 'msgSignedOut'],
    ['plan failure', new ServiceError('plan request failed (500)', 500, null), 'plan', 'msgPlanFailed'],
    ['transcription failure', new Error('transcribe request failed (413)'), 'transcribe', 'msgTranscribeFailed'],
    ['wrong password (code)', authError('invalid_credentials', 'Invalid login credentials'), 'signin', 'msgInvalidCredentials'],
    ['wrong password (text only)', 'Invalid login credentials', 'signin', 'msgInvalidCredentials'],
    ['taken e-mail', authError('user_already_exists', 'User already registered'), 'signin', 'msgAccountExists'],
    ['weak password', authError('weak_password', 'Password should be at least 6 characters'), 'signin', 'msgWeakPassword'],
    ['other sign-in failure', authError('unexpected_failure', 'Database error'), 'signin', 'msgSignInFailed'],
    ['probe exit status', 'exit status: 1', 'import', 'msgFileUnreadable'],
    ['probe text not JSON', new SyntaxError('Unexpected token'), 'import', 'msgFileUnreadable'],
    ['still image', new MediaProblem('still_image'), 'import', 'msgStillImage'],
    ['no picture or sound', new MediaProblem('no_media'), 'import', 'msgNoVideo'],
    ['cut short', new MediaProblem('damaged'), 'import', 'msgFileDamaged'],
    ['still being written', new MediaProblem('growing', 'still being written: /videos/live.mkv'), 'import', 'msgFileGrowing'],
    ['FFprobe refused it', new MediaProblem('unreadable', 'ffprobe exited with exit status: 1'), 'import', 'msgFileUnreadable'],
    ['plan the compiler refuses', new Error('the timeline is empty'), 'render', 'msgRenderFailed'],
    ['native run_plan refusal', new CommandFailure('not_writable', 'could not write captions: Permission denied (os error 13)'), 'render', 'msgOutputNotWritable'],
  ])('%s', (_name, failure, context, key) => {
    expect(problemFrom(failure, context).key).toBe(key);
  });

  it('keeps the native text of an import problem for Details', () => {
    expect(problemFrom(new MediaProblem('unreadable', 'ffprobe exited with exit status: 1'), 'import').detail).toBe(
      'ffprobe exited with exit status: 1',
    );
  });

  it('shows the service’s own words when it sent them, keeping the status under Details', () => {
    const problem = problemFrom(new ServiceError('plan request failed (422)', 422, 'الأمر فارغ'), 'plan');
    expect(problem).toEqual({ key: 'msgPlanFailed', serviceMessage: 'الأمر فارغ', detail: 'Error: plan request failed (422)' });
  });
});

describe('renderProblem', () => {
  // Decided by the end's code alone: the message and log only go under Details.
  it.each([
    ['not_writable', 'render failed (ffmpeg exited exit status: 1)', ['Error opening output: Permission denied'], 'msgOutputNotWritable'],
    ['disk_full', 'render failed (ffmpeg exited exit status: 1)', ['av_interleaved_write_frame(): No space left on device'], 'msgDiskFull'],
    ['stalled', 'render stopped: ffmpeg made no progress for 30 seconds', [], 'msgRenderStalled'],
    ['incomplete', 'the rendered video is incomplete (no picture); the source file may be damaged', [], 'msgRenderIncomplete'],
    ['ffmpeg_failed', 'render failed: no space left, incomplete, stalled', [], 'msgRenderFailed'],
    ['a code from a newer program', 'render failed (ffmpeg exited exit status: 1)', [], 'msgRenderFailed'],
  ])('%s', (code, message, log, key) => {
    expect(renderProblem({ code, message }, log)).toEqual({
      key,
      detail: log.length > 0 ? `${message}\n\n${log.join('\n')}` : message,
    });
  });

  // Decided by the native error's code; the text is only shown, exactly as it came.
  it.each<[string, string, string]>([
    ['disk_full', 'could not write captions: No space left on device (os error 28)', 'msgDiskFull'],
    ['not_writable', 'could not save the video: Read-only file system (os error 30)', 'msgOutputNotWritable'],
    ['save_failed', 'could not save the video: No space left on device (os error 28)', 'msgRenderFailed'],
    ['bad_args', 'invalid args `totalMs` for command `run_plan`: expected u64', 'msgRenderFailed'],
    ['busy', 'a render is already running', 'msgRenderFailed'],
  ])('a render refused before it started with %s', (code, message, key) => {
    expect(problemFrom(new CommandFailure(code, message), 'render')).toEqual({ key, detail: message });
  });

  it('never takes a native error for an unreachable service', () => {
    const refused = new CommandFailure('server_failed', 'could not start the media listener: Connection refused (os error 111)');
    expect(problemFrom(refused, 'render').key).toBe('msgRenderFailed');
    expect(String(refused)).toBe('could not start the media listener: Connection refused (os error 111)');
  });
});

it('every message has a sentence in both languages', () => {
  const keys = Object.keys(EN.flat).filter((key) => key.startsWith('msg'));
  expect(keys.length).toBeGreaterThan(0);
  for (const key of keys) {
    expect(AR.flat[key as keyof typeof AR.flat], key).toMatch(/[\u0600-\u06FF]/);
  }
});
