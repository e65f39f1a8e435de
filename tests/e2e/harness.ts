// What the journeys drive: a fresh local cloud, a fresh user profile, the real
// program started by WebKitWebDriver, native file dialogs answered with
// xdotool, screenshots, and FFprobe/FFmpeg readings of what landed on disk.
import { execFile, execFileSync, spawn, type ChildProcess } from 'node:child_process';
import { existsSync, mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { createRequire } from 'node:module';
import { join, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';
import { promisify } from 'node:util';
import { afterAll, afterEach, beforeEach, describe } from 'vitest';
import { remote } from 'webdriverio';
import { freePort } from '../support/net';

const execFileAsync = promisify(execFile);
const require = createRequire(import.meta.url);

export interface AxeViolation {
  id: string;
  impact: string;
  targets: string[];
}

export const repoRoot = resolve(fileURLToPath(new URL('.', import.meta.url)), '../..');
export const binDir = resolve(repoRoot, process.env.QUARLO_BIN_DIR ?? 'build/bin');
export const resultsDir = join(repoRoot, 'tests/e2e/results');

export type Browser = Awaited<ReturnType<typeof remote>>;

export const sleep = (ms: number) => new Promise<void>((done) => setTimeout(done, ms));

async function waitForUrl(url: string, child: ChildProcess, what: string, timeoutMs = 15000): Promise<void> {
  const deadline = Date.now() + timeoutMs;
  while (Date.now() < deadline) {
    if (child.exitCode !== null) throw new Error(`${what} exited with ${child.exitCode}`);
    try {
      const response = await fetch(url);
      if (response.ok) return;
    } catch {
      // not listening yet
    }
    await sleep(100);
  }
  throw new Error(`${what} did not answer at ${url}`);
}

async function stopChild(child: ChildProcess | undefined, signal: NodeJS.Signals = 'SIGTERM'): Promise<void> {
  if (!child || child.exitCode !== null || child.signalCode !== null) return;
  const exited = new Promise((done) => child.once('exit', done));
  child.kill(signal);
  const stopped = await Promise.race([exited.then(() => true), sleep(5000).then(() => false)]);
  if (!stopped) {
    child.kill('SIGKILL');
    await exited;
  }
}

export interface CloudSettings {
  backendUrl: string;
  backendPublicKey: string;
  serviceBaseUrl: string;
}

/** A quarlo-localcloud of its own, on a free port with an empty data folder. */
export class LocalCloud {
  private child: ChildProcess | undefined;
  private constructor(
    readonly settings: CloudSettings,
    private readonly args: string[],
    readonly dataDir: string,
  ) {}

  static async start(parentDir: string): Promise<LocalCloud> {
    const binary = join(binDir, 'quarlo-localcloud');
    if (!existsSync(binary)) throw new Error(`quarlo-localcloud not found at ${binary}`);
    const dataDir = mkdtempSync(join(parentDir, 'cloud-'));
    const args = ['--port', String(await freePort()), '--data-dir', dataDir];
    const settings = JSON.parse(execFileSync(binary, [...args, '--print-config'], { encoding: 'utf8' })) as CloudSettings;
    const cloud = new LocalCloud(settings, args, dataDir);
    await cloud.restart();
    return cloud;
  }

  async restart(): Promise<void> {
    this.child = spawn(join(binDir, 'quarlo-localcloud'), this.args, { stdio: ['ignore', 'ignore', 'inherit'] });
    await waitForUrl(`${this.settings.backendUrl}/health`, this.child, 'quarlo-localcloud');
  }

  /** SIGKILL stops it the hard way, with requests still open. */
  async stop(signal: NodeJS.Signals = 'SIGTERM'): Promise<void> {
    await stopChild(this.child, signal);
  }
}

/** An empty home with its own data, config and cache folders: the program's storage starts empty. */
export function freshProfile(parentDir: string): string {
  const home = mkdtempSync(join(parentDir, 'home-'));
  for (const sub of ['.local/share', '.config', '.cache']) mkdirSync(join(home, sub), { recursive: true });
  return home;
}

export interface LaunchOptions {
  profile: string;
  /** Service settings to give; none: the program starts its own local services. */
  cloud?: CloudSettings;
  /** The program to start; the build's by default. */
  program?: string;
  /** More environment for the program. */
  environment?: Record<string, string>;
  /** Command-line arguments after --automation. */
  args?: string[];
  /** Screenshots go to results/<journey>/. */
  journey: string;
  /**
   * Run without the capabilities that let root ignore file permissions, so
   * an unreadable file or a read-only folder behaves as it would for a user.
   */
  honourFilePermissions?: boolean;
}

/** Screenshots numbered per journey, across restarts of the program. */
const shotsTaken = new Map<string, number>();

/** The program launched last: a failed step leaves a screenshot of it. */
let currentApp: App | undefined;

/** The running program, controlled through WebKitWebDriver. */
export class App {
  private constructor(
    readonly browser: Browser,
    private readonly driver: ChildProcess,
    private readonly journey: string,
    /** The program's TMPDIR. */
    readonly tempDir: string,
  ) {}

  static async launch(options: LaunchOptions): Promise<App> {
    const binary = options.program ?? join(binDir, 'quarlo');
    if (!existsSync(binary)) throw new Error(`quarlo not found at ${binary}`);
    const port = await freePort();
    const tempDir = join(options.profile, 'tmp');
    mkdirSync(tempDir, { recursive: true });
    const env: NodeJS.ProcessEnv = {
      ...process.env,
      TMPDIR: tempDir,
      HOME: options.profile,
      XDG_DATA_HOME: join(options.profile, '.local/share'),
      XDG_CONFIG_HOME: join(options.profile, '.config'),
      XDG_CACHE_HOME: join(options.profile, '.cache'),
      // No session bus here: keep GTK's settings in memory instead of warning about dconf.
      GSETTINGS_BACKEND: 'memory',
    };
    for (const name of ['QUARLO_BACKEND_URL', 'QUARLO_BACKEND_PUBLIC_KEY', 'QUARLO_SERVICE_BASE_URL', 'QUARLO_LOCALCLOUD_PORT', 'QUARLO_LOCALCLOUD_IDLE_SECONDS']) {
      delete env[name];
    }
    if (options.cloud) {
      env.QUARLO_BACKEND_URL = options.cloud.backendUrl;
      env.QUARLO_BACKEND_PUBLIC_KEY = options.cloud.backendPublicKey;
      env.QUARLO_SERVICE_BASE_URL = options.cloud.serviceBaseUrl;
    }
    Object.assign(env, options.environment);
    // The driver starts the program, which inherits this environment.
    let command = 'WebKitWebDriver';
    let args = [`--port=${port}`];
    if (options.honourFilePermissions && process.getuid?.() === 0) {
      args = ['--bounding-set=-dac_override,-dac_read_search', '--', command, ...args];
      command = 'setpriv';
    }
    // Started from the user's home, as a desktop launcher would: the file dialogs open there.
    const driver = spawn(command, args, { env, cwd: options.profile, stdio: ['ignore', 'ignore', 'inherit'] });
    await waitForUrl(`http://127.0.0.1:${port}/status`, driver, 'WebKitWebDriver');
    const browser = await remote({
      hostname: '127.0.0.1',
      port,
      path: '/',
      logLevel: 'error',
      connectionRetryCount: 0,
      capabilities: {
        'wdio:enforceWebDriverClassic': true,
        'webkitgtk:browserOptions': { binary, args: ['--automation', ...(options.args ?? [])] },
      } as WebdriverIO.Capabilities,
    });
    const app = new App(browser, driver, options.journey, tempDir);
    currentApp = app;
    await app.waitForPage();
    return app;
  }

  private async waitForPage(): Promise<void> {
    await this.browser.waitUntil(
      async () =>
        (await this.browser.execute(() => (document.getElementById('root')?.childElementCount ?? 0) > 0)) === true,
      { timeout: 20000, interval: 100, timeoutMsg: 'the page did not render into #root' },
    );
  }

  /**
   * Saves a screenshot of the visible page as results/<journey>/<nn>-<name>.png,
   * first scrolling `showText` (an element's own text) to the middle when given.
   */
  async screenshot(name: string, showText?: string): Promise<string> {
    if (showText) await this.text(showText).scrollIntoView({ block: 'center' });
    // The view paints some frames after the DOM changed (fonts, software
    // rendering under Xvfb): wait for the fonts and two frames first.
    await this.browser.executeAsync((done: () => void) => {
      void document.fonts.ready.then(() => requestAnimationFrame(() => requestAnimationFrame(() => done())));
    });
    const dir = join(resultsDir, this.journey);
    mkdirSync(dir, { recursive: true });
    const shot = (shotsTaken.get(this.journey) ?? 0) + 1;
    shotsTaken.set(this.journey, shot);
    const file = join(dir, `${String(shot).padStart(2, '0')}-${name}.png`);
    await this.browser.saveScreenshot(file);
    return file;
  }

  async close(): Promise<void> {
    if (currentApp === this) currentApp = undefined;
    try {
      await this.browser.deleteSession();
    } catch {
      // the program may already be gone
    }
    await stopChild(this.driver);
  }

  // ---- reading the screen ----

  /** A button by its label; a check toggle's "✓" does not count as part of it. */
  button(text: string) {
    return this.browser.$(`//button[normalize-space(translate(., '✓', ''))=${xpathLiteral(text)}]`);
  }

  /**
   * An element whose own text is `text`: exactly, spaces included, or with
   * its white space collapsed (a literal with doubled spaces must match as written).
   */
  text(text: string) {
    const literal = xpathLiteral(text);
    // Names inside a line are isolated in <bdi>; the line still reads as one text.
    return this.browser.$(
      `//*[text()=${literal} or normalize-space(text())=${literal} or (bdi and not(*[not(self::bdi)]) and normalize-space(.)=${literal})]`,
    );
  }

  /** An input by its placeholder. */
  input(placeholder: string) {
    return this.browser.$(`//input[@placeholder=${xpathLiteral(placeholder)}]`);
  }

  async bodyText(): Promise<string> {
    return this.browser.execute(() => document.body.innerText);
  }

  async documentDirection(): Promise<{ dir: string; lang: string }> {
    return this.browser.execute(() => ({ dir: document.documentElement.dir, lang: document.documentElement.lang }));
  }

  /** The document's attributes follow a language switch a frame after the texts. */
  async waitForDocumentDirection(dir: 'ltr' | 'rtl', lang: 'en' | 'ar'): Promise<void> {
    let last = { dir: '', lang: '' };
    await this.browser
      .waitUntil(
        async () => {
          last = await this.documentDirection();
          return last.dir === dir && last.lang === lang;
        },
        { timeout: 5000, interval: 50 },
      )
      .catch(() => {
        throw new Error(`the document has dir="${last.dir}" lang="${last.lang}", not dir="${dir}" lang="${lang}"`);
      });
  }

  async waitForText(text: string, timeoutMs = 15000): Promise<void> {
    await this.text(text).waitForDisplayed({ timeout: timeoutMs, timeoutMsg: `"${text}" did not show` });
  }

  /** Waits until some visible text matches; returns the matching line. */
  async waitForLine(pattern: RegExp, timeoutMs = 15000): Promise<string> {
    let found = '';
    await this.browser.waitUntil(
      async () => {
        const line = (await this.bodyText()).split('\n').find((candidate) => pattern.test(candidate.trim()));
        found = line?.trim() ?? '';
        return line !== undefined;
      },
      { timeout: timeoutMs, interval: 150, timeoutMsg: `no line matching ${pattern} showed` },
    );
    return found;
  }

  async click(text: string): Promise<void> {
    const target = this.button(text);
    await target.waitForClickable({ timeout: 10000, timeoutMsg: `button "${text}" is not clickable` });
    await target.click();
  }

  /** Opens the sign-up form from the sign-in screen and creates an account. */
  async signUp(name: string, email: string, password: string): Promise<void> {
    await this.click("Don't have an account? Sign up");
    await this.input('Your name').setValue(name);
    await this.browser.$('input[type=email]').setValue(email);
    await this.browser.$('input[type=password]').setValue(password);
    await this.click('Create account');
  }

  /** Replaces an input's text with the keyboard (an empty text leaves it empty). */
  async typeInto(field: ReturnType<Browser['$']>, text: string): Promise<void> {
    await field.click();
    await this.browser.keys(['Control', 'a']);
    await this.browser.keys('Backspace');
    if (text !== '') await this.browser.keys(text);
  }

  async isPressed(text: string): Promise<boolean> {
    return (await this.button(text).getAttribute('aria-pressed')) === 'true';
  }

  /** Focuses a range slider (found by XPath) and moves it with the keyboard, as a user would. */
  async moveSlider(xpath: string, keys: string[]): Promise<void> {
    const slider = await this.browser.$(xpath);
    await slider.waitForExist({ timeout: 5000 });
    await this.browser.execute((element: HTMLElement) => element.focus(), slider as unknown as HTMLElement);
    for (const key of keys) await this.browser.keys(key);
  }

  /**
   * Runs the axe-core rules over the page as it is now, saves the full result
   * as results/<journey>/axe-<name>.json and answers the serious and critical
   * violations (rule id and the elements it names).
   */
  async checkAccessibility(name: string): Promise<AxeViolation[]> {
    const source = readFileSync(require.resolve('axe-core/axe.min.js'), 'utf8');
    // axe-core goes in as the script's own text: the page's Content-Security-Policy
    // refuses eval and new Function, but not what the driver runs.
    const options = { resultTypes: ['violations'], runOnly: { type: 'tag', values: ['wcag2a', 'wcag2aa', 'wcag21a', 'wcag21aa', 'best-practice'] } };
    const script = `const done = arguments[arguments.length - 1];
if (!window.axe) {
${source}
}
window.axe.run(document, ${JSON.stringify(options)}).then((outcome) => done(outcome), (failure) => done({ error: String(failure) }));`;
    const result = (await this.browser.executeAsync(script)) as {
      error?: string;
      violations?: Array<{ id: string; impact: string | null; nodes: Array<{ target: unknown }> }>;
    };
    if (result.error) throw new Error(`axe-core failed: ${result.error}`);
    const dir = join(resultsDir, this.journey);
    mkdirSync(dir, { recursive: true });
    const violations = (result.violations ?? []).map((violation) => ({
      id: violation.id,
      impact: violation.impact ?? 'unknown',
      targets: violation.nodes.map((node) => JSON.stringify(node.target)),
    }));
    writeFileSync(join(dir, `axe-${name}.json`), JSON.stringify({ screen: name, violations }, null, 2));
    return violations.filter((violation) => violation.impact === 'serious' || violation.impact === 'critical');
  }

  // ---- native file dialogs ----

  /**
   * Clicks a button that opens a native file dialog and answers the dialog
   * with the keyboard: focus it, open the location field, type the path, Return.
   */
  async chooseFile(
    buttonText: string,
    dialogTitle: 'Open' | 'Save',
    path: string,
    screenName?: string,
    replaceExisting = false,
  ): Promise<void> {
    await this.click(buttonText);
    await answerFileDialog(
      dialogTitle,
      path,
      screenName ? () => screenScreenshot(this.journey, screenName) : undefined,
      replaceExisting,
    );
  }
}

export function xpathLiteral(text: string): string {
  if (!text.includes("'")) return `'${text}'`;
  if (!text.includes('"')) return `"${text}"`;
  return `concat(${text
    .split("'")
    .map((part) => `'${part}'`)
    .join(`, "'", `)})`;
}

async function xdotool(...args: string[]): Promise<string> {
  const { stdout } = await execFileAsync('xdotool', args, { timeout: 20000 });
  return stdout;
}

export async function findWindow(title: string): Promise<string | undefined> {
  try {
    return (await xdotool('search', '--onlyvisible', '--name', `^${title}$`)).trim().split('\n')[0] || undefined;
  } catch {
    return undefined; // xdotool exits 1 when nothing matches
  }
}

export async function answerFileDialog(
  title: 'Open' | 'Save',
  path: string,
  beforeReturn?: () => Promise<void>,
  /** Saving over an existing file: the dialog then asks to replace it, and is answered "Replace". */
  replaceExisting = false,
): Promise<void> {
  let window: string | undefined;
  const deadline = Date.now() + 15000;
  while (!(window = await findWindow(title))) {
    if (Date.now() > deadline) throw new Error(`no "${title}" dialog appeared`);
    await sleep(100);
  }
  await sleep(300); // let the dialog finish mapping its widgets
  // On a loaded machine a key can land before the location field is ready;
  // then the dialog stays open and the whole answer is typed again.
  for (let attempt = 1; ; attempt++) {
    // Xvfb has no window manager: the dialog only gets the keyboard when asked.
    await xdotool('windowfocus', '--sync', window);
    // Open: Ctrl+L shows the location field. Save: the name field has the focus.
    // Either way, select what the field holds so the path replaces it.
    if (title === 'Open') await xdotool('key', '--clearmodifiers', 'ctrl+l');
    await sleep(200);
    await xdotool('key', '--clearmodifiers', 'ctrl+a');
    await xdotool('type', '--delay', '8', path);
    await sleep(300);
    // An inline completion would sit selected after the typed text; drop it.
    await xdotool('key', 'Delete');
    if (attempt === 1) await beforeReturn?.();
    await xdotool('key', 'Return');
    if (replaceExisting) {
      // The question takes the keyboard itself; "Replace" is its default answer.
      await sleep(1000);
      if (await findWindow(title)) await xdotool('key', 'Return');
    }
    const closeDeadline = Date.now() + (attempt < 3 ? 5000 : 10000);
    while (await findWindow(title)) {
      if (Date.now() > closeDeadline) break;
      await sleep(100);
    }
    if (!(await findWindow(title))) return;
    if (attempt === 3) throw new Error(`the "${title}" dialog did not close after Return`);
  }
}

/**
 * Runs a tool to its end without blocking the test's event loop: the test
 * runner's own messages time out when a synchronous child runs for a minute,
 * which a long FFmpeg job on a busy machine does.
 */
export async function runTool(program: string, args: string[]): Promise<void> {
  await execFileAsync(program, args, { maxBuffer: 64 * 1024 * 1024 });
}

/** A PNG of the whole X screen, dialogs included (WebDriver screenshots show the page only). */
export async function screenScreenshot(journey: string, name: string): Promise<void> {
  const dir = join(resultsDir, journey);
  mkdirSync(dir, { recursive: true });
  await execFileAsync('ffmpeg', [
    '-hide_banner', '-loglevel', 'error', '-y', '-f', 'x11grab', '-i', process.env.DISPLAY ?? ':0',
    '-frames:v', '1', join(dir, `screen-${name}.png`),
  ]);
}

// ---- what landed on disk ----

export interface ProbeResult {
  durationSec: number;
  video?: { codec: string; width: number; height: number };
  audio?: { codec: string };
}

export function probe(path: string): ProbeResult {
  const text = execFileSync(
    'ffprobe',
    ['-v', 'error', '-show_entries', 'format=duration:stream=codec_type,codec_name,width,height', '-of', 'json', path],
    { encoding: 'utf8' },
  );
  const parsed = JSON.parse(text) as {
    format: { duration: string };
    streams: Array<{ codec_type: string; codec_name: string; width?: number; height?: number }>;
  };
  const video = parsed.streams.find((stream) => stream.codec_type === 'video');
  const audio = parsed.streams.find((stream) => stream.codec_type === 'audio');
  return {
    durationSec: Number(parsed.format.duration),
    ...(video ? { video: { codec: video.codec_name, width: video.width ?? 0, height: video.height ?? 0 } } : {}),
    ...(audio ? { audio: { codec: audio.codec_name } } : {}),
  };
}

export interface Frame {
  width: number;
  height: number;
  /** RGB, three bytes a pixel, rows top to bottom. */
  rgb: Buffer;
}

export function grabFrame(path: string, atSec: number): Frame {
  const { video } = probe(path);
  if (!video) throw new Error(`${path} has no video stream`);
  const rgb = execFileSync(
    'ffmpeg',
    ['-hide_banner', '-loglevel', 'error', '-ss', String(atSec), '-i', path, '-frames:v', '1', '-f', 'rawvideo', '-pix_fmt', 'rgb24', '-'],
    { maxBuffer: 64 * 1024 * 1024 },
  );
  return { width: video.width, height: video.height, rgb };
}

/** Share of pixels in rows [fromRow, toRow) for which `test` holds. */
export function shareOfPixels(frame: Frame, fromRow: number, toRow: number, test: (r: number, g: number, b: number) => boolean): number {
  let hits = 0;
  let total = 0;
  for (let y = Math.max(0, fromRow); y < Math.min(frame.height, toRow); y += 1) {
    for (let x = 0; x < frame.width; x += 1) {
      const i = (y * frame.width + x) * 3;
      total += 1;
      if (test(frame.rgb[i] ?? 0, frame.rgb[i + 1] ?? 0, frame.rgb[i + 2] ?? 0)) hits += 1;
    }
  }
  return total === 0 ? 0 : hits / total;
}

export function scratchDir(parent: string, name: string): string {
  const dir = join(parent, name);
  rmSync(dir, { recursive: true, force: true });
  mkdirSync(dir, { recursive: true });
  return dir;
}

/**
 * A journey: its steps run in order and share one program; once a step
 * fails, the rest are skipped instead of failing for the same reason.
 */
export function journey(name: string, body: () => void, cleanup: () => Promise<void>): void {
  describe(name, () => {
    let failed = false;
    beforeEach((context) => {
      if (failed) context.skip();
    });
    afterEach(async (context) => {
      if (context.task.result?.state !== 'fail') return;
      failed = true;
      await currentApp?.screenshot(`FAILED-${context.task.name.replace(/[^a-z0-9]+/gi, '-').slice(0, 60)}`).catch(() => {});
    });
    afterAll(cleanup);
    body();
  });
}
