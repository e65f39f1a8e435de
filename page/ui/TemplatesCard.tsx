// The plan templates: one press fills in a command and frames for its platform.
import { PLAN_TEMPLATES } from '../render/index';
import { useI18n } from './common/i18n';
import { useRoving } from './common/roving';
import { badgeStyle, cardStyle } from './common/styles';
import { useEditDocument } from './edit/store';
import type { EditorOperations } from './hooks/useEditorOperations';
import { platformLabel } from './platforms';

export function TemplatesCard({ operations }: { operations: EditorOperations }) {
  const i18n = useI18n();
  const { t } = i18n;
  const doc = useEditDocument();
  const templateRoving = useRoving(PLAN_TEMPLATES.length, i18n.dir);
  return (
    <section style={cardStyle}>
      <div style={{ fontSize: '15px', fontWeight: 600, marginBottom: '4px' }}>{t('templatesSectionTitle')}</div>
      <div style={{ fontSize: '12.5px', color: 'var(--ql-text-muted)', marginBottom: '14px' }}>
        {t('templatesSectionSub')}
      </div>
      <div
        {...templateRoving.groupProps}
        style={{ display: 'grid', gridTemplateColumns: '1fr 1fr', gap: '10px' }}
      >
        {PLAN_TEMPLATES.map((template, index) => {
          const selected = doc.selectedTemplateId === template.id;
          return (
            <button
              key={template.id}
              type="button"
              aria-pressed={selected}
              {...templateRoving.itemProps(index)}
              onClick={() => operations.pickTemplate(template.id)}
              style={{
                textAlign: 'start',
                background: selected ? 'var(--ql-surface-chip-sel)' : 'var(--ql-surface-card)',
                border: `1.5px solid ${selected ? 'var(--ql-violet-500)' : 'var(--ql-border-control)'}`,
                borderRadius: 'var(--ql-radius-lg)',
                padding: '12px',
                cursor: 'pointer',
                fontFamily: 'inherit',
                display: 'flex',
                flexDirection: 'column',
                gap: '8px',
              }}
            >
              <span dir="auto" style={{ fontSize: '13px', fontWeight: 600, color: 'var(--ql-text-primary)' }}>
                {i18n.templateName(template.id)}
              </span>
              <span style={{ ...badgeStyle, alignSelf: 'flex-start' }}>{platformLabel(t, template.renderPreset)}</span>
            </button>
          );
        })}
      </div>
    </section>
  );
}
