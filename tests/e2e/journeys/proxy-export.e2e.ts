// The quick-playback copy is for looking only: a 1080p clip with fine detail
// plays (and steps) from its 540-line copy once that is made, and the export
// still reads the original. The export's first frame is compared with the
// original's and with the copy's by PSNR: the copy lost the detail, the
// export kept it. Figures go to results/proxy-export/.
import { spawnSync } from 'node:child_process';
import { mkdirSync, readdirSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { expect, inject, it } from 'vitest';
import { App, freshProfile, journey, LocalCloud, probe, resultsDir, runTool, scratchDir } from '../harness';

const media = inject('media');
const dir = scratchDir(media.workDir, 'proxy-export');
const clip = join(dir, 'detail-1080p.mp4');
const output = join(dir, 'exported.mp4');
let cloud: LocalCloud;
let app: App;
let profile: string;

interface PlayerState {
  src: string;
  readyState: number;
  videoWidth: number;
  videoHeight: number;
  currentTime: number;
}

async function player(): Promise<PlayerState> {
  return app.browser.execute(() => {
    const video = document.querySelector<HTMLVideoElement>('[data-testid=player-video]');
    return {
      src: video?.currentSrc ?? '',
      readyState: video?.readyState ?? 0,
      videoWidth: video?.videoWidth ?? 0,
      videoHeight: video?.videoHeight ?? 0,
      currentTime: video?.currentTime ?? 0,
    };
  });
}

async function waitForPlayer(test: (state: PlayerState) => boolean, message: string, timeout: number): Promise<PlayerState> {
  let last: PlayerState | undefined;
  await app.browser.waitUntil(async () => test((last = await player())), {
    timeout,
    interval: 150,
    timeoutMsg: `${message} (last: ${JSON.stringify(last)})`,
  });
  return last!;
}

/** Luma PSNR (dB) of the first frame of `a` against the first frame of `b`, both brought to 1920×1080. */
function firstFramePsnr(a: string, b: string): number {
  const run = spawnSync(
    'ffmpeg',
    [
      '-hide_banner', '-nostdin', '-i', a, '-i', b, '-lavfi',
      '[0:v]scale=1920:1080:flags=bicubic,format=yuv420p[a];[1:v]scale=1920:1080:flags=bicubic,format=yuv420p[b];[a][b]psnr',
      '-frames:v', '1', '-f', 'null', '-',
    ],
    { encoding: 'utf8' },
  );
  const found = / PSNR y:([\d.]+|inf)/.exec(run.stderr);
  if (run.status !== 0 || !found) throw new Error(`no PSNR of ${a} against ${b}: ${run.stderr.slice(-400)}`);
  return found[1] === 'inf' ? 99 : Number(found[1]);
}

journey(
  'the player plays the quick copy, the export reads the original',
  () => {
    it('imports a 1080p clip and switches the player to its 540-line copy, also for frame steps', async () => {
      // 3 s of 1920×1080: a test pattern under a fine ripple (about three
      // pixels a period) that a copy at half the size cannot hold.
      await runTool('ffmpeg', [
        '-hide_banner', '-loglevel', 'error', '-y',
        '-f', 'lavfi', '-i', 'testsrc2=s=1920x1080:r=30:d=3',
        '-f', 'lavfi', '-i', 'sine=f=440:r=48000:d=3',
        '-vf', "format=yuv420p,geq=lum='clip(p(X,Y)*0.5+64+60*sin(X*2.2)*sin(Y*1.9),0,255)':cb='p(X,Y)':cr='p(X,Y)'",
        '-c:v', 'libx264', '-preset', 'ultrafast', '-crf', '16', '-g', '60', '-pix_fmt', 'yuv420p', '-c:a', 'aac', '-shortest', clip,
      ]);
      cloud = await LocalCloud.start(dir);
      profile = freshProfile(dir);
      app = await App.launch({ profile, cloud: cloud.settings, journey: 'proxy-export' });
      await app.signUp('Editor', 'proxies@example.com', 'proxies-pass');
      await app.waitForText('Import footage to begin');
      await app.chooseFile('Import video', 'Open', clip);

      // The original plays at once (id 0), the copy once it is made (the next id).
      const original = await waitForPlayer((v) => v.readyState >= 2, 'the original did not load', 30000);
      expect(original.src).toMatch(/\/0\.mp4$/);
      expect([original.videoWidth, original.videoHeight]).toEqual([1920, 1080]);
      await app.waitForText('Quick playback', 120000);
      const proxied = await waitForPlayer((v) => /\/1\.mp4$/.test(v.src) && v.readyState >= 2, 'the player did not switch to the copy', 30000);
      expect([proxied.videoWidth, proxied.videoHeight]).toEqual([960, 540]);
      await app.screenshot('quick-playback');

      // Frame steps move on the copy: the element keeps it.
      await app.browser.$('//button[@aria-label="Next frame"]').click();
      await app.browser.$('//button[@aria-label="Next frame"]').click();
      const stepped = await waitForPlayer((v) => v.currentTime > 0.04, 'the frame steps did not move the position', 30000);
      expect(stepped.src).toBe(proxied.src);
      expect(stepped.videoWidth).toBe(960);
    });

    it("exports from the original: the export's first frame matches the original, not the copy", async () => {
      // The look is drawn over every frame; this comparison is about which file the render reads.
      const grade = app.button('Color grade');
      if ((await grade.getAttribute('aria-checked')) === 'true') await app.click('Color grade');
      expect(await grade.getAttribute('aria-checked')).toBe('false');
      await app.chooseFile('Render & export', 'Save', output);
      await app.waitForText('Exported → exported.mp4', 240000);
      expect(probe(output).video).toMatchObject({ width: 1920, height: 1080 });

      const proxies = join(profile, '.cache', 'quarlo', 'proxies');
      const copies = readdirSync(proxies).filter((name) => /^proxy-.*\.mp4$/.test(name));
      expect(copies).toHaveLength(1);
      const copy = join(proxies, copies[0]!);
      const againstOriginal = firstFramePsnr(output, clip);
      const againstCopy = firstFramePsnr(output, copy);
      const copyAgainstOriginal = firstFramePsnr(copy, clip);
      mkdirSync(join(resultsDir, 'proxy-export'), { recursive: true });
      writeFileSync(
        join(resultsDir, 'proxy-export', 'psnr.json'),
        JSON.stringify({ exportVsOriginalDb: againstOriginal, exportVsCopyDb: againstCopy, copyVsOriginalDb: copyAgainstOriginal }, null, 1),
      );
      // An untouched clip may be copied as it is (identical: reported as 99 dB).
      expect(againstOriginal).toBeGreaterThan(30);
      // The copy differs from the original by far more than the export does.
      expect(againstCopy).toBeLessThan(againstOriginal - 8);
    });
  },
  async () => {
    await app?.close();
    await cloud?.stop();
  },
);
