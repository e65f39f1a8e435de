// The render compiler: edit plans to an FFmpeg argument list and a subtitle
// document. Pure functions only: no DOM, bridge, network or clock.
export * from './model';
export { formatSeconds, formatNumber, roundHalfUp } from './numbers';
export { escapeFilterPath, escapeFilterOptionValue, quoteFilterGraphText, escapeCaptionText } from './escape';
export {
  buildSegments,
  complementOfCuts,
  placeCaptions,
  mapCaptionRange,
  overlapsSegment,
  zoomFor,
  gradeLutFor,
  placeTransitions,
} from './timeline';
export {
  LOOK_FILTERS,
  lookFilterFor,
  xfadeTransitionName,
  buildSegmentChains,
  buildPlainConcat,
  buildTransitionGraph,
} from './graph';
export { aspectRatioFor, frameSizeFor, evenFrameSize, encoderSettingsFor, buildRenderJob } from './job';
export { writeSubtitleDocument, captionStyleFor, subtitleStyleName, formatAssTime } from './subtitles';
export { writeSrt, formatSrtTime } from './srt';
export { buildFastRenderJob, lookPreviewParts, lookRgbStages, lookVignetteAngle, rgbStagesOfPlan, vignetteAngleOf } from './fast';
export { buildSmartRenderJob, smartRenderBlockers, frameRateFraction, SMART_RENDER_BLOCKERS, type SmartRenderBlocker, type SmartRenderJob, type SmartPlanParts } from './smart';
