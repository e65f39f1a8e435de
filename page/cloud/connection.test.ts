import { describe, expect, it, vi } from 'vitest';
import { guardedFetch, onReconnecting, type ServiceState } from './connection';

function checks(...answers: Array<ServiceState | Error>) {
  return vi.fn(async () => {
    const answer = answers.length > 1 ? answers.shift()! : answers[0]!;
    if (answer instanceof Error) throw answer;
    return answer;
  });
}

const ok = () => new Response('{}', { status: 200 });
const options = { serviceBaseUrl: 'http://127.0.0.1:5000', sleep: async () => {}, pollMs: 1 };

describe('requests through the program check', () => {
  it('wait while the services restart, saying so, then go out once', async () => {
    const seen: boolean[] = [];
    const stop = onReconnecting((value) => seen.push(value));
    const check = checks({ state: 'reconnecting' }, { state: 'reconnecting' }, { state: 'ready', serviceBaseUrl: 'http://127.0.0.1:5000' });
    const base = vi.fn(async () => ok());
    const response = await guardedFetch({ ...options, check }, base)('http://127.0.0.1:5000/api/prompt/plan', { method: 'POST' });
    stop();
    expect(response.status).toBe(200);
    expect(base).toHaveBeenCalledTimes(1);
    expect(check).toHaveBeenCalledTimes(3);
    expect(seen).toEqual([true, false]);
  });

  it('send a request that met a dead service again once it answers', async () => {
    const check = checks({ state: 'ready' }, { state: 'reconnecting' }, { state: 'ready' });
    const base = vi.fn().mockRejectedValueOnce(new TypeError('Failed to fetch')).mockResolvedValueOnce(ok());
    expect((await guardedFetch({ ...options, check }, base)('http://x/', {})).status).toBe(200);
    expect(base).toHaveBeenCalledTimes(2);
  });

  it('send nothing to a service that never comes back, or that moved', async () => {
    const base = vi.fn(async () => ok());
    const never = guardedFetch({ ...options, waitMs: 0, check: checks({ state: 'reconnecting' }) }, base);
    await expect(never('http://x/', {})).rejects.toThrow(TypeError);
    const moved = guardedFetch({ ...options, check: checks({ state: 'ready', serviceBaseUrl: 'http://127.0.0.1:6000' }) }, base);
    await expect(moved('http://x/', {})).rejects.toThrow(/Failed to fetch/);
    expect(base).not.toHaveBeenCalled();
  });

  it('go straight out with the user’s own services or without a program to ask', async () => {
    for (const check of [checks({ state: 'external' }), checks(new Error('no native side'))]) {
      const base = vi.fn(async () => ok());
      await guardedFetch({ ...options, check }, base)('http://x/', {});
      expect(base).toHaveBeenCalledTimes(1);
    }
  });
});
