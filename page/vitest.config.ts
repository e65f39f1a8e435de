import { defineConfig } from 'vitest/config';
import { fileURLToPath } from 'node:url';
import { SkipsFailOnCi } from '../tests/support/skips-fail-on-ci';

const pageRoot = fileURLToPath(new URL('.', import.meta.url));

export default defineConfig({
  root: pageRoot,
  esbuild: { jsx: 'automatic', jsxImportSource: 'preact' },
  test: {
    reporters: ['default', new SkipsFailOnCi()],
    include: ['**/*.test.ts', '**/*.test.tsx'],
    exclude: ['**/node_modules/**', 'dist/**', '**/*.slow.test.ts', '**/*.cloud.test.ts'],
    environment: 'node',
    testTimeout: 20000,
  },
});
