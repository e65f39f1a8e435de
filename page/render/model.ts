// The edit plan as it travels between the planning service, the editor and
// the compiler, plus the fixed identifier sets and the ready-made templates.

export const CAPTION_STYLES = ['none', 'clean', 'kinetic', 'glass_liquid'] as const;
export type CaptionStyle = (typeof CAPTION_STYLES)[number];

export const RENDER_PRESETS = ['youtube_16_9', 'shorts_9_16', 'tiktok_9_16', 'custom'] as const;
export type RenderPreset = (typeof RENDER_PRESETS)[number];

export const TRANSITION_KINDS = ['crossfade', 'wipe', 'slide'] as const;
export type TransitionKind = (typeof TRANSITION_KINDS)[number];

export const COLOR_LOOKS = ['cinematic', 'vintage', 'vibrant', 'noir', 'warm', 'cool'] as const;
export type ColorLook = (typeof COLOR_LOOKS)[number];

// "original" keeps the source's own size and frame rate, and lets a cut-only
// edit be copied from the source instead of re-encoded.
export const QUALITIES = ['1080p', '4k', '4k_hdr', 'original'] as const;
export type Quality = (typeof QUALITIES)[number];

export const LANGUAGES = ['en', 'ar'] as const;
export type Language = (typeof LANGUAGES)[number];

/** Half-open stretch of the source, in milliseconds of source time. */
export interface MediaRange {
  mediaAssetId: string;
  startMs: number;
  endMs: number;
}

export interface CutStep {
  type: 'cut';
  range: MediaRange;
}

export interface KeepStep {
  type: 'keep';
  range: MediaRange;
}

export interface ZoomStep {
  type: 'zoom';
  range: MediaRange;
  intensity: number;
}

export interface CaptionStep {
  type: 'caption';
  range: MediaRange;
  style: CaptionStyle;
  text?: string;
}

export interface GradeStep {
  type: 'grade';
  range: MediaRange;
  /** Any string; names outside COLOR_LOOKS render the cinematic look. */
  lut: string;
}

export interface TransitionStep {
  type: 'transition';
  /** Output time of the cut point the transition belongs to. */
  atMs: number;
  kind: TransitionKind;
  durationMs: number;
}

export type PlanStep = CutStep | KeepStep | ZoomStep | CaptionStep | GradeStep | TransitionStep;
export type PlanStepType = PlanStep['type'];
export type RangeStep = Exclude<PlanStep, TransitionStep>;

export interface EditPlan {
  id: string;
  projectId: string;
  versionId: string;
  parentVersionId: string | null;
  steps: PlanStep[];
  renderPreset: RenderPreset;
  createdAt: string;
  /** Set on plans from the planning service. */
  modelUsed?: string;
}

export interface TemplateRules {
  avgShotDurationSec: number;
  cutFrequency: number;
  silenceGapMs: number;
  zoomIntensity: number;
  brollDensity: number;
  captionStyle: CaptionStyle;
  energyCurve: number[];
}

export interface PlanTemplate {
  id: string;
  thumbnail: string;
  renderPreset: RenderPreset;
  rules: TemplateRules;
}

/** The ready-made styles, in display order. */
export const PLAN_TEMPLATES: readonly PlanTemplate[] = [
  {
    id: 'story_vlog',
    thumbnail: 'story_vlog',
    renderPreset: 'youtube_16_9',
    rules: {
      avgShotDurationSec: 4,
      cutFrequency: 0.5,
      silenceGapMs: 350,
      zoomIntensity: 1.35,
      brollDensity: 0.35,
      captionStyle: 'kinetic',
      energyCurve: [0.4, 0.55, 0.5, 0.7, 0.65, 0.85, 0.8, 1],
    },
  },
  {
    id: 'cinematic_trailer',
    thumbnail: 'cinematic_trailer',
    renderPreset: 'youtube_16_9',
    rules: {
      avgShotDurationSec: 2.8,
      cutFrequency: 0.65,
      silenceGapMs: 200,
      zoomIntensity: 1.2,
      brollDensity: 0.2,
      captionStyle: 'kinetic',
      energyCurve: [0.3, 0.4, 0.6, 0.55, 0.75, 0.7, 0.9, 1],
    },
  },
  {
    id: 'clean_short',
    thumbnail: 'clean_short',
    renderPreset: 'shorts_9_16',
    rules: {
      avgShotDurationSec: 5,
      cutFrequency: 0.35,
      silenceGapMs: 500,
      zoomIntensity: 1.1,
      brollDensity: 0.1,
      captionStyle: 'clean',
      energyCurve: [0.5, 0.5, 0.55, 0.5, 0.6, 0.55, 0.6, 0.55],
    },
  },
  {
    id: 'podcast_longform',
    thumbnail: 'podcast_longform',
    renderPreset: 'youtube_16_9',
    rules: {
      avgShotDurationSec: 8,
      cutFrequency: 0.2,
      silenceGapMs: 250,
      zoomIntensity: 1.05,
      brollDensity: 0.05,
      captionStyle: 'clean',
      energyCurve: [0.5, 0.55, 0.5, 0.55, 0.5, 0.55, 0.5, 0.55],
    },
  },
];

/** A word of a transcript, in milliseconds of source time. */
export interface TranscriptWord {
  text: string;
  startMs: number;
  endMs: number;
}

/** One kept stretch of the source placed on the output timeline. */
export interface TimelineSegment {
  inStartMs: number;
  /** Absent: the segment runs to the end of the source. */
  inEndMs?: number | undefined;
  outStartMs: number;
}

/** A caption on the output timeline. */
export interface CaptionCue {
  startMs: number;
  endMs: number;
  text: string;
  style: string;
}

export interface TransitionPlacement {
  kind: TransitionKind;
  durationMs: number;
  /** Output end of the segment before the boundary. */
  atMs: number;
}

export interface FilterGraph {
  chains: string[];
  videoLabel: string;
  audioLabel: string;
}

export interface StreamPair {
  v: string;
  a: string;
}

export interface FrameSize {
  width: number;
  height: number;
}

export interface RenderSettings {
  preset: RenderPreset;
  quality: Quality;
  /** 30 when absent. */
  fps?: number | undefined;
  burnCaptions: boolean;
  /** Fast, lower-quality encode; false when absent. */
  proxy?: boolean | undefined;
}

export interface RenderRequest {
  inputPath: string;
  outputPath: string;
  plan: EditPlan;
  render: RenderSettings;
  sourceDurationSec?: number | undefined;
  /** Read only for the "custom" preset. */
  sourceDimensions?: FrameSize | undefined;
  assPath?: string | undefined;
  /**
   * `hasAudio` of the probed source. False makes every segment's sound
   * silence of the segment's length, so sources without an audio stream
   * still render with an AAC track.
   */
  sourceHasAudio?: boolean | undefined;
  /**
   * The imported source as probed. With it the compiler keeps every range
   * inside the real content, squares non-square pixels, renders sound-only
   * files over their cover picture or a dark frame, and picks the 4k_hdr
   * colour handling from the source's own transfer.
   */
  sourceInfo?: SourceInfo | undefined;
  /**
   * 3D LUT files (.cube) baked from the RGB stages of looks, keyed by the
   * stage's filter text. Only the fast job reads them; a stage without one
   * is rendered as written.
   */
  lookLuts?: Readonly<Record<string, string>> | undefined;
  /** Logical processors of the machine; only the fast job reads it, to size FFmpeg's threads. */
  cpuCount?: number | undefined;
}

/**
 * What the compiler reads of the probed source; the editor passes the
 * `MediaInfo` of its import, which has these fields and more.
 */
export interface SourceInfo {
  durationSec: number;
  hasVideo: boolean;
  hasAudio: boolean;
  coverArt: boolean;
  sampleAspect: number;
  startSec: number;
  colorTransfer: string;
  colorPrimaries: string;
  colorSpace: string;
  colorRange: string;
  /** Shown size of the picture; with it the framing is computed in source pixels. */
  width?: number | undefined;
  height?: number | undefined;
  /** Index of the picture among the file's video streams (a cover picture may come first). */
  videoStream?: number | undefined;
  /** Where the sound starts and how long it lasts, in seconds from the first frame of the picture. */
  soundStartSec?: number | undefined;
  soundDurationSec?: number | undefined;
  /** FFprobe's pixel format name of the picture. */
  pixelFormat?: string | undefined;
  /** FFprobe's field order: "progressive", "tt", "bb", "tb", "bt" or "unknown". */
  fieldOrder?: string | undefined;
  /**
   * False when seeking into the file cannot be trusted (MPEG transport and
   * program streams, whose timestamps wrap and jump): the fast job then
   * decodes it from the start, as the exact job does.
   */
  seekable?: boolean | undefined;
  /** FFprobe's codec name of the picture ("h264", "hevc", …); only smart render reads it. */
  videoCodec?: string | undefined;
  /** Frames per second of the picture; smart render, and the "original" quality's frame rate. */
  fps?: number | undefined;
  /** The picture's frame rate as "num/den" when it is constant; the graded fast job needs one. */
  constantFrameRate?: string | undefined;
  /** Degrees the picture is turned for showing; smart render copies only unturned pictures. */
  rotation?: number | undefined;
}

export interface EncoderSettings {
  vcodec: string;
  crf: number;
  preset: string;
  pixFmt: string;
  extra: string[];
}

export interface RenderJob {
  args: string[];
  outputPath: string;
  /**
   * Length of the rendered video in whole milliseconds, transitions included
   * (they overlap extensions, so the kept stretches still play back to back).
   * 0 when a segment runs to the end of a source of unknown length.
   */
  outputMs: number;
  ass?: { path: string; content: string } | undefined;
  /**
   * The same render with its picture graded outside FFmpeg's filters, where
   * the source and the look allow it: `decoder` (FFmpeg's arguments up to
   * the output, which the runner adds) writes the source's raw frames,
   * `stage` (quarlo-look-stage's arguments) grades them through the look's
   * YUV table, and `args` encodes, reading the graded frames as pipe:0.
   */
  lookStage?: LookStageJob | undefined;
}

export interface LookStageJob {
  args: string[];
  decoder: string[];
  stage: string[];
}

export interface SubtitleStyle {
  fontSize: number;
  outline: number;
  bold: number;
  primary: string;
  back: string;
  borderStyle: number;
}

/** What the graph builders need to know about the source beyond the plan. */
export interface GraphOptions {
  /** False: segments take their sound from generated silence. */
  sourceHasAudio?: boolean | undefined;
  /**
   * Where the content starts in FFmpeg's timeline of the input, in ms; added
   * to every trim so that plan time 0 is the first frame. 0 when absent.
   */
  sourceStartMs?: number | undefined;
  /** The stored pixels are not square: widen them to their shape before framing. */
  squarePixels?: boolean | undefined;
  /**
   * Where the picture comes from: the input's video (the default), its cover
   * image held for the segment's length, or a plain dark frame.
   */
  picture?: 'video' | 'cover' | 'dark' | undefined;
  /** Where a segment reads its picture and sound; the whole first input when absent. */
  segmentSource?: ((segment: TimelineSegment, index: number) => SegmentSource) | undefined;
  /** The filters written for a look name; the look table's text when absent. */
  lookText?: ((name: string) => string) | undefined;
  /**
   * The picture's size as shown (pixels squared, turned upright). With it the
   * zoom and the framing are one crop in whole, even source pixels, made in
   * `workFormat`, before the only scaling; without it they are written as
   * FFmpeg expressions.
   */
  sourceSize?: FrameSize | undefined;
  /** Pixel format every segment is brought to before its crop; "yuv420p" when absent. */
  workFormat?: string | undefined;
  /** Which of the input's video streams is the picture (a cover picture may come first); 0 when absent. */
  videoStream?: number | undefined;
  /**
   * Where the input's sound lies in plan time, when it starts after the
   * picture or ends before it: the stretches of a segment without sound are
   * filled with silence, so sound and picture keep the same start and length.
   */
  soundSpan?: { startMs: number; endMs: number } | undefined;
  /** Filter that deinterlaces the picture, written first in every video chain. */
  deinterlace?: string | undefined;
}

/** An input of the FFmpeg run that a segment is cut from. */
export interface SegmentSource {
  /** Input stream labels, e.g. "[2:v]" and "[2:a]". */
  video: string;
  audio: string;
  /** Source time, in whole milliseconds, at which this input's timestamps start. */
  offsetMs: number;
  /** The same for the input the sound comes from, when it is another one; `offsetMs` when absent. */
  audioOffsetMs?: number | undefined;
  /**
   * Set when `video` is already graded, whole frames in the work format
   * through the look's leading filters: what is left of the look, written
   * after the framing crop in place of the look ("" when nothing is).
   */
  lookRest?: string | undefined;
}
