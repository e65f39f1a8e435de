// The screen's small controls: a labelled field, a pill of options and a
// check toggle.
import type { ComponentChildren } from 'preact';
import { useEffect, useId } from 'preact/hooks';
import { useI18n } from './common/i18n';
import { useRoving } from './common/roving';
import './controls.css';

/**
 * A label above one control. With `controlId` the label names that input;
 * otherwise it names the group the children form (a row of options).
 */
export function LabeledField({
  label,
  controlId,
  children,
}: {
  label: string;
  controlId?: string;
  children?: ComponentChildren;
}) {
  const labelId = useId();
  if (controlId) {
    return (
      <div>
        <label htmlFor={controlId} class="ql-field-label">
          {label}
        </label>
        {children}
      </div>
    );
  }
  return (
    <div role="group" aria-labelledby={labelId}>
      <div id={labelId} class="ql-field-label">
        {label}
      </div>
      {children}
    </div>
  );
}

export interface SegmentOption {
  id: string;
  label: string;
}

export function SegmentedControl({
  options,
  value,
  onChange,
}: {
  options: readonly SegmentOption[];
  value: string;
  onChange: (id: string) => void;
}) {
  const { dir } = useI18n();
  // One Tab stop, on the chosen option; arrows move between the options.
  const roving = useRoving(options.length, dir);
  const chosen = options.findIndex((option) => option.id === value);
  useEffect(() => {
    if (chosen >= 0) roving.setIndex(chosen);
  }, [chosen]);
  return (
    <div {...roving.groupProps} class="ql-segmented">
      {options.map((option, index) => {
        const selected = option.id === value;
        return (
          <button key={option.id} type="button" aria-pressed={selected} class={selected ? 'ql-segment ql-segment-selected' : 'ql-segment'} {...roving.itemProps(index)} onClick={() => onChange(option.id)}>
            {option.label}
          </button>
        );
      })}
    </div>
  );
}

export function CheckToggle({ label, on, onToggle }: { label: string; on: boolean; onToggle: () => void }) {
  return (
    <button type="button" role="checkbox" aria-checked={on} onClick={onToggle} class={on ? 'ql-check ql-check-on' : 'ql-check'}>
      <span aria-hidden="true" class="ql-check-box">
        {on ? '✓' : ''}
      </span>
      {label}
    </button>
  );
}
