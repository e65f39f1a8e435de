import { defineConfig } from 'vitest/config';
import { fileURLToPath } from 'node:url';

const pageRoot = fileURLToPath(new URL('.', import.meta.url));

export default defineConfig({
  root: pageRoot,
  esbuild: { jsx: 'automatic', jsxImportSource: 'preact' },
  test: {
    include: ['**/*.test.ts', '**/*.test.tsx'],
    exclude: ['**/node_modules/**', 'dist/**', '**/*.slow.test.ts', '**/*.cloud.test.ts'],
    environment: 'node',
    testTimeout: 20000,
  },
});
