// Shared by the wizard's browser tests: the devtool's page server, Chromium, the stand-in setup
// service on the fixed port 18090 (the tests run in a private network namespace), and a page of
// the wizard with the shell's own init script, a recorder of policy violations and, when asked,
// a paused page clock that moves only when the test says.
import { before, after, afterEach } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { mkdirSync, mkdtempSync, writeFileSync, readFileSync, existsSync } from 'node:fs';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { createInterface } from 'node:readline';
import { launchChromium, startPageServer } from './page_harness.mjs';

const devtool = process.env.VOSTREL_DEVTOOL;
const artifacts = process.env.VOSTREL_ARTIFACTS;
const standInScript = new URL('../runtime_double/setup_service.py', import.meta.url).pathname;
export const SECRET = '7f3a9c1e5b2d4f6a8c0e1f3a5b7d9c2e4f6a8b0c1d3e5f7a9b2c4d6e8f0a1b3c';
export const T0 = 1_800_000_000_000;

let server;
let port;
let browser;
let initScript;
const work = mkdtempSync(path.join(tmpdir(), 'wizard-page-'));

before(async () => {
  assert.ok(devtool, 'VOSTREL_DEVTOOL names the devtool binary');
  if (artifacts) mkdirSync(artifacts, { recursive: true });
  // The shell's own init script hands the secret only to pages on the own scheme, and these pages
  // are served over http by the devtool; the page gets the secret the way that script defines it
  // (the real script on the own scheme is exercised by the wizard window test).
  initScript = `Object.defineProperty(globalThis, '__VOSTREL_WIZARD_SECRET__', ` +
    `{ value: ${JSON.stringify(SECRET)}, writable: false, configurable: false, enumerable: false });`;
  ({ server, port } = await startPageServer(devtool));
  browser = await launchChromium();
});

after(async () => {
  if (browser) await browser.close();
  if (server) server.kill('SIGTERM');
});

// What a test started, closed after it whether it passed or not.
const live = { services: new Set(), contexts: new Set() };
afterEach(async () => {
  for (const context of live.contexts) await context.close().catch(() => {});
  for (const service of live.services) await service.stop();
  live.contexts.clear();
});

// The stand-in on the fixed port, admitting this page server's origin; resolves once it listens.
let runs = 0;
export async function standIn(scenario, secret = SECRET) {
  const dir = path.join(work, `run-${++runs}`);
  mkdirSync(dir);
  const journal = path.join(dir, 'journal.jsonl');
  const scenarioFile = path.join(dir, 'scenario.json');
  writeFileSync(scenarioFile, JSON.stringify({ origins: [`http://vostr.localhost:${port}`], clock_ms: T0, ...scenario }));
  const child = spawn('python3', [standInScript, '--secret', secret, '--scenario', scenarioFile, '--journal', journal, '--port', '18090'],
    { stdio: ['ignore', 'pipe', 'inherit'] });
  await new Promise((resolve, reject) => {
    createInterface({ input: child.stdout }).on('line', (line) => { if (line.startsWith('ready ')) resolve(); });
    child.on('exit', (code) => reject(new Error(`stand-in ended with ${code}`)));
  });
  const stopped = new Promise((resolve) => child.on('exit', resolve));
  // Only whole lines: the service may be writing the last one while the test reads.
  const entries = () => (existsSync(journal) ? readFileSync(journal, 'utf8').split('\n').slice(0, -1).filter(Boolean).map((l) => JSON.parse(l)) : []);
  const service = {
    // Signed requests only (preflights left out), in the order the service took them.
    requests: () => entries().filter((e) => e.verdict !== 'preflight'),
    preflights: () => entries().filter((e) => e.verdict === 'preflight'),
    stop: async () => {
      live.services.delete(service);
      child.kill('SIGTERM');
      await stopped;
    },
  };
  live.services.add(service);
  return service;
}

// Records policy violations before the page's own script runs.
const RECORDER = `
  window.__violations = [];
  document.addEventListener('securitypolicyviolation', (e) => window.__violations.push(e.effectiveDirective + ' ' + e.blockedURI));
`;

// `userAgent`: the web view's own words about itself (Chromium's when not given).
export async function openPage({ secret = true, clockAt = null, userAgent = undefined } = {}) {
  const context = await browser.newContext({ viewport: { width: 1200, height: 860 }, userAgent });
  live.contexts.add(context);
  const page = await context.newPage();
  const consoleErrors = [];
  page.on('pageerror', (e) => consoleErrors.push(String(e)));
  await page.addInitScript(RECORDER);
  if (secret) await page.addInitScript(initScript);
  if (clockAt !== null) {
    // Installed a little earlier, then stopped at the start time: it moves only when the test says.
    await page.clock.install({ time: clockAt - 60_000 });
    await page.clock.pauseAt(clockAt);
  }
  await page.goto(`http://vostr.localhost:${port}/wizard.html`);
  return { page, context, consoleErrors };
}

export const idle = (page) => page.waitForFunction(() => document.body.getAttribute('aria-busy') === 'false');
export async function waitTitle(page, text) {
  await page.waitForFunction((t) => document.getElementById('title').textContent === t, text);
}
export async function waitText(page, id, text) {
  await page.waitForFunction(([i, t]) => document.getElementById(i).textContent === t, [id, text]);
}
// Waits for something the page or the service does on its own; a bounded wait, so a request that
// never comes fails the test instead of hanging it.
export async function until(check, what = 'the expected requests') {
  const giveUp = Date.now() + 15_000;
  while (!(await check())) {
    if (Date.now() > giveUp) throw new Error(`gave up waiting for ${what}`);
    await new Promise((resolve) => setImmediate(resolve));
  }
}
// The end of a page: no policy violation and no script error, then closed.
export async function finish({ page, context, consoleErrors }) {
  assert.deepEqual(await page.evaluate(() => window.__violations), []);
  assert.deepEqual(consoleErrors, []);
  live.contexts.delete(context);
  await context.close();
}
export async function shot(page, name) {
  if (artifacts) await page.screenshot({ path: path.join(artifacts, `wizard-${name}.png`), fullPage: true });
}
