// The transcript card: word buttons to strike, and the cuts they make.
import type { PlanStep, TranscriptWord } from '../render/index';
import { fillText, useI18n } from './common/i18n';
import type { Problem } from './common/messages';
import { ProblemLine } from './ProblemLine';
import { useRoving } from './common/roving';
import { formatClock, oneDecimal } from './common/format';
import './TranscriptCard.css';

export interface TranscriptCardProps {
  words: readonly TranscriptWord[] | null;
  /** Indexes of struck words, ascending. */
  deletedWords: readonly number[];
  transcriptCuts: readonly PlanStep[];
  transcribing: boolean;
  /** Share of the sound the service has recognised while transcribing, 0–100; null while it does not say. */
  transcribeProgress?: number | null;
  problem: Problem | null;
  onTranscribe: () => void;
  onCancelTranscribe?: () => void;
  onToggleWord: (index: number) => void;
  onApplyCuts: () => void;
  /** The word the player is at, highlighted while it plays. */
  playingWord?: number | null;
  /** A word was pressed: besides striking it, the player goes there. */
  onWordPressed?: (index: number) => void;
}

export function TranscriptCard(props: TranscriptCardProps) {
  const { t, dir } = useI18n();
  const { words } = props;
  const deletedWords = new Set(props.deletedWords);
  // The words, and the struck words to restore, are each one Tab stop; arrows move along them.
  const wordRoving = useRoving(words?.length ?? 0, dir);
  const restoreRoving = useRoving(props.deletedWords.length, dir);
  return (
    <section class="ql-card">
      <div class={words ? 'ql-row-spread ql-transcript-head-above-words' : 'ql-row-spread'}>
        <div class="ql-card-title">{t('transcriptTitle')}</div>
        {words === null && (
          <div class="ql-row">
            <button type="button" class="ql-button-primary" disabled={props.transcribing} onClick={props.onTranscribe}>
              {props.transcribing
                ? props.transcribeProgress === undefined || props.transcribeProgress === null
                  ? t('transcribing')
                  : fillText(t('transcribingProgress'), { percent: props.transcribeProgress })
                : t('transcribeFootage')}
            </button>
            {props.transcribing && props.onCancelTranscribe && (
              <button type="button" class="ql-button-secondary" onClick={props.onCancelTranscribe}>
                {t('cancel')}
              </button>
            )}
          </div>
        )}
      </div>
      {props.problem && <ProblemLine problem={props.problem} class="ql-below" />}
      {words && words.length === 0 && (
        <div class="ql-transcript-note">{t('transcriptEmpty')}</div>
      )}
      {words && words.length > 0 && (
        <>
          <div role="group" aria-label={t('wordsLabel')} {...wordRoving.groupProps} class="ql-transcript-words">
            {words.map((word, index) => {
              const struck = deletedWords.has(index);
              const playing = props.playingWord === index;
              return (
                <button
                  key={index}
                  type="button"
                  dir="auto"
                  aria-pressed={struck}
                  title={`${oneDecimal(word.startMs / 1000)}${t('secondsShort')}`}
                  aria-current={playing ? 'true' : undefined}
                  {...wordRoving.itemProps(index)}
                  onClick={() => {
                    props.onToggleWord(index);
                    props.onWordPressed?.(index);
                  }}
                  class={['ql-word', playing && 'ql-word-playing', struck && 'ql-word-struck'].filter(Boolean).join(' ')}
                >
                  {word.text}
                </button>
              );
            })}
          </div>
          <div class="ql-row-spread">
            <span class="ql-transcript-count">
              {`${deletedWords.size} ${t('wordsDeletedLabel')}`}
            </span>
            <button type="button" class="ql-button-secondary" disabled={deletedWords.size === 0} onClick={props.onApplyCuts}>
              {t('applyTranscriptCuts')}
            </button>
          </div>
          {props.deletedWords.length > 0 && (
            <div class="ql-below">
              <div class="ql-list-caption">
                {t('struckWordsLabel')}
              </div>
              <ul {...restoreRoving.groupProps} class="ql-chip-list">
                {props.deletedWords.map((index, position) => {
                  const word = words[index];
                  if (!word) return null;
                  return (
                    <li key={index}>
                      <button
                        type="button"
                        class="ql-button-secondary ql-button-compact"
                        title={`${formatClock(word.startMs)}–${formatClock(word.endMs)}`}
                        {...restoreRoving.itemProps(position)}
                        onClick={() => props.onToggleWord(index)}
                      >
                        <bdi>{fillText(t('restoreWord'), { word: word.text })}</bdi>
                      </button>
                    </li>
                  );
                })}
              </ul>
            </div>
          )}
          {props.transcriptCuts.length > 0 && (
            <div class="ql-below">
              <div class="ql-transcript-done">
                {`${t('transcriptCutsAppliedPrefix')} ${props.transcriptCuts.length}`}
              </div>
              <div class="ql-transcript-done-hint">
                {t('cutRangesLabel')}
                {': '}
                <span dir="ltr" data-testid="cut-ranges">
                  {props.transcriptCuts
                    .map((cut) => (cut.type === 'cut' ? `${formatClock(cut.range.startMs)}–${formatClock(cut.range.endMs)}` : ''))
                    .filter((text) => text !== '')
                    .join(', ')}
                </span>
              </div>
            </div>
          )}
        </>
      )}
    </section>
  );
}
