import { useI18n } from './common/i18n';
import { cardStyle, primaryButtonStyle } from './common/styles';
import type { SourceLost } from './edit/activity';
import { ProblemLine } from './ProblemLine';
import { SelectablePath } from './SelectablePath';

/** The file of a restored edit is gone (or unreadable): where it was, and a way to point at it. */
export function SourceLostNotice({ lost, onLocate }: { lost: SourceLost; onLocate: () => void }) {
  const { t } = useI18n();
  return (
    <section role="alert" data-testid="source-lost" style={{ ...cardStyle, borderColor: 'var(--ql-danger)' }}>
      {lost.missing ? (
        <div style={{ fontSize: '13.5px', fontWeight: 600, color: 'var(--ql-danger)' }}>{t('msgSourceMissing')}</div>
      ) : (
        <ProblemLine problem={lost.problem} style={{ fontSize: '13.5px' }} />
      )}
      <SelectablePath path={lost.path} />
      <button type="button" style={{ ...primaryButtonStyle, marginTop: '10px' }} onClick={onLocate}>
        {t('locateSource')}
      </button>
    </section>
  );
}
