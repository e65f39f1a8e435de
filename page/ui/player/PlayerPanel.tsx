// The player card: the picture (the source, the edit as a preview, or the
// rendered result), its controls, and the timeline strip under it. A view:
// the PlayerModel holds the state and drives the <video> element.
import { useEffect, useMemo, useRef, useState } from 'preact/hooks';
import type { CaptionCue, EditPlan, TranscriptWord } from '../../render/index';
import type { LoadedMedia } from '../edit/document';
import { mediaThumbnails } from '../../bridge/preview';
import { fillText, useI18n } from '../common/i18n';
import { cardStyle, secondaryButtonStyle, type Style } from '../common/styles';
import { formatClock } from '../common/format';
import { useRoving } from '../common/roving';
import { Timeline } from './Timeline';
import type { TimelineModel } from './timelineModel';
import type { PlayerModel, PlayerSnapshot } from './playerModel';
import { captionLayout, previewFrame, type FrameBox } from './outputFrame';
import { buildSchedule, captionsAt, fadeAt, struckSpans, type PreviewSchedule } from './schedule';

/** CSS stand-ins for the render's colour looks: close, not exact. */
export const LOOK_CSS_FILTERS: Record<string, string> = {
  cinematic: 'contrast(1.12) saturate(0.88) sepia(0.08)',
  vintage: 'sepia(0.35) contrast(0.92) saturate(0.8) brightness(1.03)',
  vibrant: 'saturate(1.45) contrast(1.06)',
  noir: 'grayscale(1) contrast(1.2)',
  warm: 'sepia(0.18) saturate(1.15) hue-rotate(-8deg)',
  cool: 'saturate(0.92) hue-rotate(12deg) brightness(1.02)',
};


export function usePlayerSnapshot(model: PlayerModel): PlayerSnapshot {
  const [snapshot, setSnapshot] = useState(model.state);
  useEffect(() => {
    setSnapshot(model.state);
    return model.subscribe(() => setSnapshot(model.state));
  }, [model]);
  return snapshot;
}

/** A sound file's cover picture (what its render shows), asked for once per file. */
function useCover(path: string | null): string | null {
  const [cover, setCover] = useState<{ path: string | null; url: string | null }>({ path: null, url: null });
  useEffect(() => {
    setCover({ path, url: null });
    if (!path) return;
    let current = true;
    mediaThumbnails(path, 1, 360)
      .then((pictures) => current && setCover({ path, url: pictures[0]?.dataUrl ?? null }))
      .catch(() => undefined);
    return () => {
      current = false;
    };
  }, [path]);
  return cover.path === path ? cover.url : null;
}

export interface PlayerPanelProps {
  model: PlayerModel;
  /** The source is open in this run: its filmstrip and waveform can be asked for. */
  ready: boolean;
  source: LoadedMedia;
  plan: EditPlan | null;
  /** The render's preset and quality: the preview shows their frame. */
  preset: string;
  quality: string;
  words: readonly TranscriptWord[] | null;
  deletedWords: readonly number[];
  /** The expected length of the render. */
  outputMs: number;
  timeline: TimelineModel;
}

export function PlayerPanel(props: PlayerPanelProps) {
  const { t } = useI18n();
  const { model, source, plan } = props;
  const player = usePlayerSnapshot(model);
  const schedule = useMemo<PreviewSchedule>(
    () => (plan ? buildSchedule(plan, source.durationSec, props.words ? struckSpans(props.words, props.deletedWords) : []) : buildSchedule({ steps: [] } as unknown as EditPlan, source.durationSec)),
    [plan, source.durationSec, props.words, props.deletedWords],
  );
  useEffect(() => model.updateSchedule(schedule), [model, schedule]);

  const videoRef = useRef<HTMLVideoElement>(null);
  useEffect(() => {
    model.attach(videoRef.current);
    return () => model.attach(null);
  }, [model]);

  const previewing = player.mode === 'preview';
  const showingResult = player.mode === 'result';
  const outputNow = previewing ? model.outputMs() : null;
  const segment = previewing ? schedule.segments[player.segmentIndex] : undefined;
  const cues: CaptionCue[] = outputNow !== null ? captionsAt(schedule, outputNow) : [];
  const fade = outputNow !== null ? fadeAt(schedule, outputNow) : 0;
  const sourceSize = { width: source.width, height: source.height };
  // The preview shows the output frame; the source is shown whole, with the part the render keeps outlined.
  const output = previewFrame(props.preset, props.quality, sourceSize, segment?.zoom ?? 1);
  const hasPicture = source.width > 0 && source.height > 0;
  const frameAspect = `${output.frame.width} / ${output.frame.height}`;
  const aspect = previewing || showingResult || !hasPicture ? frameAspect : `${source.width} / ${source.height}`;
  // Sound files render over their cover picture, framed like a video's picture, or over a dark frame.
  const cover = useCover(props.ready && source.coverArt && !source.hasVideo ? source.path : null);
  const keptOutline = !previewing && !showingResult && hasPicture ? output.kept : null;
  const approximations = previewing
    ? [segment?.look ? t('approxLook') : null, schedule.transitions.length > 0 ? t('approxTransition') : null].filter((text): text is string => text !== null)
    : [];

  const clock = previewing
    ? `${formatClock(outputNow ?? 0)} / ${formatClock(schedule.outputMs)}`
    : `${formatClock(player.currentSec * 1000)} / ${formatClock((player.durationSec || source.durationSec) * 1000)}`;

  const placed = (box: FrameBox): Style => ({
    position: 'absolute',
    left: `${box.left}%`,
    top: `${box.top}%`,
    width: `${box.width}%`,
    height: `${box.height}%`,
    maxWidth: 'none',
    objectFit: 'fill',
  });
  const videoStyle: Style = {
    ...(previewing ? placed(output.picture) : { width: '100%', height: '100%', objectFit: 'contain' }),
    display: 'block',
    filter: segment?.look ? LOOK_CSS_FILTERS[segment.look] ?? LOOK_CSS_FILTERS.cinematic : undefined,
  };

  return (
    <section id="player" style={{ ...cardStyle, padding: '16px' }} aria-label={t('playerLabel')}>
      <div
        style={{
          position: 'relative',
          background: '#000',
          borderRadius: 'var(--ql-radius-md)',
          overflow: 'hidden',
          // A definite height: the picture inside sizes itself from it (an auto height collapses it in WebKitGTK; see theme.css).
          height: 'min(52vh, 620px)',
          minHeight: '180px',
        }}
      >
        <div style={{ position: 'absolute', inset: 0, display: 'flex', alignItems: 'center', justifyContent: 'center' }}>
          <div
            data-testid="player-frame"
            data-mode={player.mode}
            style={{ position: 'relative', height: '100%', maxWidth: '100%', aspectRatio: aspect, overflow: 'hidden', containerType: 'size' } as Style}
          >
            <video
              ref={videoRef}
              data-testid="player-video"
              src={player.url ?? undefined}
              preload="auto"
              autoPlay={showingResult}
              playsInline
              style={videoStyle}
              onClick={() => model.togglePlay()}
            />
            {cover && !showingResult && (
              <img
                src={cover}
                alt=""
                data-testid="player-cover"
                draggable={false}
                style={{ ...(previewing ? placed(output.picture) : { position: 'absolute', inset: 0, width: '100%', height: '100%' }), pointerEvents: 'none' }}
              />
            )}
            {keptOutline && (keptOutline.width < 99.9 || keptOutline.height < 99.9) && (
              <div
                data-testid="kept-outline"
                style={{
                  ...placed(keptOutline),
                  boxShadow: '0 0 0 100vmax rgba(0,0,0,0.45)',
                  outline: '1px dashed rgba(255,255,255,0.8)',
                  pointerEvents: 'none',
                }}
              />
            )}
            {fade > 0 && <div style={{ position: 'absolute', inset: 0, background: '#000', opacity: fade, pointerEvents: 'none' }} />}
            {cues.length > 0 && <CaptionOverlay cues={cues} frame={output.frame} />}
            {approximations.length > 0 && (
              <div
                data-testid="preview-approximate"
                style={{
                  position: 'absolute',
                  insetInlineStart: '6px',
                  top: '6px',
                  padding: '2px 7px',
                  borderRadius: 'var(--ql-radius-pill)',
                  background: 'rgba(23,21,33,0.7)',
                  color: 'var(--ql-white)',
                  fontSize: '11px',
                  pointerEvents: 'none',
                }}
              >
                {`≈ ${approximations.join(' · ')}`}
              </div>
            )}
          </div>
        </div>
        {player.failed && (
          <div
            role="status"
            style={{
              position: 'absolute',
              insetInline: 0,
              bottom: 0,
              padding: '10px 14px',
              background: 'rgba(23,21,33,0.78)',
              color: 'var(--ql-white)',
              fontSize: '13px',
              textAlign: 'center',
            }}
          >
            {t('playerCantPreview')}
          </div>
        )}
      </div>

      <PlayerControls model={model} player={player} clock={clock} fps={source.fps} />

      {!showingResult && (
        <Timeline
          model={model}
          player={player}
          timeline={props.timeline}
          path={props.ready ? source.path : null}
          fps={source.fps}
          plan={plan}
          schedule={schedule}
          durationMs={Math.max(1, Math.round((source.durationSec || player.durationSec) * 1000))}
          outputMs={props.outputMs}
        />
      )}
    </section>
  );
}

/** The burned-in captions drawn as the subtitle document lays them out, in units of the output frame. */
function CaptionOverlay({ cues, frame }: { cues: CaptionCue[]; frame: { width: number; height: number } }) {
  const bottom = captionLayout(cues[0]!.style, frame).bottom;
  return (
    <div
      data-testid="preview-captions"
      style={{
        position: 'absolute',
        insetInline: `${captionLayout(cues[0]!.style, frame).side}cqw`,
        bottom: `${bottom}cqh`,
        display: 'flex',
        flexDirection: 'column-reverse',
        alignItems: 'center',
        pointerEvents: 'none',
      }}
    >
      {cues.map((cue, index) => (
        <span key={index} dir="auto" data-caption-style={cue.style} style={captionStyle(cue.style, frame)}>
          {cue.text}
        </span>
      ))}
    </div>
  );
}

/** One caption's look: the subtitle style's font size, weight, outline and shadow, or its box. */
function captionStyle(style: string, frame: { width: number; height: number }): Style {
  const layout = captionLayout(style, frame);
  const cq = (value: number) => `${value.toFixed(4)}cqh`;
  const base: Style = {
    color: layout.color,
    fontFamily: "'General Sans', 'DejaVu Sans', sans-serif",
    fontSize: cq(layout.fontSize),
    lineHeight: cq(layout.lineHeight),
    fontWeight: layout.bold ? 700 : 400,
    textAlign: 'center',
    whiteSpace: 'pre-wrap',
  };
  if (layout.boxed) {
    return { ...base, background: layout.backColor, boxShadow: `${cq(layout.shadow)} ${cq(layout.shadow)} 0 ${layout.backColor}` };
  }
  // The outline is drawn outside the letters (the stroke is twice as wide, its inner half under the fill).
  return {
    ...base,
    WebkitTextStroke: `${cq(layout.outline * 2)} ${layout.outlineColor}`,
    paintOrder: 'stroke fill',
    textShadow: `${cq(layout.shadow)} ${cq(layout.shadow)} 0 ${layout.backColor}`,
  } as Style;
}

function PlayerControls({ model, player, clock, fps }: { model: PlayerModel; player: PlayerSnapshot; clock: string; fps: number }) {
  const { t } = useI18n();
  const small: Style = { ...secondaryButtonStyle, padding: '5px 12px', fontSize: '12.5px' };
  // Play and the frame steps are one Tab stop; the arrows move between them (they keep the screen's left-to-right media order).
  const roving = useRoving(4, 'ltr');
  return (
    <div
      role="toolbar"
      aria-label={t('playerToolbar')}
      {...roving.groupProps}
      style={{ display: 'flex', alignItems: 'center', gap: '8px', marginTop: '10px', flexWrap: 'wrap' }}
    >
      <div dir="ltr" style={{ display: 'flex', gap: '8px' }}>
        <button type="button" style={small} {...roving.itemProps(0)} title={`${t('keyPlayPause')} (Space)`} onClick={() => model.togglePlay()} aria-label={player.playing ? t('playerPause') : t('playerPlay')}>
          {player.playing ? `■ ${t('playerPause')}` : `▶ ${t('playerPlay')}`}
        </button>
        <button type="button" style={small} {...roving.itemProps(1)} title={`${t('playerFrameBack')} (←)`} aria-label={t('playerFrameBack')} onClick={() => model.step(-1, fps)}>
          |◀
        </button>
        <button type="button" style={small} {...roving.itemProps(2)} title={`${t('playerFrameForward')} (→)`} aria-label={t('playerFrameForward')} onClick={() => model.step(1, fps)}>
          ▶|
        </button>
      </div>
      <output dir="ltr" data-testid="player-clock" style={{ fontSize: '13px', fontWeight: 600, fontVariantNumeric: 'tabular-nums', minWidth: '110px' }}>
        {clock}
      </output>
      <label style={{ display: 'flex', alignItems: 'center', gap: '6px', fontSize: '12px', color: 'var(--ql-text-muted)' }}>
        {t('playerVolume')}
        <input
          type="range"
          min={0}
          max={1}
          step={0.05}
          value={player.volume}
          style={{ width: '90px' }}
          onInput={(event) => model.setVolume(Number(event.currentTarget.value))}
        />
      </label>
      {player.mode !== 'result' && <ProxyControls model={model} player={player} />}
      <span style={{ flex: 1 }} />
      {player.mode === 'result' ? (
        <>
          <span style={{ fontSize: '12.5px', fontWeight: 600, color: 'var(--ql-success)' }}>{t('playingResult')}</span>
          <button type="button" style={small} {...roving.itemProps(3)} onClick={() => void model.backToSource()}>
            {t('backToSource')}
          </button>
        </>
      ) : (
        <button
          type="button"
          aria-pressed={player.mode === 'preview'}
          {...roving.itemProps(3)}
          style={{
            ...small,
            background: player.mode === 'preview' ? 'var(--ql-surface-chip-sel)' : 'transparent',
            borderColor: player.mode === 'preview' ? 'var(--ql-violet-500)' : 'var(--ql-border-control)',
            color: player.mode === 'preview' ? 'var(--ql-violet-700)' : 'var(--ql-text-body)',
          }}
          onClick={() => (player.mode === 'preview' ? model.stopPreview() : model.startPreview(model.currentSchedule()))}
        >
          {t('previewEdit')}
        </button>
      )}
    </div>
  );
}

/** Whether the quick-seeking proxy is being made or plays, and clearing the proxies. */
function ProxyControls({ model, player }: { model: PlayerModel; player: PlayerSnapshot }) {
  const { t, locale } = useI18n();
  const note: Style = { fontSize: '12px', color: 'var(--ql-text-muted)' };
  const freed =
    player.proxiesFreedBytes === null
      ? null
      : new Intl.NumberFormat(locale, { style: 'unit', unit: 'megabyte', maximumFractionDigits: 0 }).format(player.proxiesFreedBytes / 1e6);
  return (
    <>
      {player.proxyPercent !== null && (
        <span data-testid="proxy-status" style={note}>
          {fillText(t('proxyMaking'), { percent: player.proxyPercent })}
        </span>
      )}
      {player.proxyReady && (
        <span data-testid="proxy-status" style={note}>
          {t('proxyReady')}
        </span>
      )}
      <button
        type="button"
        data-testid="clear-proxies"
        style={{ ...secondaryButtonStyle, padding: '5px 12px', fontSize: '12.5px' }}
        onClick={() => void model.clearProxies().catch(() => undefined)}
      >
        {t('clearProxies')}
      </button>
      {freed !== null && (
        <span role="status" style={note}>
          {fillText(t('proxiesCleared'), { size: freed })}
        </span>
      )}
    </>
  );
}
