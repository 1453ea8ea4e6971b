// The wizard page's signed client without a browser: the digests against the vectors the shell's
// own client is tested with (each vector also checked by openssl), the sealing of a password, the
// back-off of the state retries, the deadlines, the flow contract and the views the page makes
// after a failure.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import { execFileSync } from 'node:child_process';
import { createHmac, createDecipheriv } from 'node:crypto';
import {
  REQUEST_LABEL, ANSWER_LABEL, TEXT, requestMac, answerMac, macMessage, hexOf, backoffSeconds, deadlineSeconds,
  flowOf, failureView, clockFromAnswer, sealPassword, PASSWORD_LABEL,
} from '../../ui/wizard.js';

const shared = JSON.parse(readFileSync(new URL('../support/wizard_mac_vectors.json', import.meta.url), 'utf8'));
const { subtle } = globalThis.crypto;
const fromHex = (hex) => Uint8Array.from(hex.match(/../g) || [], (pair) => parseInt(pair, 16));
const sha256 = (text) => execFileSync('openssl', ['dgst', '-sha256', '-r'], { input: Buffer.from(text, 'utf8') }).toString().slice(0, 64);

// openssl's own HMAC over the exact message bytes.
function opensslMac(key, message) {
  const out = execFileSync('openssl', ['dgst', '-sha256', '-hmac', key, '-r'], { input: Buffer.from(message) }).toString();
  return out.slice(0, 64);
}

test('the labels are the ones the shell and the setup service use', () => {
  assert.equal(REQUEST_LABEL, shared.request_label);
  assert.equal(ANSWER_LABEL, shared.answer_label);
  assert.equal(REQUEST_LABEL.length, 21);
  assert.equal(ANSWER_LABEL.length, 21);
});

test('request digests match the shared vectors and openssl', async () => {
  const vectors = shared.vectors.filter((v) => v.kind === 'request');
  assert.ok(vectors.length > 0);
  for (const v of vectors) {
    const got = await requestMac(subtle, shared.key, {
      nonce: v.nonce, ts: v.ts, method: v.method, path: v.path, contentType: v.content_type, bodyText: v.body,
    });
    assert.equal(got, v.mac, v.name);
    const message = [REQUEST_LABEL, v.nonce, v.ts, v.method, v.path, v.content_type, sha256(v.body)].join('\n');
    assert.equal(opensslMac(shared.key, Buffer.from(message, 'utf8')), v.mac, `${v.name} (openssl)`);
  }
});

test('answer digests are taken over the body bytes as received', async () => {
  const vectors = shared.vectors.filter((v) => v.kind === 'answer');
  assert.ok(vectors.some((v) => { try { new TextDecoder('utf-8', { fatal: true }).decode(fromHex(v.body_hex)); return false; } catch { return true; } }),
    'one vector has a body that is not UTF-8');
  for (const v of vectors) {
    const body = fromHex(v.body_hex);
    assert.equal(await answerMac(subtle, shared.key, v.nonce, v.status, body), v.mac, v.name);
    const message = macMessage([ANSWER_LABEL, v.nonce, String(v.status), body]);
    assert.equal(opensslMac(shared.key, message), v.mac, `${v.name} (openssl)`);
  }
  // Decoding the bytes as text and encoding them again changes them, and with them the digest.
  const bad = shared.vectors.find((v) => v.name === 'body bytes that are not UTF-8');
  const roundTripped = new TextEncoder().encode(new TextDecoder().decode(fromHex(bad.body_hex)));
  assert.notEqual(await answerMac(subtle, shared.key, bad.nonce, bad.status, roundTripped), bad.mac);
});

test('a digest depends on every field and on the key text, not the bytes it spells', async () => {
  const base = { nonce: '00112233445566778899aabbccddeeff', ts: '5', method: 'POST', path: '/api/enrol', contentType: 'application/json', bodyText: '{}' };
  const good = await requestMac(subtle, shared.key, base);
  const changes = [
    { nonce: 'f0112233445566778899aabbccddeeff' }, { ts: '6' }, { method: 'GET' }, { path: '/api/enrol/' },
    { contentType: '' }, { bodyText: '{ }' },
  ];
  for (const change of changes) assert.notEqual(await requestMac(subtle, shared.key, { ...base, ...change }), good, JSON.stringify(change));
  const spelled = hexOf(fromHex(shared.key));
  assert.equal(spelled, shared.key);
  const rawKey = await subtle.importKey('raw', fromHex(shared.key), { name: 'HMAC', hash: 'SHA-256' }, false, ['sign']);
  const message = macMessage([REQUEST_LABEL, base.nonce, base.ts, base.method, base.path, base.contentType,
    sha256(base.bodyText)]);
  assert.notEqual(hexOf(new Uint8Array(await subtle.sign('HMAC', rawKey, message))), good);
});

test('state retries wait 1, 2, 4, 8, 15, 15 … seconds', () => {
  const waits = Array.from({ length: 8 }, (_, n) => backoffSeconds(n));
  assert.deepEqual(waits, [1, 2, 4, 8, 15, 15, 15, 15]);
  assert.equal(backoffSeconds(60), 15);
});

test('deadlines by path', () => {
  const cases = [
    ['/api/state', 90], ['/api/signin/poll', 90], ['/api/tools/detect', 90], ['/api/tools/connect', 330],
    ['/api/always-on/turn-on', 330], ['/api/always-on/auto-sign-in', 330], ['/api/set-up-again', 900],
    ['/api/update/install', 90], ['constructor', 90], ['__proto__', 90],
  ];
  for (const [path, seconds] of cases) assert.equal(deadlineSeconds(path), seconds, path);
});

test('an answer flow is known only when absent or one of the two flows', () => {
  const cases = [
    [{ step: 'done' }, { known: true, flow: undefined }],
    [{ step: 'done', flow: 'ubuntu-v1' }, { known: true, flow: 'ubuntu-v1' }],
    [{ step: 'done', flow: 'desktop-v1' }, { known: true, flow: 'desktop-v1' }],
    [{ step: 'done', flow: 'desktop-v2' }, { known: false }],
    [{ step: 'done', flow: null }, { known: false }],
    [{ step: 'done', flow: '' }, { known: false }],
    [[], { known: false }],
    ['done', { known: false }],
    [null, { known: false }],
  ];
  for (const [answer, expected] of cases) assert.deepEqual(flowOf(answer), expected, JSON.stringify(answer));
});

test('clock answers', () => {
  const enc = (value) => new TextEncoder().encode(typeof value === 'string' ? value : JSON.stringify(value));
  const cases = [
    [{ error: 'clock', now: 1700000000000 }, 1700000000000],
    [{ error: 'clock', now: 0 }, 0],
    [{ error: 'clock', now: Number.MAX_SAFE_INTEGER + 1 }, null],
    [{ error: 'clock', now: 1.5 }, null],
    [{ error: 'clock', now: '1700000000000' }, null],
    [{ error: 'bad_mac', now: 5 }, null],
    [{ error: 'clock' }, null],
    ['not json', null],
    [[1], null],
  ];
  for (const [body, expected] of cases) assert.equal(clockFromAnswer(enc(body)), expected, JSON.stringify(body));
  assert.equal(clockFromAnswer(Uint8Array.of(0x7b, 0xff, 0x7d)), null);
});

test('views the page makes after a failure', () => {
  const tools = [{ id: 'a', label: 'A', status: 'connected' }];
  const signin = { step: 'signin', steps: ['x'], tools, signin: { user_code: 'AB' }, notice: { message: 'n' } };
  const untrusted = { step: 'unauthorized', steps: [], tools: [], error: { code: 'unauthorized', retry: false, message: TEXT.untrusted } };
  const down = (step, steps, t, message) => ({ step, steps, tools: t, local: true, error: { code: 'service_down', retry: true, message } });
  const cases = [
    ['untrusted from a step', signin, 'untrusted', {}, untrusted],
    ['untrusted before any answer', null, 'untrusted', {}, untrusted],
    ['service down keeps the step, its steps and tools', signin, 'service', { path: '/api/state' }, down('signin', ['x'], tools, TEXT.notReady)],
    ['service down before any answer', null, 'service', { path: '/api/state' }, down('starting', [], [], TEXT.notReady)],
    ['deadline', signin, 'service', { path: '/api/tools/connect', timedOut: true }, down('signin', ['x'], tools, TEXT.stillWorking)],
    ['starting fresh', { step: 'revoked' }, 'service', { path: '/api/set-up-again', timedOut: true }, down('revoked', [], [], TEXT.resetNoAnswer)],
    ['empty step', { step: '' }, 'service', {}, down('starting', [], [], TEXT.notReady)],
  ];
  for (const [name, current, kind, how, expected] of cases) assert.deepEqual(failureView(current, kind, how), expected, name);

  const desktop = { flow: 'desktop-v1', step: 'ready', signin: { user_code: 'X' }, startup: { supported: true, enabled: true } };
  const startup = { supported: true, enabled: null, error: { code: 'startup_unknown', message: 'Startup registration could not be confirmed.' } };
  assert.deepEqual(failureView(desktop, 'untrusted'), {
    flow: 'desktop-v1', step: 'unauthorized', startup, local: false,
    error: { code: 'unauthorized', retry: false, message: TEXT.untrusted },
  });
  assert.deepEqual(failureView(desktop, 'service'), {
    ...desktop, startup, local: true,
    error: { code: 'service_down', retry: true, message: "Vostrel setup isn't ready yet. Wait a few seconds, then check status before trying again." },
  });
  assert.deepEqual(failureView(desktop, 'service', { launchUnknown: true }).error, {
    code: 'launch_unconfirmed', retry: true,
    message: 'Vostrel could not confirm the Launch result. Startup registration may have changed. Check status before trying again.',
  });
  assert.equal(desktop.startup.enabled, true, 'the current view is not changed');
});

test('a sealed password opens with the derived key and its challenge only', async () => {
  assert.equal(PASSWORD_LABEL.length, 26);
  const iv = Uint8Array.from({ length: 12 }, (_, i) => i + 1);
  const sealed = await sealPassword(subtle, (a) => { a.set(iv); return a; }, shared.key, 'pässword 1', 'challenge-a');
  assert.equal(sealed.iv, '0102030405060708090a0b0c');
  const data = Buffer.from(sealed.data, 'hex');
  assert.equal(data.length, Buffer.byteLength('pässword 1') + 16, 'ciphertext and a 128-bit tag');
  const open = (challenge, key = createHmac('sha256', Buffer.from(shared.key, 'utf8')).update(PASSWORD_LABEL).digest()) => {
    const d = createDecipheriv('aes-256-gcm', key, Buffer.from(sealed.iv, 'hex'));
    d.setAAD(Buffer.from(challenge, 'utf8'));
    d.setAuthTag(data.subarray(data.length - 16));
    return Buffer.concat([d.update(data.subarray(0, data.length - 16)), d.final()]).toString('utf8');
  };
  assert.equal(open('challenge-a'), 'pässword 1');
  assert.throws(() => open('challenge-b'));
  // The key is the 32 raw bytes of the digest, not its hex text nor the secret's own bytes.
  assert.throws(() => open('challenge-a', Buffer.from(shared.key, 'hex')));
  const second = await sealPassword(subtle, (a) => globalThis.crypto.getRandomValues(a), shared.key, 'pässword 1', 'challenge-a');
  assert.notEqual(second.iv, sealed.iv, 'a fresh IV each time');
});
