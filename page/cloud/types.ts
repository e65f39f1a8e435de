// What the editor needs from the hosted account and AI services. The shipped
// page implements it over the real services; tests may pass their own.
import type { EditPlan, PlanStep, TranscriptWord } from '../render/index';

export interface SessionUser {
  id: string;
  email?: string | undefined;
}

export interface Session {
  access_token: string;
  user: SessionUser;
}

/**
 * Error message for the caller, or null on success. `failure` is the error
 * itself when there is one (its code tells wrong credentials from an
 * unreachable service).
 */
export type AccountOutcome = { error: string | null; failure?: unknown };

export interface ProjectRow {
  id: string;
  name: string;
  status?: string | null;
  updated_at?: string | null;
}

export interface PlanResponse extends Partial<EditPlan> {
  modelUsed?: string;
  /** One line saying what a follow-up command changed in the plan it was sent. */
  changeSummary?: string;
  /** What was asked but left out of the plan, and why, in the request's language. */
  notice?: string;
  [extra: string]: unknown;
}

export interface TranscriptionResponse {
  words?: TranscriptWord[];
  [extra: string]: unknown;
}

export interface PlanRequestInput {
  command: string;
  mediaId: string;
  durationSec: number;
  projectId?: string | undefined;
  locale: 'en' | 'ar';
  /** The plan on screen: the command then edits it instead of starting over. */
  currentPlan?: { steps: readonly PlanStep[]; renderPreset: string } | undefined;
  /** Aborting it ends the request; the service stops its work. */
  signal?: AbortSignal | undefined;
}

export interface TranscribeOptions {
  /** Aborting it ends the upload; the service stops recognising. */
  signal?: AbortSignal | undefined;
  /** The language the service words its refusals in. */
  locale?: 'en' | 'ar' | undefined;
  /** A name for this transcription, to ask how far it is with `transcriptionProgress`. */
  progressId?: string | undefined;
}

/** How much of the sound the service's recogniser has gone through. */
export interface TranscriptionProgress {
  doneSec: number;
  /** 0 until the service has read the sound through once. */
  totalSec: number;
}

export interface CloudClient {
  accountSignIn(email: string, password: string): Promise<AccountOutcome>;
  accountSignUp(email: string, password: string, fullName: string): Promise<AccountOutcome>;
  accountSignOut(): Promise<void>;
  currentSession(): Promise<Session | null>;
  /** Calls back on every session change; returns the unsubscribe operation. */
  onSessionChange(callback: (session: Session | null) => void): () => void;
  /** Rejects with Error("not signed in"), Error("plan request failed (N)") … */
  requestPlan(input: PlanRequestInput): Promise<PlanResponse>;
  /** Rejects with Error("not signed in"), Error("transcribe request failed (N)") … */
  transcribeAudio(audioBase64: string, mediaId: string, projectId?: string, options?: TranscribeOptions): Promise<TranscriptionResponse>;
  /**
   * How far the transcription named `progressId` is; null when the service
   * does not say (not started yet, over, or a service that does not report it).
   * Never rejects.
   */
  transcriptionProgress?(progressId: string): Promise<TranscriptionProgress | null>;
  /** Never rejects: an empty list when the rows cannot be read. */
  listProjects(): Promise<ProjectRow[]>;
}
