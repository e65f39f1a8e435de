import { readFileSync } from 'node:fs';
import { describe, expect, it } from 'vitest';
import fc from 'fast-check';

import { mediaProblemOf, parseFrameRate, readMediaInfo, type MediaInfo, type MediaProblemKind } from './media';

describe('parseFrameRate', () => {
  it.each([
    ['30000/1001', 29.97],
    ['24000/1001', 23.98],
    ['60000/1001', 59.94],
    ['25/1', 25],
    ['1/2/3', 0.5],
    [' 50 / 2 ', 25],
    ['1/8', 0.13], // 0.125: the half goes up
    ['-1/8', -0.12], // towards positive infinity, also below zero
    ['30', 0],
    ['0/0', 0],
    ['25/0', 0],
    ['0/1', 0],
    ['/1', 0],
    ['25/', 0],
    ['abc/1', 0],
    ['25/x', 0],
    ['', 0],
    [null, 0],
    [undefined, 0],
  ])('%j gives %d', (text, fps) => {
    expect(parseFrameRate(text)).toBe(fps);
  });
});

// Trimmed from real ffprobe output of a generated clip.
const PROBE = JSON.stringify({
  streams: [
    { index: 0, codec_name: 'h264', codec_type: 'video', width: 1920, height: 1080, r_frame_rate: '30000/1001', avg_frame_rate: '30000/1001' },
    { index: 1, codec_name: 'aac', codec_type: 'audio', r_frame_rate: '0/0', avg_frame_rate: '0/0' },
  ],
  format: { filename: 'clip.mp4', duration: '12.480000', size: '1048576' },
});

const NOTHING: MediaInfo = {
  durationSec: 0,
  width: 0,
  height: 0,
  fps: 0,
  hasAudio: false,
  videoCodec: 'unknown',
  hasVideo: false,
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
  videoStream: 0,
  pixelFormat: 'unknown',
  fieldOrder: 'unknown',
  seekable: true,
};
const VIDEO = { hasVideo: true };

describe('readMediaInfo', () => {
  it('reads a video with sound', () => {
    expect(readMediaInfo(PROBE)).toEqual({
      ...NOTHING,
      durationSec: 12.48,
      width: 1920,
      height: 1080,
      fps: 29.97,
      constantFrameRate: '30000/1001',
      hasAudio: true,
      audioCodec: 'aac',
      videoCodec: 'h264',
      hasVideo: true,
    });
  });

  it.each<[string, unknown, Partial<MediaInfo>]>([
    ['no streams and no format', {}, {}],
    ['null streams', { streams: null, format: null }, {}],
    [
      'an audio-only file',
      { streams: [{ codec_type: 'audio', codec_name: 'mp3' }], format: { duration: '3.5' } },
      { hasAudio: true, audioCodec: 'mp3', durationSec: 3.5 },
    ],
    ['a format without duration', { format: { size: '10' } }, {}],
    ['an empty duration', { format: { duration: '' } }, {}],
    ['a numeric duration', { format: { duration: 7.25 } }, { durationSec: 7.25 }],
    ['a duration with trailing text', { format: { duration: '  4.5s' } }, { durationSec: 4.5 }],
    ['a duration with no number', { format: { duration: 'N/A' } }, { durationSec: Number.NaN }],
    [
      'avg_frame_rate 0/0 is used even though r_frame_rate is set',
      { streams: [{ codec_type: 'video', avg_frame_rate: '0/0', r_frame_rate: '25/1' }] },
      { fps: 0, ...VIDEO },
    ],
    [
      'r_frame_rate when avg_frame_rate is absent',
      { streams: [{ codec_type: 'video', r_frame_rate: '24000/1001' }] },
      { fps: 23.98, ...VIDEO },
    ],
    [
      'r_frame_rate when avg_frame_rate is null',
      { streams: [{ codec_type: 'video', avg_frame_rate: null, r_frame_rate: '25/1' }] },
      { fps: 25, ...VIDEO },
    ],
    [
      'the first video stream wins',
      {
        streams: [
          { codec_type: 'data' },
          { codec_type: 'video', codec_name: 'mjpeg', width: 320, height: 240 },
          { codec_type: 'video', codec_name: 'h264', width: 1920, height: 1080 },
        ],
      },
      { videoCodec: 'mjpeg', width: 320, height: 240, ...VIDEO },
    ],
    [
      'null fields of the video stream',
      { streams: [{ codec_type: 'video', codec_name: null, width: null, height: null }] },
      VIDEO,
    ],
    ['a JSON value that is not an object', 42, {}],
  ])('reads %s', (_name, probe, expected) => {
    expect(readMediaInfo(JSON.stringify(probe))).toEqual({ ...NOTHING, ...expected });
  });

  it('fails with the parser error on text that is not JSON', () => {
    expect(() => readMediaInfo('')).toThrow(SyntaxError);
    expect(() => readMediaInfo('{"streams": [')).toThrow(SyntaxError);
  });

  it('never fails on JSON of any shape and always yields the declared field types', () => {
    const streamLike = fc.record(
      {
        codec_type: fc.oneof(fc.constantFrom('video', 'audio', 'data'), fc.jsonValue()),
        codec_name: fc.jsonValue(),
        width: fc.jsonValue(),
        height: fc.jsonValue(),
        sample_aspect_ratio: fc.oneof(fc.constantFrom('64:45', '0:1', '1:0', ':'), fc.jsonValue()),
        side_data_list: fc.oneof(fc.constant([{ rotation: -90 }]), fc.jsonValue()),
        tags: fc.oneof(fc.record({ rotate: fc.jsonValue(), DURATION: fc.oneof(fc.constant('01:02:03.5'), fc.jsonValue()) }), fc.jsonValue()),
        disposition: fc.oneof(fc.constant({ attached_pic: 1 }), fc.jsonValue()),
        start_time: fc.jsonValue(),
        duration: fc.jsonValue(),
        bit_rate: fc.jsonValue(),
        avg_frame_rate: fc.oneof(fc.constantFrom('30000/1001', '0/0', '25/1', '/'), fc.jsonValue()),
        r_frame_rate: fc.jsonValue(),
      },
      { requiredKeys: [] },
    );
    const probeLike = fc.oneof(
      fc.jsonValue(),
      fc.record(
        {
          streams: fc.oneof(fc.array(fc.oneof(streamLike, fc.jsonValue())), fc.jsonValue()),
          format: fc.oneof(
            fc.record({ duration: fc.jsonValue(), start_time: fc.jsonValue(), size: fc.jsonValue(), format_name: fc.oneof(fc.constantFrom('png_pipe', 'mov,mp4,m4a,3gp,3g2,mj2'), fc.jsonValue()) }),
            fc.jsonValue(),
          ),
        },
        { requiredKeys: [] },
      ),
    );
    fc.assert(
      fc.property(probeLike, (probe) => {
        const info = readMediaInfo(JSON.stringify(probe));
        for (const [key, value] of Object.entries(NOTHING)) expect(typeof info[key as keyof MediaInfo]).toBe(typeof value);
      }),
    );
    fc.assert(
      fc.property(fc.string(), (text) => {
        try {
          readMediaInfo(text);
        } catch (error) {
          expect(error).toBeInstanceOf(SyntaxError);
        }
      }),
    );
  });
});

// FFprobe's real answers for clips tools/make-media-variants.sh writes
// (regenerate with tools/capture-probe-fixtures.sh).
const fixture = (name: string) => readFileSync(new URL(`./fixtures/${name}.json`, import.meta.url), 'utf8');
const CLIP = {
  ...NOTHING, durationSec: 3, width: 384, height: 216, fps: 30, constantFrameRate: '30/1', hasAudio: true, audioCodec: 'aac', videoCodec: 'h264', hasVideo: true,
  soundStartSec: 0, soundDurationSec: 3, pixelFormat: 'yuv420p', fieldOrder: 'progressive',
};

describe('readMediaInfo on real files', () => {
  it.each<[string, MediaInfo, MediaProblemKind | undefined]>([
    ['plain', CLIP, undefined],
    // Stored 216 × 384, turned upright for display.
    ['rotated', { ...CLIP, rotation: 90 }, undefined],
    // 720 × 576 stored with 64:45 pixels.
    ['anamorphic', { ...CLIP, width: 1024, height: 576, sampleAspect: 64 / 45 }, undefined],
    // Container: starts at 9.978 s and lasts 13 s; the video starts 22 ms later and lasts 3 s.
    // The sound starts 22 ms before the picture.
    ['offset', { ...CLIP, startSec: 10 - 9.978, soundStartSec: 9.978 - 10, soundDurationSec: 3.021333 }, undefined],
    // The container lasts the 8 s of the second audio track.
    ['dual-audio', CLIP, undefined],
    // Matroska's DURATION tag says where the video ends (3.021 s), not how long it lasts.
    ['matroska', { ...CLIP, startSec: 0.021, soundStartSec: -0.021, soundDurationSec: 3.021 }, undefined],
    ['tiny', { ...CLIP, durationSec: 0.2, soundDurationSec: 0.2 }, undefined],
    ['hdr10', { ...CLIP, videoCodec: 'hevc', colorTransfer: 'smpte2084', colorPrimaries: 'bt2020', colorSpace: 'bt2020nc', colorRange: 'tv', pixelFormat: 'yuv420p10le' }, undefined],
    ['cover-art', { ...NOTHING, durationSec: 3.024, width: 384, height: 216, hasAudio: true, audioCodec: 'mp3', videoCodec: 'png', coverArt: true, colorRange: 'pc', pixelFormat: 'rgb24' }, undefined],
    ['audio-only', { ...NOTHING, durationSec: 3, hasAudio: true, audioCodec: 'aac' }, undefined],
    ['still', { ...NOTHING, width: 384, height: 216, fps: 25, constantFrameRate: '25/1', videoCodec: 'png', stillImage: true, colorRange: 'pc', pixelFormat: 'rgb24' }, 'still_image'],
    // 40 % of the file behind an index that describes all of it.
    ['truncated', { ...CLIP, damaged: true }, 'damaged'],
  ])('%s', (name, expected, problem) => {
    const info = readMediaInfo(fixture(name));
    const near = (value: number | undefined) => (value === undefined ? undefined : expect.closeTo(value, 9));
    expect(info).toEqual({ ...expected, startSec: near(expected.startSec), soundStartSec: near(expected.soundStartSec) });
    expect(mediaProblemOf(info)).toBe(problem);
  });

  it.each<[string, unknown, number]>([
    ['the older rotate tag', { tags: { rotate: '270' } }, 270],
    ['a display matrix turning the other way', { side_data_list: [{ side_data_type: 'Display Matrix', rotation: -90 }] }, 270],
    ['a display matrix over the tag', { side_data_list: [{ rotation: 180 }], tags: { rotate: '90' } }, 180],
  ])('reads rotation from %s', (_name, fields, rotation) => {
    const probe = { streams: [{ codec_type: 'video', width: 720, height: 576, sample_aspect_ratio: '64:45', ...(fields as object) }] };
    const info = readMediaInfo(JSON.stringify(probe));
    expect(info.rotation).toBe(rotation);
    // The pixel shape widens the stored width before the turn.
    expect([info.width, info.height]).toEqual(rotation === 180 ? [1024, 576] : [576, 1024]);
  });

  it('refuses a file with neither picture nor sound', () => {
    expect(mediaProblemOf(readMediaInfo(JSON.stringify({ streams: [{ codec_type: 'data' }], format: { duration: '4' } })))).toBe('no_media');
  });
});
