import { afterEach, describe, expect, it, vi } from 'vitest';
import { checkSettings, type ConfigProblem } from './settings';

const FILE = '/home/ana/.config/quarlo/settings.json';

const good = {
  backendUrl: 'http://127.0.0.1:54321',
  backendPublicKey: 'public-key',
  serviceBaseUrl: 'https://ai.example.test',
  sources: {
    backendUrl: 'environment variable QUARLO_BACKEND_URL',
    backendPublicKey: FILE,
    serviceBaseUrl: FILE,
  },
  settingsFile: FILE,
};

function faults(injected: unknown): Array<[string, ConfigProblem['reason']]> {
  const check = checkSettings(injected);
  return check.ok ? [] : check.problems.map((problem) => [problem.setting, problem.reason]);
}

describe('settings check', () => {
  it('accepts complete settings and drops a trailing slash from the addresses', () => {
    const check = checkSettings({ ...good, serviceBaseUrl: 'https://ai.example.test/', backendPublicKey: ' key ' });
    expect(check).toEqual({
      ok: true,
      settings: { backendUrl: 'http://127.0.0.1:54321', backendPublicKey: 'key', serviceBaseUrl: 'https://ai.example.test' },
    });
  });

  it.each<[string, unknown, Array<[string, ConfigProblem['reason']]>]>([
    ['nothing injected', undefined, [['backendUrl', 'missing'], ['backendPublicKey', 'missing'], ['serviceBaseUrl', 'missing']]],
    ['a non-object', 'http://x', [['backendUrl', 'missing'], ['backendPublicKey', 'missing'], ['serviceBaseUrl', 'missing']]],
    ['null value', { ...good, backendUrl: null }, [['backendUrl', 'missing']]],
    ['non-string value', { ...good, backendPublicKey: 42 }, [['backendPublicKey', 'missing']]],
    ['empty address', { ...good, backendUrl: '' }, [['backendUrl', 'empty']]],
    ['blank key', { ...good, backendPublicKey: '   ' }, [['backendPublicKey', 'empty']]],
    ['address without scheme', { ...good, backendUrl: '127.0.0.1:54321' }, [['backendUrl', 'not-http']]],
    ['host-only text', { ...good, serviceBaseUrl: 'localhost' }, [['serviceBaseUrl', 'not-http']]],
    ['other scheme', { ...good, serviceBaseUrl: 'ftp://ai.example.test' }, [['serviceBaseUrl', 'not-http']]],
    ['scheme without host', { ...good, backendUrl: 'http://' }, [['backendUrl', 'not-http']]],
    [
      'broken file and a missing value',
      { ...good, serviceBaseUrl: null, settingsError: `${FILE} is not valid JSON` },
      [['settingsFile', 'malformed-file'], ['serviceBaseUrl', 'missing']],
    ],
  ])('%s', (_name, injected, expected) => {
    expect(faults(injected)).toEqual(expected);
  });

  it('a broken settings file stops the start even when the environment supplies every value', () => {
    const check = checkSettings({ ...good, settingsError: `${FILE} is not valid JSON` });
    expect(check).toEqual({
      ok: false,
      problems: [
        {
          setting: 'settingsFile',
          where: FILE,
          reason: 'malformed-file',
          environmentVariable: null,
          settingsFile: FILE,
          source: null,
          detail: `${FILE} is not valid JSON`,
        },
      ],
    });
  });

  it('each problem names its variable, the file and where the bad value came from', () => {
    const check = checkSettings({ ...good, backendUrl: 'localhost:54321', backendPublicKey: '' });
    expect(check.ok).toBe(false);
    if (check.ok) return;
    expect(check.problems).toEqual([
      {
        setting: 'backendUrl',
        where: 'QUARLO_BACKEND_URL',
        reason: 'not-http',
        environmentVariable: 'QUARLO_BACKEND_URL',
        settingsFile: FILE,
        source: 'environment variable QUARLO_BACKEND_URL',
      },
      {
        setting: 'backendPublicKey',
        where: 'QUARLO_BACKEND_PUBLIC_KEY',
        reason: 'empty',
        environmentVariable: 'QUARLO_BACKEND_PUBLIC_KEY',
        settingsFile: FILE,
        source: FILE,
      },
    ]);
  });
});

describe('startCloud', () => {
  afterEach(() => {
    vi.unstubAllGlobals();
    vi.resetModules();
  });

  it('reads what the shell injected and answers the same start every time', async () => {
    vi.stubGlobal('window', { __QUARLO_SETTINGS__: { ...good, backendPublicKey: '' } });
    const { startCloud } = await import('./index');
    const first = startCloud();
    expect(first).toMatchObject({ kind: 'misconfigured', problems: [{ setting: 'backendPublicKey', reason: 'empty' }] });
    expect(startCloud()).toBe(first);
  });

  it('outside the shell every setting is missing', async () => {
    const { startCloud } = await import('./index');
    const start = startCloud();
    expect(start.kind === 'misconfigured' && start.problems.map((problem) => problem.reason)).toEqual([
      'missing',
      'missing',
      'missing',
    ]);
  });
});
