// Development stand-in for the account and AI services, so the editor can be
// reached and exercised without a backend. Only a build in the "memory" mode
// includes it; the shipped page never does.
import type { CloudClient, PlanRequestInput, PlanResponse, Session } from '../cloud/types';

const SAMPLE_WORDS = 'Welcome to the local editor um this is a quick test of word cuts'.split(' ');

export function createMemoryCloud(): CloudClient {
  let session: Session | null = null;
  const listeners = new Set<(session: Session | null) => void>();
  const setSession = (next: Session | null) => {
    session = next;
    for (const listener of listeners) listener(next);
  };
  const requireSession = () => {
    if (!session) throw new Error('not signed in');
  };

  return {
    async accountSignIn(email, password) {
      if (password === 'wrong-password') return { error: 'Invalid login credentials' };
      setSession({ access_token: 'memory', user: { id: `memory-${email}`, email } });
      return { error: null };
    },
    async accountSignUp(email) {
      setSession({ access_token: 'memory', user: { id: `memory-${email}`, email } });
      return { error: null };
    },
    async accountSignOut() {
      setSession(null);
    },
    async currentSession() {
      return session;
    },
    onSessionChange(callback) {
      listeners.add(callback);
      return () => listeners.delete(callback);
    },
    async requestPlan(input: PlanRequestInput): Promise<PlanResponse> {
      requireSession();
      const endMs = Math.round(input.durationSec * 1000);
      const half = Math.round(endMs / 2);
      const range = (startMs: number, end: number) => ({ mediaAssetId: input.mediaId, startMs, endMs: end });
      const plan: PlanResponse = {
        id: 'memory-plan',
        projectId: input.projectId ?? 'desktop',
        versionId: 'memory-version',
        parentVersionId: null,
        renderPreset: 'youtube_16_9',
        createdAt: new Date(0).toISOString(),
        modelUsed: 'memory-planner',
        steps: [
          { type: 'keep', range: range(0, half) },
          { type: 'keep', range: range(half, endMs) },
          { type: 'zoom', range: range(0, half), intensity: 1.2 },
          { type: 'grade', range: range(0, endMs), lut: 'vibrant' },
          { type: 'caption', range: range(0, Math.min(endMs, 2000)), style: 'kinetic', text: input.command.slice(0, 40) },
          { type: 'transition', atMs: half, kind: 'crossfade', durationMs: 400 },
        ],
      };
      return plan;
    },
    async transcribeAudio() {
      requireSession();
      return {
        words: SAMPLE_WORDS.map((text, index) => ({ text, startMs: index * 400, endMs: index * 400 + 320 })),
      };
    },
    async listProjects() {
      return session ? [{ id: 'memory-project', name: 'Sample project' }] : [];
    },
  };
}
