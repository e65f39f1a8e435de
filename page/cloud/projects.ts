// The project list follows the signed-in user: it is read again when the
// user id changes (sign-in, sign-out, another account), never on a token
// refresh that keeps the same user.
import type { CloudClient, ProjectRow, Session } from './types';

/**
 * Calls `onProjects` with the list for each new user ([] when signed out).
 * A list that arrives after the user changed again is dropped. Returns the
 * operation that stops following.
 */
export function followProjects(
  client: Pick<CloudClient, 'currentSession' | 'onSessionChange' | 'listProjects'>,
  onProjects: (projects: ProjectRow[]) => void,
): () => void {
  let stopped = false;
  let changed = false;
  // undefined: no answer yet, so the first session always counts as a change.
  let followedUser: string | null | undefined;
  let generation = 0;

  const follow = (session: Session | null) => {
    const userId = session?.user.id ?? null;
    if (stopped || userId === followedUser) return;
    followedUser = userId;
    const current = ++generation;
    if (userId === null) {
      onProjects([]);
      return;
    }
    // Not awaited: the session callback must return before the backend
    // client can answer another call.
    client.listProjects().then(
      (rows) => {
        if (!stopped && current === generation) onProjects(rows);
      },
      () => {
        if (!stopped && current === generation) onProjects([]);
      },
    );
  };

  const unsubscribe = client.onSessionChange((session) => {
    changed = true;
    follow(session);
  });
  client.currentSession().then(
    (session) => {
      // A change that came first is newer than this read.
      if (!changed) follow(session);
    },
    () => {
      if (!changed) follow(null);
    },
  );

  return () => {
    stopped = true;
    unsubscribe();
  };
}
