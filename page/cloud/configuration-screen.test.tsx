// @vitest-environment happy-dom
import { cleanup, fireEvent, render, screen } from '@testing-library/preact';
import { afterEach, beforeEach, describe, expect, it } from 'vitest';
import { ConfigurationScreen } from '../ui/ConfigurationScreen';
import { I18nProvider } from '../ui/common/i18n';
import { checkSettings, type ConfigProblem } from './settings';

const FILE = '/home/ana/.config/quarlo/settings.json';

function problemsOf(injected: unknown): ConfigProblem[] {
  const check = checkSettings(injected);
  if (check.ok) throw new Error('expected problems');
  return check.problems;
}

const problems = problemsOf({
  backendUrl: 'localhost:54321',
  backendPublicKey: 'key',
  serviceBaseUrl: null,
  sources: { backendUrl: 'environment variable QUARLO_BACKEND_URL' },
  settingsFile: FILE,
  settingsError: `${FILE} is not valid JSON`,
});

afterEach(cleanup);
beforeEach(() => localStorage.clear());

function entry(setting: string): HTMLElement {
  const found = document.querySelector<HTMLElement>(`[data-setting="${setting}"]`);
  if (!found) throw new Error(`no entry for ${setting}`);
  return found;
}

describe('configuration screen', () => {
  it('names each faulty setting, the fault, its variable and the settings file', () => {
    render(<ConfigurationScreen problems={problems} locale="en" />);
    expect(document.querySelectorAll('li')).toHaveLength(3);

    const backend = entry('backendUrl').textContent ?? '';
    expect(backend).toContain('backendUrl');
    expect(backend).toContain('not a web address starting with http:// or https://');
    expect(backend).toContain('QUARLO_BACKEND_URL');
    expect(backend).toContain(FILE);
    expect(backend).toContain('environment variable QUARLO_BACKEND_URL');

    const service = entry('serviceBaseUrl').textContent ?? '';
    expect(service).toContain('It is not set.');
    expect(service).toContain('QUARLO_SERVICE_BASE_URL');

    const file = entry('settingsFile').textContent ?? '';
    expect(file).toContain(`${FILE} is not valid JSON`);
  });

  it('speaks Arabic right to left and keeps names and paths left to right', () => {
    render(<ConfigurationScreen problems={problems} locale="ar" />);
    expect(screen.getByRole('alert').getAttribute('dir')).toBe('rtl');
    screen.getByText('لم يُضبط Quarlo بعد');
    const variable = screen.getByText('QUARLO_SERVICE_BASE_URL');
    expect(variable.getAttribute('dir')).toBe('ltr');
  });

  it('follows the page language and can switch it', () => {
    localStorage.setItem('quarlo-desktop-locale', 'ar');
    render(
      <I18nProvider>
        <ConfigurationScreen problems={problems} />
      </I18nProvider>,
    );
    expect(screen.getByRole('alert').getAttribute('lang')).toBe('ar');
    fireEvent.click(screen.getByRole('button', { name: 'English' }));
    expect(screen.getByRole('alert').getAttribute('lang')).toBe('en');
    screen.getByText('Quarlo is not set up yet');
  });
});

describe('configuration screen when the local services did not start', () => {
  const DATA = '/home/ana/.local/share/quarlo-localcloud';
  const fault = (problem: string, extra: Record<string, unknown> = {}) =>
    problemsOf({
      backendUrl: null,
      backendPublicKey: null,
      serviceBaseUrl: null,
      settingsFile: FILE,
      localCloudError: {
        problem,
        detail: '',
        dataDir: DATA,
        logFile: `${DATA}/localcloud.log`,
        searched: [],
        port: 0,
        portVariable: 'QUARLO_LOCALCLOUD_PORT',
        ...extra,
      },
    });

  it('replaces the list of missing settings with the one fault that caused it', () => {
    const found = fault('did-not-start', { detail: 'signal: 11 (SIGSEGV)' });
    expect(found).toHaveLength(1);
    expect(found[0]?.reason).toBe('local-cloud');
  });

  it.each<[string, Record<string, unknown>, string[]]>([
    [
      'program-missing',
      { searched: ['/usr/bin/quarlo-localcloud', '/usr/lib/quarlo/quarlo-localcloud'] },
      ['quarlo-localcloud', '/usr/bin/quarlo-localcloud', '/usr/lib/quarlo/quarlo-localcloud', 'Reinstall Quarlo'],
    ],
    ['port-taken', { port: 6000 }, ['Port 6000 is already used', 'QUARLO_LOCALCLOUD_PORT']],
    [
      'port-taken',
      { port: 0, detail: 'QUARLO_LOCALCLOUD_PORT must be a port number from 1 to 65535, not "x"' },
      ['must be a port number', 'QUARLO_LOCALCLOUD_PORT'],
    ],
    [
      'data-folder-unwritable',
      { detail: 'Permission denied (os error 13)' },
      [DATA, 'Permission denied (os error 13)', 'writable for your user'],
    ],
    ['did-not-start', { detail: 'it did not answer within 20 s' }, [`${DATA}/localcloud.log`, 'did not answer']],
  ])('%s says what happened and what to do', (problem, extra, expected) => {
    render(<ConfigurationScreen problems={fault(problem, extra)} locale="en" />);
    screen.getByText('Quarlo could not start its local services');
    const text = screen.getByRole('alert').textContent ?? '';
    for (const part of expected) expect(text).toContain(part);
    expect(text).toContain('QUARLO_BACKEND_URL');
    expect(text).not.toContain('It is not set.');
  });

  it('speaks Arabic too, with paths left to right', () => {
    render(<ConfigurationScreen problems={fault('data-folder-unwritable')} locale="ar" />);
    screen.getByText('تعذّر على Quarlo تشغيل خدماته المحلية');
    expect(screen.getByText(DATA).getAttribute('dir')).toBe('ltr');
    expect(screen.getByRole('alert').textContent).toContain('قابلًا للكتابة');
  });
});
