// Failures as people read them: a sentence in the user's language saying what
// happened and what to do, with the technical text kept for "Details".
import { CommandFailure } from '../../bridge/bridge';
import type { TextKey } from './texts';

/** Where a failure happened; it decides the sentence when nothing more specific is known. */
export type FailureContext = 'import' | 'plan' | 'transcribe' | 'render' | 'signin';

export interface Problem {
  /** The sentence to show, looked up in the user's language. */
  readonly key: TextKey;
  /** The service's own words, in the language the request asked for; shown instead of the sentence. */
  readonly serviceMessage?: string;
  /** Technical text for "Details"; null when there is nothing more to tell. */
  readonly detail: string | null;
}

const FALLBACK: Record<FailureContext, TextKey> = {
  import: 'msgFileUnreadable',
  plan: 'msgPlanFailed',
  transcribe: 'msgTranscribeFailed',
  render: 'msgRenderFailed',
  signin: 'msgSignInFailed',
};

function recordOf(value: unknown): Record<string, unknown> | null {
  return typeof value === 'object' && value !== null ? (value as Record<string, unknown>) : null;
}

/** The technical text of a failure, as a developer would want to read it. */
export function detailOf(failure: unknown): string {
  if (typeof failure === 'string') return failure;
  // An import problem keeps the native or parser text it stands for.
  const detail = recordOf(failure)?.detail;
  if (typeof detail === 'string' && detail !== '') return detail;
  if (failure instanceof Error) return String(failure);
  const record = recordOf(failure);
  if (record && typeof record.message === 'string') return record.message;
  try {
    return JSON.stringify(failure) ?? String(failure);
  } catch {
    return String(failure);
  }
}

// What browsers and the account client say when no answer came back at all.
const UNREACHABLE =
  /load failed|failed to fetch|networkerror|network error|fetch failed|could not connect|connection refused|ECONNREFUSED/i;

function isUnreachable(failure: unknown): boolean {
  // A native command's error is about this machine, never about the service.
  if (failure instanceof CommandFailure) return false;
  const record = recordOf(failure);
  if (record?.name === 'AuthRetryableFetchError') return true;
  if (failure instanceof TypeError && UNREACHABLE.test(failure.message)) return true;
  return typeof failure === 'string' ? false : UNREACHABLE.test(String(record?.message ?? ''));
}

/** The sentence for a render's end, and for a render refused before it started, by the native code. */
const RENDER_CODES: Record<string, TextKey> = {
  stalled: 'msgRenderStalled',
  incomplete: 'msgRenderIncomplete',
  disk_full: 'msgDiskFull',
  not_writable: 'msgOutputNotWritable',
};

/** The sentence for a render that ended failed, by its code; its message and FFmpeg's last lines go under Details. */
export function renderProblem(end: { code: string; message: string }, log: readonly string[] = []): Problem {
  const detail = log.length > 0 ? `${end.message}\n\n${log.join('\n')}` : end.message;
  return { key: RENDER_CODES[end.code] ?? 'msgRenderFailed', detail };
}


const MEDIA_KINDS: Record<string, TextKey> = {
  unreadable: 'msgFileUnreadable',
  still_image: 'msgStillImage',
  no_media: 'msgNoVideo',
  damaged: 'msgFileDamaged',
  growing: 'msgFileGrowing',
};

const SIGN_IN_CODES: Record<string, TextKey> = {
  invalid_credentials: 'msgInvalidCredentials',
  user_already_exists: 'msgAccountExists',
  email_exists: 'msgAccountExists',
  weak_password: 'msgWeakPassword',
};

/** The problem to show for a failure in the given part of the editor. */
export function problemFrom(failure: unknown, context: FailureContext): Problem {
  const detail = detailOf(failure);
  if (isUnreachable(failure)) return { key: 'msgServiceUnreachable', detail };
  const record = recordOf(failure);

  if (context === 'signin') {
    const code = typeof record?.code === 'string' ? record.code : '';
    const known = SIGN_IN_CODES[code];
    if (known) return { key: known, detail };
    if (/invalid login credentials/i.test(detail)) return { key: 'msgInvalidCredentials', detail };
    if (/already (been )?registered|already exists/i.test(detail)) return { key: 'msgAccountExists', detail };
    return { key: 'msgSignInFailed', detail };
  }

  // A render the native side refused to start: a full disk or an unwritable folder gets its own advice.
  if (context === 'render' && failure instanceof CommandFailure) {
    return { key: RENDER_CODES[failure.code] ?? 'msgRenderFailed', detail };
  }

  if (context === 'import') {
    const kind = typeof record?.kind === 'string' ? record.kind : '';
    const known = MEDIA_KINDS[kind];
    if (known) return { key: known, detail };
    return { key: 'msgFileUnreadable', detail };
  }

  if (/not signed in/i.test(detail) || record?.status === 401) return { key: 'msgSignedOut', detail };
  const serviceMessage = typeof record?.serviceMessage === 'string' ? record.serviceMessage.trim() : '';
  if (serviceMessage !== '') return { key: FALLBACK[context], serviceMessage, detail };
  return { key: FALLBACK[context], detail };
}
