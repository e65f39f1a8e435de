import { defineConfig } from 'vite';
import { fileURLToPath } from 'node:url';

const pageRoot = fileURLToPath(new URL('.', import.meta.url));

export default defineConfig({
  root: pageRoot,
  base: '/',
  esbuild: { jsx: 'automatic', jsxImportSource: 'preact' },
  build: {
    outDir: 'dist',
    emptyOutDir: true,
    assetsInlineLimit: 0,
    modulePreload: false,
    target: 'es2022',
  },
  server: { port: 1420, strictPort: true },
});
