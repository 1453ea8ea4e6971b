// The wizard's panels in headless Chromium against the stand-in setup service: the always-on panel
// with its sealed password (opened here with Node's own crypto), the memory settings of the finished
// page and the update pop-up. Screenshots go to VOSTREL_ARTIFACTS.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { createHmac, createDecipheriv } from 'node:crypto';
import { SECRET, T0, standIn, openPage, idle, waitTitle, finish, shot, until } from './wizard_harness.mjs';

const PASSWORD_LABEL = 'vostrel-wizard-password-v1';
const done = { step: 'done', always_on_offered: true, lock: { state: 'open', since: 'spell-1' } };
const rows = (extra = {}) => ({
  items: [{ title: 'Computer stays awake', state: 'off', text: 'Sleeps after 30 minutes.' }, { title: 'Signed in after a restart', state: 'attention', text: 'Nobody signs in by itself.' }],
  can: { turn_on: true, auto_sign_in_on: true, auto_sign_in_off: false },
  turn_on_label: 'Keep this computer awake',
  auto_sign_in_warning: 'Anyone who restarts this computer reaches your account.',
  ...extra,
});
const prefs = { schemaVersion: 1, shortTerm: true, longTerm: true, autoRead: true, autoWrite: true, nightlyLearning: true, obsidian: false, graphify: false };

function open(sealed, challenge) {
  const key = createHmac('sha256', Buffer.from(SECRET, 'utf8')).update(PASSWORD_LABEL).digest();
  const data = Buffer.from(sealed.data, 'hex');
  const decipher = createDecipheriv('aes-256-gcm', key, Buffer.from(sealed.iv, 'hex'));
  decipher.setAAD(Buffer.from(challenge, 'utf8'));
  decipher.setAuthTag(data.subarray(data.length - 16));
  return Buffer.concat([decipher.update(data.subarray(0, data.length - 16)), decipher.final()]).toString('utf8');
}

test('the always-on panel seals the password against the proven challenge', async () => {
  const service = await standIn({
    state: done,
    answers: {
      '/api/always-on/status': [{ ...done, always_on: rows() }],
      '/api/always-on/challenge': [{ ...done, always_on_challenge: 'challenge-7c1' }],
      '/api/always-on/auto-sign-in': [{ ...done, always_on: rows({ ok: true, message: 'Automatic sign-in is on.' }) }],
      '/api/memory': [{ ...done, memory: { preferences: prefs, configured: false } }],
    },
  });
  const opened = await openPage({ clockAt: T0 });
  const { page } = opened;
  await waitTitle(page, 'Keep Vostrel always on');
  await idle(page);
  assert.deepEqual(await page.locator('.always-on-row').evaluateAll((rs) => rs.map((r) => [r.dataset.state, r.querySelector('.word').textContent])),
    [['off', 'Off'], ['attention', 'Needs you']]);
  assert.deepEqual(await page.locator('#body button').allTextContents(), ['Keep this computer awake', 'Turn on automatic sign-in', 'Continue']);
  await shot(page, 'always-on');

  // An empty password is refused beside the button, and the focus goes back to the field.
  await page.getByRole('button', { name: 'Turn on automatic sign-in' }).click();
  await page.waitForFunction(() => document.getElementById('always-on-result').textContent === "Enter this account's password to turn on automatic sign-in.");
  assert.equal(await page.evaluate(() => document.activeElement.id), 'auto-sign-in-password');

  await page.locator('#auto-sign-in-password').fill('correct horse ✓');
  await page.getByRole('button', { name: 'Turn on automatic sign-in' }).click();
  await page.waitForFunction(() => document.getElementById('always-on-result').textContent === 'Automatic sign-in is on.');
  assert.equal(await page.locator('#auto-sign-in-password').inputValue(), '');
  assert.equal(await page.evaluate(() => document.activeElement.id), 'always-on-result');
  const sent = service.requests().find((r) => r.path === '/api/always-on/auto-sign-in');
  assert.equal(sent.verdict, 'ok');
  const body = JSON.parse(sent.raw.slice(sent.raw.indexOf('\r\n\r\n') + 4));
  assert.equal(body.enabled, true);
  assert.match(body.sealed.iv, /^[0-9a-f]{24}$/);
  assert.equal(open(body.sealed, 'challenge-7c1'), 'correct horse ✓');
  assert.throws(() => open(body.sealed, 'challenge-7c2'), 'another challenge does not open it');
  assert.ok(service.requests().every((r) => !r.raw.includes('correct horse')), 'the password never travels in the clear');
  assert.deepEqual(service.requests().map((r) => r.path).slice(0, 4), ['/api/state', '/api/always-on/status', '/api/always-on/challenge', '/api/always-on/auto-sign-in']);

  // Continue closes the panel: the finished page, with the way back and the memory settings.
  await page.getByRole('button', { name: 'Continue' }).click();
  await waitTitle(page, "You're all set");
  await until(() => service.requests().some((r) => r.path === '/api/memory'));
  await page.waitForSelector('#long-term');
  assert.ok(await page.getByRole('button', { name: 'Keep Vostrel always on' }).isVisible());
  assert.equal(await page.locator('#nightly-learning').isChecked(), true);
  assert.equal(await page.locator('.memory-note').textContent(), 'Nothing is stored until you press Save.');
  // Long-term off while nightly learning is on: nothing is sent, the note says why.
  const before = service.requests().length;
  await page.locator('#long-term').uncheck();
  await page.getByRole('button', { name: 'Save memory preferences' }).click();
  assert.equal(await page.locator('.memory-note').textContent(), 'Nightly learning, Obsidian and Graphify need long-term memory. Turn it back on, or turn those off.');
  assert.equal(service.requests().length, before);
  await shot(page, 'done-memory');
  await finish(opened);
  await service.stop();
});

test('an update offer waits for the sign-in ticket before it can install', async () => {
  const offer = { step: 'done', update: { offer: true, version: '1.2.0' }, ticket: false };
  const service = await standIn({ answers: { '/api/state': [offer, { ...offer, ticket: true }] } });
  for (const [ticket, enabled] of [[false, false], [true, true]]) {
    const opened = await openPage({ clockAt: T0 });
    const { page } = opened;
    await waitTitle(page, 'Update ready');
    await idle(page);
    assert.ok((await page.locator('#body').textContent()).startsWith('Vostrel 1.2.0 is downloaded.'));
    assert.equal(await page.getByRole('button', { name: 'Install now' }).isEnabled(), enabled, `ticket ${ticket}`);
    assert.equal(await page.getByRole('button', { name: 'Sign in' }).count(), ticket ? 0 : 1);
    await shot(page, `update-offer-${ticket ? 'ticket' : 'no-ticket'}`);
    await finish(opened);
  }
  await service.stop();
});
