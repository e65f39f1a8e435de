// The committed marks are what the drawing script makes: a hand-edited PNG
// would be lost the next time someone re-runs the script.
import { describe, expect, it } from 'vitest';
import { spawnSync } from 'node:child_process';
import { mkdtempSync, readFileSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { PNG } from 'pngjs';

const repoRoot = fileURLToPath(new URL('../..', import.meta.url));

describe('brand marks', () => {
  it.each(['quarlo-mark.png', 'quarlo-mark-light.png'])('%s has the pixels tools/make-brand-marks.mjs draws', (name) => {
    const out = mkdtempSync(join(tmpdir(), 'quarlo-brand-'));
    try {
      const drawn = spawnSync(process.execPath, [join(repoRoot, 'tools/make-brand-marks.mjs'), '--out', out], { encoding: 'utf8' });
      expect(drawn.status, drawn.stderr).toBe(0);
      // Pixels, not bytes: another zlib may compress the same image differently.
      const fresh = PNG.sync.read(readFileSync(join(out, name)));
      const committed = PNG.sync.read(readFileSync(join(repoRoot, 'page/public/brand', name)));
      expect([committed.width, committed.height]).toEqual([fresh.width, fresh.height]);
      const differing = fresh.data.findIndex((byte, i) => byte !== committed.data[i]);
      expect(differing, `first differing byte at ${differing} (pixel ${Math.floor(differing / 4)})`).toBe(-1);
    } finally {
      rmSync(out, { recursive: true, force: true });
    }
  });
});
