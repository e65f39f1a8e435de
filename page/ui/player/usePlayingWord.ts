import { useEffect, useState } from 'preact/hooks';
import type { EditDocument } from '../edit/document';
import type { PlayerModel } from './playerModel';

/** The transcript word under the playhead; changes (and re-renders) only when the word does. */
export function usePlayingWord(player: PlayerModel, words: EditDocument['words']): number | null {
  const [index, setIndex] = useState<number | null>(null);
  useEffect(() => {
    const update = () => {
      const state = player.state;
      let found: number | null = null;
      if (words && state.mode !== 'result' && state.url) {
        const ms = state.currentSec * 1000;
        const at = words.findIndex((word) => ms >= word.startMs && ms < word.endMs);
        found = at >= 0 ? at : null;
      }
      setIndex((previous) => (previous === found ? previous : found));
    };
    update();
    return player.subscribe(update);
  }, [player, words]);
  return index;
}
