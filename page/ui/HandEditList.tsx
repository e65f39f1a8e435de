// The edit's cuts in the one order they combine in: what the plan keeps (or
// the whole file), the trim, the cuts and splits made by hand, the struck
// words, then the effects over what is left. One Tab stop; the arrows move
// along it, Delete takes a hand step out, Enter goes there in the player.
// A row selected here is selected on the timeline, and the reverse.
import { useEffect } from 'preact/hooks';
import type { EditDocument, ManualBand } from './edit/document';
import { manualSpan } from './edit/plan';
import { useEditDocument, useEditStore } from './edit/store';
import { useI18n } from './common/i18n';
import type { PlayerModel } from './player/playerModel';
import type { TimelineModel, TimelineSelection } from './player/timelineModel';
import { useRoving } from './common/roving';
import { useTimelineState } from './player/useTimelineState';
import type { TextKey } from './common/texts';
import { formatClock, oneDecimal } from './common/format';
import './HandEditList.css';

interface OrderRow {
  key: string;
  label: TextKey;
  times: string;
  startMs: number | null;
  /** A hand step: selectable on the timeline and removable. */
  hand: { kind: 'handCut'; index: number } | { kind: 'split'; ms: number } | null;
}

function spanText(startMs: number, endMs: number, sec: string): string {
  return `${formatClock(startMs)}–${formatClock(endMs)} · ${oneDecimal((endMs - startMs) / 1000)}${sec}`;
}

/** The rows of the list, in the order the edit applies them. */
export function orderRows(doc: EditDocument, sec: string): OrderRow[] {
  const hasPlanRanges = doc.aiPlan?.steps.some((step) => step.type === 'keep' || step.type === 'cut') ?? false;
  const rows: OrderRow[] = [
    { key: 'source', label: hasPlanRanges ? 'orderPlan' : 'orderWhole', times: '', startMs: null, hand: null },
    { key: 'trim', label: 'orderTrim', times: spanText(doc.trimStartSec * 1000, doc.trimEndSec * 1000, sec), startMs: doc.trimStartSec * 1000, hand: null },
  ];
  const hand: OrderRow[] = [
    ...doc.handCuts.map((cut, index): OrderRow => ({
      key: `cut${cut.startMs}`,
      label: 'orderHandCut',
      times: spanText(cut.startMs, cut.endMs, sec),
      startMs: cut.startMs,
      hand: { kind: 'handCut', index },
    })),
    ...doc.splitsMs.map((ms): OrderRow => ({ key: `split${ms}`, label: 'orderSplit', times: formatClock(ms), startMs: ms, hand: { kind: 'split', ms } })),
  ].sort((a, b) => (a.startMs ?? 0) - (b.startMs ?? 0));
  rows.push(...hand);
  for (const [i, step] of doc.transcriptCuts.entries()) {
    if (step.type === 'cut') rows.push({ key: `word${i}`, label: 'orderWords', times: spanText(step.range.startMs, step.range.endMs, sec), startMs: step.range.startMs, hand: null });
  }
  rows.push({ key: 'effects', label: 'orderEffects', times: '', startMs: null, hand: null });
  // Without an AI plan the manual zoom, look and caption apply where their bands lie on the timeline.
  if (!doc.aiPlan) {
    const trim = { startMs: Math.round(doc.trimStartSec * 1000), endMs: Math.round(doc.trimEndSec * 1000) };
    const bands: Array<[ManualBand, boolean, TextKey]> = [
      ['zoom', doc.zoomOn, 'orderZoomBand'],
      ['look', doc.gradeOn, 'orderLookBand'],
      ['caption', doc.captionText.trim() !== '', 'orderCaptionBand'],
    ];
    for (const [band, on, label] of bands) {
      const span = on ? manualSpan(doc.manualRanges[band], trim) : null;
      if (span) rows.push({ key: `band-${band}`, label, times: spanText(span.startMs, span.endMs, sec), startMs: span.startMs, hand: null });
    }
  }
  return rows;
}

function selects(row: OrderRow, selection: TimelineSelection): boolean {
  return row.hand?.kind === 'handCut' && selection?.kind === 'handCut' && selection.index === row.hand.index;
}

export function HandEditList({ timeline, player }: { timeline: TimelineModel; player: PlayerModel }) {
  const { t, dir } = useI18n();
  const doc = useEditDocument();
  const store = useEditStore();
  const { selection } = useTimelineState(timeline);
  const sec = t('secondsShort');
  const rows = orderRows(doc, sec);
  const roving = useRoving(rows.length, dir);
  const selectedRow = rows.findIndex((row) => selects(row, selection));
  useEffect(() => {
    if (selectedRow >= 0) roving.setIndex(selectedRow);
  }, [selectedRow]);

  const remove = (row: OrderRow) => {
    if (!row.hand) return;
    store.dispatch({ type: 'seal' });
    if (row.hand.kind === 'handCut') store.edit({ type: 'handCutRemoved', index: row.hand.index });
    else store.edit({ type: 'splitRemoved', ms: row.hand.ms });
    timeline.select(null);
  };
  const choose = (row: OrderRow) => {
    if (row.hand?.kind === 'handCut') timeline.select({ kind: 'handCut', index: row.hand.index });
    if (row.startMs !== null && player.state.mode !== 'result') player.seek(row.startMs / 1000);
  };

  return (
    <section class="ql-card ql-edit-order-card" aria-labelledby="ql-order-title">
      <MarksBar />
      <div id="ql-order-title" class="ql-edit-order-title">
        {t('orderTitle')}
      </div>
      <ol
        ref={(element) => {
          roving.containerRef.current = element;
        }}
        role="listbox"
        aria-labelledby="ql-order-title"
        data-testid="edit-order"
        onKeyDown={(event) => {
          roving.onKeyDown(event);
          if (event.defaultPrevented) return;
          const row = rows[roving.index];
          if (!row) return;
          if ((event.key === 'Delete' || event.key === 'Backspace') && row.hand) {
            event.preventDefault();
            remove(row);
          } else if (event.key === 'Enter') {
            event.preventDefault();
            choose(row);
          }
        }}
        class="ql-edit-order"
      >
        {rows.map((row, i) => {
          const active = selects(row, selection);
          return (
            <li
              key={row.key}
              role="option"
              aria-selected={active}
              data-hand={row.hand ? row.hand.kind : undefined}
              {...roving.itemProps(i)}
              onClick={() => choose(row)}
              class={active ? 'ql-edit-order-row ql-edit-order-row-active' : 'ql-edit-order-row'}
            >
              <span class="ql-edit-order-number">{i + 1}</span>
              <b>{t(row.label)}</b>
              {row.times && (
                <span dir="ltr" class="ql-tabular">
                  {row.times}
                </span>
              )}
              <span class="ql-grow" />
              {row.hand && (
                <button
                  type="button"
                  tabIndex={-1}
                  class="ql-button-secondary ql-edit-order-button"
                  onClick={(event) => {
                    event.stopPropagation();
                    remove(row);
                  }}
                >
                  {t('restoreCut')}
                </button>
              )}
            </li>
          );
        })}
      </ol>
    </section>
  );
}

/** The marked range and what can be done with it; shown while a mark is set. */
function MarksBar() {
  const { t } = useI18n();
  const doc = useEditDocument();
  const store = useEditStore();
  const both = doc.markInMs !== null && doc.markOutMs !== null;
  const roving = useRoving(both ? 3 : 1, 'ltr');
  if (doc.markInMs === null && doc.markOutMs === null) return null;
  const edit = (type: 'rangeCut' | 'rangeKeptOnly') => {
    if (doc.markInMs === null || doc.markOutMs === null) return;
    store.dispatch({ type: 'seal' });
    store.edit({ type, startMs: doc.markInMs, endMs: doc.markOutMs });
  };
  return (
    <div data-testid="marks" role="toolbar" aria-label={t('marksLabel')} {...roving.groupProps} class="ql-marks">
      <b>{t('marksLabel')}</b>
      <span dir="ltr" class="ql-tabular">
        {`${doc.markInMs === null ? '–' : formatClock(doc.markInMs)} → ${doc.markOutMs === null ? '–' : formatClock(doc.markOutMs)}`}
      </span>
      {both && (
        <>
          <button type="button" class="ql-button-secondary ql-button-compact" {...roving.itemProps(0)} onClick={() => edit('rangeCut')}>
            {t('deleteMarked')}
          </button>
          <button type="button" class="ql-button-secondary ql-button-compact" {...roving.itemProps(1)} onClick={() => edit('rangeKeptOnly')}>
            {t('keepMarked')}
          </button>
        </>
      )}
      <button type="button" class="ql-button-secondary ql-button-compact" {...roving.itemProps(both ? 2 : 0)} onClick={() => store.edit({ type: 'marksCleared' })}>
        {t('clearMarks')}
      </button>
    </div>
  );
}
