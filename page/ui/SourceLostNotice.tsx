import { useI18n } from './common/i18n';
import type { SourceLost } from './edit/activity';
import { ProblemLine } from './ProblemLine';
import { SelectablePath } from './SelectablePath';
import './SourceLostNotice.css';

/** The file of a restored edit is gone (or unreadable): where it was, and a way to point at it. */
export function SourceLostNotice({ lost, onLocate }: { lost: SourceLost; onLocate: () => void }) {
  const { t } = useI18n();
  return (
    <section role="alert" data-testid="source-lost" class="ql-card ql-source-lost">
      {lost.missing ? (
        <div class="ql-source-lost-title">{t('msgSourceMissing')}</div>
      ) : (
        <ProblemLine problem={lost.problem} class="ql-source-lost-problem" />
      )}
      <SelectablePath path={lost.path} />
      <button type="button" class="ql-button-primary ql-source-lost-locate" onClick={onLocate}>
        {t('locateSource')}
      </button>
    </section>
  );
}
