import { describe, expect, it } from 'vitest';
import { followProjects } from './projects';
import type { ProjectRow, Session } from './types';

// A scripted session source: the test decides when each answer arrives.
function scriptedClient() {
  const listeners = new Set<(session: Session | null) => void>();
  const pendingLists: Array<(rows: ProjectRow[]) => void> = [];
  let answerRead: (session: Session | null) => void = () => {};
  return {
    client: {
      currentSession: () => new Promise<Session | null>((resolve) => (answerRead = resolve)),
      onSessionChange(callback: (session: Session | null) => void) {
        listeners.add(callback);
        return () => listeners.delete(callback);
      },
      listProjects(this: void): Promise<ProjectRow[]> {
        return new Promise((resolve) => pendingLists.push(resolve));
      },
    },
    answerRead: (session: Session | null) => answerRead(session),
    change: (session: Session | null) => listeners.forEach((listener) => listener(session)),
    pendingLists,
  };
}

const session = (userId: string, token = 't'): Session => ({ access_token: token, user: { id: userId } });
const rows = (...names: string[]): ProjectRow[] => names.map((name) => ({ id: name, name }));
const settle = () => new Promise((resolve) => setTimeout(resolve, 0));

describe('followProjects', () => {
  it('reloads only when the user id changes', async () => {
    const script = scriptedClient();
    const delivered: ProjectRow[][] = [];
    let lists = 0;
    const client = { ...script.client, listProjects: () => (lists++, script.client.listProjects()) };
    followProjects(client, (projects) => delivered.push(projects));

    script.answerRead(session('ana'));
    await settle();
    script.pendingLists.shift()?.(rows('a1'));
    await settle();
    script.change(session('ana', 'refreshed')); // token refresh: same user
    script.change(null); // sign-out
    script.change(session('ben'));
    await settle();
    script.pendingLists.shift()?.(rows('b1', 'b2'));
    await settle();

    expect(lists).toBe(2);
    expect(delivered).toEqual([rows('a1'), [], rows('b1', 'b2')]);
  });

  it('drops a list that arrives after the user changed again, and a read older than a change', async () => {
    const script = scriptedClient();
    const delivered: ProjectRow[][] = [];
    followProjects(script.client, (projects) => delivered.push(projects));

    script.change(session('ana'));
    script.answerRead(null); // older than the change: ignored
    script.change(session('ben'));
    await settle();
    const [forAna, forBen] = script.pendingLists;
    forBen?.(rows('b1'));
    forAna?.(rows('a1'));
    await settle();

    expect(delivered).toEqual([rows('b1')]);
  });

  it('stops delivering once unsubscribed', async () => {
    const script = scriptedClient();
    const delivered: ProjectRow[][] = [];
    const stop = followProjects(script.client, (projects) => delivered.push(projects));
    script.answerRead(session('ana'));
    await settle();
    stop();
    script.pendingLists.shift()?.(rows('a1'));
    script.change(null);
    await settle();
    expect(delivered).toEqual([]);
  });
});
