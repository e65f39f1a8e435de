// The three service settings the native shell hands to the page before its
// script runs, and the checks that decide whether the page can start.

export type SettingName = 'backendUrl' | 'backendPublicKey' | 'serviceBaseUrl';

export interface ServiceSettings {
  backendUrl: string;
  backendPublicKey: string;
  /** Without a trailing "/": the endpoint paths are appended to it. */
  serviceBaseUrl: string;
}

export interface ConfigProblem {
  /** Setting name: backendUrl, backendPublicKey or serviceBaseUrl; "settingsFile" for a broken file. */
  setting: string;
  /** Where the setting can be given (environment variable, settings file). */
  where: string;
  /** Machine-readable reason; the screen words it in the current language. */
  reason: 'missing' | 'not-http' | 'empty' | 'malformed-file';
  /** Environment variable that sets it; null for the settings file itself. */
  environmentVariable?: string | null;
  /** Full path of the user's settings file, when the shell told us. */
  settingsFile?: string | null;
  /** Where the faulty value came from, as the shell words it. */
  source?: string | null;
  /** The shell's description of a broken settings file. */
  detail?: string;
}

export type SettingsCheck = { ok: true; settings: ServiceSettings } | { ok: false; problems: ConfigProblem[] };

interface SettingRule {
  name: SettingName;
  environmentVariable: string;
  kind: 'url' | 'key';
}

export const SETTING_RULES: readonly SettingRule[] = [
  { name: 'backendUrl', environmentVariable: 'QUARLO_BACKEND_URL', kind: 'url' },
  { name: 'backendPublicKey', environmentVariable: 'QUARLO_BACKEND_PUBLIC_KEY', kind: 'key' },
  { name: 'serviceBaseUrl', environmentVariable: 'QUARLO_SERVICE_BASE_URL', kind: 'url' },
];

/** Name of the settings file inside the user's configuration directory. */
export const SETTINGS_FILE_NAME = 'quarlo/settings.json';

function isRecord(value: unknown): value is Record<string, unknown> {
  return typeof value === 'object' && value !== null && !Array.isArray(value);
}

function textOrNull(value: unknown): string | null {
  return typeof value === 'string' ? value : null;
}

function isWebAddress(text: string): boolean {
  try {
    const url = new URL(text);
    return (url.protocol === 'http:' || url.protocol === 'https:') && url.hostname !== '';
  } catch {
    return false;
  }
}

/**
 * Checks what the shell injected. Anything that is not an object counts as
 * "nothing given", so a page opened outside the shell explains itself too.
 */
export function checkSettings(injected: unknown): SettingsCheck {
  const given = isRecord(injected) ? injected : {};
  const sources = isRecord(given.sources) ? given.sources : {};
  const settingsFile = textOrNull(given.settingsFile);
  const problems: ConfigProblem[] = [];
  const values: Partial<ServiceSettings> = {};

  const settingsError = textOrNull(given.settingsError);
  if (settingsError !== null) {
    problems.push({
      setting: 'settingsFile',
      where: settingsFile ?? SETTINGS_FILE_NAME,
      reason: 'malformed-file',
      environmentVariable: null,
      settingsFile,
      source: null,
      detail: settingsError,
    });
  }

  for (const rule of SETTING_RULES) {
    const value = textOrNull(given[rule.name]);
    const problem = (reason: ConfigProblem['reason']) =>
      problems.push({
        setting: rule.name,
        where: rule.environmentVariable,
        reason,
        environmentVariable: rule.environmentVariable,
        settingsFile,
        source: textOrNull(sources[rule.name]),
      });
    if (value === null) {
      problem('missing');
    } else if (value.trim() === '') {
      problem('empty');
    } else if (rule.kind === 'url' && !isWebAddress(value.trim())) {
      problem('not-http');
    } else {
      // A pasted address often ends in "/"; the endpoint paths bring their own.
      values[rule.name] = rule.kind === 'url' ? value.trim().replace(/\/+$/, '') : value.trim();
    }
  }

  if (problems.length > 0) return { ok: false, problems };
  return { ok: true, settings: values as ServiceSettings };
}
