import { formatClock, oneDecimal } from './common/format';
import type { I18nContextValue } from './common/i18n';
import { LabeledField } from './controls';
import { trimLimitSec, type EditDocument } from './edit/document';
import { useEditStore } from './edit/store';
import './TrimControl.css';

/** One track with two handles: the start can't pass the end. */
export function TrimControl({ doc, i18n }: { doc: EditDocument; i18n: I18nContextValue }) {
  const { t } = i18n;
  const store = useEditStore();
  const sec = t('secondsShort');
  const max = Math.max(0, Number.isFinite(doc.source?.durationSec) ? (doc.source?.durationSec ?? 0) : 0);
  const limit = trimLimitSec(doc.source);
  const seal = () => store.dispatch({ type: 'seal' });
  const label = `${t('trim')}  ·  ${oneDecimal(doc.trimStartSec)}${sec} – ${oneDecimal(doc.trimEndSec)}${sec}`;
  const startPct = limit > 0 ? (Math.min(doc.trimStartSec, max) / (max || 1)) * 100 : 0;
  const endPct = limit > 0 ? (Math.min(doc.trimEndSec, max) / (max || 1)) * 100 : 0;
  return (
    <LabeledField label={label}>
      <div class="ql-dual-range" dir="ltr" style={{ '--ql-range-from': `${startPct}%`, '--ql-range-to': `${endPct}%` }}>
        <input
          type="range"
          min={0}
          max={max}
          step={0.1}
          value={doc.trimStartSec}
          aria-label={t('trimStartLabel')}
          aria-valuetext={`${oneDecimal(doc.trimStartSec)}${sec}`}
          onInput={(event) =>
            store.edit(
              { type: 'trimSet', startSec: Math.min(Number(event.currentTarget.value), doc.trimEndSec), endSec: doc.trimEndSec },
              'trim-start',
            )
          }
          onChange={seal}
        />
        <input
          type="range"
          min={0}
          max={max}
          step={0.1}
          value={doc.trimEndSec}
          aria-label={t('trimEndLabel')}
          aria-valuetext={`${oneDecimal(doc.trimEndSec)}${sec}`}
          onInput={(event) =>
            store.edit(
              { type: 'trimSet', startSec: doc.trimStartSec, endSec: Math.max(Number(event.currentTarget.value), doc.trimStartSec) },
              'trim-end',
            )
          }
          onChange={seal}
        />
      </div>
      {/* The start sits under the slider's left end in both languages, as on the timeline. */}
      <div dir="ltr" class="ql-trim-times">
        <span>
          <bdi>{t('trimStartLabel')}</bdi>{' '}
          <output dir="ltr">{formatClock(doc.trimStartSec * 1000)}</output>
        </span>
        <span>
          <bdi>{t('trimEndLabel')}</bdi>{' '}
          <output dir="ltr">{formatClock(doc.trimEndSec * 1000)}</output>
        </span>
      </div>
    </LabeledField>
  );
}
