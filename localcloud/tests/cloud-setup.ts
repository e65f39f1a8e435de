// Vitest global setup for the `*.cloud.test.ts` files: starts a fresh
// quarlo-localcloud on a free port with an empty data folder, hands its
// settings to the tests as `inject('localcloud')`, and stops it afterwards.
import { spawn, type ChildProcess } from 'node:child_process';
import { mkdtempSync, rmSync, existsSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join, resolve } from 'node:path';
import { execFileSync } from 'node:child_process';
import { fileURLToPath } from 'node:url';
import type { TestProject } from 'vitest/node';
import { freePort } from '../../tests/support/net';

export interface LocalCloudSettings {
  backendUrl: string;
  backendPublicKey: string;
  serviceBaseUrl: string;
  /** The instance's data folder (for `quarlo-localcloud --data-dir … add-project`). */
  dataDir: string;
  /** The server program that was started. */
  binary: string;
}

declare module 'vitest' {
  export interface ProvidedContext {
    localcloud: LocalCloudSettings;
  }
}

const repoRoot = resolve(fileURLToPath(new URL('.', import.meta.url)), '../..');

async function waitUntilAnswering(url: string, child: ChildProcess): Promise<void> {
  const deadline = Date.now() + 15000;
  while (Date.now() < deadline) {
    if (child.exitCode !== null) throw new Error(`quarlo-localcloud exited with ${child.exitCode}`);
    try {
      const res = await fetch(`${url}/health`);
      if (res.ok) return;
    } catch {
      // not listening yet
    }
    await new Promise((r) => setTimeout(r, 100));
  }
  throw new Error(`quarlo-localcloud did not answer at ${url}`);
}

let child: ChildProcess | undefined;
let dataDir: string | undefined;

export async function setup(project: TestProject): Promise<void> {
  const binary = resolve(repoRoot, process.env.QUARLO_LOCALCLOUD_BIN ?? 'build/bin/quarlo-localcloud');
  if (!existsSync(binary)) throw new Error(`quarlo-localcloud not found at ${binary} (build it, or set QUARLO_LOCALCLOUD_BIN)`);
  dataDir = mkdtempSync(join(tmpdir(), 'quarlo-localcloud-test-'));
  const port = await freePort();
  const args = ['--port', String(port), '--data-dir', dataDir];
  const config = JSON.parse(execFileSync(binary, [...args, '--print-config'], { encoding: 'utf8' })) as Omit<
    LocalCloudSettings,
    'dataDir' | 'binary'
  >;
  child = spawn(binary, args, { stdio: ['ignore', 'ignore', 'inherit'] });
  await waitUntilAnswering(config.backendUrl, child);
  project.provide('localcloud', { ...config, dataDir, binary });
}

export async function teardown(): Promise<void> {
  if (child && child.exitCode === null) {
    const exited = new Promise((r) => child?.once('exit', r));
    child.kill('SIGTERM');
    await exited;
  }
  if (dataDir) rmSync(dataDir, { recursive: true, force: true });
}
