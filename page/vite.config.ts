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
    // One style sheet in import order, also for the chunks that load later:
    // the components' sheets refine the shared classes by coming after them.
    cssCodeSplit: false,
    target: 'es2022',
  },
  server: { port: 1420, strictPort: true },
});
