// The AI command: what to do, Generate, the answer's problem or change, and the plan.
import { useEffect, useId, useState } from 'preact/hooks';
import { isReconnecting, onReconnecting } from '../cloud/connection';
import { useI18n } from './common/i18n';
import { LabeledField } from './controls';
import type { Activity } from './edit/activity';
import { useEditDocument, useEditStore } from './edit/store';
import type { EditorOperations } from './hooks/useEditorOperations';
import { PlanList } from './PlanList';
import { ProblemLine } from './ProblemLine';
import './CommandCard.css';

/** Whether the local services are being started again (requests wait meanwhile). */
function useReconnecting(): boolean {
  const [reconnecting, setReconnecting] = useState(isReconnecting());
  useEffect(() => onReconnecting(setReconnecting), []);
  return reconnecting;
}

export function CommandCard({ activity, operations }: { activity: Activity; operations: EditorOperations }) {
  const { t } = useI18n();
  const store = useEditStore();
  const doc = useEditDocument();
  const id = useId();
  const blank = doc.command.trim() === '';
  const reconnecting = useReconnecting();
  return (
    <section class="ql-card">
      <LabeledField label={t('describeEdit')} controlId={id}>
        <div class="ql-row">
          <input
            id={id}
            type="text"
            dir="auto"
            class="ql-input ql-command-card-input"
            placeholder={t('describePh')}
            value={doc.command}
            onInput={(event) => store.edit({ type: 'commandSet', text: event.currentTarget.value }, 'command')}
            onBlur={() => store.dispatch({ type: 'seal' })}
            onKeyDown={(event) => {
              if (event.key === 'Enter' && !event.isComposing) {
                event.preventDefault();
                store.dispatch({ type: 'seal' });
                void operations.generate();
              }
            }}
          />
          <button
            type="button"
            class="ql-button-primary ql-command-card-button"
            disabled={activity.generating || blank}
            onClick={() => void operations.generate()}
          >
            {activity.generating ? (reconnecting ? t('reconnecting') : t('thinking')) : t('generate')}
          </button>
          {activity.generating && (
            <button type="button" class="ql-button-secondary ql-command-card-button" onClick={() => operations.cancelGenerate()}>
              {t('cancel')}
            </button>
          )}
        </div>
      </LabeledField>
      {activity.planProblem && <ProblemLine problem={activity.planProblem} class="ql-below" />}
      {activity.planChange && doc.aiPlan?.steps === activity.planChange.steps && (
        <div role="status" dir="auto" class="ql-command-card-status">
          <strong>{t('planChangedTitle')}: </strong>
          {activity.planChange.text}
        </div>
      )}
      {activity.planNotice && doc.aiPlan?.steps === activity.planNotice.steps && (
        <div role="status" dir="auto" class="ql-command-card-hint">
          {activity.planNotice.text}
        </div>
      )}
      {doc.aiPlan && <PlanList plan={doc.aiPlan} />}
    </section>
  );
}
