// Undo and redo of the edit, one Tab stop for the pair.
import { useI18n } from './common/i18n';
import { useRoving } from './common/roving';
import { secondaryButtonStyle } from './common/styles';
import { canRedo, canUndo } from './edit/history';
import { useEditHistory, useEditStore } from './edit/store';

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
    <div
      role="toolbar"
      aria-label={`${t('undo')} / ${t('redo')}`}
      {...roving.groupProps}
      style={{ display: 'flex', gap: '8px', marginBottom: '12px' }}
    >
      <button
        {...stop(0)}
        type="button"
        style={{ ...secondaryButtonStyle, padding: '5px 12px', fontSize: '12px' }}
        disabled={!canUndo(history)}
        title={`${t('undo')} (Ctrl+Z)`}
        onClick={() => store.dispatch({ type: 'undo' })}
      >
        {`↶ ${t('undo')}`}
      </button>
      <button
        type="button"
        style={{ ...secondaryButtonStyle, padding: '5px 12px', fontSize: '12px' }}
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
