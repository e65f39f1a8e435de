// The preview's picture as the render will frame it: the output frame's
// shape, which part of the source fills it (the preset's crop and the zoom's
// crop, from the compiler's own framing), and where and how large a caption
// sits in it (from the subtitle document's own style numbers). Pure numbers,
// in per cent of the frame box, so a view only has to place elements.
import { captionStyleFor, frameSizeFor, roundHalfUp, type FrameSize } from '../../render/index';
import { framingRect } from '../../render/geometry';

/** A box in per cent of the output frame's width (left, width) and height (top, height). */
export interface FrameBox {
  left: number;
  top: number;
  width: number;
  height: number;
}

export interface PreviewFrame {
  /** The output frame in pixels; its shape is the preview's shape. */
  frame: FrameSize;
  /** Where the whole source picture lies, so that the rendered part of it fills the frame. */
  picture: FrameBox;
  /** The rendered part of the source, in per cent of the source picture (for an outline over the source). */
  kept: FrameBox;
}

/**
 * What a render of `preset` at `quality` shows of a `source`-sized picture
 * with a zoom of `zoom`. A source without a picture size (sound only) is
 * framed as a picture of the frame's own size.
 */
export function previewFrame(preset: string, quality: string, source: FrameSize, zoom: number): PreviewFrame {
  const hasSize = source.width > 0 && source.height > 0;
  const frame = frameSizeFor(preset, quality, hasSize ? source : undefined);
  const shown = hasSize ? source : frame;
  const rect = framingRect(shown, zoom, frame);
  return {
    frame,
    picture: {
      left: ((0 - rect.x) / rect.width) * 100,
      top: ((0 - rect.y) / rect.height) * 100,
      width: (shown.width / rect.width) * 100,
      height: (shown.height / rect.height) * 100,
    },
    kept: {
      left: (rect.x / shown.width) * 100,
      top: (rect.y / shown.height) * 100,
      width: (rect.width / shown.width) * 100,
      height: (rect.height / shown.height) * 100,
    },
  };
}

/**
 * The caption font's em as a share of its line: subtitle sizes give the
 * height of a whole line (ascent + descent), CSS sizes the em. Captions
 * render in the fallback sans font here (DejaVu Sans: 2048 units to the em,
 * a line of 1901 + 483).
 */
export const CAPTION_EM_PER_LINE = 2048 / (1901 + 483);

export interface CaptionLayout {
  /** Font size (the em), line height and outline, in per cent of the frame height. */
  fontSize: number;
  lineHeight: number;
  outline: number;
  /** Drop shadow offset, in per cent of the frame height. */
  shadow: number;
  bold: boolean;
  /** Space below the caption, in per cent of the frame height; on either side, of the width. */
  bottom: number;
  side: number;
  /** Text colour, outline colour, and the box behind the text (glass style) or the shadow colour, as CSS. */
  color: string;
  outlineColor: string;
  /** An opaque box behind the text (the glass style) rather than an outline. */
  boxed: boolean;
  backColor: string;
}

/** "&HAABBGGRR" (alpha 0 = opaque) as a CSS rgba() colour. */
export function assColorToCss(value: string): string {
  const hex = /^&H([0-9A-Fa-f]{8})$/.exec(value)?.[1] ?? '00FFFFFF';
  const byte = (at: number) => parseInt(hex.slice(at, at + 2), 16);
  const alpha = 1 - byte(0) / 255;
  return `rgba(${byte(6)}, ${byte(4)}, ${byte(2)}, ${Number(alpha.toFixed(3))})`;
}

/** A caption of `style` in a frame of `frame`, laid out as the subtitle document lays it out. */
export function captionLayout(style: string, frame: FrameSize): CaptionLayout {
  const s = captionStyleFor(style, frame.height);
  const ofHeight = (px: number) => (px / frame.height) * 100;
  return {
    fontSize: ofHeight(s.fontSize * CAPTION_EM_PER_LINE),
    lineHeight: ofHeight(s.fontSize),
    outline: ofHeight(s.outline),
    shadow: ofHeight(1),
    bold: s.bold !== 0,
    // The document's bottom margin and side margins (8 % of the height, 60 pixels).
    bottom: ofHeight(roundHalfUp(frame.height * 0.08)),
    side: (60 / frame.width) * 100,
    color: assColorToCss(s.primary),
    // The document's outline colour for every style.
    outlineColor: 'rgba(0, 0, 0, 1)',
    boxed: s.borderStyle === 3,
    backColor: assColorToCss(s.back),
  };
}

/** Points along the vignette's radius; between them the gradient is linear, within a tenth of a level of the curve. */
const VIGNETTE_STOPS = 32;

/**
 * A look's vignette as a CSS background over the output frame: black whose
 * opacity is 1 − cos⁴(angle × d), d the distance from the centre over the
 * corner's (the gradient's "farthest-corner" circle). Black at opacity
 * 1 − f over a pixel leaves f × the pixel, as the render's vignette does.
 */
export function vignetteGradient(angle: number): string {
  const stops = Array.from({ length: VIGNETTE_STOPS + 1 }, (_, i) => {
    const d = i / VIGNETTE_STOPS;
    const kept = Math.cos(angle * d) ** 4;
    return `rgba(0, 0, 0, ${Number((1 - kept).toFixed(4))}) ${Number((d * 100).toFixed(3))}%`;
  });
  return `radial-gradient(circle farthest-corner at 50% 50%, ${stops.join(', ')})`;
}
