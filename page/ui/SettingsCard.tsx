// The render settings: platform, quality, trim, and the manual edit (or
// clearing the AI plan that replaces it).
import { useI18n } from './common/i18n';
import { LabeledField, SegmentedControl } from './controls';
import { useEditDocument, useEditStore } from './edit/store';
import { ManualControls } from './ManualControls';
import { platformOptions } from './platforms';
import { QualityField } from './QualityField';
import { TrimControl } from './TrimControl';
import './SettingsCard.css';

export function SettingsCard() {
  const i18n = useI18n();
  const { t } = i18n;
  const doc = useEditDocument();
  const store = useEditStore();
  return (
    <section class="ql-card ql-settings-card">
      <LabeledField label={t('platform')}>
        <SegmentedControl
          options={platformOptions(t)}
          value={doc.renderPreset}
          onChange={(preset) => store.edit({ type: 'platformChosen', preset })}
        />
      </LabeledField>
      <QualityField doc={doc} />
      <TrimControl doc={doc} i18n={i18n} />
      {doc.aiPlan === null ? (
        <ManualControls doc={doc} i18n={i18n} />
      ) : (
        <div>
          <button type="button" class="ql-button-secondary" onClick={() => store.edit({ type: 'planCleared' })}>
            {t('clearAiPlan')}
          </button>
        </div>
      )}
    </section>
  );
}
