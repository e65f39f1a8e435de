// The files people have, in the player: each common camera, phone and export
// format is imported and either plays in the web view or says plainly that
// it can't be previewed. It never sits blank.
import { execFileSync } from 'node:child_process';
import { mkdirSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { expect, inject, it } from 'vitest';
import { App, freshProfile, journey, LocalCloud, resultsDir, scratchDir } from '../harness';

const media = inject('media');
const dir = scratchDir(media.workDir, 'codecs');
let cloud: LocalCloud;
let app: App;

interface Format {
  name: string;
  file: string;
  /** What the editor's details line names as the picture's codec. */
  codec: string;
  encode: string[];
  /** The web view must play it: the packages installed for it are the project's own. */
  mustPlay: boolean;
}

const FORMATS: Format[] = [
  { name: 'H.264 + AAC (MP4)', file: 'h264.mp4', codec: 'h264', mustPlay: true, encode: ['-c:v', 'libx264', '-preset', 'ultrafast', '-pix_fmt', 'yuv420p', '-c:a', 'aac'] },
  { name: 'HEVC + AAC (MP4, phone)', file: 'hevc.mp4', codec: 'hevc', mustPlay: true, encode: ['-c:v', 'libx265', '-preset', 'ultrafast', '-tag:v', 'hvc1', '-pix_fmt', 'yuv420p', '-c:a', 'aac', '-x265-params', 'log-level=error'] },
  { name: 'VP9 + Opus (WebM)', file: 'vp9.webm', codec: 'vp9', mustPlay: true, encode: ['-c:v', 'libvpx-vp9', '-deadline', 'realtime', '-cpu-used', '8', '-c:a', 'libopus'] },
  { name: 'AV1 + Opus (WebM)', file: 'av1.webm', codec: 'av1', mustPlay: false, encode: ['-c:v', 'libsvtav1', '-preset', '12', '-pix_fmt', 'yuv420p', '-c:a', 'libopus'] },
  { name: 'ProRes + PCM (MOV, editing export)', file: 'prores.mov', codec: 'prores', mustPlay: false, encode: ['-c:v', 'prores_ks', '-profile:v', '0', '-c:a', 'pcm_s16le'] },
  { name: 'MPEG-4 Part 2 + MP3 (AVI)', file: 'mpeg4.avi', codec: 'mpeg4', mustPlay: false, encode: ['-c:v', 'mpeg4', '-q:v', '5', '-c:a', 'libmp3lame'] },
  { name: 'MPEG-2 + MP2 (MPEG-PS, camcorder)', file: 'mpeg2.mpg', codec: 'mpeg2video', mustPlay: false, encode: ['-c:v', 'mpeg2video', '-q:v', '5', '-c:a', 'mp2'] },
  { name: 'Theora + Vorbis (Ogg)', file: 'theora.ogv', codec: 'theora', mustPlay: false, encode: ['-c:v', 'libtheora', '-q:v', '5', '-c:a', 'libvorbis'] },
];

function makeClip(format: Format): string {
  const path = join(dir, format.file);
  execFileSync('ffmpeg', [
    '-hide_banner', '-loglevel', 'error', '-y',
    '-f', 'lavfi', '-i', 'testsrc2=s=320x240:r=25:d=3',
    '-f', 'lavfi', '-i', 'sine=frequency=440:sample_rate=48000:duration=3',
    ...format.encode, '-shortest', path,
  ]);
  return path;
}

interface Outcome {
  format: string;
  result: 'plays' | 'says it cannot be previewed';
}

async function playerState() {
  return app.browser.execute(() => {
    const video = document.querySelector<HTMLVideoElement>('[data-testid=player-video]');
    return {
      src: video?.currentSrc ?? '',
      readyState: video?.readyState ?? 0,
      currentTime: video?.currentTime ?? 0,
      paused: video?.paused ?? true,
      cantPreview: document.body.innerText.includes("This format can't be previewed; it will still render"),
    };
  });
}

journey(
  'every common format plays in the player or says it cannot',
  () => {
    const outcomes: Outcome[] = [];

    it('signs in', async () => {
      cloud = await LocalCloud.start(dir);
      app = await App.launch({ profile: freshProfile(dir), cloud: cloud.settings, journey: 'codecs' });
      await app.signUp('Viewer', 'formats@example.com', 'formats-pass');
      await app.waitForText('Import footage to begin');
    });

    for (const format of FORMATS) {
      it(`${format.name}: imports, then plays or says it can't be previewed`, async () => {
        const path = makeClip(format);
        const before = (await playerState()).src;
        // The first file comes in through "Import video"; later ones replace it through "Change".
        await app.chooseFile(before === '' ? 'Import video' : 'Change', 'Open', path);
        await app.waitForText(`320×240 · 3.0s · ${format.codec}`, 30000);
        let last = await playerState();
        await app.browser.waitUntil(
          async () => {
            last = await playerState();
            return last.src !== before && (last.readyState >= 2 || last.cantPreview);
          },
          { timeout: 30000, interval: 150, timeoutMsg: `${format.name}: neither a picture nor a line (last: ${JSON.stringify(last)})` },
        );
        if (!last.cantPreview) {
          await app.browser.execute(() => void document.querySelector<HTMLVideoElement>('[data-testid=player-video]')!.play());
          await app.browser.waitUntil(async () => (last = await playerState()).currentTime > 0.5 || last.cantPreview, {
            timeout: 20000,
            interval: 150,
            timeoutMsg: `${format.name}: loaded but did not play (last: ${JSON.stringify(last)})`,
          });
          await app.browser.execute(() => document.querySelector<HTMLVideoElement>('[data-testid=player-video]')!.pause());
        }
        const result = last.cantPreview ? 'says it cannot be previewed' : 'plays';
        outcomes.push({ format: format.name, result });
        if (last.cantPreview) await app.screenshot(`cant-preview-${format.file.replace('.', '-')}`);
        if (format.mustPlay) expect(result).toBe('plays');
      });
    }

    it('writes the matrix', () => {
      mkdirSync(join(resultsDir, 'codecs'), { recursive: true });
      writeFileSync(join(resultsDir, 'codecs', 'matrix.json'), JSON.stringify(outcomes, null, 1));
      console.log(outcomes.map((o) => `${o.format}: ${o.result}`).join('\n'));
      expect(outcomes).toHaveLength(FORMATS.length);
    });
  },
  async () => {
    await app?.close();
    await cloud?.stop();
  },
);
