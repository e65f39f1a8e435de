// A failure as the user reads it: one sentence in their language (or the
// service's own words), with the technical text folded away under "Details".
import type { JSX } from 'preact';
import { useI18n } from './common/i18n';
import type { Problem } from './common/messages';
import type { Style } from './common/styles';

export function ProblemLine({
  problem,
  style,
  note,
}: {
  problem: Problem;
  style?: Style;
  /** A second sentence read with the first: what the failure did not touch. */
  note?: string;
}): JSX.Element {
  const { t } = useI18n();
  const sentence = problem.serviceMessage ?? t(problem.key);
  return (
    <div role="alert" style={{ color: 'var(--ql-danger)', fontSize: '12.5px', ...style }}>
      {/* The service may answer in either script; isolate it from the line around it. */}
      <bdi>{sentence}</bdi>
      {note && <div style={{ marginTop: '2px', color: 'var(--ql-text-body)' }}>{note}</div>}
      {problem.detail && problem.detail !== sentence && (
        <details style={{ marginTop: '4px', color: 'var(--ql-text-body)' }}>
          <summary style={{ cursor: 'pointer', fontWeight: 600 }}>{t('detailsLabel')}</summary>
          <pre
            dir="ltr"
            style={{
              whiteSpace: 'pre-wrap',
              wordBreak: 'break-word',
              fontSize: '11.5px',
              margin: '6px 0 0',
              padding: '8px 10px',
              background: 'var(--ql-surface-inset)',
              borderRadius: 'var(--ql-radius-sm)',
              textAlign: 'left',
            }}
          >
            {problem.detail}
          </pre>
        </details>
      )}
    </div>
  );
}
