// Shown instead of a blank window when the service settings are missing or
// malformed: names each setting, what is wrong and where to set it.
import type { ComponentChildren } from 'preact';
import type { ConfigProblem } from '../cloud/index';
import { SETTINGS_FILE_NAME } from '../cloud/settings';
import { useI18n, type I18nContextValue, type Locale } from './i18n';
import { cardStyle, secondaryButtonStyle } from './styles';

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
    <code dir="ltr" style={{ overflowWrap: 'anywhere', fontSize: '12.5px', background: 'var(--ql-violet-50)', padding: '1px 5px', borderRadius: '4px' }}>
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
      <li data-setting={problem.setting} style={{ marginBottom: '14px' }}>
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
    <li data-setting={problem.setting} style={{ marginBottom: '14px' }}>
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
        <div style={{ color: 'var(--ql-text-muted)', fontSize: '12.5px' }}>
          {texts.currentSource}
          <Literal>{problem.source}</Literal>
        </div>
      )}
    </li>
  );
}

export function ConfigurationScreen({ problems, locale }: { problems: ConfigProblem[]; locale?: Locale }) {
  const i18n = useOptionalI18n();
  const current: Locale = locale ?? i18n?.locale ?? 'en';
  const texts = CONFIG_TEXTS[current];
  const showsPrecedence = problems.some((problem) => problem.reason !== 'malformed-file');
  return (
    <main
      role="alert"
      dir={current === 'ar' ? 'rtl' : 'ltr'}
      lang={current}
      style={{ maxWidth: '640px', margin: '48px auto', padding: '0 20px', color: 'var(--ql-text-primary)' }}
    >
      <section style={cardStyle}>
        <h1 style={{ fontSize: '22px', fontWeight: 500, margin: '0 0 10px' }}>{texts.title}</h1>
        <p style={{ margin: '0 0 14px' }}>{texts.intro}</p>
        <ul style={{ paddingInlineStart: '20px', margin: '0 0 12px', lineHeight: 1.6 }}>
          {problems.map((problem) => (
            <ProblemEntry key={`${problem.setting}-${problem.reason}`} problem={problem} texts={texts} />
          ))}
        </ul>
        {showsPrecedence && <p style={{ margin: '0 0 6px', color: 'var(--ql-text-muted)' }}>{texts.precedence}</p>}
        <p style={{ margin: 0 }}>{texts.restart}</p>
        {i18n && locale === undefined && (
          <button
            type="button"
            style={{ ...secondaryButtonStyle, marginTop: '16px' }}
            onClick={() => i18n.setLocale(current === 'ar' ? 'en' : 'ar')}
          >
            {texts.otherLanguage}
          </button>
        )}
      </section>
    </main>
  );
}
