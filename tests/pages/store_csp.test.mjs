// The fixture page store served by `vostrel-devtool serve-pages` exactly as the own origin serves
// it, checked over real HTTP and in headless Chromium under the real content security policy.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import http from 'node:http';
import net from 'node:net';
import { launchChromium, startPageServer } from './page_harness.mjs';

const devtool = process.env.VOSTREL_DEVTOOL;
let server;
let port;
let browser;

function get(path, host = `vostr.localhost:${port}`) {
  return new Promise((resolve, reject) => {
    const req = http.request({ host: '127.0.0.1', port, path, headers: { host } }, (res) => {
      const chunks = [];
      res.on('data', (c) => chunks.push(c));
      res.on('end', () => resolve({ status: res.statusCode, headers: res.headers, body: Buffer.concat(chunks).toString('utf8') }));
    });
    req.on('error', reject);
    req.end();
  });
}

function policy(text) {
  const out = new Map();
  for (const part of text.split(';')) {
    const [name, ...sources] = part.trim().split(/\s+/);
    if (name) out.set(name, sources);
  }
  return out;
}

before(async () => {
  assert.ok(devtool, 'VOSTREL_DEVTOOL names the devtool binary');
  ({ server, port } = await startPageServer(devtool, ['--store', 'fixture']));
  browser = await launchChromium();
});

after(async () => {
  if (browser) await browser.close();
  if (server) server.kill('SIGTERM');
});

test('serve-pages answers with the own origin headers and fresh nonces', async () => {
  const first = await get('/wizard.html');
  const second = await get('/wizard.html');
  assert.equal(first.status, 200);
  assert.equal(first.headers['content-type'], 'text/html');
  assert.equal(first.headers['access-control-allow-origin'], `http://vostr.localhost:${port}`);
  const csp = policy(first.headers['content-security-policy']);
  const styleNonces = csp.get('style-src').filter((s) => s.startsWith("'nonce-"));
  assert.equal(styleNonces.length, 2);
  assert.ok(csp.get('script-src').some((s) => s.startsWith("'sha256-")));
  assert.notEqual(first.headers['content-security-policy'], second.headers['content-security-policy']);
  for (const nonce of styleNonces) assert.ok(first.body.includes(`nonce="${nonce.slice(7, -1)}"`));

  const css = await get('/wizard.css');
  assert.equal(css.headers['content-type'], 'text/css');
  assert.equal(css.headers['content-security-policy'], undefined);
  assert.equal((await get('/mic%5Findicator.html')).status, 200);
  assert.equal((await get('/guides/claude')).status, 200);
  assert.equal((await get('/')).status, 500);
  assert.equal((await get('/Wizard.html')).status, 500);
  assert.equal((await get('/wizard.html', `127.0.0.1:${port}`)).status, 200);
});

test('serve-pages refuses other host names and never serves outside the store', async () => {
  assert.equal((await get('/wizard.html', `evil.example:${port}`)).status, 400);
  assert.equal((await get('/wizard.html', 'vostr.localhost')).status, 400);
  for (const path of ['/../../etc/passwd', '/..%2f..%2fetc%2fpasswd', '/wizard.html%00', '/%ff%fe', '/%c0%ae%c0%ae/etc/passwd']) {
    const answer = await get(path);
    assert.equal(answer.status, 500, path);
    assert.equal(answer.body, 'page not found', path);
  }
});

// One raw request; the whole answer as text once the server closes.
function raw(bytes) {
  return new Promise((resolve, reject) => {
    const socket = net.connect(port, '127.0.0.1', () => socket.end(bytes));
    const chunks = [];
    socket.on('data', (c) => chunks.push(c));
    socket.on('end', () => resolve(Buffer.concat(chunks).toString('latin1')));
    socket.on('error', reject);
  });
}

test('serve-pages answers malformed and unusual requests without dying', async () => {
  const host = `Host: vostr.localhost:${port}\r\n`;
  const cases = [
    [`POST /wizard.html HTTP/1.1\r\n${host}\r\n`, 'HTTP/1.1 405 '],
    [`GET http://vostr.localhost/wizard.html HTTP/1.1\r\n${host}\r\n`, 'HTTP/1.1 400 '],
    [`GET /wizard.html SPDY/3\r\n${host}\r\n`, 'HTTP/1.1 400 '],
    ['GET\r\n\r\n', 'HTTP/1.1 400 '],
    [`GET /wizard.html HTTP/1.1\r\n\r\n`, 'HTTP/1.1 400 '],
    // Two Host fields, even with the same name twice or an allowed one first.
    [`GET /wizard.html HTTP/1.1\r\n${host}Host: evil.example:${port}\r\n\r\n`, 'HTTP/1.1 400 '],
    [`GET /wizard.html HTTP/1.1\r\nHost: evil.example\r\n${host}\r\n`, 'HTTP/1.1 400 '],
    [`GET /wizard.html HTTP/1.1\r\n${host}${host}\r\n`, 'HTTP/1.1 400 '],
    [`GET /wizard.html HTTP/1.1\r\nX-Big: ${'a'.repeat(70000)}\r\n${host}\r\n`, 'HTTP/1.1 431 '],
    [`GET /%00%ff/../..%2f HTTP/1.1\r\n${host}\r\n`, 'HTTP/1.1 500 '],
  ];
  for (const [request, start] of cases) {
    const answer = await raw(request);
    assert.ok(answer.startsWith(start), `${JSON.stringify(request.slice(0, 40))} -> ${answer.slice(0, 40)}`);
  }
  // A request cut short gets no answer, and the server goes on serving.
  assert.equal(await raw('GET /wizard.html HTTP/1.1\r\nHost: vostr'), '');
  const head = await raw(`HEAD /wizard.html HTTP/1.1\r\n${host}\r\n`);
  assert.match(head, /^HTTP\/1\.1 200 OK\r\n/);
  assert.match(head, /\r\nContent-Security-Policy: /);
  assert.ok(head.endsWith('\r\n\r\n'), 'HEAD has no body');
  assert.equal((await get('/wizard.html')).status, 200);
});

async function openPage(path) {
  const context = await browser.newContext();
  // Collected before any page script runs; init scripts are not subject to the page's policy.
  await context.addInitScript(() => {
    window.__violations = [];
    document.addEventListener('securitypolicyviolation', (e) => {
      window.__violations.push({ directive: e.effectiveDirective, blocked: e.blockedURI, sample: e.sample });
    });
  });
  const page = await context.newPage();
  await page.goto(`http://vostr.localhost:${port}${path}`);
  await page.waitForFunction(() => document.title.startsWith('ready'));
  return { page, context };
}

test('a page with a hashed script file and nonced styles runs without any violation', async () => {
  const { page, context } = await openPage('/csp-ok.html');
  assert.equal(await page.textContent('#out'), 'script ran');
  // Both style elements applied: their nonces are in the policy.
  assert.equal(await page.title(), 'ready rgb(1, 2, 3) rgb(4, 5, 6)');
  assert.deepEqual(await page.evaluate(() => window.__violations), []);
  await context.close();
});

test('an inline script without nonce or listed hash, an inline handler and a frame are blocked', async () => {
  const { page, context } = await openPage('/csp-blocked.html');
  assert.equal(await page.evaluate(() => window.injectedRan), undefined);
  assert.equal(await page.evaluate(() => window.handlerRan), undefined);
  await page.evaluate(() => {
    const frame = document.createElement('iframe');
    frame.src = '/loading.html';
    document.body.appendChild(frame);
  });
  await page.waitForFunction(() => window.__violations.some((v) => v.directive === 'frame-src'));
  const directives = (await page.evaluate(() => window.__violations)).map((v) => v.directive).sort();
  assert.ok(directives.includes('script-src-elem'), directives.join());
  assert.ok(directives.includes('script-src-attr'), directives.join());
  await context.close();
});

test('connections may go to any port of 127.0.0.1 but not to the name localhost', async () => {
  const { page, context } = await openPage('/csp-ok.html');
  await page.evaluate(async (p) => {
    await fetch(`http://127.0.0.1:${p}/wizard.css`).catch(() => {});
    await fetch('http://127.0.0.1:9/').catch(() => {});
    await fetch(`http://localhost:${p}/wizard.css`).catch(() => {});
  }, port);
  await page.waitForFunction(() => window.__violations.length > 0);
  const blocked = (await page.evaluate(() => window.__violations)).map((v) => `${v.directive} ${v.blocked}`);
  assert.deepEqual(blocked, [`connect-src http://localhost:${port}/wizard.css`]);
  await context.close();
});
