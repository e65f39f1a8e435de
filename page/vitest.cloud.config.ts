// Tests that need a running local cloud: every `*.cloud.test.ts` under page/
// and localcloud/tests/. The global setup starts a fresh quarlo-localcloud
// (program from $QUARLO_LOCALCLOUD_BIN, default build/bin/quarlo-localcloud)
// on a free port with an empty data folder. Tests read its settings with
//
//   import { inject } from 'vitest';
//   const { backendUrl, backendPublicKey, serviceBaseUrl, dataDir, binary } = inject('localcloud');
//
// (type LocalCloudSettings in localcloud/tests/cloud-setup.ts). All tests of
// a run share that one instance, so use unique e-mail addresses.
import { defineConfig } from 'vitest/config';
import { fileURLToPath } from 'node:url';
import { SkipsFailOnCi } from '../tests/support/skips-fail-on-ci';

const repoRoot = fileURLToPath(new URL('..', import.meta.url));

export default defineConfig({
  root: repoRoot,
  esbuild: { jsx: 'automatic', jsxImportSource: 'preact' },
  test: {
    reporters: ['default', new SkipsFailOnCi()],
    include: ['page/**/*.cloud.test.ts', 'page/**/*.cloud.test.tsx', 'localcloud/tests/**/*.cloud.test.ts'],
    exclude: ['**/node_modules/**', 'page/dist/**'],
    environment: 'node',
    globalSetup: ['localcloud/tests/cloud-setup.ts'],
    // The account client needs a WebSocket class, which Node 20 only has behind this flag.
    pool: 'forks',
    poolOptions: { forks: { execArgv: ['--experimental-websocket'] } },
    testTimeout: 60000,
    hookTimeout: 60000,
  },
});
