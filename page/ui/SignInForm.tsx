// Sign-in and sign-up form shown while nobody is signed in. It never switches
// screens itself: the session change that a successful sign-in produces does.
import { useI18n } from './common/i18n';
import type { AuthForm } from './hooks/useAccount';
import { ProblemLine } from './ProblemLine';
import './SignInForm.css';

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
      class="ql-sign-in"
      onSubmit={(event) => {
        // The web view's own validation has already passed when this runs.
        event.preventDefault();
        props.onSubmit();
      }}
    >
      <h1 class="ql-sign-in-title">
        {signup ? t('createAccount') : t('signIn')}
      </h1>
      <p class="ql-sign-in-subtitle">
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
          class="ql-input ql-sign-in-field"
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
        class="ql-input ql-sign-in-field"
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
        class="ql-input ql-sign-in-last-field"
      />
      {props.problem && <ProblemLine problem={props.problem} class="ql-sign-in-problem" />}
      <button type="submit" disabled={props.busy} class="ql-button-primary ql-sign-in-submit">
        {props.busy ? t('working') : signup ? t('createAccountCta') : t('signIn')}
      </button>
      <button type="button" onClick={props.onSwitchMode} class="ql-button-secondary ql-sign-in-switch">
        {signup ? t('switchToSignin') : t('switchToSignup')}
      </button>
    </form>
  );
}
