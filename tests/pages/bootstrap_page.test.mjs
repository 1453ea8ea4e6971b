// The first-run setup page in headless Chromium, served by `vostrel-devtool serve-pages` from the
// program's own page store under its real content security policy. The real page API script runs;
// only the bridge beneath it is scripted, so every command answer, refusal and event comes from
// the table of each case. Screenshots of the main states go to VOSTREL_ARTIFACTS.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync, mkdirSync } from 'node:fs';
import path from 'node:path';
import { launchChromium, startPageServer } from './page_harness.mjs';

const devtool = process.env.VOSTREL_DEVTOOL;
const artifacts = process.env.VOSTREL_ARTIFACTS;
const coreApi = readFileSync(new URL('../../src/context/scripts/core.js', import.meta.url), 'utf8');
const updaterApi = readFileSync(new URL('../../src/context/scripts/updater.js', import.meta.url), 'utf8');
const MAX = Number.MAX_SAFE_INTEGER;

const T = {
  checking: 'Checking the approved Vostrel setup package…',
  bridgeMissing: 'No approved setup package: secure desktop bridge unavailable.',
  notPublished: 'No approved setup package is published for this device. Download is disabled.',
  metadataInvalid: 'Approved setup package metadata is invalid. Download is disabled.',
  sizeInvalid: 'Approved setup package size is invalid. Download is disabled.',
  inventoryInvalid: 'Unverified setup files: trusted inventory response invalid.',
  inventoryUnavailable: 'Unverified setup files: native inventory unavailable. Repair may be required.',
  readyToInstall: 'All required files downloaded and verified. Verified downloads are not activated yet; finish setup to install and health-check them.',
  ready300: 'Ready to download all required Vostrel files (0 MiB). The web browser Vostrel works in (about 200 MB) downloads the first time you ask it to use the web.',
  acceptFirst: 'Please tick the box to accept the licence first.',
  downloading: 'Downloading all required Vostrel files…',
  unverifiedRemain: 'Unverified setup files remain. Retry to re-download missing approved files.',
  paused: 'Setup download paused. Click Resume to continue from verified files.',
  diskFullDownload: 'There is not enough disk space. Free up space, then retry to resume.',
  downloadFailed: 'Setup download stopped or failed verification. No unverified file was activated. Retry to resume.',
  needRepairBeforeRetry: 'Unverified setup files require integrity repair before retry.',
  installing: 'Installing Vostrel and checking it works. This can take a few minutes…',
  installed: 'Vostrel is installed. Starting…',
  installDiskFull: 'All required files downloaded and verified. Verified downloads are not activated yet; there is not enough disk space. Free up space, then finish setup.',
  installFailed: 'All required files downloaded and verified. Verified downloads are not activated yet; installation did not finish. Finish setup to try again.',
  pausing: 'Pausing after the current file finishes verification…',
  repaired2: 'Approved downloads repaired (2 damaged files removed). Continue setup to download missing files.',
  repairRefused: 'Native download repair refused. No unverified file was activated.',
  dropped: 'The connection dropped. Vostrel keeps trying and will continue from where it stopped.',
};

let server;
let port;
let browser;

before(async () => {
  assert.ok(devtool, 'VOSTREL_DEVTOOL names the devtool binary');
  if (artifacts) mkdirSync(artifacts, { recursive: true });
  ({ server, port } = await startPageServer(devtool));
  browser = await launchChromium();
});

after(async () => {
  if (browser) await browser.close();
  if (server) server.kill('SIGTERM');
});

// The bridge the page API talks to. `answers` maps a command to a list of answers used in turn,
// the last one kept for every later call: {value}, {error} or {hold: true} (settled by release()).
function scriptedBridge(answers) {
  const callbacks = new Map();
  let nextCallback = 1;
  let nextListener = 1;
  const queues = JSON.parse(JSON.stringify(answers));
  window.__calls = [];
  window.__held = [];
  window.__listeners = {};
  const bridge = {
    invoke(cmd, args) {
      window.__calls.push({ cmd, args: JSON.parse(JSON.stringify(args === undefined ? null : args)) });
      if (cmd === 'plugin:event|listen') {
        window.__listeners[args.event] = args.handler;
        return Promise.resolve(nextListener++);
      }
      const queue = queues[cmd];
      if (!queue || queue.length === 0) return Promise.reject(`Command ${cmd} not found`);
      const answer = queue.length > 1 ? queue.shift() : queue[0];
      if (answer.hold) return new Promise((resolve, reject) => window.__held.push({ cmd, resolve, reject }));
      if ('error' in answer) return Promise.reject(answer.error);
      return Promise.resolve(JSON.parse(JSON.stringify(answer.value)));
    },
    callback(fn) { const id = nextCallback++; callbacks.set(id, fn); return id; },
    uncallback(id) { callbacks.delete(id); },
    dispatch(id, payload) { const fn = callbacks.get(id); if (fn) fn(payload); },
  };
  Object.defineProperty(window, '__VOSTREL_IPC__', { value: Object.freeze(bridge) });
  window.__emit = (event, payload) => {
    const handler = window.__listeners[event];
    if (handler !== undefined) bridge.dispatch(handler, { event, id: 1, payload });
  };
}

async function openSetup(answers, { bridge = true, viewport } = {}) {
  const context = await browser.newContext(viewport ? { viewport } : {});
  await context.addInitScript(() => {
    window.__violations = [];
    document.addEventListener('securitypolicyviolation', (e) => {
      window.__violations.push(`${e.effectiveDirective} ${e.blockedURI} ${e.sample}`);
    });
  });
  if (bridge) await context.addInitScript(scriptedBridge, answers);
  await context.addInitScript({ content: coreApi });
  await context.addInitScript({ content: updaterApi });
  const page = await context.newPage();
  const errors = [];
  page.on('pageerror', (e) => errors.push(String(e)));
  await page.goto(`http://vostr.localhost:${port}/bootstrap.html`);
  await page.waitForFunction((checking) => document.getElementById('setup-status').textContent !== checking, T.checking);
  return {
    page,
    async close() {
      assert.deepEqual(await page.evaluate(() => window.__violations), [], 'no policy violations');
      assert.deepEqual(errors, [], 'no script errors');
      await context.close();
    },
  };
}

async function view(page) {
  return page.evaluate(() => {
    const $ = (id) => document.getElementById(id);
    const bar = $('setup-progress');
    return {
      status: $('setup-status').textContent,
      main: $('setup-install-all').textContent,
      mainEnabled: !$('setup-install-all').disabled,
      pause: $('setup-pause').hidden ? 'hidden' : $('setup-pause').disabled ? 'disabled' : 'enabled',
      repair: $('setup-repair').hidden ? 'hidden' : $('setup-repair').disabled ? 'disabled' : 'enabled',
      bar: bar.hidden ? 'hidden' : `${bar.value}/${bar.max}`,
      barText: $('setup-progress-text').textContent,
    };
  });
}

const commands = (page) => page.evaluate(() => window.__calls.filter((c) => !c.cmd.startsWith('plugin:event|')).map((c) => (c.args && c.args.id ? `${c.cmd}:${c.args.id}` : c.cmd)));
const untilStatus = (page, text) => page.waitForFunction((t) => document.getElementById('setup-status').textContent === t, text);
const untilHeld = (page, n) => page.waitForFunction((count) => window.__held.length >= count, n);
const release = (page, outcome = {}) => page.evaluate((o) => {
  const held = window.__held.shift();
  if ('error' in o) held.reject(o.error); else held.resolve(o.value === undefined ? null : o.value);
}, outcome);
const emit = (page, event, payload) => page.evaluate(([e, p]) => window.__emit(e, p), [event, payload]);
const progress = (id, received, total) => ['vostrel:component-progress', { id, received, total }];
const waiting = (id) => ['vostrel:component-waiting', { id }];
const consent = (page) => page.check('#setup-accept-licence');
const press = (page) => page.click('#setup-install-all');
async function shot(page, name) {
  if (artifacts) await page.screenshot({ path: path.join(artifacts, `bootstrap-${name}.png`), fullPage: true });
}

const entry = (id, size, verified = false) => ({ id, size, license: 'Vostrel', verified, status: verified ? 'verified-staged' : 'not-installed' });
const pkg = (a = false, b = false) => ({ value: { components: [entry('runtime-core', 100, a), entry('runtime-web', 200, b)], approved: true, allComplete: a && b } });
const done = { value: 'Verified download complete.' };
const installed = { value: { runtimeActive: true } };

test('the page loads with its texts, reads the catalog once and downloads nothing', async () => {
  const { page, close } = await openSetup({ component_catalog: [pkg()] });
  assert.equal(await page.title(), 'Vostrel · First-run setup');
  assert.deepEqual(await view(page), {
    status: T.ready300, main: 'Download & set up Vostrel', mainEnabled: true, pause: 'hidden', repair: 'hidden', bar: 'hidden', barText: '',
  });
  const listened = await page.evaluate(() => window.__calls.filter((c) => c.cmd === 'plugin:event|listen').map((c) => c.args.event));
  assert.deepEqual(listened.sort(), ['vostrel:component-progress', 'vostrel:component-waiting']);
  assert.deepEqual(await commands(page), ['component_catalog']);
  const layout = await page.evaluate(() => ({
    consent: document.querySelector('label[for="setup-accept-licence"]').textContent.trim(),
    checked: document.getElementById('setup-accept-licence').checked,
    barLabel: document.getElementById('setup-progress').getAttribute('aria-label'),
    barHeight: document.getElementById('setup-progress').getBoundingClientRect().height,
    pauseWidth: document.getElementById('setup-pause').getBoundingClientRect().width,
    pauseText: document.getElementById('setup-pause').textContent,
    repairText: document.getElementById('setup-repair').textContent,
    columnWidth: document.querySelector('main').getBoundingClientRect().width,
    licenceBox: getComputedStyle(document.querySelector('.licence')).maxHeight,
    styled: [...document.querySelectorAll('[style]')].length,
  }));
  assert.deepEqual(layout, {
    consent: 'I have read and accept the licence below.', checked: false, barLabel: 'Overall setup download progress',
    barHeight: 0, pauseWidth: 0, pauseText: 'Pause after current file', repairText: 'Repair damaged downloads',
    columnWidth: 790, licenceBox: '320px', styled: 0,
  });
  await shot(page, 'ready');
  await close();
});

test('without the page API the page refuses at once and calls nothing', async () => {
  const { page, close } = await openSetup({}, { bridge: false });
  assert.deepEqual(await view(page), {
    status: T.bridgeMissing, main: 'Download & set up Vostrel', mainEnabled: false, pause: 'hidden', repair: 'hidden', bar: 'hidden', barText: '',
  });
  assert.equal(await page.evaluate(() => typeof window.__VOSTREL__), 'undefined');
  await close();
});

test('refused catalogs disable the download and pressing the button downloads nothing', async () => {
  const many = Array.from({ length: 65 }, (_, i) => entry(`part-${i}`, 10));
  const cases = [
    ['approved false', { components: [entry('a', 1)], approved: false, allComplete: false }, T.notPublished],
    ['no entries', { components: [], approved: true, allComplete: false }, T.notPublished],
    ['65 entries', { components: many, approved: true, allComplete: false }, T.notPublished],
    ['id "a.b"', { components: [entry('a.b', 1)], approved: true, allComplete: false }, T.metadataInvalid],
    ['id with a slash', { components: [entry('a/b', 1)], approved: true, allComplete: false }, T.metadataInvalid],
    ['duplicate id', { components: [entry('a', 1), entry('a', 2)], approved: true, allComplete: false }, T.metadataInvalid],
    ['size 0', { components: [entry('a', 0)], approved: true, allComplete: false }, T.metadataInvalid],
    ['size above 2^53-1', { components: [entry('a', MAX + 1)], approved: true, allComplete: false }, T.metadataInvalid],
    ['sizes adding beyond 2^53-1', { components: [entry('a', MAX), entry('b', 2)], approved: true, allComplete: false }, T.sizeInvalid],
    ['allComplete with an unverified entry', { components: [entry('a', 1, true), entry('b', 1)], approved: true, allComplete: true }, T.inventoryInvalid],
  ];
  for (const [name, catalog, message] of cases) {
    const { page, close } = await openSetup({ component_catalog: [{ value: catalog }] });
    assert.deepEqual(await view(page), {
      status: message, main: 'Download & set up Vostrel', mainEnabled: false, pause: 'hidden', repair: 'hidden', bar: 'hidden', barText: '',
    }, name);
    await consent(page);
    await page.$eval('#setup-install-all', (b) => { b.disabled = false; b.click(); });
    await page.waitForTimeout(50);
    assert.deepEqual(await commands(page), ['component_catalog'], name);
    if (name === '65 entries') await shot(page, 'refused');
    await close();
  }
});

test('a failed catalog call offers repair; a repair that works brings the download back', async () => {
  const cases = [
    ['repair works', [{ value: { removed: 2, runtimeActive: false } }], [{ error: 'Trusted catalog invalid' }, pkg()],
      { status: T.repaired2, main: 'Download & set up Vostrel', mainEnabled: true, pause: 'hidden', repair: 'hidden', bar: 'hidden', barText: '' }],
    ['repair refused', [{ error: 'Approved download repair refused' }], [{ error: 'Trusted catalog invalid' }],
      { status: T.repairRefused, main: 'Download & set up Vostrel', mainEnabled: false, pause: 'hidden', repair: 'enabled', bar: 'hidden', barText: '' }],
    ['repair answer claims an active runtime', [{ value: { removed: 2, runtimeActive: 'false' } }], [{ error: 'x' }, pkg()],
      { status: T.repairRefused, main: 'Download & set up Vostrel', mainEnabled: false, pause: 'hidden', repair: 'enabled', bar: 'hidden', barText: '' }],
    ['catalog still refused after the repair', [{ value: { removed: 0, runtimeActive: false } }], [{ error: 'x' }, { value: { components: [], approved: true, allComplete: false } }],
      { status: T.repairRefused, main: 'Download & set up Vostrel', mainEnabled: false, pause: 'hidden', repair: 'enabled', bar: 'hidden', barText: '' }],
  ];
  for (const [name, repairAnswers, catalogs, after] of cases) {
    const { page, close } = await openSetup({ component_catalog: catalogs, repair_downloads: repairAnswers });
    assert.deepEqual(await view(page), {
      status: T.inventoryUnavailable, main: 'Download & set up Vostrel', mainEnabled: false, pause: 'hidden', repair: 'enabled', bar: 'hidden', barText: '',
    }, name);
    if (name === 'repair works') await shot(page, 'inventory-unavailable');
    await page.click('#setup-repair');
    await untilStatus(page, after.status);
    assert.deepEqual(await view(page), after, name);
    await close();
  }
});

test('two archives download one at a time, then a fresh catalog confirms, install and restart follow', async () => {
  const { page, close } = await openSetup({
    component_catalog: [pkg(), pkg(true, true)],
    download_component: [{ hold: true }],
    install_runtime: [{ hold: true }],
    restart_into_runtime: [{ value: null }],
  });
  await press(page);
  await untilStatus(page, T.acceptFirst);
  assert.deepEqual(await commands(page), ['component_catalog']);

  await consent(page);
  await press(page);
  await untilHeld(page, 1);
  assert.deepEqual(await view(page), {
    status: T.downloading, main: 'Downloading…', mainEnabled: false, pause: 'enabled', repair: 'hidden', bar: '0/300', barText: '0% · 0 MiB / 0 MiB',
  });
  await emit(page, ...progress('runtime-core', 60, 100));
  assert.equal((await view(page)).bar, '60/300');
  await shot(page, 'downloading');
  await release(page, done);
  await untilHeld(page, 1);
  assert.deepEqual(await commands(page), ['component_catalog', 'download_component:runtime-core', 'download_component:runtime-web']);
  assert.equal((await view(page)).bar, '100/300');
  await emit(page, ...progress('runtime-web', 150, 200));
  assert.equal((await view(page)).barText, '83% · 0 MiB / 0 MiB');
  await release(page, done);
  await untilStatus(page, T.installing);
  assert.deepEqual(await view(page), {
    status: T.installing, main: 'Installing…', mainEnabled: false, pause: 'hidden', repair: 'hidden', bar: '300/300', barText: '100% · 0 MiB / 0 MiB',
  });
  await shot(page, 'installing');
  await release(page, installed);
  await untilStatus(page, T.installed);
  assert.deepEqual(await commands(page), ['component_catalog', 'download_component:runtime-core', 'download_component:runtime-web',
    'component_catalog', 'install_runtime', 'restart_into_runtime']);
  assert.equal((await view(page)).mainEnabled, false);
  await close();
});

test('a download failing at 60 of 100 keeps the bar at 60 and a retry starts from there', async () => {
  const cases = [
    ['network failure', 'Secure network unavailable', T.downloadFailed],
    ['disk full', 'disk-full', T.diskFullDownload],
  ];
  for (const [name, error, sentence] of cases) {
    const { page, close } = await openSetup({ component_catalog: [pkg()], download_component: [{ hold: true }] });
    await consent(page);
    await press(page);
    await untilHeld(page, 1);
    await emit(page, ...progress('runtime-core', 60, 100));
    await release(page, { error });
    await untilStatus(page, sentence);
    const failed = await view(page);
    assert.deepEqual(failed, {
      status: sentence, main: 'Retry setup download', mainEnabled: true, pause: 'hidden', repair: 'hidden', bar: '60/300', barText: '20% · 0 MiB / 0 MiB',
    }, name);
    assert.ok(failed.barText.startsWith('20% · '), name);
    if (error === 'disk-full') await shot(page, 'disk-full');
    else await shot(page, 'download-failed');
    await press(page);
    await untilHeld(page, 1);
    assert.deepEqual(await view(page), {
      status: T.downloading, main: 'Downloading…', mainEnabled: false, pause: 'enabled', repair: 'hidden', bar: '60/300', barText: '20% · 0 MiB / 0 MiB',
    }, name);
    assert.deepEqual(await commands(page), ['component_catalog', 'download_component:runtime-core', 'component_catalog', 'download_component:runtime-core'], name);
    await close();
  }
});

test('a failed download followed by a failed catalog call asks for repair and disables the download', async () => {
  const { page, close } = await openSetup({ component_catalog: [pkg(), { error: 'Private app data unavailable' }], download_component: [{ error: 'Component did not stage' }] });
  await consent(page);
  await press(page);
  await untilStatus(page, T.needRepairBeforeRetry);
  assert.deepEqual(await view(page), {
    status: T.needRepairBeforeRetry, main: 'Retry setup download', mainEnabled: false, pause: 'hidden', repair: 'enabled', bar: 'hidden', barText: '',
  });
  await close();
});

test('waiting events show the connection sentence only for the archive under way', async () => {
  const { page, close } = await openSetup({ component_catalog: [pkg(), pkg(true, true)], download_component: [{ hold: true }], install_runtime: [{ error: 'Runtime installer unavailable' }] });
  await consent(page);
  await press(page);
  await untilHeld(page, 1);
  await emit(page, ...waiting('runtime-web'));
  assert.equal((await view(page)).status, T.downloading);
  await emit(page, ...waiting('runtime-core'));
  assert.equal((await view(page)).status, T.dropped);
  await shot(page, 'waiting');
  await emit(page, ...progress('runtime-web', 10, 200));
  assert.equal((await view(page)).status, T.dropped, 'progress of another archive changes nothing');
  await emit(page, ...progress('runtime-core', 10, 101));
  assert.equal((await view(page)).status, T.dropped, 'a total that differs from the pin changes nothing');
  await emit(page, ...progress('runtime-core', 40, 100));
  assert.deepEqual(await view(page), {
    status: T.downloading, main: 'Downloading…', mainEnabled: false, pause: 'enabled', repair: 'hidden', bar: '40/300', barText: '13% · 0 MiB / 0 MiB',
  });
  await release(page, done);
  await untilHeld(page, 1);
  await release(page, done);
  await untilStatus(page, T.installFailed);
  const ended = await view(page);
  await emit(page, ...waiting('runtime-web'));
  await emit(page, ...progress('runtime-web', 10, 200));
  assert.deepEqual(await view(page), ended, 'events after the run change nothing');
  assert.deepEqual(ended, {
    status: T.installFailed, main: 'Finish setup', mainEnabled: true, pause: 'hidden', repair: 'hidden', bar: '300/300', barText: '100% · 0 MiB / 0 MiB',
  });
  await shot(page, 'install-failed');
  await close();
});

test('pause lets the current file finish and starts no further file', async () => {
  const { page, close } = await openSetup({ component_catalog: [pkg()], download_component: [{ hold: true }] });
  await consent(page);
  await press(page);
  await untilHeld(page, 1);
  await page.click('#setup-pause');
  assert.deepEqual(await view(page), {
    status: T.pausing, main: 'Downloading…', mainEnabled: false, pause: 'disabled', repair: 'hidden', bar: '0/300', barText: '0% · 0 MiB / 0 MiB',
  });
  await emit(page, ...progress('runtime-core', 90, 100));
  await emit(page, ...waiting('runtime-core'));
  const pausing = await view(page);
  assert.equal(pausing.status, T.pausing);
  assert.equal(pausing.bar, '90/300', 'a progress event still moves the bar');
  await release(page, done);
  await untilStatus(page, T.paused);
  assert.deepEqual(await view(page), {
    status: T.paused, main: 'Resume setup download', mainEnabled: true, pause: 'hidden', repair: 'hidden', bar: '100/300', barText: '33% · 0 MiB / 0 MiB',
  });
  await shot(page, 'paused');
  await page.waitForTimeout(50);
  assert.deepEqual(await commands(page), ['component_catalog', 'download_component:runtime-core']);
  // Resuming downloads only what is left.
  await press(page);
  await untilHeld(page, 1);
  assert.deepEqual(await commands(page), ['component_catalog', 'download_component:runtime-core', 'download_component:runtime-web']);
  await close();
});

test('install and restart only after a fresh catalog marks every archive verified', async () => {
  const unconfirmed = [
    ['the second archive unverified', { value: { components: [entry('runtime-core', 100, true), entry('runtime-web', 200, false)], approved: true, allComplete: false } }],
    ['allComplete claimed, a size changed', { value: { components: [entry('runtime-core', 100, true), entry('runtime-web', 201, true)], approved: true, allComplete: true } }],
    ['an archive missing', { value: { components: [entry('runtime-core', 100, true)], approved: true, allComplete: true } }],
    ['the call fails', { error: 'Component verification unavailable' }],
  ];
  for (const [name, verification] of unconfirmed) {
    const { page, close } = await openSetup({
      component_catalog: [pkg(), verification, pkg(true, false)],
      download_component: [done],
      install_runtime: [installed],
    });
    await consent(page);
    await press(page);
    await untilStatus(page, T.unverifiedRemain);
    assert.deepEqual(await view(page), {
      status: T.unverifiedRemain, main: 'Retry setup download', mainEnabled: true, pause: 'hidden', repair: 'hidden', bar: '100/300', barText: '33% · 0 MiB / 0 MiB',
    }, name);
    const calls = await commands(page);
    assert.ok(!calls.includes('install_runtime') && !calls.includes('restart_into_runtime'), `${name}: ${calls}`);
    if (name === 'the second archive unverified') await shot(page, 'not-confirmed');
    await close();
  }
});

test('a page loaded with every archive verified installs without downloading', async () => {
  const cases = [
    ['install confirmed', [installed], T.installed, ['install_runtime', 'restart_into_runtime'], false],
    ['runtimeActive as the text "true"', [{ value: { runtimeActive: 'true' } }], T.installFailed, ['install_runtime'], true],
    ['install finds the disk full', [{ error: 'disk-full' }], T.installDiskFull, ['install_runtime'], true],
    ['restart fails', [installed], T.installFailed, ['install_runtime', 'restart_into_runtime'], true, [{ error: 'No verified runtime is active' }]],
  ];
  for (const [name, installAnswers, status, calls, mainEnabled, restartAnswers = [{ value: null }]] of cases) {
    const { page, close } = await openSetup({ component_catalog: [pkg(true, true)], install_runtime: installAnswers, restart_into_runtime: restartAnswers });
    assert.deepEqual(await view(page), {
      status: T.readyToInstall, main: 'Finish setup', mainEnabled: true, pause: 'hidden', repair: 'hidden', bar: '300/300', barText: '100% · 0 MiB / 0 MiB',
    }, name);
    if (name === 'install confirmed') await shot(page, 'ready-to-install');
    await press(page);
    await untilStatus(page, T.acceptFirst);
    assert.deepEqual(await commands(page), ['component_catalog'], name);
    await consent(page);
    await press(page);
    await untilStatus(page, status);
    await page.waitForTimeout(30);
    assert.deepEqual(await commands(page), ['component_catalog', ...calls], name);
    const shown = await view(page);
    assert.equal(shown.main, mainEnabled ? 'Finish setup' : 'Installing…', name);
    assert.equal(shown.mainEnabled, mainEnabled, name);
    if (name === 'install finds the disk full') await shot(page, 'install-disk-full');
    await close();
  }
});

test('the page\'s own policy keeps its connections on its own origin, loopback included', async () => {
  const { page, close } = await openSetup({ component_catalog: [pkg()] });
  const outcome = await page.evaluate(async (p) => {
    const own = await fetch('/bootstrap.js').then((r) => r.status, () => 'blocked');
    const loopback = await fetch(`http://127.0.0.1:${p}/bootstrap.js`).then((r) => r.status, () => 'blocked');
    return { own, loopback };
  }, port);
  assert.deepEqual(outcome, { own: 200, loopback: 'blocked' });
  const violations = await page.evaluate(() => window.__violations.splice(0));
  assert.deepEqual(violations.map((v) => v.split(' ').slice(0, 2).join(' ')), [`connect-src http://127.0.0.1:${port}/bootstrap.js`]);
  await close();
});

test('below 600 pixels the buttons take the full width', async () => {
  const { page, close } = await openSetup({ component_catalog: [pkg()] }, { viewport: { width: 480, height: 800 } });
  const widths = await page.evaluate(() => ({
    button: document.getElementById('setup-install-all').getBoundingClientRect().width,
    row: document.querySelector('.actions').getBoundingClientRect().width,
  }));
  assert.equal(widths.button, widths.row);
  await shot(page, 'narrow');
  await close();
});
