// The two requests to the product's own web service. Each asks for the
// current access token first, so a refreshed token is always the one sent.
import type {
  PlanRequestInput,
  PlanResponse,
  TranscribeOptions,
  TranscriptionProgress,
  TranscriptionResponse,
} from './types';

export interface ServiceRequests {
  requestPlan(input: PlanRequestInput): Promise<PlanResponse>;
  transcribeAudio(audioBase64: string, mediaId: string, projectId?: string, options?: TranscribeOptions): Promise<TranscriptionResponse>;
  transcriptionProgress(progressId: string): Promise<TranscriptionProgress | null>;
}

/** The signed-in user's access token, or null when nobody is signed in. */
export type AccessTokenSource = () => Promise<string | null>;

function hasProject(projectId: string | null | undefined): projectId is string {
  return typeof projectId === 'string' && projectId !== '';
}

/** The JSON text of a plan request; the service reads the fields in this order. */
export function planRequestBody(input: PlanRequestInput): string {
  const body: Record<string, unknown> = {
    command: input.command.trim(),
    mediaId: input.mediaId,
    durationSec: input.durationSec,
  };
  if (hasProject(input.projectId)) body.projectId = input.projectId;
  body.locale = input.locale;
  if (input.currentPlan) body.currentPlan = { steps: input.currentPlan.steps, renderPreset: input.currentPlan.renderPreset };
  return JSON.stringify(body);
}

/** Standard-alphabet Base64 to bytes; malformed text throws the decoder's error. */
export function decodeBase64(text: string): Uint8Array<ArrayBuffer> {
  const binary = atob(text);
  const bytes = new Uint8Array(binary.length);
  for (let i = 0; i < binary.length; i += 1) bytes[i] = binary.charCodeAt(i);
  return bytes;
}

export function transcriptionForm(
  audio: Uint8Array<ArrayBuffer>,
  mediaId: string,
  projectId?: string | null,
  locale?: 'en' | 'ar',
  progressId?: string,
): FormData {
  const form = new FormData();
  form.append('audio', new Blob([audio], { type: 'audio/mpeg' }), 'audio.mp3');
  form.append('mediaId', mediaId);
  if (hasProject(projectId)) form.append('projectId', projectId);
  if (locale) form.append('locale', locale);
  if (progressId) form.append('progressId', progressId);
  return form;
}

function isRecord(value: unknown): value is Record<string, unknown> {
  return typeof value === 'object' && value !== null && !Array.isArray(value);
}

/**
 * A request the service answered with a failure status. `serviceMessage` is
 * the service's own explanation, already in the language the request named,
 * when its answer carried one.
 */
export class ServiceError extends Error {
  constructor(
    message: string,
    readonly status: number,
    readonly serviceMessage: string | null,
  ) {
    super(message);
    this.name = 'Error';
  }
}

async function failureOf(response: Response, message: string): Promise<ServiceError> {
  let serviceMessage: string | null = null;
  try {
    const body: unknown = await response.json();
    if (isRecord(body) && typeof body.message === 'string' && body.message.trim() !== '') serviceMessage = body.message;
  } catch {
    // A body that is not JSON carries no message for the user.
  }
  return new ServiceError(message, response.status, serviceMessage);
}

export function createServiceRequests(
  serviceBaseUrl: string,
  accessToken: AccessTokenSource,
  send: typeof fetch = (input, init) => fetch(input, init),
): ServiceRequests {
  const signedInToken = async (): Promise<string> => {
    const token = await accessToken();
    if (!token) throw new Error('not signed in');
    return token;
  };

  return {
    async requestPlan(input) {
      const token = await signedInToken();
      const response = await send(`${serviceBaseUrl}/api/prompt/plan`, {
        method: 'POST',
        headers: { 'content-type': 'application/json', authorization: `Bearer ${token}` },
        body: planRequestBody(input),
        ...(input.signal ? { signal: input.signal } : {}),
      });
      if (!response.ok) throw await failureOf(response, `plan request failed (${response.status})`);
      const plan: unknown = await response.json();
      // The editor walks `steps` right away; anything else would break the screen.
      if (!isRecord(plan) || !Array.isArray(plan.steps)) throw new Error('plan response has no steps');
      return plan as PlanResponse;
    },

    async transcribeAudio(audioBase64, mediaId, projectId, options) {
      const token = await signedInToken();
      const form = transcriptionForm(decodeBase64(audioBase64), mediaId, projectId, options?.locale, options?.progressId);
      const signal = options?.signal;
      // No content type here: the encoder adds the multipart type with its boundary.
      const response = await send(`${serviceBaseUrl}/api/transcribe`, {
        method: 'POST',
        headers: { authorization: `Bearer ${token}` },
        body: form,
        ...(signal ? { signal } : {}),
      });
      if (!response.ok) throw await failureOf(response, `transcribe request failed (${response.status})`);
      const transcript: unknown = await response.json();
      // Only `words` is read; an answer that is not an object simply has none.
      return isRecord(transcript) ? (transcript as TranscriptionResponse) : {};
    },

    async transcriptionProgress(progressId) {
      try {
        const token = await accessToken();
        if (!token) return null;
        const response = await send(`${serviceBaseUrl}/api/transcribe/progress?id=${encodeURIComponent(progressId)}`, {
          headers: { authorization: `Bearer ${token}` },
        });
        if (!response.ok) return null;
        const body: unknown = await response.json();
        if (!isRecord(body)) return null;
        const { doneSec, totalSec } = body;
        if (typeof doneSec !== 'number' || typeof totalSec !== 'number' || !(doneSec >= 0) || !(totalSec >= 0)) return null;
        return { doneSec, totalSec };
      } catch {
        // Progress is a courtesy: without it the editor just says it is transcribing.
        return null;
      }
    },
  };
}
