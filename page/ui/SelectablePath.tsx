// A path the user can select and copy.
import './SelectablePath.css';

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
      class="ql-input ql-selectable-path"
    />
  );
}
