// The plan templates: one press fills in a command and frames for its platform.
import { PLAN_TEMPLATES } from '../render/index';
import { useI18n } from './common/i18n';
import { useRoving } from './common/roving';
import { useEditDocument } from './edit/store';
import type { EditorOperations } from './hooks/useEditorOperations';
import { platformLabel } from './platforms';
import './TemplatesCard.css';

export function TemplatesCard({ operations }: { operations: EditorOperations }) {
  const i18n = useI18n();
  const { t } = i18n;
  const doc = useEditDocument();
  const templateRoving = useRoving(PLAN_TEMPLATES.length, i18n.dir);
  return (
    <section class="ql-card">
      <div class="ql-templates-title">{t('templatesSectionTitle')}</div>
      <div class="ql-templates-intro">
        {t('templatesSectionSub')}
      </div>
      <div {...templateRoving.groupProps} class="ql-templates-grid">
        {PLAN_TEMPLATES.map((template, index) => {
          const selected = doc.selectedTemplateId === template.id;
          return (
            <button
              key={template.id}
              type="button"
              aria-pressed={selected}
              {...templateRoving.itemProps(index)}
              onClick={() => operations.pickTemplate(template.id)}
              class={selected ? 'ql-template ql-template-selected' : 'ql-template'}
            >
              <span dir="auto" class="ql-template-name">
                {i18n.templateName(template.id)}
              </span>
              <span class="ql-badge ql-template-platform">{platformLabel(t, template.renderPreset)}</span>
            </button>
          );
        })}
      </div>
    </section>
  );
}
