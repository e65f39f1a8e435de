import { describe, expect, it } from 'vitest';
import fc from 'fast-check';

import { parseFrameRate, readMediaInfo, type MediaInfo } from './media';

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

const NOTHING: MediaInfo = { durationSec: 0, width: 0, height: 0, fps: 0, hasAudio: false, videoCodec: 'unknown' };

describe('readMediaInfo', () => {
  it('reads a video with sound', () => {
    expect(readMediaInfo(PROBE)).toEqual({
      durationSec: 12.48,
      width: 1920,
      height: 1080,
      fps: 29.97,
      hasAudio: true,
      videoCodec: 'h264',
    });
  });

  it.each<[string, unknown, Partial<MediaInfo>]>([
    ['no streams and no format', {}, {}],
    ['null streams', { streams: null, format: null }, {}],
    [
      'an audio-only file',
      { streams: [{ codec_type: 'audio', codec_name: 'mp3' }], format: { duration: '3.5' } },
      { hasAudio: true, durationSec: 3.5 },
    ],
    ['a format without duration', { format: { size: '10' } }, {}],
    ['an empty duration', { format: { duration: '' } }, {}],
    ['a numeric duration', { format: { duration: 7.25 } }, { durationSec: 7.25 }],
    ['a duration with trailing text', { format: { duration: '  4.5s' } }, { durationSec: 4.5 }],
    ['a duration with no number', { format: { duration: 'N/A' } }, { durationSec: Number.NaN }],
    [
      'avg_frame_rate 0/0 is used even though r_frame_rate is set',
      { streams: [{ codec_type: 'video', avg_frame_rate: '0/0', r_frame_rate: '25/1' }] },
      { fps: 0 },
    ],
    [
      'r_frame_rate when avg_frame_rate is absent',
      { streams: [{ codec_type: 'video', r_frame_rate: '24000/1001' }] },
      { fps: 23.98 },
    ],
    [
      'r_frame_rate when avg_frame_rate is null',
      { streams: [{ codec_type: 'video', avg_frame_rate: null, r_frame_rate: '25/1' }] },
      { fps: 25 },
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
      { videoCodec: 'mjpeg', width: 320, height: 240 },
    ],
    [
      'null fields of the video stream',
      { streams: [{ codec_type: 'video', codec_name: null, width: null, height: null }] },
      {},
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
          format: fc.oneof(fc.record({ duration: fc.jsonValue() }), fc.jsonValue()),
        },
        { requiredKeys: [] },
      ),
    );
    fc.assert(
      fc.property(probeLike, (probe) => {
        const info = readMediaInfo(JSON.stringify(probe));
        for (const key of ['durationSec', 'width', 'height', 'fps'] as const) expect(typeof info[key]).toBe('number');
        expect(typeof info.hasAudio).toBe('boolean');
        expect(typeof info.videoCodec).toBe('string');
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
