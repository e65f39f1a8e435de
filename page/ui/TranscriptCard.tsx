// The transcript card: word buttons to strike, and the cuts they make.
import type { PlanStep, TranscriptWord } from '../render/index';
import { useI18n } from './i18n';
import { cardStyle, errorLineStyle, primaryButtonStyle, secondaryButtonStyle } from './styles';
import { oneDecimal } from './workflow';

export interface TranscriptCardProps {
  words: readonly TranscriptWord[] | null;
  deletedWords: ReadonlySet<number>;
  transcriptCuts: readonly PlanStep[];
  transcribing: boolean;
  transcriptError: string | null;
  onTranscribe: () => void;
  onToggleWord: (index: number) => void;
  onApplyCuts: () => void;
}

export function TranscriptCard(props: TranscriptCardProps) {
  const { t } = useI18n();
  const { words, deletedWords } = props;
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
          <button type="button" style={primaryButtonStyle} disabled={props.transcribing} onClick={props.onTranscribe}>
            {props.transcribing ? t('transcribing') : t('transcribeFootage')}
          </button>
        )}
      </div>
      {props.transcriptError && <div style={errorLineStyle}>{props.transcriptError}</div>}
      {words && words.length === 0 && (
        <div style={{ fontSize: '13px', color: 'var(--ql-text-muted)' }}>{t('transcriptEmpty')}</div>
      )}
      {words && words.length > 0 && (
        <>
          <div style={{ display: 'flex', flexWrap: 'wrap', gap: '4px', marginBottom: '14px' }}>
            {words.map((word, index) => {
              const struck = deletedWords.has(index);
              return (
                <button
                  key={index}
                  type="button"
                  dir="auto"
                  aria-pressed={struck}
                  title={`${oneDecimal(word.startMs / 1000)}${t('secondsShort')}`}
                  onClick={() => props.onToggleWord(index)}
                  style={{
                    border: 'none',
                    cursor: 'pointer',
                    fontFamily: 'inherit',
                    fontSize: '13.5px',
                    padding: '4px 7px',
                    borderRadius: 'var(--ql-radius-sm)',
                    background: struck ? 'var(--ql-surface-inset)' : 'transparent',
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
          {props.transcriptCuts.length > 0 && (
            <div style={{ fontSize: '12px', color: 'var(--ql-success)', marginTop: '10px' }}>
              {`${t('transcriptCutsAppliedPrefix')} ${props.transcriptCuts.length}`}
            </div>
          )}
        </>
      )}
    </section>
  );
}
