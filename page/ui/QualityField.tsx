// The quality choice, and beside it whether the export will copy the file
// (no re-encode) or what stops it from doing so.
import { useMemo } from 'preact/hooks';
import type { Quality, SmartRenderBlocker } from '../render/index';
import { LabeledField, SegmentedControl, type SegmentOption } from './controls';
import type { EditDocument } from './edit/document';
import { useEditStore } from './edit/store';
import { smartExportBlockers } from './edit/renderRequest';
import { useI18n } from './common/i18n';
import type { TextKey } from './common/texts';
import './QualityField.css';

const SMART_BLOCKER_TEXTS: Record<SmartRenderBlocker, TextKey> = {
  look: 'smartBlockLook',
  zoom: 'smartBlockZoom',
  captions: 'smartBlockCaptions',
  transition: 'smartBlockTransition',
  picture: 'smartBlockPicture',
  codec: 'smartBlockCodec',
  size: 'smartBlockSize',
  frameRate: 'smartBlockFrameRate',
  proxy: 'smartBlockProxy',
};

export function QualityField({ doc }: { doc: EditDocument }) {
  const { t } = useI18n();
  const store = useEditStore();
  // The resolutions read the same in both languages.
  const options: readonly SegmentOption[] = [
    { id: '1080p', label: '1080p' },
    { id: '4k', label: '4K' },
    { id: '4k_hdr', label: '4K HDR' },
    { id: 'original', label: t('qualityOriginal') },
  ];
  const blockers = useMemo(() => smartExportBlockers(doc), [doc]);
  return (
    <LabeledField label={t('qualityLabel')}>
      <SegmentedControl
        options={options}
        value={doc.quality}
        onChange={(quality) => store.edit({ type: 'qualityChosen', quality: quality as Quality })}
      />
      {blockers === null ? null : blockers.length === 0 ? (
        <span data-testid="fast-export" class="ql-badge ql-quality-fast-export">
          {t('fastExport')}
        </span>
      ) : (
        <div data-testid="fast-export-blocked" class="ql-quality-fast-export-blocked">
          {t(SMART_BLOCKER_TEXTS[blockers[0]!])}
        </div>
      )}
    </LabeledField>
  );
}
