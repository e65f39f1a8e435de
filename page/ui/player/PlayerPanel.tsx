// The player card: the picture (the source, the edit as a preview, or the
// rendered result), its controls, and the timeline strip under it. A view:
// the PlayerModel holds the state and drives the <video> element.
import { useCallback, useEffect, useMemo, useRef, useState } from 'preact/hooks';
import { lookPreviewParts, lookVignetteAngle, type CaptionCue, type EditPlan, type TranscriptWord } from '../../render/index';
import type { LoadedMedia } from '../edit/document';
import { mediaThumbnails } from '../../bridge/preview';
import { fillText, useI18n, type TextKey } from '../common/i18n';
import type { Style } from '../common/styles';
import { formatClock } from '../common/format';
import { useRoving } from '../common/roving';
import { Timeline } from './Timeline';
import type { TimelineModel } from './timelineModel';
import type { PlayerModel, PlayerSnapshot } from './playerModel';
import { captionLayout, previewFrame, vignetteGradient, type FrameBox } from './outputFrame';
import { buildSchedule, captionsAt, nextOutgoingStart, struckSpans, transitionAt, type PreviewSchedule } from './schedule';
import { incomingStyle, OutgoingPicture, Picture, type LookDrawing } from './PreviewPicture';
import './PlayerPanel.css';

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
  const moment = outputNow !== null ? transitionAt(schedule, outputNow) : null;
  const outgoing = moment ? schedule.segments[moment.outgoingIndex] : undefined;
  const sourceSize = { width: source.width, height: source.height };
  // The preview shows the output frame; the source is shown whole, with the part the render keeps outlined.
  const output = previewFrame(props.preset, props.quality, sourceSize, segment?.zoom ?? 1);
  const hasPicture = source.width > 0 && source.height > 0;
  const shape = previewing || showingResult || !hasPicture ? output.frame : source;
  const aspect = `${shape.width} / ${shape.height}`;
  // As large as the stage allows in both directions, keeping the shape (a height alone stretched the picture when the stage was narrow).
  const frameWidth = `min(100cqw, ${((shape.width / shape.height) * 100).toFixed(4)}cqh)`;
  // Sound files render over their cover picture, framed like a video's picture, or over a dark frame.
  const cover = useCover(props.ready && source.coverArt && !source.hasVideo ? source.path : null);
  const keptOutline = !previewing && !showingResult && hasPicture ? output.kept : null;
  const look = previewing ? segment?.look ?? null : null;
  const [drawing, setDrawing] = useState<LookDrawing>('none');
  const onDrawing = useCallback((value: LookDrawing) => setDrawing(value), []);
  const vignette = look ? lookVignetteAngle(look) : null;
  const [frameRef, frameBoxWidth] = useWidth();
  const approximations = look ? lookApproximations(look, drawing, t) : [];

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
  // While previewing, the picture is placed where the output frame puts it; otherwise it fills the box.
  const videoBox: Style = previewing ? placed(output.picture) : {};
  const videoClass = previewing ? 'ql-player-video' : 'ql-player-video ql-player-fill';
  const outgoingBox = outgoing ? placed(previewFrame(props.preset, props.quality, sourceSize, outgoing.zoom).picture) : videoBox;

  return (
    <section id="player" class="ql-card ql-player" aria-label={t('playerLabel')}>
      <div class="ql-player-box">
        <div class="ql-player-stage">
          <div
            ref={frameRef}
            data-testid="player-frame"
            data-mode={player.mode}
            data-output-ms={outputNow ?? undefined}
            class="ql-player-frame"
            style={{ aspectRatio: aspect, width: frameWidth }}
          >
            <div class="ql-player-layer" style={incomingStyle(moment)}>
              <Picture
                url={player.url}
                look={look}
                box={videoBox}
                className={videoClass}
                videoRef={videoRef}
                autoPlay={showingResult}
                testId="player-video"
                onClick={() => model.togglePlay()}
                onDrawing={onDrawing}
              />
            </div>
            {previewing && schedule.transitions.length > 0 && (
              <OutgoingPicture
                url={player.url}
                moment={moment}
                waitSourceMs={outputNow !== null ? nextOutgoingStart(schedule, outputNow) : null}
                playing={player.playing}
                look={outgoing?.look ?? null}
                box={outgoingBox}
                className={videoClass}
              />
            )}
            {cover && !showingResult && (
              <img
                src={cover}
                alt=""
                data-testid="player-cover"
                draggable={false}
                class={previewing ? 'ql-player-cover' : 'ql-player-cover ql-player-cover-fill'}
                style={previewing ? placed(output.picture) : undefined}
              />
            )}
            {keptOutline && (keptOutline.width < 99.9 || keptOutline.height < 99.9) && (
              <div data-testid="kept-outline" class="ql-player-kept-outline" style={placed(keptOutline)} />
            )}
            {vignette !== null && <div data-testid="preview-vignette" class="ql-player-vignette" style={{ background: vignetteGradient(vignette) }} />}
            {cues.length > 0 && frameBoxWidth > 0 && <CaptionOverlay cues={cues} frame={output.frame} boxWidth={frameBoxWidth} />}
            {approximations.length > 0 && (
              <div data-testid="preview-approximate" class="ql-player-approximate">
                {`≈ ${approximations.join(' · ')}`}
              </div>
            )}
          </div>
        </div>
        {player.failed && (
          <div role="status" class="ql-player-notice">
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

/**
 * What the preview cannot show of `look`: its colours when drawn in CSS, and the filters a colour table cannot
 * hold, but for a vignette drawn over the frame.
 */
function lookApproximations(look: string, drawing: LookDrawing, t: (key: TextKey) => string): string[] {
  const names: Record<string, TextKey> = { noise: 'lookPartNoise', vignette: 'lookPartVignette', unsharp: 'lookPartUnsharp' };
  const vignetteDrawn = lookVignetteAngle(look) !== null;
  const parts = lookPreviewParts(look)
    .leftOut.filter((name) => !(name === 'vignette' && vignetteDrawn))
    .map((name) => (names[name] ? t(names[name]) : name));
  return [
    ...(drawing === 'table' ? [] : [t('approxLook')]),
    ...(parts.length > 0 ? [fillText(t('approxLookParts'), { parts: parts.join(', ') })] : []),
  ];
}

/**
 * The burned-in captions drawn as the subtitle document lays them out, in units of the output frame. They are
 * laid out on a stage of the output frame's own pixels and scaled down to the frame box: the web view places
 * letters on whole pixels, which at the preview's small size widened a line by up to a letter; at the output's
 * size the rounding is as small as the render's.
 */
function CaptionOverlay({ cues, frame, boxWidth }: { cues: CaptionCue[]; frame: { width: number; height: number }; boxWidth: number }) {
  const bottom = captionLayout(cues[0]!.style, frame).bottom;
  return (
    <div
      class="ql-player-caption-stage"
      style={{ width: `${frame.width}px`, height: `${frame.height}px`, transform: `scale(${boxWidth / frame.width})` }}
    >
      <div
        data-testid="preview-captions"
        class="ql-player-captions"
        style={{ insetInline: `${captionLayout(cues[0]!.style, frame).side}cqw`, bottom: `${bottom}cqh` }}
      >
        {cues.map((cue, index) => (
          <span key={index} dir="auto" data-caption-style={cue.style} class="ql-player-caption" style={captionStyle(cue.style, frame)}>
            {cue.text}
          </span>
        ))}
      </div>
    </div>
  );
}

/** The width of an element in CSS pixels, followed as it changes; 0 until it is known. */
function useWidth(): [(element: HTMLElement | null) => void, number] {
  const [element, setElement] = useState<HTMLElement | null>(null);
  const [width, setWidth] = useState(0);
  useEffect(() => {
    if (!element) return;
    setWidth(element.getBoundingClientRect().width);
    if (typeof ResizeObserver === 'undefined') return;
    const observer = new ResizeObserver(() => setWidth(element.getBoundingClientRect().width));
    observer.observe(element);
    return () => observer.disconnect();
  }, [element]);
  return [setElement, width];
}

/** One caption's look: the subtitle style's font size, weight, outline and shadow, or its box. */
function captionStyle(style: string, frame: { width: number; height: number }): Style {
  const layout = captionLayout(style, frame);
  const cq = (value: number) => `${value.toFixed(4)}cqh`;
  const base: Style = {
    color: layout.color,
    fontSize: cq(layout.fontSize),
    lineHeight: cq(layout.lineHeight),
    fontWeight: layout.bold ? 700 : 400,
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
  // Play and the frame steps are one Tab stop; the arrows move between them (they keep the screen's left-to-right media order).
  const roving = useRoving(4, 'ltr');
  return (
    <div role="toolbar" aria-label={t('playerToolbar')} {...roving.groupProps} class="ql-player-controls">
      <div dir="ltr" class="ql-row">
        <button type="button" class="ql-button-secondary ql-player-button" {...roving.itemProps(0)} title={`${t('keyPlayPause')} (Space)`} onClick={() => model.togglePlay()} aria-label={player.playing ? t('playerPause') : t('playerPlay')}>
          {player.playing ? `■ ${t('playerPause')}` : `▶ ${t('playerPlay')}`}
        </button>
        <button type="button" class="ql-button-secondary ql-player-button" {...roving.itemProps(1)} title={`${t('playerFrameBack')} (←)`} aria-label={t('playerFrameBack')} onClick={() => model.step(-1, fps)}>
          |◀
        </button>
        <button type="button" class="ql-button-secondary ql-player-button" {...roving.itemProps(2)} title={`${t('playerFrameForward')} (→)`} aria-label={t('playerFrameForward')} onClick={() => model.step(1, fps)}>
          ▶|
        </button>
      </div>
      <output dir="ltr" data-testid="player-clock" class="ql-player-clock">
        {clock}
      </output>
      <label class="ql-player-volume">
        {t('playerVolume')}
        <input
          type="range"
          min={0}
          max={1}
          step={0.05}
          value={player.volume}
          class="ql-player-volume-slider"
          onInput={(event) => model.setVolume(Number(event.currentTarget.value))}
        />
      </label>
      {player.mode !== 'result' && <ProxyControls model={model} player={player} />}
      <span class="ql-grow" />
      {player.mode === 'result' ? (
        <>
          <span class="ql-player-ready">{t('playingResult')}</span>
          <button type="button" class="ql-button-secondary ql-player-button" {...roving.itemProps(3)} onClick={() => void model.backToSource()}>
            {t('backToSource')}
          </button>
        </>
      ) : (
        <button
          type="button"
          aria-pressed={player.mode === 'preview'}
          {...roving.itemProps(3)}
          class={player.mode === 'preview' ? 'ql-button-secondary ql-player-button ql-player-button-on' : 'ql-button-secondary ql-player-button'}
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
  const freed =
    player.proxiesFreedBytes === null
      ? null
      : new Intl.NumberFormat(locale, { style: 'unit', unit: 'megabyte', maximumFractionDigits: 0 }).format(player.proxiesFreedBytes / 1e6);
  return (
    <>
      {player.proxyPercent !== null && (
        <span data-testid="proxy-status" class="ql-fine-print">
          {fillText(t('proxyMaking'), { percent: player.proxyPercent })}
        </span>
      )}
      {player.proxyReady && (
        <span data-testid="proxy-status" class="ql-fine-print">
          {t('proxyReady')}
        </span>
      )}
      <button
        type="button"
        data-testid="clear-proxies"
        class="ql-button-secondary ql-player-button"
        onClick={() => void model.clearProxies().catch(() => undefined)}
      >
        {t('clearProxies')}
      </button>
      {freed !== null && (
        <span role="status" class="ql-fine-print">
          {fillText(t('proxiesCleared'), { size: freed })}
        </span>
      )}
    </>
  );
}
