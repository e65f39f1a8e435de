// The three service settings the native shell hands to the page before its
// script runs, and the checks that decide whether the page can start.

export type SettingName = 'backendUrl' | 'backendPublicKey' | 'serviceBaseUrl';

export interface ServiceSettings {
  backendUrl: string;
  backendPublicKey: string;
  /** Without a trailing "/": the endpoint paths are appended to it. */
  serviceBaseUrl: string;
}

/** Why the local services the program starts for itself could not start. */
export interface LocalCloudFault {
  problem: 'program-missing' | 'port-taken' | 'data-folder-unwritable' | 'did-not-start';
  /** The system's or the local service's own words; may be empty. */
  detail: string;
  dataDir: string;
  logFile: string;
  /** program-missing: every place the program was looked for. */
  searched: string[];
  /** port-taken: the port asked for (0 when the port setting itself is wrong). */
  port: number;
  /** The environment variable that fixes the port. */
  portVariable: string;
}

export interface ConfigProblem {
  /**
   * Setting name: backendUrl, backendPublicKey or serviceBaseUrl; "settingsFile" for a broken file;
   * "localCloud" when the local services could not start.
   */
  setting: string;
  /** Where the setting can be given (environment variable, settings file). */
  where: string;
  /** Machine-readable reason; the screen words it in the current language. */
  reason: 'missing' | 'not-http' | 'empty' | 'malformed-file' | 'local-cloud';
  /** Environment variable that sets it; null for the settings file itself. */
  environmentVariable?: string | null;
  /** Full path of the user's settings file, when the shell told us. */
  settingsFile?: string | null;
  /** Where the faulty value came from, as the shell words it. */
  source?: string | null;
  /** The shell's description of a broken settings file. */
  detail?: string;
  /** reason "local-cloud": what went wrong. */
  localCloud?: LocalCloudFault;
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

const LOCAL_CLOUD_PROBLEMS: ReadonlyArray<LocalCloudFault['problem']> = [
  'program-missing',
  'port-taken',
  'data-folder-unwritable',
  'did-not-start',
];

function readLocalCloudFault(value: unknown): LocalCloudFault | null {
  if (!isRecord(value)) return null;
  const problem = LOCAL_CLOUD_PROBLEMS.find((known) => known === value.problem) ?? 'did-not-start';
  return {
    problem,
    detail: textOrNull(value.detail) ?? '',
    dataDir: textOrNull(value.dataDir) ?? '',
    logFile: textOrNull(value.logFile) ?? '',
    searched: Array.isArray(value.searched) ? value.searched.filter((entry): entry is string => typeof entry === 'string') : [],
    port: typeof value.port === 'number' ? value.port : 0,
    portVariable: textOrNull(value.portVariable) ?? 'QUARLO_LOCALCLOUD_PORT',
  };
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

  // Started with no settings, the program tried its own local services: the
  // three settings are missing only because they did not start.
  const localCloud = readLocalCloudFault(given.localCloudError);
  if (localCloud !== null) {
    return {
      ok: false,
      problems: [{ setting: 'localCloud', where: localCloud.dataDir, reason: 'local-cloud', settingsFile, localCloud }],
    };
  }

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
