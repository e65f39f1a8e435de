// The player card: the picture (the source, the edit as a preview, or the
// rendered result), its controls, and the timeline strip under it. A view:
// the PlayerModel holds the state and drives the <video> element.
import { useEffect, useMemo, useRef, useState } from 'preact/hooks';
import type { JSX } from 'preact';
import { mediaThumbnails, mediaWaveform, type Thumbnail } from '../../bridge/preview';
import type { CaptionCue, EditPlan, TranscriptWord } from '../../render/index';
import type { LoadedMedia } from '../edit/document';
import { fillText, useI18n } from '../i18n';
import { cardStyle, secondaryButtonStyle, type Style } from '../styles';
import { formatClock } from '../workflow';
import { timeAtX, timelineBands } from './geometry';
import type { PlayerModel, PlayerSnapshot } from './playerModel';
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

const THUMBNAIL_COUNT = 24;
const THUMBNAIL_HEIGHT = 90;
const WAVEFORM_BUCKETS = 800;

export function usePlayerSnapshot(model: PlayerModel): PlayerSnapshot {
  const [snapshot, setSnapshot] = useState(model.state);
  useEffect(() => {
    setSnapshot(model.state);
    return model.subscribe(() => setSnapshot(model.state));
  }, [model]);
  return snapshot;
}

/** The filmstrip and waveform of a file, asked for once per file; empty while they come or when they fail. */
function useStrip(path: string | null): { thumbnails: Thumbnail[]; waveform: number[] } {
  const [strip, setStrip] = useState<{ path: string | null; thumbnails: Thumbnail[]; waveform: number[] }>({
    path: null,
    thumbnails: [],
    waveform: [],
  });
  useEffect(() => {
    setStrip({ path, thumbnails: [], waveform: [] });
    if (!path) return;
    let current = true;
    mediaThumbnails(path, THUMBNAIL_COUNT, THUMBNAIL_HEIGHT)
      .then((thumbnails) => current && setStrip((s) => (s.path === path ? { ...s, thumbnails } : s)))
      .catch(() => undefined);
    mediaWaveform(path, WAVEFORM_BUCKETS)
      .then((waveform) => current && setStrip((s) => (s.path === path ? { ...s, waveform } : s)))
      .catch(() => undefined);
    return () => {
      current = false;
    };
  }, [path]);
  return strip;
}

export interface PlayerPanelProps {
  model: PlayerModel;
  /** The source is open in this run: its filmstrip and waveform can be asked for. */
  ready: boolean;
  source: LoadedMedia;
  plan: EditPlan | null;
  words: readonly TranscriptWord[] | null;
  deletedWords: readonly number[];
  trimStartSec: number;
  trimEndSec: number;
  onTrim: (startSec: number, endSec: number) => void;
  onTrimDone: () => void;
  /** The expected length of the render. */
  outputMs: number;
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
  const aspect = source.width > 0 && source.height > 0 ? `${source.width} / ${source.height}` : '16 / 9';

  const clock = previewing
    ? `${formatClock(outputNow ?? 0)} / ${formatClock(schedule.outputMs)}`
    : `${formatClock(player.currentSec * 1000)} / ${formatClock((player.durationSec || source.durationSec) * 1000)}`;

  const videoStyle: Style = {
    width: '100%',
    height: '100%',
    objectFit: 'contain',
    display: 'block',
    transform: segment && segment.zoom !== 1 ? `scale(${segment.zoom})` : undefined,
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
          height: 'min(52vh, 620px)',
          minHeight: '180px',
        }}
      >
        <div style={{ position: 'absolute', inset: 0, display: 'flex', alignItems: 'center', justifyContent: 'center' }}>
          <div style={{ position: 'relative', height: '100%', maxWidth: '100%', aspectRatio: aspect, overflow: 'hidden', containerType: 'size' } as Style}>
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
            {fade > 0 && <div style={{ position: 'absolute', inset: 0, background: '#000', opacity: fade, pointerEvents: 'none' }} />}
            {cues.length > 0 && <CaptionOverlay cues={cues} />}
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
          path={props.ready ? source.path : null}
          plan={plan}
          schedule={schedule}
          durationMs={Math.max(1, Math.round((source.durationSec || player.durationSec) * 1000))}
          trimStartSec={props.trimStartSec}
          trimEndSec={props.trimEndSec}
          onTrim={props.onTrim}
          onTrimDone={props.onTrimDone}
          outputMs={props.outputMs}
        />
      )}
      {previewing && (
        <div style={{ marginTop: '8px', fontSize: '12px', color: 'var(--ql-text-muted)' }}>{t('previewNote')}</div>
      )}
    </section>
  );
}

function CaptionOverlay({ cues }: { cues: CaptionCue[] }) {
  return (
    <div
      data-testid="preview-captions"
      style={{
        position: 'absolute',
        insetInline: '6%',
        bottom: '7%',
        display: 'flex',
        flexDirection: 'column',
        alignItems: 'center',
        gap: '0.4em',
        pointerEvents: 'none',
      }}
    >
      {cues.map((cue, index) => (
        <span key={index} dir="auto" style={captionStyle(cue.style)}>
          {cue.text}
        </span>
      ))}
    </div>
  );
}

/** Close to the burned-in styles: white text, an outline, or a glass box. */
function captionStyle(style: string): Style {
  const base: Style = {
    color: '#fff',
    fontFamily: "'General Sans', sans-serif",
    fontSize: '5.2cqh',
    lineHeight: 1.25,
    textAlign: 'center',
    whiteSpace: 'pre-wrap',
  };
  if (style === 'glass_liquid') {
    return { ...base, fontWeight: 700, background: 'rgba(51,29,33,0.6)', backdropFilter: 'blur(6px)', padding: '0.15em 0.5em', borderRadius: '0.35em' };
  }
  const outline = style === 'kinetic' ? 3 : 2;
  return {
    ...base,
    fontSize: style === 'kinetic' ? '6cqh' : base.fontSize,
    fontWeight: style === 'kinetic' ? 700 : 500,
    textShadow: `0 0 ${outline}px #000, 0 0 ${outline}px #000, 1px 1px ${outline}px #000`,
  };
}

function PlayerControls({ model, player, clock, fps }: { model: PlayerModel; player: PlayerSnapshot; clock: string; fps: number }) {
  const { t } = useI18n();
  const small: Style = { ...secondaryButtonStyle, padding: '5px 12px', fontSize: '12.5px' };
  return (
    <div style={{ display: 'flex', alignItems: 'center', gap: '8px', marginTop: '10px', flexWrap: 'wrap' }}>
      <button type="button" style={small} onClick={() => model.togglePlay()} aria-label={player.playing ? t('playerPause') : t('playerPlay')}>
        {player.playing ? `■ ${t('playerPause')}` : `▶ ${t('playerPlay')}`}
      </button>
      <button type="button" style={small} title={t('playerFrameBack')} aria-label={t('playerFrameBack')} onClick={() => model.step(-1, fps)}>
        |◀
      </button>
      <button type="button" style={small} title={t('playerFrameForward')} aria-label={t('playerFrameForward')} onClick={() => model.step(1, fps)}>
        ▶|
      </button>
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
          <button type="button" style={small} onClick={() => void model.backToSource()}>
            {t('backToSource')}
          </button>
        </>
      ) : (
        <button
          type="button"
          aria-pressed={player.mode === 'preview'}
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

interface TimelineProps {
  model: PlayerModel;
  player: PlayerSnapshot;
  path: string | null;
  plan: EditPlan | null;
  schedule: PreviewSchedule;
  durationMs: number;
  trimStartSec: number;
  trimEndSec: number;
  onTrim: (startSec: number, endSec: number) => void;
  onTrimDone: () => void;
  outputMs: number;
}

function Timeline(props: TimelineProps) {
  const { t } = useI18n();
  const { model, durationMs } = props;
  const strip = useStrip(props.path);
  const bands = useMemo(() => timelineBands(props.plan, props.schedule, durationMs), [props.plan, props.schedule, durationMs]);
  const stripRef = useRef<HTMLDivElement>(null);
  const drag = useRef<'seek' | 'trimStart' | 'trimEnd' | null>(null);

  const msAt = (event: PointerEvent) => {
    const box = stripRef.current?.getBoundingClientRect();
    if (!box) return 0;
    return timeAtX(event.clientX - box.left, box.width, durationMs);
  };
  const follow = (event: PointerEvent) => {
    const ms = msAt(event);
    if (drag.current === 'seek') model.seek(ms / 1000);
    else if (drag.current === 'trimStart') props.onTrim(Math.min(ms / 1000, props.trimEndSec), props.trimEndSec);
    else if (drag.current === 'trimEnd') props.onTrim(props.trimStartSec, Math.max(ms / 1000, props.trimStartSec));
  };
  const start = (kind: 'seek' | 'trimStart' | 'trimEnd') => (event: JSX.TargetedPointerEvent<HTMLElement>) => {
    event.stopPropagation();
    drag.current = kind;
    (event.currentTarget as HTMLElement).setPointerCapture?.(event.pointerId);
    follow(event);
  };
  const end = () => {
    if (drag.current === 'trimStart' || drag.current === 'trimEnd') props.onTrimDone();
    drag.current = null;
  };

  const percent = (fraction: number) => `${(fraction * 100).toFixed(3)}%`;
  const playhead = Math.min(1, Math.max(0, (props.player.currentSec * 1000) / durationMs));
  const wavePoints = useMemo(() => wavePath(strip.waveform), [strip.waveform]);

  return (
    // Media time runs left to right in every language.
    <div dir="ltr" style={{ marginTop: '12px' }}>
      <div
        ref={stripRef}
        role="slider"
        tabIndex={0}
        aria-label={t('timelineLabel')}
        aria-valuemin={0}
        aria-valuemax={Math.round(durationMs / 100) / 10}
        aria-valuenow={Math.round(props.player.currentSec * 10) / 10}
        aria-valuetext={formatClock(props.player.currentSec * 1000)}
        data-testid="timeline-strip"
        onPointerDown={start('seek')}
        onPointerMove={(event) => drag.current && follow(event)}
        onPointerUp={end}
        onPointerCancel={end}
        onKeyDown={(event) => {
          const stepSec = event.shiftKey ? 5 : 1;
          if (event.key === 'ArrowRight') model.seek(props.player.currentSec + stepSec);
          else if (event.key === 'ArrowLeft') model.seek(props.player.currentSec - stepSec);
          else return;
          event.preventDefault();
        }}
        style={{
          position: 'relative',
          height: '64px',
          borderRadius: 'var(--ql-radius-sm)',
          overflow: 'hidden',
          background: 'var(--ql-ink-900, #171521)',
          cursor: 'pointer',
          touchAction: 'none',
          userSelect: 'none',
        }}
      >
        <div data-testid="filmstrip" style={{ position: 'absolute', inset: 0, display: 'flex' }}>
          {strip.thumbnails.map((thumbnail) => (
            <img
              key={thumbnail.timeSec}
              src={thumbnail.dataUrl}
              alt=""
              draggable={false}
              style={{ flex: '1 1 0', minWidth: 0, height: '100%', objectFit: 'cover', opacity: 0.9 }}
            />
          ))}
        </div>
        {wavePoints && (
          <svg
            data-testid="waveform"
            viewBox="0 0 1000 100"
            preserveAspectRatio="none"
            style={{ position: 'absolute', left: 0, right: 0, bottom: 0, width: '100%', height: '45%', pointerEvents: 'none' }}
          >
            <polygon points={wavePoints} fill="rgba(255,255,255,0.72)" />
          </svg>
        )}
        {bands.cut.map((band, index) => (
          <div
            key={`cut${index}`}
            data-testid="timeline-cut"
            style={{
              position: 'absolute',
              top: 0,
              bottom: 0,
              left: percent(band.start),
              width: percent(band.width),
              background: 'repeating-linear-gradient(135deg, rgba(23,21,33,0.78) 0 6px, rgba(23,21,33,0.62) 6px 12px)',
            }}
          />
        ))}
        {bands.zooms.map((band, index) => (
          <div
            key={`zoom${index}`}
            title={`×${band.intensity}`}
            style={{ position: 'absolute', top: 0, height: '5px', left: percent(band.start), width: percent(band.width), background: 'var(--ql-violet-500)' }}
          />
        ))}
        {bands.transitions.map((mark, index) => (
          <div
            key={`tr${index}`}
            title={mark.kind}
            style={{
              position: 'absolute',
              top: '50%',
              left: percent(mark.at),
              width: '12px',
              height: '12px',
              transform: 'translate(-50%, -50%) rotate(45deg)',
              background: 'var(--ql-white)',
              border: '2px solid var(--ql-violet-700)',
            }}
          />
        ))}
        <TrimHandle at={props.trimStartSec * 1000 / durationMs} onPointerDown={start('trimStart')} onPointerMove={(e) => drag.current && follow(e)} onPointerUp={end} />
        <TrimHandle at={props.trimEndSec * 1000 / durationMs} onPointerDown={start('trimEnd')} onPointerMove={(e) => drag.current && follow(e)} onPointerUp={end} />
        {props.player.proxyPercent !== null && (
          <div
            data-testid="proxy-progress"
            role="progressbar"
            aria-label={fillText(t('proxyMaking'), { percent: props.player.proxyPercent })}
            aria-valuemin={0}
            aria-valuemax={100}
            aria-valuenow={props.player.proxyPercent}
            style={{
              position: 'absolute',
              left: 0,
              bottom: 0,
              height: '3px',
              width: `${props.player.proxyPercent}%`,
              background: 'var(--ql-violet-500)',
              pointerEvents: 'none',
            }}
          />
        )}
        <div
          data-testid="playhead"
          style={{ position: 'absolute', top: 0, bottom: 0, left: percent(playhead), width: '2px', marginLeft: '-1px', background: '#ff4d6d', pointerEvents: 'none' }}
        />
      </div>
      <div style={{ position: 'relative', height: bands.captions.length > 0 ? '22px' : '0', marginTop: bands.captions.length > 0 ? '4px' : 0 }}>
        {bands.captions.map((band, index) => (
          <div
            key={`cap${index}`}
            dir="auto"
            title={band.text}
            style={{
              position: 'absolute',
              top: 0,
              left: percent(band.start),
              width: percent(band.width),
              minWidth: '6px',
              height: '20px',
              boxSizing: 'border-box',
              padding: '2px 6px',
              overflow: 'hidden',
              whiteSpace: 'nowrap',
              textOverflow: 'ellipsis',
              fontSize: '11px',
              fontWeight: 600,
              borderRadius: '6px',
              background: 'var(--ql-violet-50)',
              color: 'var(--ql-violet-700)',
              border: '1px solid var(--ql-violet-500)',
            }}
          >
            {band.text}
          </div>
        ))}
      </div>
      <div style={{ display: 'flex', justifyContent: 'space-between', marginTop: '6px', fontSize: '12px', color: 'var(--ql-text-muted)' }}>
        <span>{formatClock(0)}</span>
        <span data-testid="timeline-output" style={{ fontWeight: 600, color: 'var(--ql-text-body)' }}>
          <bdi>{t('outputShort')}</bdi> {formatClock(props.outputMs)}
        </span>
        <span>{formatClock(durationMs)}</span>
      </div>
    </div>
  );
}

function TrimHandle(props: {
  at: number;
  onPointerDown: (event: JSX.TargetedPointerEvent<HTMLElement>) => void;
  onPointerMove: (event: PointerEvent) => void;
  onPointerUp: () => void;
}) {
  const at = Math.min(1, Math.max(0, Number.isFinite(props.at) ? props.at : 0));
  return (
    <div
      onPointerDown={props.onPointerDown}
      onPointerMove={props.onPointerMove}
      onPointerUp={props.onPointerUp}
      style={{
        position: 'absolute',
        top: 0,
        bottom: 0,
        left: `${(at * 100).toFixed(3)}%`,
        width: '10px',
        marginLeft: '-5px',
        cursor: 'ew-resize',
        display: 'flex',
        justifyContent: 'center',
      }}
    >
      <div style={{ width: '4px', height: '100%', background: 'var(--ql-violet-500)', borderRadius: '2px', boxShadow: '0 0 0 1px #fff' }} />
    </div>
  );
}

/** A mirrored outline of the peaks, for a 1000 × 100 box: loud at the top and bottom edges. */
function wavePath(levels: readonly number[]): string | null {
  if (levels.length === 0) return null;
  const n = levels.length;
  const top: string[] = [];
  const bottom: string[] = [];
  levels.forEach((level, i) => {
    const x = ((i + 0.5) / n) * 1000;
    const half = Math.max(0.5, Math.min(1, level) * 50);
    top.push(`${x.toFixed(1)},${(50 - half).toFixed(1)}`);
    bottom.push(`${x.toFixed(1)},${(50 + half).toFixed(1)}`);
  });
  return [`0,50`, ...top, `1000,50`, ...bottom.reverse()].join(' ');
}
