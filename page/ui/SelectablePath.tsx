// A path the user can select and copy.
import { inputStyle } from './common/styles';

/** A path the user can select and copy, written left to right in both languages. */
export function SelectablePath({ path }: { path: string }) {
  return (
    <input
      type="text"
      readOnly
      dir="ltr"
      value={path}
      data-testid="selectable-path"
      onFocus={(event) => event.currentTarget.select()}
      style={{ ...inputStyle, width: '100%', marginTop: '8px', fontSize: '12px', fontFamily: 'var(--ql-font-mono, monospace)', boxSizing: 'border-box' }}
    />
  );
}
