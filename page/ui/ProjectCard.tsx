// The cloud project the edit's requests are filed under.
import { useId } from 'preact/hooks';
import type { ProjectRow } from '../cloud/types';
import { useI18n } from './common/i18n';
import { cardStyle, inputStyle } from './common/styles';
import { LabeledField } from './controls';
import { useEditStore } from './edit/store';

export function ProjectCard({ projects, selected }: { projects: readonly ProjectRow[]; selected: string | null }) {
  const { t } = useI18n();
  const store = useEditStore();
  const id = useId();
  return (
    <section style={cardStyle}>
      <LabeledField label={t('projectLabel')} controlId={id}>
        <div style={{ position: 'relative' }}>
          {/* The native menu look would override the input style, so the arrow is drawn here. */}
          <select
            id={id}
            style={{ ...inputStyle, appearance: 'none', WebkitAppearance: 'none', paddingInlineEnd: '36px' }}
            value={selected ?? ''}
            onChange={(event) => store.edit({ type: 'projectChosen', projectId: event.currentTarget.value || null })}
          >
            <option value="">{t('projectUnsaved')}</option>
            {projects.map((project) => (
              <option key={project.id} value={project.id}>
                {project.name}
              </option>
            ))}
          </select>
          <span
            aria-hidden="true"
            style={{
              position: 'absolute',
              insetInlineEnd: '14px',
              top: '50%',
              transform: 'translateY(-50%)',
              pointerEvents: 'none',
              color: 'var(--ql-text-muted)',
              fontSize: '11px',
            }}
          >
            ▼
          </span>
        </div>
      </LabeledField>
    </section>
  );
}
