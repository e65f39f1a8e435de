// The cloud project the edit's requests are filed under.
import { useId } from 'preact/hooks';
import type { ProjectRow } from '../cloud/types';
import { useI18n } from './common/i18n';
import { LabeledField } from './controls';
import { useEditStore } from './edit/store';
import './ProjectCard.css';

export function ProjectCard({ projects, selected }: { projects: readonly ProjectRow[]; selected: string | null }) {
  const { t } = useI18n();
  const store = useEditStore();
  const id = useId();
  return (
    <section class="ql-card">
      <LabeledField label={t('projectLabel')} controlId={id}>
        <div class="ql-project-select-box">
          {/* The native menu look would override the input style, so the arrow is drawn here. */}
          <select
            id={id}
            class="ql-input ql-project-select"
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
          <span aria-hidden="true" class="ql-project-select-arrow">
            ▼
          </span>
        </div>
      </LabeledField>
    </section>
  );
}
