// Undo and redo of the edit, one Tab stop for the pair.
import { useI18n } from './common/i18n';
import { useRoving } from './common/roving';
import { canRedo, canUndo } from './edit/history';
import { useEditHistory, useEditStore } from './edit/store';
import './UndoBar.css';

export function UndoBar() {
  const { t, dir } = useI18n();
  const store = useEditStore();
  const history = useEditHistory();
  // One Tab stop for the pair (a disabled button takes no focus, so the other one carries the stop).
  const roving = useRoving(2, dir);
  const undoable = canUndo(history);
  const redoable = canRedo(history);
  const stop = (i: number) => ({ ...roving.itemProps(i), tabIndex: (undoable && redoable ? roving.index === i : i === (undoable ? 0 : 1)) ? 0 : -1 });
  return (
    <div role="toolbar" aria-label={`${t('undo')} / ${t('redo')}`} {...roving.groupProps} class="ql-undo-bar">
      <button
        {...stop(0)}
        type="button"
        class="ql-button-secondary ql-undo-button"
        disabled={!canUndo(history)}
        title={`${t('undo')} (Ctrl+Z)`}
        onClick={() => store.dispatch({ type: 'undo' })}
      >
        {`↶ ${t('undo')}`}
      </button>
      <button
        type="button"
        class="ql-button-secondary ql-undo-button"
        {...stop(1)}
        disabled={!canRedo(history)}
        title={`${t('redo')} (Ctrl+Shift+Z)`}
        onClick={() => store.dispatch({ type: 'redo' })}
      >
        {`↷ ${t('redo')}`}
      </button>
    </div>
  );
}
