// On CI (CI=true) a skipped test fails the run: a test that skips because a
// program or its data is missing would otherwise read as passed while proving
// nothing. Every Vitest configuration lists this reporter beside the default.
import type { Reporter, TestModule } from 'vitest/node';

export class SkipsFailOnCi implements Reporter {
  constructor(private readonly onCi = process.env.CI === 'true') {}

  onTestRunEnd(testModules: ReadonlyArray<TestModule>): void {
    if (!this.onCi) return;
    const skipped = testModules.flatMap((module) => [...module.children.allTests('skipped')].map((test) => `${module.moduleId}: ${test.fullName}`));
    if (skipped.length === 0) return;
    console.error(`\n${skipped.length} test(s) skipped on CI (CI=true), which counts as a failure:\n  ${skipped.join('\n  ')}`);
    process.exitCode = 1;
  }
}
