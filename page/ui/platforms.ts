// The platforms a render is framed for, as the editor names them.
import type { I18nContextValue } from './common/i18n';
import type { TextKey } from './common/texts';

const PLATFORMS: ReadonlyArray<{ id: string; key: TextKey }> = [
  { id: 'youtube_16_9', key: 'platformYoutube' },
  { id: 'shorts_9_16', key: 'platformShorts' },
  { id: 'tiktok_9_16', key: 'platformTiktok' },
];

export function platformOptions(t: I18nContextValue['t']): Array<{ id: string; label: string }> {
  return PLATFORMS.map(({ id, key }) => ({ id, label: t(key) }));
}

/** The platform's name, or the preset's own id for one the editor does not list. */
export function platformLabel(t: I18nContextValue['t'], preset: string): string {
  return platformOptions(t).find((option) => option.id === preset)?.label ?? preset;
}
