// The transcript card: word buttons to strike, and the cuts they make.
import type { PlanStep, TranscriptWord } from '../render/index';
import { fillText, useI18n } from './common/i18n';
import type { Problem } from './common/messages';
import { ProblemLine } from './ProblemLine';
import { useRoving } from './common/roving';
import { cardStyle, primaryButtonStyle, secondaryButtonStyle } from './common/styles';
import { formatClock, oneDecimal } from './common/format';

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
    <section style={cardStyle}>
      <div
        style={{
          display: 'flex',
          justifyContent: 'space-between',
          alignItems: 'center',
          marginBottom: words ? '14px' : undefined,
        }}
      >
        <div style={{ fontSize: '15px', fontWeight: 600 }}>{t('transcriptTitle')}</div>
        {words === null && (
          <div style={{ display: 'flex', gap: '8px' }}>
            <button type="button" style={primaryButtonStyle} disabled={props.transcribing} onClick={props.onTranscribe}>
              {props.transcribing
                ? props.transcribeProgress === undefined || props.transcribeProgress === null
                  ? t('transcribing')
                  : fillText(t('transcribingProgress'), { percent: props.transcribeProgress })
                : t('transcribeFootage')}
            </button>
            {props.transcribing && props.onCancelTranscribe && (
              <button type="button" style={secondaryButtonStyle} onClick={props.onCancelTranscribe}>
                {t('cancel')}
              </button>
            )}
          </div>
        )}
      </div>
      {props.problem && <ProblemLine problem={props.problem} style={{ marginTop: '10px' }} />}
      {words && words.length === 0 && (
        <div style={{ fontSize: '13px', color: 'var(--ql-text-muted)' }}>{t('transcriptEmpty')}</div>
      )}
      {words && words.length > 0 && (
        <>
          <div
            role="group"
            aria-label={t('wordsLabel')}
            {...wordRoving.groupProps}
            style={{ display: 'flex', flexWrap: 'wrap', gap: '4px', marginBottom: '14px' }}
          >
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
                  style={{
                    border: 'none',
                    outline: playing ? '2px solid var(--ql-violet-500)' : undefined,
                    cursor: 'pointer',
                    fontFamily: 'inherit',
                    fontSize: '13.5px',
                    padding: '4px 7px',
                    borderRadius: 'var(--ql-radius-sm)',
                    background: struck ? 'var(--ql-surface-inset)' : playing ? 'var(--ql-violet-50)' : 'transparent',
                    color: struck ? 'var(--ql-text-muted)' : 'var(--ql-text-primary)',
                    textDecoration: struck ? 'line-through' : 'none',
                  }}
                >
                  {word.text}
                </button>
              );
            })}
          </div>
          <div style={{ display: 'flex', justifyContent: 'space-between', alignItems: 'center' }}>
            <span style={{ fontSize: '12.5px', color: 'var(--ql-text-muted)' }}>
              {`${deletedWords.size} ${t('wordsDeletedLabel')}`}
            </span>
            <button
              type="button"
              style={secondaryButtonStyle}
              disabled={deletedWords.size === 0}
              onClick={props.onApplyCuts}
            >
              {t('applyTranscriptCuts')}
            </button>
          </div>
          {props.deletedWords.length > 0 && (
            <div style={{ marginTop: '10px' }}>
              <div style={{ fontSize: '12px', fontWeight: 600, color: 'var(--ql-text-muted)', marginBottom: '6px' }}>
                {t('struckWordsLabel')}
              </div>
              <ul
                {...restoreRoving.groupProps}
                style={{ listStyle: 'none', margin: 0, padding: 0, display: 'flex', flexWrap: 'wrap', gap: '6px' }}
              >
                {props.deletedWords.map((index, position) => {
                  const word = words[index];
                  if (!word) return null;
                  return (
                    <li key={index}>
                      <button
                        type="button"
                        style={{ ...secondaryButtonStyle, padding: '3px 10px', fontSize: '12px' }}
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
            <div style={{ marginTop: '10px' }}>
              <div style={{ fontSize: '12px', color: 'var(--ql-success)' }}>
                {`${t('transcriptCutsAppliedPrefix')} ${props.transcriptCuts.length}`}
              </div>
              <div style={{ fontSize: '12px', color: 'var(--ql-text-muted)', marginTop: '4px' }}>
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
