// The preview's pictures: a video, painted through its look's colour table
// where the web view can (else coloured by a CSS approximation), and during
// a transition the stretch blended out of, as a second video running in
// step with the first.
import type { Ref } from 'preact';
import { useCallback, useEffect, useRef, useState } from 'preact/hooks';
import type { Style } from '../common/styles';
import { LookPainter, loadLookTable } from './lookTable';
import type { TransitionMoment } from './schedule';

/** CSS stand-ins for the render's colour looks: close, not exact. */
export const LOOK_CSS_FILTERS: Record<string, string> = {
  cinematic: 'contrast(1.12) saturate(0.88) sepia(0.08)',
  vintage: 'sepia(0.35) contrast(0.92) saturate(0.8) brightness(1.03)',
  vibrant: 'saturate(1.45) contrast(1.06)',
  noir: 'grayscale(1) contrast(1.2)',
  warm: 'sepia(0.18) saturate(1.15) hue-rotate(-8deg)',
  cool: 'saturate(0.92) hue-rotate(12deg) brightness(1.02)',
};

/** How a look is drawn: not at all (no look), through its table, or approximated in CSS. */
export type LookDrawing = 'none' | 'table' | 'css';

const painters = new WeakMap<HTMLCanvasElement, LookPainter | null>();

function painterFor(canvas: HTMLCanvasElement): LookPainter | null {
  if (!painters.has(canvas)) painters.set(canvas, LookPainter.create(canvas));
  return painters.get(canvas) ?? null;
}

type FrameCallbackVideo = HTMLVideoElement & { requestVideoFrameCallback?: (callback: () => void) => number; cancelVideoFrameCallback?: (id: number) => void };

/**
 * Paints every frame `video` presents into `canvas` through `look`'s table.
 * Answers 'table' once a frame has been painted, 'css' while it cannot be
 * (no WebGL 2, no table, a video the page may not read, or not yet).
 */
function useLookPainting(video: HTMLVideoElement | null, canvas: HTMLCanvasElement | null, look: string | null, url: string | null): LookDrawing {
  const [drawing, setDrawing] = useState<LookDrawing>('none');
  useEffect(() => {
    if (!look) {
      setDrawing('none');
      return;
    }
    setDrawing('css');
    const painter = video && canvas ? painterFor(canvas) : null;
    if (!video || !painter) return;
    let alive = true;
    let refused = false;
    let frameRequest: number | null = null;
    const paint = () => {
      if (!alive || refused) return;
      const painted = painter.paint(video);
      if (painted === 'refused') {
        refused = true;
        setDrawing('css');
      } else if (painted) {
        setDrawing('table');
      }
    };
    const followFrames = () => {
      const frames = video as FrameCallbackVideo;
      if (typeof frames.requestVideoFrameCallback !== 'function') return;
      frameRequest = frames.requestVideoFrameCallback(() => {
        paint();
        if (alive) followFrames();
      });
    };
    // A seek or a load shows a new frame; a frame callback may come before it is ready to upload.
    const paintSoon = () => requestAnimationFrame(paint);
    const events = ['seeked', 'loadeddata', 'playing', 'timeupdate'];
    for (const name of events) video.addEventListener(name, paintSoon);
    void loadLookTable(look).then((table) => {
      if (!alive || !table) return;
      painter.setTable(table);
      paint();
      followFrames();
    });
    return () => {
      alive = false;
      for (const name of events) video.removeEventListener(name, paintSoon);
      const frames = video as FrameCallbackVideo;
      if (frameRequest !== null && typeof frames.cancelVideoFrameCallback === 'function') frames.cancelVideoFrameCallback(frameRequest);
    };
  }, [video, canvas, look, url]);
  return drawing;
}

export interface PictureProps {
  url: string | null;
  look: string | null;
  /** Where the video sits in the frame box while previewing. */
  box: Style;
  className: string;
  videoRef?: Ref<HTMLVideoElement>;
  muted?: boolean;
  autoPlay?: boolean;
  testId: string;
  onClick?: () => void;
  onDrawing?: (drawing: LookDrawing) => void;
}

/** One video and, over it, its look drawn through the table. */
export function Picture(props: PictureProps) {
  const [video, setVideo] = useState<HTMLVideoElement | null>(null);
  const [canvas, setCanvas] = useState<HTMLCanvasElement | null>(null);
  const drawing = useLookPainting(video, canvas, props.look, props.url);
  const { onDrawing } = props;
  useEffect(() => onDrawing?.(drawing), [drawing, onDrawing]);
  const videoRef = props.videoRef;
  // One callback for the element's whole life: a new one each render would be called with null and the element again.
  const attach = useCallback(
    (element: HTMLVideoElement | null) => {
      setVideo(element);
      if (typeof videoRef === 'function') videoRef(element);
      else if (videoRef) videoRef.current = element;
    },
    [videoRef],
  );
  return (
    <>
      <video
        ref={attach}
        data-testid={props.testId}
        data-look-drawing={drawing}
        // The listener answers the page's own origin, so the frames can be read for the look's table.
        crossOrigin="anonymous"
        src={props.url ?? undefined}
        preload="auto"
        autoPlay={props.autoPlay}
        muted={props.muted}
        playsInline
        class={props.className}
        style={{ ...props.box, filter: drawing === 'css' && props.look ? LOOK_CSS_FILTERS[props.look] ?? LOOK_CSS_FILTERS.cinematic : undefined }}
        onClick={props.onClick}
      />
      {props.look && (
        <canvas ref={setCanvas} class={`${props.className} ql-player-look`} data-testid={`${props.testId}-look`} hidden={drawing !== 'table'} style={props.box} />
      )}
    </>
  );
}

/** How the outgoing picture lies over the incoming one for each kind of transition, as the render draws them. */
export function outgoingStyle(moment: TransitionMoment): Style {
  const gone = `${(moment.progress * 100).toFixed(3)}%`;
  if (moment.kind === 'wipe') return { clipPath: `inset(0 ${gone} 0 0)` };
  if (moment.kind === 'slide') return { transform: `translateX(-${gone})` };
  return { opacity: 1 - moment.progress };
}

/** The incoming picture's place in a slide: it comes in from the right. */
export function incomingStyle(moment: TransitionMoment | null): Style | undefined {
  if (!moment || moment.kind !== 'slide') return undefined;
  return { transform: `translateX(${((1 - moment.progress) * 100).toFixed(3)}%)` };
}

export interface OutgoingPictureProps {
  url: string | null;
  /** The transition on screen, or null; then the picture waits, hidden, at `waitSourceMs`. */
  moment: TransitionMoment | null;
  waitSourceMs: number | null;
  playing: boolean;
  look: string | null;
  box: Style;
  className: string;
}

/** The stretch a transition blends out of: a muted second video kept at the outgoing source time. */
export function OutgoingPicture(props: OutgoingPictureProps) {
  const ref = useRef<HTMLVideoElement | null>(null);
  const sourceMs = props.moment ? props.moment.outgoingSourceMs : props.waitSourceMs;
  const running = props.moment !== null && props.playing;
  useEffect(() => {
    const video = ref.current;
    if (!video || sourceMs === null) return;
    const target = sourceMs / 1000;
    if (running) {
      // Playing along: only a drift of a few frames is corrected, by a seek.
      if (Math.abs(video.currentTime - target) > 0.12) video.currentTime = target;
      if (video.paused) void video.play().catch(() => undefined);
    } else {
      if (!video.paused) video.pause();
      if (Math.abs(video.currentTime - target) > 0.0005) video.currentTime = target;
    }
  }, [sourceMs, running]);
  return (
    <div
      class="ql-player-layer"
      data-testid="preview-outgoing"
      hidden={props.moment === null}
      style={props.moment ? outgoingStyle(props.moment) : undefined}
    >
      <Picture url={props.url} look={props.look} box={props.box} className={props.className} muted testId="player-video-outgoing" videoRef={ref} />
    </div>
  );
}
