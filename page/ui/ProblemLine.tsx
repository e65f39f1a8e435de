// A failure as the user reads it: one sentence in their language (or the
// service's own words), with the technical text folded away under "Details".
import type { JSX } from 'preact';
import { useI18n } from './common/i18n';
import type { Problem } from './common/messages';
import './ProblemLine.css';

export function ProblemLine({
  problem,
  class: placement,
  note,
}: {
  problem: Problem;
  /** Where the line sits among its neighbours (a margin, a larger size). */
  class?: string;
  /** A second sentence read with the first: what the failure did not touch. */
  note?: string;
}): JSX.Element {
  const { t } = useI18n();
  const sentence = problem.serviceMessage ?? t(problem.key);
  return (
    <div role="alert" class={placement ? `ql-problem ${placement}` : 'ql-problem'}>
      {/* The service may answer in either script; isolate it from the line around it. */}
      <bdi>{sentence}</bdi>
      {note && <div class="ql-problem-hint">{note}</div>}
      {problem.detail && problem.detail !== sentence && (
        <details class="ql-problem-details">
          <summary class="ql-problem-summary">{t('detailsLabel')}</summary>
          <pre dir="ltr" class="ql-problem-log">
            {problem.detail}
          </pre>
        </details>
      )}
    </div>
  );
}
