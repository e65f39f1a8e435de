// The account side of the screen: the session as the client reports it, the
// sign-in form, sign-out, and the project list of whoever is signed in.
import { useEffect, useLayoutEffect, useRef, useState } from 'preact/hooks';
import { followProjects } from '../../cloud/projects';
import type { CloudClient, ProjectRow, Session } from '../../cloud/types';
import { problemFrom, type Problem } from '../common/messages';

export type AuthMode = 'signin' | 'signup';

/** What the form shows: the values typed so far, the last problem, whether a request is running. */
export interface AuthForm {
  mode: AuthMode;
  name: string;
  email: string;
  password: string;
  problem: Problem | null;
  busy: boolean;
}

export type SessionState = { kind: 'pending' } | { kind: 'none' } | { kind: 'present'; session: Session };

const EMPTY_FORM: AuthForm = { mode: 'signin', name: '', email: '', password: '', problem: null, busy: false };

export interface Account {
  sessionState: SessionState;
  /** The signed-in user's id, or null. */
  userId: string | null;
  projects: ProjectRow[];
  form: AuthForm;
  setField(field: 'name' | 'email' | 'password', value: string): void;
  switchMode(): void;
  submit(): Promise<void>;
  /** Leaves at once on this computer, whether or not the service can be told. */
  signOut(): void;
}

/**
 * `signedOutAtStart`: nothing is stored on this computer, so the sign-in form
 * can show before the client has answered (its answer still counts).
 */
export function useAccount(cloud: CloudClient, onSignedOut: () => void, signedOutAtStart = false): Account {
  const [sessionState, setSessionState] = useState<SessionState>(() => (signedOutAtStart ? { kind: 'none' } : { kind: 'pending' }));
  const [projects, setProjects] = useState<ProjectRow[]>([]);
  const [form, setForm] = useState<AuthForm>(EMPTY_FORM);
  const formRef = useRef(form);
  formRef.current = form;
  const signedOut = useRef(onSignedOut);
  signedOut.current = onSignedOut;

  // Session: one read, then every change. A change that arrives before the
  // first read answers is newer, so the read's answer is ignored then. The
  // read starts as the screen mounts, not a frame later: the screen stays
  // empty until it answers.
  useLayoutEffect(() => {
    let changed = false;
    let live = true;
    const toState = (session: Session | null): SessionState =>
      session ? { kind: 'present', session } : { kind: 'none' };
    const stop = cloud.onSessionChange((session) => {
      changed = true;
      if (live) setSessionState(toState(session));
    });
    cloud.currentSession().then(
      (session) => {
        if (live && !changed) setSessionState(toState(session));
      },
      () => {
        if (live && !changed) setSessionState({ kind: 'none' });
      },
    );
    return () => {
      live = false;
      stop();
    };
  }, [cloud]);

  // The project list is reloaded only when the user id changes, never on a token refresh.
  useEffect(() => followProjects(cloud, setProjects), [cloud]);

  const patch = (change: Partial<AuthForm>) => setForm((state) => ({ ...state, ...change }));

  return {
    sessionState,
    userId: sessionState.kind === 'present' ? sessionState.session.user.id : null,
    projects,
    form,
    setField(field, value) {
      patch({ [field]: value });
    },
    switchMode() {
      setForm((state) => ({ ...state, mode: state.mode === 'signin' ? 'signup' : 'signin' }));
    },
    async submit() {
      const { mode, email, password, name } = formRef.current;
      patch({ problem: null, busy: true });
      try {
        const outcome =
          mode === 'signup' ? await cloud.accountSignUp(email, password, name) : await cloud.accountSignIn(email, password);
        if (outcome.error !== null) patch({ problem: problemFrom(outcome.failure ?? outcome.error, 'signin') });
      } catch (failure) {
        patch({ problem: problemFrom(failure, 'signin') });
      } finally {
        patch({ busy: false });
      }
    },
    signOut() {
      // The next person at this computer starts from a clean form and screen.
      signedOut.current();
      setForm(EMPTY_FORM);
      setProjects([]);
      setSessionState({ kind: 'none' });
      void cloud.accountSignOut().catch(() => undefined);
    },
  };
}
