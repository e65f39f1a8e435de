// A probed ordinary video for tests: square pixels, no rotation, no offset.
import type { MediaInfo } from '../../bridge/media';

export function plainMedia(change: Partial<MediaInfo> = {}): MediaInfo {
  return {
    durationSec: 12.6,
    width: 1920,
    height: 1080,
    fps: 30,
    hasAudio: true,
    videoCodec: 'h264',
    hasVideo: true,
    coverArt: false,
    stillImage: false,
    damaged: false,
    rotation: 0,
    sampleAspect: 1,
    startSec: 0,
    colorTransfer: 'unknown',
    colorPrimaries: 'unknown',
    colorSpace: 'unknown',
    colorRange: 'unknown',
    ...change,
  };
}
