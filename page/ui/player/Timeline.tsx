// The timeline under the player: the filmstrip and waveform of the source
// (in more detail over the stretch a zoomed view shows), what the edit keeps
// and cuts, the hand edits (marks, splits, cuts), the zoom, look and caption
// bands (the AI plan's or the manual controls'), and the playhead. It zooms
// (Ctrl+wheel, the slider, "fit") down to single frames and scrolls
// sideways. Kept edges and bands are dragged here, snapping to scene
// changes, word edges, the playhead and other edges unless Alt is held or
// snapping is off. Time runs left to right in every language.
import type { JSX } from 'preact';
import { useEffect, useMemo, useRef, useState } from 'preact/hooks';
import { mediaThumbnails, mediaWaveform, sceneChanges, type MediaStretch, type Thumbnail } from '../../bridge/preview';
import type { EditPlan, PlanStep } from '../../render/index';
import { useEditDocument, useEditStore } from '../edit/store';
import type { EditDocument, ManualBand } from '../edit/document';
import { MANUAL_ZOOM_INTENSITY, manualSpan } from '../edit/plan';
import type { SourceSpan } from '../edit/spans';
import { keptSpansOfDocument, runEditorCommand } from './editorCommands';
import { fillText, useI18n } from '../common/i18n';
import { useRoving } from '../common/roving';
import { useTimelineState } from './useTimelineState';
import { formatClock } from '../common/format';
import { timelineBands } from './geometry';
import type { PlayerModel, PlayerSnapshot } from './playerModel';
import type { PreviewSchedule } from './schedule';
import { ZOOM_STEP, type TimelineModel } from './timelineModel';
import {
  clampKeptEdge,
  detailRequest,
  dragBand,
  msAtX,
  SNAP_PX,
  snapTargets,
  snapTime,
  tickStepMs,
  visibleMs,
  xOfMs,
  zoomLevelOf,
  type BandGrip,
  type DetailRequest,
  type TimelineView,
} from './timelineView';
import './Timeline.css';

/** The strip's height (Timeline.css): a thumbnail is this tall on it. */
const STRIP_HEIGHT = 64;
/** Pictures and peaks over the whole file; a zoomed view asks for the detail of its own stretch besides. */
const WHOLE_FILE_THUMBNAILS = 24;
const WHOLE_FILE_BUCKETS = 800;

interface StripData {
  path: string | null;
  /** The stretch the pictures and peaks divide equally: the whole file, or a zoomed view's. */
  span: SourceSpan;
  thumbnails: Thumbnail[];
  waveform: number[];
}

/**
 * Filmstrip pictures and waveform peaks over `wanted`: the whole file, or a
 * zoomed view's stretch (null: nothing). A changed stretch is asked for once
 * it rests (a zoom gesture passes many levels); until its answer comes, the
 * last one shows.
 */
function useStrip(path: string | null, durationMs: number, wanted: DetailRequest | 'whole' | null): StripData | null {
  const [strip, setStrip] = useState<StripData | null>(null);
  const request = wanted === 'whole' ? null : wanted;
  const key = request ? `${request.fromMs}-${request.toMs}-${request.thumbnails}-${request.buckets}` : String(wanted);
  useEffect(() => {
    if (!path || wanted === null) {
      if (!path) setStrip(null);
      return;
    }
    let current = true;
    const span = request ? { startMs: request.fromMs, endMs: request.toMs } : { startMs: 0, endMs: durationMs };
    // The whole file is asked for without a stretch at all.
    const stretch: [MediaStretch] | [] = request ? [{ fromMs: request.fromMs, toMs: request.toMs }] : [];
    const ask = () => {
      const fresh = (s: StripData | null) => s !== null && s.path === path && s.span.startMs === span.startMs && s.span.endMs === span.endMs;
      mediaThumbnails(path, request?.thumbnails ?? WHOLE_FILE_THUMBNAILS, 90, ...stretch)
        .then((thumbnails) => current && setStrip((s) => ({ path, span, thumbnails, waveform: fresh(s) ? s!.waveform : [] })))
        .catch(() => undefined);
      mediaWaveform(path, request?.buckets ?? WHOLE_FILE_BUCKETS, ...stretch)
        .then((waveform) => current && setStrip((s) => ({ path, span, thumbnails: fresh(s) ? s!.thumbnails : [], waveform })))
        .catch(() => undefined);
    };
    const timer = request ? setTimeout(ask, 250) : (ask(), null);
    return () => {
      current = false;
      if (timer !== null) clearTimeout(timer);
    };
  }, [path, durationMs, key]);
  return strip && strip.path === path ? strip : null;
}

/** Shot changes of the file, for snapping; empty until they come or when they fail. */
function useScenes(path: string | null): number[] {
  const [scenes, setScenes] = useState<{ path: string | null; ms: number[] }>({ path: null, ms: [] });
  useEffect(() => {
    if (!path) return;
    let current = true;
    sceneChanges(path)
      .then((seconds) => current && setScenes({ path, ms: seconds.map((s) => Math.round(s * 1000)) }))
      .catch(() => undefined);
    return () => {
      current = false;
    };
  }, [path]);
  return scenes.path === path ? scenes.ms : [];
}

function useStripWidth(): [(element: HTMLDivElement | null) => void, number] {
  const [width, setWidth] = useState(0);
  const observer = useRef<ResizeObserver | null>(null);
  const attach = (element: HTMLDivElement | null) => {
    observer.current?.disconnect();
    observer.current = null;
    if (!element) return;
    setWidth(element.clientWidth);
    if (typeof ResizeObserver === 'undefined') return;
    observer.current = new ResizeObserver(() => setWidth(element.clientWidth));
    observer.current.observe(element);
  };
  useEffect(() => () => observer.current?.disconnect(), []);
  return [attach, width];
}

type Drag =
  | { kind: 'seek' }
  | { kind: 'edge'; spans: Array<{ startMs: number; endMs: number }>; index: number; side: 'start' | 'end'; atMs: number; moved: boolean }
  | { kind: 'band'; band: DraggedBand; grip: BandGrip; origin: { startMs: number; endMs: number }; pointerMs: number; moved: boolean };

/** A band of the AI plan (by its step) or of a manual control. */
type DraggedBand = { ai: number } | { manual: ManualBand };

interface BandOnTimeline {
  target: DraggedBand;
  type: 'zoom' | 'grade' | 'caption';
  startMs: number;
  endMs: number;
  label: string;
}

function aiBands(steps: readonly PlanStep[] | null, lutLabel: (look: string) => string): BandOnTimeline[] {
  const bands: BandOnTimeline[] = [];
  (steps ?? []).forEach((step, index) => {
    const target = { ai: index };
    if (step.type === 'zoom') bands.push({ target, type: 'zoom', startMs: step.range.startMs, endMs: step.range.endMs, label: `×${step.intensity}` });
    else if (step.type === 'grade') bands.push({ target, type: 'grade', startMs: step.range.startMs, endMs: step.range.endMs, label: lutLabel(String(step.lut)) });
    else if (step.type === 'caption' && step.style !== 'none') bands.push({ target, type: 'caption', startMs: step.range.startMs, endMs: step.range.endMs, label: step.text ?? '' });
  });
  return bands;
}

/** The manual zoom, look and caption where they apply: their dragged range inside the trim, else the whole trim. */
function manualBands(doc: EditDocument, lutLabel: (look: string) => string): BandOnTimeline[] {
  const trim = trimSpanOf(doc);
  const bands: BandOnTimeline[] = [];
  const add = (band: ManualBand, type: BandOnTimeline['type'], label: string) => {
    const span = manualSpan(doc.manualRanges[band], trim);
    if (span) bands.push({ target: { manual: band }, type, ...span, label });
  };
  if (doc.zoomOn) add('zoom', 'zoom', `×${MANUAL_ZOOM_INTENSITY}`);
  if (doc.gradeOn) add('look', 'grade', lutLabel(doc.look));
  if (doc.captionText.trim() !== '') add('caption', 'caption', doc.captionText.trim());
  return bands;
}

function trimSpanOf(doc: EditDocument): SourceSpan {
  return { startMs: Math.round(doc.trimStartSec * 1000), endMs: Math.round(doc.trimEndSec * 1000) };
}

export interface TimelineProps {
  model: PlayerModel;
  player: PlayerSnapshot;
  timeline: TimelineModel;
  /** The source is open in this run; null while it is not. */
  path: string | null;
  fps: number;
  plan: EditPlan | null;
  schedule: PreviewSchedule;
  durationMs: number;
  outputMs: number;
}

export function Timeline(props: TimelineProps) {
  const i18n = useI18n();
  const { t } = i18n;
  const { model, timeline, durationMs, fps } = props;
  const doc = useEditDocument();
  const store = useEditStore();
  const state = useTimelineState(timeline);
  const [attachStrip, stripWidth] = useStripWidth();
  useEffect(() => {
    if (stripWidth > 0) timeline.layout(durationMs, stripWidth, fps);
  }, [timeline, durationMs, stripWidth, fps]);
  const view: TimelineView | null = state.view && state.view.durationMs === Math.max(1, durationMs) ? state.view : null;
  const source = doc.source;
  const aspect = source && source.width > 0 && source.height > 0 ? source.width / source.height : 16 / 9;
  const whole = useStrip(props.path, durationMs, 'whole');
  const zoomedDetail = view ? detailRequest(view, STRIP_HEIGHT * aspect) : null;
  const detail = useStrip(props.path, durationMs, zoomedDetail);
  // The zoomed view's own pictures and peaks lie over the whole file's, once they come.
  const strips = [whole, zoomedDetail ? detail : null].filter((s): s is StripData => s !== null);
  const scenes = useScenes(props.path);
  const bands = useMemo(() => timelineBands(props.plan, props.schedule, durationMs), [props.plan, props.schedule, durationMs]);
  const kept = useMemo(() => keptSpansOfDocument(doc), [doc.source, doc.aiPlan, doc.trimStartSec, doc.trimEndSec, doc.transcriptCuts, doc.handCuts]);
  const shownBands = useMemo(
    () => (doc.aiPlan ? aiBands(doc.aiPlan.steps, i18n.lutLabel) : manualBands(doc, i18n.lutLabel)),
    [doc.aiPlan, doc.zoomOn, doc.gradeOn, doc.look, doc.captionText, doc.manualRanges, doc.trimStartSec, doc.trimEndSec, i18n.lutLabel],
  );
  const trimSpan = trimSpanOf(doc);
  const drag = useRef<Drag | null>(null);
  const stripBox = useRef<HTMLDivElement | null>(null);
  const playheadMs = props.player.currentSec * 1000;
  const frameMs = 1000 / (fps > 0 ? fps : 30);

  // A playing head that leaves the view takes the view with it.
  useEffect(() => {
    if (view && !drag.current) timeline.follow(playheadMs);
  }, [Math.floor(playheadMs / 100), view !== null]);

  const x = (ms: number) => (view ? xOfMs(view, ms) : 0);
  const px = (value: number) => `${value.toFixed(2)}px`;
  const msAt = (event: PointerEvent) => {
    const box = stripBox.current?.getBoundingClientRect();
    return view && box ? msAtX(view, event.clientX - box.left) : 0;
  };

  const allEdges = (skip: number[]): number[] => {
    const edges: number[] = [];
    for (const span of kept) edges.push(span.startMs, span.endMs);
    for (const cut of doc.handCuts) edges.push(cut.startMs, cut.endMs);
    for (const band of shownBands) edges.push(band.startMs, band.endMs);
    edges.push(...doc.splitsMs);
    if (doc.markInMs !== null) edges.push(doc.markInMs);
    if (doc.markOutMs !== null) edges.push(doc.markOutMs);
    return edges.filter((ms) => !skip.includes(ms));
  };
  const snap = (ms: number, event: PointerEvent, skip: number[]): number => {
    if (!view || !state.snapping || event.altKey) return ms;
    const targets = snapTargets({ scenesMs: scenes, words: doc.words, playheadMs, edgesMs: allEdges(skip) });
    return snapTime(ms, targets, SNAP_PX * view.msPerPx);
  };

  const follow = (event: PointerEvent) => {
    const current = drag.current;
    if (!current || !view) return;
    const ms = msAt(event);
    if (current.kind === 'seek') {
      model.seek(ms / 1000);
    } else if (current.kind === 'edge') {
      const span = current.spans[current.index]!;
      const own = current.side === 'start' ? span.startMs : span.endMs;
      const to = clampKeptEdge(current.spans, current.index, current.side, snap(ms, event, [own, current.atMs]), Math.ceil(frameMs), durationMs);
      if (to === current.atMs) return;
      store.edit({ type: 'keptEdgeMoved', side: current.side, fromMs: current.atMs, toMs: to }, 'kept-edge');
      current.atMs = to;
      current.moved = true;
    } else {
      const bounds = 'ai' in current.band ? { startMs: 0, endMs: durationMs } : trimSpan;
      const minMs = Math.ceil(frameMs);
      const moved = dragBand(current.origin, current.grip, ms - current.pointerMs, bounds, minMs);
      // The edge that moves (the start, for a moved body) snaps; a body keeps its length.
      const skip = [current.origin.startMs, current.origin.endMs];
      const range =
        current.grip === 'end'
          ? dragBand(current.origin, 'end', snap(moved.endMs, event, skip) - current.origin.endMs, bounds, minMs)
          : dragBand(current.origin, current.grip, snap(moved.startMs, event, skip) - current.origin.startMs, bounds, minMs);
      if ('ai' in current.band) {
        store.edit({ type: 'planStepRangeSet', index: current.band.ai, startMs: range.startMs, endMs: range.endMs }, `band-${current.band.ai}`);
      } else {
        store.edit({ type: 'manualRangeSet', band: current.band.manual, startMs: range.startMs, endMs: range.endMs }, `band-${current.band.manual}`);
      }
      current.moved = true;
    }
  };
  const begin = (next: Drag) => (event: JSX.TargetedPointerEvent<HTMLElement>) => {
    if (event.button !== 0) return;
    event.stopPropagation();
    event.preventDefault();
    store.dispatch({ type: 'seal' });
    drag.current = next.kind === 'band' ? { ...next, pointerMs: msAt(event) } : next;
    (event.currentTarget as HTMLElement).setPointerCapture?.(event.pointerId);
    if (next.kind === 'seek') follow(event);
  };
  const end = () => {
    const current = drag.current;
    if (current && current.kind !== 'seek') store.dispatch({ type: 'seal' });
    if (current?.kind === 'band' && !current.moved && 'ai' in current.band) timeline.select({ kind: 'aiStep', index: current.band.ai });
    drag.current = null;
  };
  const moveHandlers = {
    onPointerMove: (event: PointerEvent) => drag.current && follow(event),
    onPointerUp: end,
    onPointerCancel: end,
  };

  const onWheel = (event: JSX.TargetedWheelEvent<HTMLDivElement>) => {
    if (!view) return;
    const box = event.currentTarget.getBoundingClientRect();
    if (event.ctrlKey || event.metaKey) {
      event.preventDefault();
      timeline.zoomBy(event.deltaY < 0 ? ZOOM_STEP : 1 / ZOOM_STEP, event.clientX - box.left);
    } else if (event.shiftKey || Math.abs(event.deltaX) > Math.abs(event.deltaY)) {
      event.preventDefault();
      timeline.scroll(event.shiftKey ? event.deltaY : event.deltaX);
    }
  };

  const level = view ? zoomLevelOf(view, fps) : 0;
  const ticks = useMemo(() => {
    if (!view) return [];
    const step = tickStepMs(view);
    const first = Math.ceil(view.startMs / step) * step;
    const list: number[] = [];
    for (let ms = first; ms <= view.startMs + visibleMs(view) && list.length < 200; ms += step) list.push(ms);
    return list;
  }, [view]);
  const waveStrip = [...strips].reverse().find((s) => s.waveform.length > 0 && covers(s.span, view));
  const wave = useMemo(() => (view && waveStrip ? wavePoints(waveStrip.waveform, waveStrip.span, view) : null), [waveStrip, view]);
  const selection = state.selection;
  const marks = doc.markInMs !== null || doc.markOutMs !== null;

  return (
    // Media time runs left to right in every language.
    <div dir="ltr" class="ql-timeline">
      <TimelineToolbar timeline={timeline} model={model} level={level} playheadMs={playheadMs} snapping={state.snapping} />
      <div
        ref={(element) => {
          stripBox.current = element;
          attachStrip(element);
        }}
        role="slider"
        tabIndex={0}
        aria-label={t('timelineLabel')}
        aria-valuemin={0}
        aria-valuemax={Math.round(durationMs / 100) / 10}
        aria-valuenow={Math.round(props.player.currentSec * 10) / 10}
        aria-valuetext={formatClock(playheadMs)}
        data-testid="timeline-strip"
        onPointerDown={begin({ kind: 'seek' })}
        {...moveHandlers}
        onWheel={onWheel}
        onKeyDown={(event) => {
          // The strip is a slider: its arrows, Home and End move the playhead a frame, a second, to an end.
          const keys: Record<string, Parameters<typeof runEditorCommand>[0]> = {
            ArrowLeft: event.shiftKey ? 'secondBack' : 'frameBack',
            ArrowRight: event.shiftKey ? 'secondForward' : 'frameForward',
            Home: 'toStart',
            End: 'toEnd',
          };
          const command = keys[event.key];
          if (!command || event.altKey || event.ctrlKey || event.metaKey) return;
          event.preventDefault();
          runEditorCommand(command, { store, player: model, timeline });
        }}
        class="ql-timeline-strip"
      >
        {view && (
          <>
            <div data-testid="filmstrip" class="ql-timeline-filmstrip">
              {strips.flatMap((strip) =>
                strip.thumbnails.map((thumbnail, index) => {
                  const slice = (strip.span.endMs - strip.span.startMs) / Math.max(1, strip.thumbnails.length);
                  const left = x(strip.span.startMs + index * slice);
                  const width = slice / view.msPerPx;
                  if (left + width < 0 || left > view.widthPx) return null;
                  return (
                    <img
                      key={`${strip.span.startMs}-${thumbnail.timeSec}`}
                      src={thumbnail.dataUrl}
                      alt=""
                      draggable={false}
                      class="ql-timeline-thumbnail"
                      style={{ left: px(left), width: px(width + 0.5) }}
                    />
                  );
                }),
              )}
            </div>
            {wave && (
              <svg data-testid="waveform" width={view.widthPx} height={30} class="ql-timeline-waveform">
                <polygon points={wave} fill="rgba(255,255,255,0.72)" />
              </svg>
            )}
            {bands.cut.map((band, index) => (
              <div
                key={`cut${index}`}
                data-testid="timeline-cut"
                class="ql-timeline-cut"
                style={{ left: px(x(band.start * durationMs)), width: px((band.width * durationMs) / view.msPerPx) }}
              />
            ))}
            {doc.handCuts.map((cut, index) => {
              const chosen = selection?.kind === 'handCut' && selection.index === index;
              return (
                <div
                  key={`hand${cut.startMs}`}
                  data-testid="timeline-hand-cut"
                  title={`${formatClock(cut.startMs)}–${formatClock(cut.endMs)}`}
                  onPointerDown={(event) => {
                    event.stopPropagation();
                    timeline.select({ kind: 'handCut', index });
                  }}
                  class={chosen ? 'ql-timeline-hand-cut ql-timeline-chosen-cut' : 'ql-timeline-hand-cut'}
                  style={{ left: px(x(cut.startMs)), width: px(Math.max(2, (cut.endMs - cut.startMs) / view.msPerPx)) }}
                />
              );
            })}
            {doc.markInMs !== null && doc.markOutMs !== null && (
              <div
                data-testid="timeline-marked"
                class="ql-timeline-marked"
                style={{ left: px(x(doc.markInMs)), width: px((doc.markOutMs - doc.markInMs) / view.msPerPx) }}
              />
            )}
            {marks &&
              [doc.markInMs, doc.markOutMs].map((ms, i) =>
                ms === null ? null : (
                  <div key={`mark${i}`} class="ql-timeline-mark" style={{ left: px(x(ms) - 1) }}>
                    <span class={i === 0 ? 'ql-timeline-mark-label ql-timeline-mark-in' : 'ql-timeline-mark-label ql-timeline-mark-out'}>
                      {i === 0 ? 'I' : 'O'}
                    </span>
                  </div>
                ),
              )}
            {doc.splitsMs.map((ms) => (
              <div key={`split${ms}`} data-testid="timeline-split" class="ql-timeline-split" style={{ left: px(x(ms) - 1) }} />
            ))}
            {bands.transitions.map((mark, index) => (
              <div key={`tr${index}`} title={mark.kind} class="ql-timeline-transition" style={{ left: px(x(mark.at * durationMs)) }} />
            ))}
            {kept.map((span, index) =>
              (['start', 'end'] as const).map((side) => (
                <EdgeHandle
                  key={`${side}${index}`}
                  left={x(side === 'start' ? span.startMs : span.endMs)}
                  label={t('keptRangeEdge')}
                  onPointerDown={begin({ kind: 'edge', spans: kept, index, side, atMs: side === 'start' ? span.startMs : span.endMs, moved: false })}
                  {...moveHandlers}
                />
              )),
            )}
            {props.player.proxyPercent !== null && (
              <div
                data-testid="proxy-progress"
                role="progressbar"
                aria-label={fillText(t('proxyMaking'), { percent: props.player.proxyPercent })}
                aria-valuemin={0}
                aria-valuemax={100}
                aria-valuenow={props.player.proxyPercent}
                class="ql-timeline-proxy-progress"
                style={{ width: `${props.player.proxyPercent}%` }}
              />
            )}
            <div data-testid="playhead" class="ql-timeline-playhead" style={{ left: px(x(playheadMs) - 1) }} />
          </>
        )}
      </div>
      {view && (
        <>
          <div class="ql-timeline-ruler">
            {ticks.map((ms) => (
              <span key={ms} class="ql-timeline-tick" style={{ left: px(x(ms)) }}>
                {tickLabel(ms, tickStepMs(view))}
              </span>
            ))}
          </div>
          {shownBands.length > 0 && (
            <div class="ql-timeline-bands">
              {shownBands.map((band) => {
                const chosen = 'ai' in band.target && selection?.kind === 'aiStep' && selection.index === band.target.ai;
                const origin = { startMs: band.startMs, endMs: band.endMs };
                const grip = (g: BandGrip) => begin({ kind: 'band', band: band.target, grip: g, origin, pointerMs: 0, moved: false });
                return (
                  <div
                    key={'ai' in band.target ? band.target.ai : band.target.manual}
                    data-testid={`band-${band.type}`}
                    dir="auto"
                    title={`${band.label} · ${formatClock(band.startMs)}–${formatClock(band.endMs)}`}
                    onPointerDown={grip('body')}
                    {...moveHandlers}
                    class={`ql-timeline-band ql-timeline-band-${band.type} ql-timeline-band-editable${chosen ? ' ql-timeline-band-chosen' : ''}`}
                    style={{ left: px(x(band.startMs)), width: px(Math.max(6, (band.endMs - band.startMs) / view.msPerPx)) }}
                  >
                    <span data-testid="band-start" onPointerDown={grip('start')} {...moveHandlers} class="ql-timeline-grip ql-timeline-grip-start" />
                    {band.label}
                    <span data-testid="band-end" onPointerDown={grip('end')} {...moveHandlers} class="ql-timeline-grip ql-timeline-grip-end" />
                  </div>
                );
              })}
            </div>
          )}
          {level > 0 && (
            <input
              type="range"
              tabIndex={-1}
              aria-hidden="true"
              min={0}
              max={Math.max(0, durationMs - visibleMs(view))}
              step={1}
              value={view.startMs}
              class="ql-timeline-scroll"
              onInput={(event) => timeline.scrollTo(Number(event.currentTarget.value))}
            />
          )}
        </>
      )}
      <div class="ql-timeline-footer">
        <span>{formatClock(view ? view.startMs : 0)}</span>
        <span data-testid="timeline-output" class="ql-timeline-output">
          <bdi>{t('outputShort')}</bdi> {formatClock(props.outputMs)}
        </span>
        <span>{formatClock(view ? Math.min(durationMs, view.startMs + visibleMs(view)) : durationMs)}</span>
      </div>
    </div>
  );
}

function tickLabel(ms: number, step: number): string {
  if (step >= 1000) return formatClock(ms);
  const seconds = ms / 1000;
  return `${Math.floor(seconds / 60)}:${(seconds % 60).toFixed(step >= 100 ? 1 : 2).padStart(step >= 100 ? 4 : 5, '0')}`;
}

function EdgeHandle(props: {
  left: number;
  label: string;
  onPointerDown: (event: JSX.TargetedPointerEvent<HTMLElement>) => void;
  onPointerMove: (event: PointerEvent) => void;
  onPointerUp: () => void;
  onPointerCancel: () => void;
}) {
  return (
    <div
      data-testid="kept-edge"
      title={props.label}
      onPointerDown={props.onPointerDown}
      onPointerMove={props.onPointerMove}
      onPointerUp={props.onPointerUp}
      onPointerCancel={props.onPointerCancel}
      class="ql-timeline-edge"
      style={{ left: `${(props.left - 5).toFixed(2)}px` }}
    >
      <div class="ql-timeline-edge-grip" />
    </div>
  );
}

/** Whether `span` holds all that `view` shows. */
function covers(span: SourceSpan, view: TimelineView | null): boolean {
  return view !== null && span.startMs <= view.startMs && span.endMs >= Math.min(view.durationMs, view.startMs + visibleMs(view));
}

/** The waveform's outline for the visible part of the view, in pixels of a 30 px high box; `levels` divide `span` equally. */
function wavePoints(levels: readonly number[], span: SourceSpan, view: TimelineView): string | null {
  if (levels.length === 0) return null;
  const n = levels.length;
  const bucketMs = (span.endMs - span.startMs) / n;
  if (!(bucketMs > 0)) return null;
  const first = Math.max(0, Math.floor((view.startMs - span.startMs) / bucketMs));
  const last = Math.min(n - 1, Math.ceil((view.startMs + visibleMs(view) - span.startMs) / bucketMs));
  if (last < first) return null;
  const top: string[] = [];
  const bottom: string[] = [];
  for (let i = first; i <= last; i += 1) {
    const xAt = xOfMs(view, span.startMs + (i + 0.5) * bucketMs).toFixed(1);
    const half = Math.max(0.5, Math.min(1, levels[i]!) * 15);
    top.push(`${xAt},${(15 - half).toFixed(1)}`);
    bottom.push(`${xAt},${(15 + half).toFixed(1)}`);
  }
  const startX = xOfMs(view, span.startMs + first * bucketMs).toFixed(1);
  const endX = xOfMs(view, span.startMs + (last + 1) * bucketMs).toFixed(1);
  return [`${startX},15`, ...top, `${endX},15`, ...bottom.reverse()].join(' ');
}

/** Zoom out, the zoom slider, zoom in, fit, snapping, and the hand-edit buttons: one Tab stop (plus the slider). */
function TimelineToolbar(props: { timeline: TimelineModel; model: PlayerModel; level: number; playheadMs: number; snapping: boolean }) {
  const { t, dir } = useI18n();
  const store = useEditStore();
  const { timeline, model } = props;
  const run = (command: Parameters<typeof runEditorCommand>[0]) => () => runEditorCommand(command, { store, player: model, timeline });
  const buttons: Array<{ label: string; title: string; onClick: () => void; pressed?: boolean }> = [
    { label: t('splitHere'), title: `${t('keySplit')} (S)`, onClick: run('split') },
    { label: t('markInButton'), title: `${t('keyMarks')} (I)`, onClick: run('markIn') },
    { label: t('markOutButton'), title: `${t('keyMarks')} (O)`, onClick: run('markOut') },
    { label: '−', title: `${t('timelineZoom')} (−)`, onClick: run('zoomOut') },
    { label: '+', title: `${t('timelineZoom')} (+)`, onClick: run('zoomIn') },
    { label: t('fitTimeline'), title: `${t('fitTimeline')} (0)`, onClick: run('zoomFit') },
    { label: t('snapLabel'), title: `${t('keySnap')} (N) · ${t('keySnapHold')} (Alt)`, onClick: run('toggleSnapping'), pressed: props.snapping },
    { label: '?', title: t('shortcutsTitle'), onClick: run('showShortcuts') },
  ];
  // The toolbar's own order follows the page direction, but it sits in the left-to-right timeline: arrows follow what is seen.
  const roving = useRoving(buttons.length, 'ltr');
  void dir;
  return (
    <div class="ql-timeline-toolbar">
      <div role="toolbar" aria-label={t('timelineLabel')} {...roving.groupProps} class="ql-timeline-tools">
        {buttons.map((button, i) => (
          <button
            key={button.title}
            type="button"
            title={button.title}
            aria-pressed={button.pressed}
            class={button.pressed ? 'ql-button-secondary ql-button-compact ql-timeline-tool-on' : 'ql-button-secondary ql-button-compact'}
            {...roving.itemProps(i)}
            onClick={button.onClick}
          >
            {button.label}
          </button>
        ))}
      </div>
      <input
        type="range"
        min={0}
        max={1000}
        step={1}
        value={Math.round(props.level * 1000)}
        aria-label={t('timelineZoom')}
        class="ql-timeline-zoom-slider"
        onInput={(event) => timeline.zoomToLevel(Number(event.currentTarget.value) / 1000, props.playheadMs)}
      />
    </div>
  );
}
