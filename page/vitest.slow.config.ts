import { defineConfig } from 'vitest/config';
import { fileURLToPath } from 'node:url';
import { SkipsFailOnCi } from '../tests/support/skips-fail-on-ci';

const pageRoot = fileURLToPath(new URL('.', import.meta.url));

// Tests that run the real FFmpeg on generated clips.
export default defineConfig({
  root: pageRoot,
  test: {
    reporters: ['default', new SkipsFailOnCi()],
    include: ['**/*.slow.test.ts'],
    exclude: ['**/node_modules/**', 'dist/**'],
    environment: 'node',
    testTimeout: 180000,
    hookTimeout: 180000,
  },
});
