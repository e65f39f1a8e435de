// The end-to-end journeys: the real program under Xvfb, one journey at a time
// (each starts its own local cloud and program). Started by tests/e2e/run.sh.
import { defineConfig } from 'vitest/config';
import { fileURLToPath } from 'node:url';
import { SkipsFailOnCi } from '../support/skips-fail-on-ci';

const repoRoot = fileURLToPath(new URL('../..', import.meta.url));

export default defineConfig({
  root: repoRoot,
  test: {
    reporters: ['default', new SkipsFailOnCi()],
    include: ['tests/e2e/journeys/*.e2e.ts'],
    globalSetup: ['tests/e2e/setup.ts'],
    environment: 'node',
    pool: 'forks',
    poolOptions: { forks: { singleFork: true } },
    fileParallelism: false,
    // Renders and transcriptions run at real speed on two cores, and a busy
    // machine makes a journey step several times slower (a frame-stepping step
    // took 53 s idle and 153 s under load). Each wait inside a step has its own
    // limit and message; this is only the backstop.
    testTimeout: 600000,
    hookTimeout: 120000,
  },
});
