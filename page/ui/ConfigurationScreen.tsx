// Shown instead of a blank window when the service settings are missing or
// malformed: names each setting, what is wrong and where to set it.
import type { ComponentChildren } from 'preact';
import type { ConfigProblem } from '../cloud/index';
import { SETTINGS_FILE_NAME, type LocalCloudFault } from '../cloud/settings';
import { useI18n, type I18nContextValue, type Locale } from './common/i18n';
import './ConfigurationScreen.css';

interface ConfigTexts {
  title: string;
  intro: string;
  restart: string;
  settingLabels: Record<string, string>;
  reasons: Record<ConfigProblem['reason'], string>;
  /** Parts around the environment variable and the file path. */
  setBefore: string;
  setBetweenVariableAndKey: string;
  setBetweenKeyAndFile: string;
  setAfter: string;
  precedence: string;
  currentSource: string;
  fixFileBefore: string;
  fixFileAfter: string;
  unknownFile: string;
  otherLanguage: string;
  localCloud: LocalCloudTexts;
}

/** "{name}" marks where a path, port or variable goes. */
interface LocalCloudTexts {
  title: string;
  intro: string;
  what: Record<LocalCloudFault['problem'], string>;
  fix: Record<LocalCloudFault['problem'], string>;
  details: string;
  hosted: string;
  restart: string;
}

// Kept here rather than in the shared tables: this screen must work even
// when nothing else of the page can start.
const CONFIG_TEXTS: Record<Locale, ConfigTexts> = {
  en: {
    title: 'Quarlo is not set up yet',
    intro: 'Quarlo needs these settings to reach your account and its AI services:',
    restart: 'Correct them, then start Quarlo again.',
    settingLabels: {
      backendUrl: 'Account service address',
      backendPublicKey: 'Account service public key',
      serviceBaseUrl: 'AI service address',
      settingsFile: 'Settings file',
    },
    reasons: {
      missing: 'It is not set.',
      empty: 'It is set but empty.',
      'not-http': 'It is not a web address starting with http:// or https://.',
      'malformed-file': 'The settings file cannot be used:',
      'local-cloud': '',
    },
    setBefore: 'Set the environment variable ',
    setBetweenVariableAndKey: ', or the field ',
    setBetweenKeyAndFile: ' in the settings file ',
    setAfter: '.',
    precedence: 'The environment variable wins over the file.',
    currentSource: 'The current value comes from: ',
    fixFileBefore: 'Fix ',
    fixFileAfter: ' so that it holds one JSON object of text values, or remove it.',
    unknownFile: `${SETTINGS_FILE_NAME} in your configuration directory`,
    otherLanguage: 'العربية',
    localCloud: {
      title: 'Quarlo could not start its local services',
      intro: 'With no account settings of your own, Quarlo runs its account and AI services on this computer. They did not start:',
      what: {
        'program-missing': 'The program {program} is missing. Quarlo looked for it here:',
        'port-taken': 'Port {port} is already used by another program.',
        'data-folder-unwritable': 'Quarlo cannot write to its data folder {dataDir}.',
        'did-not-start': 'The local services stopped before they were ready.',
      },
      fix: {
        'program-missing': 'Reinstall Quarlo so that {program} is back in one of these places.',
        'port-taken': 'Set the environment variable {portVariable} to a free port, or remove it so that Quarlo picks a free port itself.',
        'data-folder-unwritable': 'Make this folder writable for your user, and check that the disk is not full.',
        'did-not-start': 'Their log is {logFile}: it says why.',
      },
      details: 'Details: ',
      hosted: 'To use hosted services instead, set {backendUrl}, {backendPublicKey} and {serviceBaseUrl}.',
      restart: 'Then start Quarlo again.',
    },
  },
  ar: {
    title: 'لم يُضبط Quarlo بعد',
    intro: 'يحتاج Quarlo إلى هذه الإعدادات للوصول إلى حسابك وخدمات الذكاء الاصطناعي:',
    restart: 'صحّحها ثم شغّل Quarlo من جديد.',
    settingLabels: {
      backendUrl: 'عنوان خدمة الحساب',
      backendPublicKey: 'المفتاح العام لخدمة الحساب',
      serviceBaseUrl: 'عنوان خدمة الذكاء الاصطناعي',
      settingsFile: 'ملف الإعدادات',
    },
    reasons: {
      missing: 'لم يُضبط.',
      empty: 'مضبوط لكنه فارغ.',
      'not-http': 'ليس عنوان ويب يبدأ بـ http:// أو https://.',
      'malformed-file': 'تعذّر استخدام ملف الإعدادات:',
      'local-cloud': '',
    },
    setBefore: 'اضبط متغير البيئة ',
    setBetweenVariableAndKey: '، أو الحقل ',
    setBetweenKeyAndFile: ' في ملف الإعدادات ',
    setAfter: '.',
    precedence: 'متغير البيئة مقدَّم على الملف.',
    currentSource: 'مصدر القيمة الحالية: ',
    fixFileBefore: 'أصلح الملف ',
    fixFileAfter: ' ليحوي كائن JSON واحدًا قيمه نصوص، أو احذفه.',
    unknownFile: `${SETTINGS_FILE_NAME} في مجلد الإعدادات الخاص بك`,
    otherLanguage: 'English',
    localCloud: {
      title: 'تعذّر على Quarlo تشغيل خدماته المحلية',
      intro: 'من دون إعدادات حساب خاصة بك، يشغّل Quarlo خدمات الحساب والذكاء الاصطناعي على هذا الحاسوب، لكنها لم تبدأ:',
      what: {
        'program-missing': 'البرنامج {program} غير موجود. بحث عنه Quarlo هنا:',
        'port-taken': 'المنفذ {port} يستخدمه برنامج آخر.',
        'data-folder-unwritable': 'لا يستطيع Quarlo الكتابة في مجلد بياناته {dataDir}.',
        'did-not-start': 'توقفت الخدمات المحلية قبل أن تصبح جاهزة.',
      },
      fix: {
        'program-missing': 'أعد تثبيت Quarlo ليعود {program} إلى أحد هذه المواضع.',
        'port-taken': 'اضبط متغير البيئة {portVariable} على منفذ حر، أو احذفه ليختار Quarlo منفذًا حرًّا بنفسه.',
        'data-folder-unwritable': 'اجعل هذا المجلد قابلًا للكتابة لمستخدمك، وتحقّق من أن القرص غير ممتلئ.',
        'did-not-start': 'سجلّها في {logFile}، وفيه السبب.',
      },
      details: 'التفاصيل: ',
      hosted: 'لاستخدام الخدمات المستضافة بدلًا منها، اضبط {backendUrl} و{backendPublicKey} و{serviceBaseUrl}.',
      restart: 'ثم شغّل Quarlo من جديد.',
    },
  },
};

/** The localisation context when the page has one; this screen also stands alone. */
function useOptionalI18n(): I18nContextValue | null {
  try {
    return useI18n();
  } catch {
    return null;
  }
}

// Names, variables and paths read left to right inside Arabic text too.
function Literal({ children }: { children: ComponentChildren }) {
  return (
    <code dir="ltr" class="ql-config-literal">
      {children}
    </code>
  );
}

function ProblemEntry({ problem, texts }: { problem: ConfigProblem; texts: ConfigTexts }) {
  const file = problem.settingsFile ?? null;
  const fileText = file ? <Literal>{file}</Literal> : <span>{texts.unknownFile}</span>;
  const label = texts.settingLabels[problem.setting] ?? problem.setting;
  if (problem.reason === 'malformed-file') {
    return (
      <li data-setting={problem.setting} class="ql-config-problem">
        <strong>{label}</strong> — {texts.reasons[problem.reason]}{' '}
        {problem.detail !== undefined && <Literal>{problem.detail}</Literal>}
        <div>
          {texts.fixFileBefore}
          {fileText}
          {texts.fixFileAfter}
        </div>
      </li>
    );
  }
  return (
    <li data-setting={problem.setting} class="ql-config-problem">
      <strong>{label}</strong> (<Literal>{problem.setting}</Literal>) — {texts.reasons[problem.reason]}
      <div>
        {texts.setBefore}
        <Literal>{problem.environmentVariable ?? problem.where}</Literal>
        {texts.setBetweenVariableAndKey}
        <Literal>"{problem.setting}"</Literal>
        {texts.setBetweenKeyAndFile}
        {fileText}
        {texts.setAfter}
      </div>
      {problem.source && (
        <div class="ql-config-problem-detail">
          {texts.currentSource}
          <Literal>{problem.source}</Literal>
        </div>
      )}
    </li>
  );
}

/** Puts each "{name}" of `template` as a left-to-right literal. */
function fill(template: string, values: Record<string, string>): ComponentChildren[] {
  return template.split(/(\{[a-zA-Z]+\})/).map((part, index) => {
    const name = /^\{([a-zA-Z]+)\}$/.exec(part)?.[1];
    return name !== undefined && name in values ? <Literal key={index}>{values[name]}</Literal> : part;
  });
}

function LocalCloudEntry({ fault, texts }: { fault: LocalCloudFault; texts: LocalCloudTexts }) {
  const values: Record<string, string> = {
    program: 'quarlo-localcloud',
    port: String(fault.port),
    portVariable: fault.portVariable,
    dataDir: fault.dataDir,
    logFile: fault.logFile,
    backendUrl: 'QUARLO_BACKEND_URL',
    backendPublicKey: 'QUARLO_BACKEND_PUBLIC_KEY',
    serviceBaseUrl: 'QUARLO_SERVICE_BASE_URL',
  };
  // A port setting that is not a number has no port to name; its detail says what is wrong.
  const showsWhat = !(fault.problem === 'port-taken' && fault.port === 0);
  return (
    <div data-setting="localCloud" data-problem={fault.problem} class="ql-config-local-cloud">
      {showsWhat && <p class="ql-config-para">{fill(texts.what[fault.problem], values)}</p>}
      {fault.problem === 'program-missing' && (
        <ul class="ql-config-steps">
          {fault.searched.map((place) => (
            <li key={place}>
              <Literal>{place}</Literal>
            </li>
          ))}
        </ul>
      )}
      {fault.detail !== '' && (
        <p class="ql-config-para-small">
          {texts.details}
          <Literal>{fault.detail}</Literal>
        </p>
      )}
      <p class="ql-config-para">{fill(texts.fix[fault.problem], values)}</p>
      <p class="ql-config-para-muted">{fill(texts.hosted, values)}</p>
    </div>
  );
}

export function ConfigurationScreen({ problems, locale }: { problems: ConfigProblem[]; locale?: Locale }) {
  const i18n = useOptionalI18n();
  const current: Locale = locale ?? i18n?.locale ?? 'en';
  const texts = CONFIG_TEXTS[current];
  const localCloud = problems.find((problem) => problem.localCloud !== undefined)?.localCloud;
  const showsPrecedence = problems.some((problem) => problem.reason !== 'malformed-file' && problem.reason !== 'local-cloud');
  return (
    <main role="alert" dir={current === 'ar' ? 'rtl' : 'ltr'} lang={current} class="ql-config-screen">
      <section class="ql-card">
        <h1 class="ql-config-title">
          {localCloud ? texts.localCloud.title : texts.title}
        </h1>
        <p class="ql-config-intro">{localCloud ? texts.localCloud.intro : texts.intro}</p>
        {localCloud ? (
          <LocalCloudEntry fault={localCloud} texts={texts.localCloud} />
        ) : (
          <ul class="ql-config-problems">
            {problems.map((problem) => (
              <ProblemEntry key={`${problem.setting}-${problem.reason}`} problem={problem} texts={texts} />
            ))}
          </ul>
        )}
        {showsPrecedence && <p class="ql-config-para-muted">{texts.precedence}</p>}
        <p class="ql-config-path">{localCloud ? texts.localCloud.restart : texts.restart}</p>
        {i18n && locale === undefined && (
          <button
            type="button"
            class="ql-button-secondary ql-config-retry"
            onClick={() => i18n.setLocale(current === 'ar' ? 'en' : 'ar')}
          >
            {texts.otherLanguage}
          </button>
        )}
      </section>
    </main>
  );
}
