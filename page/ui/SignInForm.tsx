// Sign-in and sign-up form shown while nobody is signed in. It never switches
// screens itself: the session change that a successful sign-in produces does.
import { useI18n } from './common/i18n';
import type { AuthForm } from './hooks/useAccount';
import { ProblemLine } from './ProblemLine';
import { inputStyle, primaryButtonStyle, secondaryButtonStyle } from './common/styles';

export interface SignInFormProps extends AuthForm {
  onName: (value: string) => void;
  onEmail: (value: string) => void;
  onPassword: (value: string) => void;
  onSubmit: () => void;
  onSwitchMode: () => void;
}

export function SignInForm(props: SignInFormProps) {
  const { t } = useI18n();
  const signup = props.mode === 'signup';
  return (
    <form
      style={{ width: '100%', maxWidth: '320px', padding: '28px', boxSizing: 'border-box' }}
      onSubmit={(event) => {
        // The web view's own validation has already passed when this runs.
        event.preventDefault();
        props.onSubmit();
      }}
    >
      <h1 style={{ fontSize: '22px', fontWeight: 500, textAlign: 'center', margin: '0 0 4px' }}>
        {signup ? t('createAccount') : t('signIn')}
      </h1>
      <p style={{ fontSize: '13px', color: 'var(--ql-text-muted)', textAlign: 'center', margin: '0 0 20px' }}>
        {t('authSubtitle')}
      </p>
      {signup && (
        <input
          type="text"
          name="name"
          autoComplete="name"
          required
          aria-label={t('yourName')}
          placeholder={t('yourName')}
          value={props.name}
          onInput={(event) => props.onName(event.currentTarget.value)}
          style={{ ...inputStyle, marginBottom: '10px' }}
        />
      )}
      <input
        type="email"
        name="email"
        autoComplete="email"
        required
        aria-label={t('emailLabel')}
        placeholder={t('emailPh')}
        value={props.email}
        onInput={(event) => props.onEmail(event.currentTarget.value)}
        style={{ ...inputStyle, marginBottom: '10px' }}
      />
      <input
        type="password"
        name="password"
        autoComplete={signup ? 'new-password' : 'current-password'}
        required
        minLength={6}
        aria-label={t('passwordLabel')}
        placeholder={t('passwordPh')}
        value={props.password}
        onInput={(event) => props.onPassword(event.currentTarget.value)}
        style={{ ...inputStyle, marginBottom: '14px' }}
      />
      {props.problem && <ProblemLine problem={props.problem} style={{ marginBottom: '12px' }} />}
      <button
        type="submit"
        disabled={props.busy}
        style={{ ...primaryButtonStyle, width: '100%', marginBottom: '14px' }}
      >
        {props.busy ? t('working') : signup ? t('createAccountCta') : t('signIn')}
      </button>
      <button
        type="button"
        onClick={props.onSwitchMode}
        style={{ ...secondaryButtonStyle, border: 'none', width: '100%' }}
      >
        {signup ? t('switchToSignin') : t('switchToSignup')}
      </button>
    </form>
  );
}
