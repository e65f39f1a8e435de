// The screen's small controls: a labelled field, a pill of options and a
// check toggle.
import type { ComponentChildren } from 'preact';
import { useEffect, useId } from 'preact/hooks';
import { useI18n } from './common/i18n';
import { useRoving } from './common/roving';
import type { Style } from './common/styles';

const labelStyle: Style = {
  display: 'block',
  fontSize: '12.5px',
  fontWeight: 600,
  color: 'var(--ql-text-muted)',
  marginBottom: '8px',
  // Keeps the composed labels' double spaces around "·" visible.
  whiteSpace: 'pre-wrap',
};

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
        <label htmlFor={controlId} style={labelStyle}>
          {label}
        </label>
        {children}
      </div>
    );
  }
  return (
    <div role="group" aria-labelledby={labelId}>
      <div id={labelId} style={labelStyle}>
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
    <div
      {...roving.groupProps}
      style={{
        display: 'inline-flex',
        flexWrap: 'wrap',
        gap: '4px',
        background: 'var(--ql-surface-chip)',
        padding: '4px',
        borderRadius: 'var(--ql-radius-pill)',
      }}
    >
      {options.map((option, index) => {
        const selected = option.id === value;
        const style: Style = {
          border: 'none',
          cursor: 'pointer',
          fontFamily: 'inherit',
          fontSize: '12.5px',
          fontWeight: 600,
          padding: '8px 14px',
          borderRadius: 'var(--ql-radius-pill)',
          background: selected ? 'var(--ql-surface-raised)' : 'transparent',
          color: selected ? 'var(--ql-text-primary)' : 'var(--ql-text-muted)',
          boxShadow: selected ? 'var(--ql-shadow-tab)' : 'none',
        };
        return (
          <button key={option.id} type="button" aria-pressed={selected} style={style} {...roving.itemProps(index)} onClick={() => onChange(option.id)}>
            {option.label}
          </button>
        );
      })}
    </div>
  );
}

export function CheckToggle({ label, on, onToggle }: { label: string; on: boolean; onToggle: () => void }) {
  return (
    <button
      type="button"
      role="checkbox"
      aria-checked={on}
      onClick={onToggle}
      style={{
        display: 'inline-flex',
        alignItems: 'center',
        gap: '8px',
        background: 'transparent',
        border: 'none',
        cursor: 'pointer',
        fontFamily: 'inherit',
        fontSize: '13.5px',
        fontWeight: 600,
        color: on ? 'var(--ql-violet-700)' : 'var(--ql-text-muted)',
        padding: 0,
      }}
    >
      <span
        aria-hidden="true"
        style={{
          width: '18px',
          height: '18px',
          boxSizing: 'border-box',
          borderRadius: '5px',
          border: `1.5px solid ${on ? 'var(--ql-violet-500)' : 'var(--ql-border-control)'}`,
          background: on ? 'var(--ql-gradient-violet)' : 'transparent',
          color: 'var(--ql-white)',
          fontSize: '11px',
          display: 'inline-flex',
          alignItems: 'center',
          justifyContent: 'center',
        }}
      >
        {on ? '✓' : ''}
      </span>
      {label}
    </button>
  );
}
