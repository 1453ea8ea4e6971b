// The status pages, the microphone badge, the memory guides and the profile review of the
// program's own page store, served by `vostrel-devtool serve-pages` as the own origin serves
// them and loaded in headless Chromium under the real content security policy.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { launchChromium, startPageServer } from './page_harness.mjs';

const devtool = process.env.VOSTREL_DEVTOOL;
const artifacts = process.env.VOSTREL_ARTIFACTS;
let server;
let port;
let browser;
const origin = () => `http://vostr.localhost:${port}`;

const STATUS = { bg: 'rgb(1, 6, 12)', ink: 'rgb(204, 255, 238)' };

// Every HTML page of this store that a window may show or a person may open; `fonts` are the
// faces the page declares and must be able to load.
const GUIDE_FONTS = [['400 16px Chakra'], ['600 16px Chakra'], ['400 16px JetBrains']];
const PAGES = [
  { path: '/loading.html', title: 'Vostrel', texts: ['Starting Vostrel…'], status: true },
  { path: '/checking.html', title: 'Vostrel', texts: ['Starting Vostrel… checking its files.'], status: true },
  { path: '/check-failed.html', title: 'Vostrel', texts: ['Vostrel files failed their check'], status: true },
  { path: '/recovery.html', title: 'Vostrel', texts: ["Can't verify this computer", 'Retry', 'Setup wizard…'], status: true },
  { path: '/port-taken.html', title: 'Vostrel', texts: ["Vostrel can't confirm the service on its port", 'Retry', 'Quit'], status: true },
  { path: '/mic_indicator.html', title: 'Microphone active', texts: ['Microphone on'], viewport: { width: 214, height: 48 } },
  { path: '/guides/index.html', title: 'Memory guides · Vostrel', texts: ['ChatGPT', 'Claude'], fonts: GUIDE_FONTS, images: 0 },
  { path: '/guides/chatgpt/index.html', title: 'ChatGPT memory guide · Vostrel', texts: ['Bring an AI profile'], fonts: GUIDE_FONTS, images: 19 },
  { path: '/guides/claude/index.html', title: 'Claude memory guide · Vostrel', texts: ['Bring an AI profile'], fonts: GUIDE_FONTS, images: 19 },
  { path: '/profile-intake/index.html', title: 'Profile review · Vostrel', texts: ['Review a profile'], scripts: true,
    fonts: [['400 16px Chakra'], ['400 14px JetBrains']] },
];

before(async () => {
  assert.ok(devtool, 'VOSTREL_DEVTOOL names the devtool binary');
  ({ server, port } = await startPageServer(devtool));
  browser = await launchChromium();
  if (artifacts) fs.mkdirSync(artifacts, { recursive: true });
});

after(async () => {
  if (browser) await browser.close();
  if (server) server.kill('SIGTERM');
});

// A page with listeners for everything that must not happen: CSP violations (both the DOM event
// and Chromium's console report), failed or refused requests, and script requests.
async function watchedPage(viewport = { width: 1100, height: 900 }) {
  const context = await browser.newContext({ viewport });
  const page = await context.newPage();
  const seen = { violations: [], failures: [], scripts: [], requests: [] };
  await page.addInitScript(() => {
    window.__violations = [];
    document.addEventListener('securitypolicyviolation', (e) => window.__violations.push(`${e.violatedDirective} ${e.blockedURI}`));
  });
  page.on('console', (m) => { if (/Content Security Policy/i.test(m.text())) seen.violations.push(m.text()); });
  page.on('requestfailed', (r) => seen.failures.push(`${r.url()} ${r.failure()?.errorText}`));
  page.on('response', (r) => { if (r.status() >= 400) seen.failures.push(`${r.url()} ${r.status()}`); });
  page.on('request', (r) => {
    seen.requests.push(r.url());
    if (r.resourceType() === 'script') seen.scripts.push(r.url());
  });
  return { context, page, seen };
}

async function pictures(page) {
  return page.evaluate(() => Promise.all([...document.images].map((img) => img.decode().then(
    () => ({ src: img.getAttribute('src'), w: img.naturalWidth, h: img.naturalHeight, ok: true }),
    () => ({ src: img.getAttribute('src'), ok: false })))));
}

test('every page loads with no CSP violation, no failed request, no script unless its own, with fonts and pictures', async () => {
  for (const desc of PAGES) {
    const { context, page, seen } = await watchedPage(desc.viewport);
    const res = await page.goto(origin() + desc.path, { waitUntil: 'load' });
    assert.equal(res.status(), 200, desc.path);
    await page.evaluate(() => document.fonts.ready);
    for (const [font] of desc.fonts ?? []) {
      const faces = await page.evaluate(async (f) => (await document.fonts.load(f)).map((x) => x.status), font);
      assert.ok(faces.length > 0 && faces.every((s) => s === 'loaded'), `${desc.path}: ${font} loads (${faces})`);
      assert.ok(await page.evaluate((f) => document.fonts.check(f), font), `${desc.path}: ${font} is ready`);
    }
    const imgs = await pictures(page);
    for (const img of imgs) assert.ok(img.ok && img.w > 0 && img.h > 0, `${desc.path}: ${img.src} decodes`);
    if (desc.images !== undefined) assert.equal(imgs.length, desc.images, `${desc.path}: pictures`);
    for (const img of imgs.filter((i) => i.src.startsWith('steps/'))) assert.deepEqual([img.w, img.h], [496, 488], img.src);

    assert.equal(await page.title(), desc.title, desc.path);
    const text = await page.evaluate(() => document.body.innerText);
    for (const t of desc.texts) assert.ok(text.includes(t), `${desc.path}: shows "${t}"`);
    if (!desc.scripts) {
      assert.equal(await page.evaluate(() => document.scripts.length), 0, `${desc.path}: has no script element`);
      assert.deepEqual(seen.scripts, [], `${desc.path}: requests no script`);
      assert.equal(await page.evaluate(() => document.querySelectorAll('[onclick],[onload],[onerror],[onsubmit]').length), 0);
    }
    assert.deepEqual(await page.evaluate(() => window.__violations), [], `${desc.path}: CSP violations`);
    assert.deepEqual(seen.violations, [], `${desc.path}: CSP reports`);
    assert.deepEqual(seen.failures, [], `${desc.path}: failed requests`);
    for (const url of seen.requests) assert.ok(url.startsWith(origin()), `${desc.path}: stays on the own origin (${url})`);
    if (artifacts) {
      const name = desc.path.slice(1).replaceAll('/', '_').replace(/\.html$/, '.png');
      await page.screenshot({ path: path.join(artifacts, name), fullPage: true });
    }
    await context.close();
  }
});

test('status pages share one look: dark centred grid, one nonce-carrying style element', async () => {
  for (const desc of PAGES.filter((p) => p.status)) {
    const { context, page } = await watchedPage();
    await page.goto(origin() + desc.path);
    const look = await page.evaluate(() => {
      const body = getComputedStyle(document.body);
      const h1 = document.querySelector('h1');
      const styles = [...document.querySelectorAll('style')];
      const button = document.querySelector('button');
      return {
        bg: body.backgroundColor, ink: body.color, size: body.fontSize, display: body.display,
        minHeight: parseFloat(body.minHeight), viewport: innerHeight,
        h1: h1 ? getComputedStyle(h1).fontSize : null,
        styles: styles.length, nonced: styles.filter((s) => s.nonce && s.nonce.length > 0).length,
        padding: button ? getComputedStyle(button).padding : null,
      };
    });
    assert.equal(look.bg, STATUS.bg, desc.path);
    assert.equal(look.ink, STATUS.ink, desc.path);
    assert.equal(look.size, '16px', desc.path);
    assert.equal(look.display, 'grid', desc.path);
    assert.ok(look.minHeight >= look.viewport, `${desc.path}: the grid fills the viewport`);
    if (look.h1) assert.equal(look.h1, '20px', desc.path);
    if (look.padding) assert.equal(look.padding, '8px 24px', desc.path);
    assert.equal(look.styles, 1, desc.path);
    assert.equal(look.nonced, 1, `${desc.path}: the style element carries a served nonce`);
    await context.close();
  }
});

test('the microphone badge: red, white semibold, a polite status region with its drawing', async () => {
  const { context, page } = await watchedPage({ width: 214, height: 48 });
  await page.goto(origin() + '/mic_indicator.html');
  const badge = await page.evaluate(() => {
    const region = document.querySelector('[role="status"]');
    const svg = region.querySelector('svg');
    const cs = getComputedStyle(document.body);
    const r = getComputedStyle(region);
    return {
      bg: cs.backgroundColor, ink: cs.color, weight: cs.fontWeight, size: cs.fontSize,
      live: region.getAttribute('aria-live'), label: region.getAttribute('aria-label'),
      height: region.getBoundingClientRect().height, padLeft: r.paddingLeft, padRight: r.paddingRight,
      svg: [svg.getAttribute('width'), svg.getAttribute('height'), svg.getAttribute('stroke-width'),
        svg.getAttribute('stroke-linecap'), svg.getAttribute('stroke-linejoin'), svg.getAttribute('stroke')],
      text: region.innerText.trim(), overflow: document.documentElement.scrollWidth > innerWidth,
    };
  });
  assert.deepEqual(badge, {
    bg: 'rgb(180, 35, 24)', ink: 'rgb(255, 255, 255)', weight: '600', size: '14px',
    live: 'polite', label: 'Microphone on.', height: badge.height, padLeft: '12px', padRight: '12px',
    svg: ['18', '18', '1.8', 'round', 'round', 'currentColor'], text: 'Microphone on', overflow: false,
  });
  assert.ok(badge.height >= 38, `status region is ${badge.height}px high`);
  await context.close();
});

// Meta refresh runs on the browser's own timers, which Chromium's virtual time drives: the
// page is held at 9 s to show it does not reload early, then moved past 10 s.
async function advance(cdp, ms) {
  const expired = new Promise((resolve) => cdp.once('Emulation.virtualTimeBudgetExpired', resolve));
  await cdp.send('Emulation.setVirtualTimePolicy', { policy: 'pauseIfNetworkFetchesPending', budget: ms });
  await expired;
}

test('recovery and port-taken reload themselves every 10 s and at once on Retry', async () => {
  for (const name of ['recovery.html', 'port-taken.html']) {
    const { context, page, seen } = await watchedPage();
    let loads = 0;
    page.on('load', () => { loads += 1; });
    await page.goto(`${origin()}/${name}`);
    assert.equal(loads, 1);
    await Promise.all([page.waitForNavigation(), page.getByRole('button', { name: 'Retry' }).click()]);
    await page.waitForLoadState('load');
    assert.equal(loads, 2, `${name}: Retry reloads`);
    const url = new URL(page.url());
    assert.equal(url.pathname, `/${name}`);
    assert.equal(url.search, '', `${name}: a plain GET without fields`);
    assert.ok((await page.locator('h1').textContent()).length > 0);

    const cdp = await context.newCDPSession(page);
    await advance(cdp, 9000);
    await page.waitForTimeout(200);
    assert.equal(loads, 2, `${name}: no reload before 10 s`);
    await advance(cdp, 1500);
    await page.waitForTimeout(300);
    assert.equal(loads, 3, `${name}: reloaded after 10 s`);
    assert.equal(new URL(page.url()).pathname, `/${name}`);
    assert.deepEqual(seen.failures, []);
    await context.close();
  }
});

test('guide links: outside sites leave through a new window, everything else stays on the own origin', async () => {
  for (const guide of ['/guides/index.html', '/guides/chatgpt/index.html', '/guides/claude/index.html']) {
    const { context, page, seen } = await watchedPage();
    await page.goto(origin() + guide);
    const links = await page.evaluate(() => [...document.querySelectorAll('a[href]')].map((a) => ({
      href: a.href, raw: a.getAttribute('href'), target: a.target, rel: a.rel })));
    assert.ok(links.length > 0);
    for (const l of links) {
      const u = new URL(l.href);
      if (u.origin === origin()) {
        assert.equal(l.target, '', `${guide}: ${l.raw} stays in the window`);
        if (u.hash && u.pathname === new URL(page.url()).pathname) {
          assert.ok(await page.evaluate((id) => !!document.getElementById(id), u.hash.slice(1)), `${guide}: ${l.raw} has a target`);
          continue;
        }
        const status = await page.evaluate((h) => fetch(h).then((r) => r.status), l.href);
        assert.equal(status, 200, `${guide}: ${l.raw} serves`);
      } else {
        assert.equal(u.protocol, 'https:', `${guide}: ${l.raw}`);
        assert.equal(l.target, '_blank', `${guide}: ${l.raw} leaves through the hand-off`);
        assert.match(l.rel, /noopener/);
        assert.match(l.rel, /noreferrer/);
      }
    }
    assert.deepEqual(seen.failures, []);
    await context.close();
  }
});

test('each guide shows the copy prompt in full, the same text it offers as copy-prompt.txt', async () => {
  for (const provider of ['chatgpt', 'claude']) {
    const { context, page } = await watchedPage();
    await page.goto(`${origin()}/guides/${provider}/index.html`);
    const shown = await page.locator('#copy-prompt').textContent();
    const served = await page.evaluate(() => fetch('copy-prompt.txt').then((r) => r.text()));
    assert.equal(shown, served);
    assert.equal(await page.locator('a[download="copy-prompt.txt"]').getAttribute('href'), 'copy-prompt.txt');
    await context.close();
  }
});

test('the profile review works inside its own policy and never connects anywhere', async () => {
  const { context, page, seen } = await watchedPage();
  await page.goto(origin() + '/profile-intake/index.html');
  const before = seen.requests.length;
  await page.locator('#profile-text').fill('Work\n- Writes firmware (stated)\n- Mail: a@b.example (stated)\n<b>bold</b>\nNot accessible\n- Files');
  await page.getByRole('radio', { name: 'Claude' }).check();
  await page.getByRole('button', { name: 'Review' }).click();
  await page.locator('#review-lines li').first().waitFor();
  assert.equal(await page.locator('#review-lines li').count(), 4);
  assert.equal(await page.locator('#review-lines .flagged').count(), 1);
  assert.equal(await page.locator('#review-lines b').count(), 0, 'pasted markup stays text');
  assert.deepEqual(await page.locator('#review-not-accessible li').allTextContents(), ['Files']);
  assert.equal(new URL(page.url()).pathname, '/profile-intake/index.html');

  // The page's own policy refuses every connection, even to its own origin.
  const refused = await page.evaluate(() => fetch('/loading.html').then(() => 'connected', () => 'refused'));
  assert.equal(refused, 'refused');
  assert.ok(seen.requests.slice(before).every((u) => u.endsWith('/loading.html')), 'only the probe was tried');

  await page.locator('#profile-text').fill('x'.repeat(4097));
  await page.getByRole('button', { name: 'Review' }).click();
  assert.match(await page.locator('#review-status').textContent(), /4,096 bytes/);
  assert.equal(await page.locator('#review-lines li').count(), 0);
  assert.match(await page.locator('#profile-bytes').textContent(), /^4,097 \/ 4,096 bytes$/);
  await context.close();
});
