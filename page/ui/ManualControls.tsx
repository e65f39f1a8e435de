// The edit by hand, shown while there is no AI plan: zoom, look, caption, transitions.
import { useId } from 'preact/hooks';
import { COLOR_LOOKS } from '../render/index';
import type { I18nContextValue } from './common/i18n';
import { CheckToggle, LabeledField, SegmentedControl, type SegmentOption } from './controls';
import type { EditDocument, TransitionChoice } from './edit/document';
import { useEditStore } from './edit/store';
import './ManualControls.css';

const TRANSITION_CHOICES = ['crossfade', 'wipe', 'slide'] as const;

export function ManualControls({ doc, i18n }: { doc: EditDocument; i18n: I18nContextValue }) {
  const { t } = i18n;
  const store = useEditStore();
  const captionId = useId();
  const transitionId = useId();
  const transitionOptions: SegmentOption[] = [
    { id: 'none', label: t('transitionNone') },
    ...TRANSITION_CHOICES.map((kind) => ({ id: kind, label: i18n.transitionKindLabel(kind) })),
  ];
  return (
    <>
      <div class="ql-manual-controls">
        <CheckToggle label={t('dynamicZoom')} on={doc.zoomOn} onToggle={() => store.edit({ type: 'zoomToggled' })} />
        <CheckToggle label={t('colorGrade')} on={doc.gradeOn} onToggle={() => store.edit({ type: 'gradeToggled' })} />
      </div>
      {doc.gradeOn && (
        <LabeledField label={t('colorGradeLut')}>
          <SegmentedControl
            options={COLOR_LOOKS.map((look) => ({ id: look, label: i18n.lutLabel(look) }))}
            value={doc.look}
            onChange={(look) => store.edit({ type: 'lookChosen', look })}
          />
        </LabeledField>
      )}
      <LabeledField label={t('captionLabel')} controlId={captionId}>
        <input
          id={captionId}
          type="text"
          dir="auto"
          class="ql-input"
          placeholder={t('captionPh')}
          aria-describedby={`${captionId}-languages`}
          value={doc.captionText}
          onInput={(event) => store.edit({ type: 'captionTextSet', text: event.currentTarget.value }, 'caption')}
          onBlur={() => store.dispatch({ type: 'seal' })}
        />
        <div id={`${captionId}-languages`} class="ql-manual-caption-hint">
          {t('captionSpeechLanguages')}
        </div>
      </LabeledField>
      <LabeledField label={t('transitionLabel')}>
        <SegmentedControl
          options={transitionOptions}
          value={doc.transitionKind}
          onChange={(kind) => store.edit({ type: 'transitionKindChosen', kind: kind as TransitionChoice })}
        />
      </LabeledField>
      {doc.transitionKind !== 'none' && (
        <LabeledField label={`${t('transitionDurationLabel')}  ·  ${doc.transitionMs}ms`} controlId={transitionId}>
          <input
            id={transitionId}
            type="range"
            min={150}
            max={2000}
            step={50}
            value={doc.transitionMs}
            class="ql-manual-volume"
            onInput={(event) => store.edit({ type: 'transitionMsSet', ms: Number(event.currentTarget.value) }, 'transition-ms')}
            onChange={() => store.dispatch({ type: 'seal' })}
          />
        </LabeledField>
      )}
    </>
  );
}
