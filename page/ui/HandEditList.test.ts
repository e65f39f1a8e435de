// The list of the edit's steps in the order they combine, with their times.
import { describe, expect, it } from 'vitest';
import { orderRows } from './HandEditList';
import { EMPTY_DOCUMENT, editReducer, type EditDocument } from './edit/document';
import { plainMedia } from './edit/testMedia';

const loaded: EditDocument = editReducer(EMPTY_DOCUMENT, { type: 'sourceImported', source: { ...plainMedia(), path: '/v.mp4' } });

describe('the edit order list', () => {
  it('lists the trim, hand steps in time order, struck words, then the manual bands where they apply', () => {
    const doc: EditDocument = {
      ...loaded,
      trimStartSec: 1,
      trimEndSec: 12,
      handCuts: [{ startMs: 6000, endMs: 7000 }],
      splitsMs: [3000],
      transcriptCuts: [{ type: 'cut', range: { mediaAssetId: '/v.mp4', startMs: 8000, endMs: 8500 } }],
      zoomOn: true,
      gradeOn: false,
      captionText: 'Hi',
      manualRanges: { zoom: { startMs: 2000, endMs: 4000 }, look: null, caption: { startMs: 0, endMs: 5000 } },
    };
    expect(orderRows(doc, 's').map((row) => [row.label, row.times])).toEqual([
      ['orderWhole', ''],
      ['orderTrim', '0:01.0–0:12.0 · 11.0s'],
      ['orderSplit', '0:03.0'],
      ['orderHandCut', '0:06.0–0:07.0 · 1.0s'],
      ['orderWords', '0:08.0–0:08.5 · 0.5s'],
      ['orderEffects', ''],
      ['orderZoomBand', '0:02.0–0:04.0 · 2.0s'],
      // The caption's band starts before the trim: it applies from the trim's start.
      ['orderCaptionBand', '0:01.0–0:05.0 · 4.0s'],
    ]);
  });

  it('leaves the manual bands out under an AI plan', () => {
    const doc = editReducer({ ...loaded, zoomOn: true }, { type: 'planReceived', steps: [], modelUsed: null, renderPreset: null });
    expect(orderRows(doc, 's').map((row) => row.key)).toEqual(['source', 'trim', 'effects']);
  });
});
