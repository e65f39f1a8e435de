// Exports the user can rely on: a short clip imports, plays and exports as
// 4K HDR (HEVC, PQ) through the whole encoder's finishing pass, and an export
// over that file which then fails leaves it byte for byte as it was, and the
// user is told so in their language.
import { execFileSync, spawnSync } from 'node:child_process';
import { readdirSync, readFileSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { expect, inject, it } from 'vitest';
import { App, freshProfile, journey, LocalCloud, probe, scratchDir } from '../harness';

const media = inject('media');
const dir = scratchDir(media.workDir, 'export-safety');
const source = join(dir, 'three-seconds.mp4');
const target = join(dir, 'hdr.mp4');
const FAILED_EN = /^The render failed\. Check the details, then try again\.$/;
const FAILED_AR = /^فشلت المعالجة\. راجع التفاصيل ثم أعد المحاولة\.$/;
const KEPT_EN = /^Nothing was saved: a file already at that name is unchanged\.$/;
const KEPT_AR = /^لم يُحفظ شيء: الملف الموجود بهذا الاسم من قبل لم يتغيّر\.$/;
let cloud: LocalCloud;
let app: App;

interface VideoFacts {
  codec_name: string;
  profile: string;
  width: number;
  height: number;
  pix_fmt: string;
  color_transfer: string;
  color_primaries: string;
}

function videoFacts(path: string): VideoFacts {
  const text = execFileSync(
    'ffprobe',
    ['-v', 'error', '-select_streams', 'v:0', '-show_entries',
      'stream=codec_name,profile,width,height,pix_fmt,color_transfer,color_primaries', '-of', 'json', path],
    { encoding: 'utf8' },
  );
  return (JSON.parse(text) as { streams: VideoFacts[] }).streams[0]!;
}

async function playerState() {
  return app.browser.execute(() => {
    const video = document.querySelector<HTMLVideoElement>('[data-testid=player-video]');
    return { src: video?.currentSrc ?? '', readyState: video?.readyState ?? 0, currentTime: video?.currentTime ?? 0 };
  });
}

/** The export's own hidden working files (".NAME.quarlo-…") left in the folder. */
function leftovers(): string[] {
  return readdirSync(dir).filter((name) => name.startsWith('.hdr'));
}

journey(
  'a 4K HDR export, and a failed export over it that keeps it',
  () => {
    it('imports a 3 s clip and plays it', async () => {
      execFileSync('ffmpeg', [
        '-hide_banner', '-loglevel', 'error', '-y',
        '-f', 'lavfi', '-i', 'testsrc2=s=1280x720:r=30:d=3',
        '-f', 'lavfi', '-i', 'sine=frequency=440:sample_rate=48000:duration=3',
        '-c:v', 'libx264', '-preset', 'ultrafast', '-pix_fmt', 'yuv420p', '-c:a', 'aac', '-shortest', source,
      ]);
      cloud = await LocalCloud.start(dir);
      app = await App.launch({ profile: freshProfile(dir), cloud: cloud.settings, journey: 'export-safety' });
      await app.signUp('Exporter', 'export@example.com', 'export-pass');
      await app.chooseFile('Import video', 'Open', source);
      await app.waitForText('1280×720 · 3.0s · h264');
      let last = await playerState();
      await app.browser.waitUntil(async () => (last = await playerState()).readyState >= 2, {
        timeout: 30000,
        interval: 150,
        timeoutMsg: `the player shows no picture (last: ${JSON.stringify(last)})`,
      });
      await app.browser.execute(() => void document.querySelector<HTMLVideoElement>('[data-testid=player-video]')!.play());
      await app.browser.waitUntil(async () => (last = await playerState()).currentTime > 0.5, {
        timeout: 20000,
        interval: 150,
        timeoutMsg: `the player did not play (last: ${JSON.stringify(last)})`,
      });
      await app.browser.execute(() => document.querySelector<HTMLVideoElement>('[data-testid=player-video]')!.pause());
      await app.screenshot('imported-and-played');
    });

    it('exports it as 4K HDR: HEVC Main 10, PQ, playable to its end', async () => {
      await app.click('4K HDR');
      const started = Date.now();
      await app.chooseFile('Render & export', 'Save', target);
      await app.waitForText('Exported → hdr.mp4', 900000);
      const seconds = (Date.now() - started) / 1000;
      await app.screenshot('exported-4k-hdr');
      expect(await app.bodyText()).not.toMatch(/render failed|stopped making progress/i);

      const facts = videoFacts(target);
      console.log(`4K HDR export of a 3 s clip: ${seconds.toFixed(1)} s; ${JSON.stringify(facts)}`);
      expect(facts).toEqual({
        codec_name: 'hevc',
        profile: 'Main 10',
        width: 3840,
        height: 2160,
        pix_fmt: 'yuv420p10le',
        color_transfer: 'smpte2084',
        color_primaries: 'bt2020',
      });
      expect(probe(target).durationSec).toBeCloseTo(3, 0);
      // Playable: every frame decodes without a complaint.
      const decoded = spawnSync('ffmpeg', ['-hide_banner', '-v', 'error', '-i', target, '-f', 'null', '-'], { encoding: 'utf8' });
      expect(decoded.status).toBe(0);
      expect(decoded.stderr).toBe('');
      expect(leftovers()).toEqual([]);
    }, 960000);

    it('keeps the 4K HDR file byte for byte when an export over it fails, and says the render failed', async () => {
      const before = readFileSync(target);
      // The clip is damaged after import (as a failing disk or a half-copied
      // file would leave it): FFmpeg cannot read it.
      writeFileSync(source, 'no longer a video\n'.repeat(256));
      await app.click('1080p');
      await app.chooseFile('Render & export', 'Save', target, 'asks-to-replace', true);
      const line = await app.waitForLine(FAILED_EN, 120000);
      await app.waitForLine(KEPT_EN);
      await app.screenshot('export-over-failed-en', line);
      expect(readFileSync(target).equals(before)).toBe(true);
      expect(leftovers()).toEqual([]);

      await app.click('عربي');
      await app.chooseFile('معالجة وتصدير', 'Save', target, undefined, true);
      await app.waitForLine(FAILED_AR, 120000);
      await app.waitForLine(KEPT_AR);
      await app.screenshot('export-over-failed-ar');
      expect(readFileSync(target).equals(before)).toBe(true);
      expect(leftovers()).toEqual([]);
      await app.click('EN');
    });
  },
  async () => {
    await app?.close();
    await cloud?.stop();
  },
);
