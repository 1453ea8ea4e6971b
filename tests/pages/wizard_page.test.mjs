// The setup wizard page in headless Chromium against the stand-in runtime's setup service on
// 127.0.0.1:18090 (run in a private network namespace). The page is served by the devtool from the
// program's own store under its real policy, and gets its secret from the shell's own init script.
// The service checks every request digest with its own implementation; the page must believe only
// answers proven over its own nonce. Timed rules run on the page's clock, driven by the test.
// Screenshots of the views go to VOSTREL_ARTIFACTS.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { SECRET, T0, standIn, openPage, idle, waitTitle, until, finish, shot } from './wizard_harness.mjs';

const UNTRUSTED = "This window can't prove it belongs to Vostrel, or Vostrel setup can't prove it is Vostrel's own, so nothing was trusted. Close this window and open Setup wizard from the Vostrel tray menu.";
const NOT_READY = "Vostrel setup isn't ready yet. This page keeps checking by itself. Nothing has been changed.";

test('a verified state draws its view through the signed, preflighted exchange', async () => {
  const service = await standIn({ state: { step: 'signin', signin: { user_code: 'WXYZ-2345', verification_uri: 'https://example.test/device', interval: 5 } } });
  const opened = await openPage({ clockAt: T0 });
  const { page } = opened;
  await waitTitle(page, 'Sign in to Vostrel');
  assert.equal(await page.locator('#body .addr').textContent(), 'https://example.test/device');
  assert.equal(await page.locator('#body .code').getAttribute('aria-label'), 'Sign-in code: W X Y Z - 2 3 4 5');
  assert.deepEqual(await page.locator('#body button').allTextContents(), ['Open the sign-in page again', 'Get a new code']);
  assert.equal(await page.locator('#shell').getAttribute('data-flow'), 'legacy');
  assert.equal(await page.evaluate(() => getComputedStyle(document.getElementById('shell')).display), 'grid', 'the style sheet applied');
  assert.equal(await page.evaluate(() => getComputedStyle(document.querySelector('.rail')).display), 'none');
  const [first] = service.requests();
  assert.equal(first.method, 'GET');
  assert.equal(first.path, '/api/state');
  assert.equal(first.verdict, 'ok', 'the service verified the page digest');
  assert.equal(first.ts, String(T0));
  assert.match(first.nonce, /^[0-9a-f]{32}$/);
  assert.doesNotMatch(first.raw, /content-type/i, 'a GET carries no content type');
  assert.ok(service.preflights().length >= 1, 'the custom headers went through a preflight');
  // The page's own secret is not writable and never travels.
  assert.equal(await page.evaluate(() => { try { window.__VOSTREL_WIZARD_SECRET__ = 'x'; } catch { /* read-only */ } return window.__VOSTREL_WIZARD_SECRET__.length; }), 64);
  assert.ok(!first.raw.includes(SECRET));

  // The poll of a shown sign-in: POST {} signed over "{}" and "application/json", after the interval.
  await idle(page);
  await page.clock.runFor(5000);
  await until(() => service.requests().length === 2);
  const poll = service.requests()[1];
  assert.equal(poll.path, '/api/signin/poll');
  assert.equal(poll.verdict, 'ok');
  assert.equal(poll.ts, String(T0 + 5000));
  assert.match(poll.raw, /\r\n\r\n\{\}$/);
  await shot(page, 'signin');
  await finish(opened);
  await service.stop();
});

test('every view of the step flow, drawn from successive answers', async () => {
  const tools = [
    { id: 'alpha', label: 'Alpha Code', status: 'connected', message: 'Answered a real test.' },
    { id: 'beta', label: 'Beta CLI', status: 'ready_to_connect' },
    { id: 'gamma', label: 'Gamma', status: 'not_installed', message: '<b>not markup</b>' },
  ];
  const views = [
    ['signin-start', { step: 'signin' }, 'Sign in to Vostrel', ['Sign in']],
    ['signin-expired', { step: 'signin', error: { code: 'code_expired', message: 'That code expired.', retry: true } }, 'Sign in to Vostrel', ['Get a new code']],
    ['enrol-orgs', { step: 'enrol', orgs: [{ id: 'o1', name: 'Acme' }, { id: 'o2', name: 'Globex' }] }, 'Set up this computer', ['Continue']],
    ['enrol-error', { step: 'enrol', error: { code: 'org_refused', message: 'This account has no organisation.', retry: false } }, 'Set up this computer', ['Sign in with a different account']],
    ['tools', { step: 'tools', tools }, 'Connect Alpha Code', ['Test Alpha Code again', 'Check again', 'Continue to Beta CLI', 'Continue']],
    ['tools-empty', { step: 'tools', tools: [] }, 'Connect your AI tools', ['Check again']],
    ['done', { step: 'done', tools, chat_url: 'http://127.0.0.1:8787/chat', open_url: 'http://127.0.0.1:8787/accounts', local_model_enabled: true, ram_floor: { have: 8, need: 16 } }, "You're all set",
      ['Turn off the on-device model', 'Open Vostrel', 'Open Connected accounts', 'Check AI tools', 'Connect Beta CLI · Test connection']],
    ['done-no-address', { step: 'done', chat_url: 'http://127.0.0.1:8787/chat', local_model_enabled: false }, "You're all set", ['Use the on-device model', 'Open Vostrel']],
    ['locked-update', { step: 'locked', lock: { state: 'locked', reason: 'update' }, updated_to: '1.4.2' }, 'Updated to 1.4.2 — sign in to continue', ['Sign in']],
    ['quick-unlock', { step: 'locked', lock: { state: 'background', reason: 'restart' }, os_auth: 'available' }, 'Unlock Vostrel', ['Unlock Vostrel with your system password', 'Sign in with Google or Microsoft instead']],
    ['revoked-key', { step: 'revoked', revoked_reason: 'key_missing' }, "This computer's Vostrel key is missing", ['Set up again']],
    ['reset-blocked', { step: 'reset_blocked' }, "Couldn't start this computer fresh", ['Retry']],
    ['press-retry', { step: 'revoked', notice: { code: 'net', message: 'The account service did not answer. Press Retry to try again.' } }, 'This computer was removed', ['Set up again', 'Retry']],
    ['enrol-auto', { step: 'enrol' }, 'Set up this computer', ['Retry']],
    ['key-conflict', { step: 'enrol', error: { code: 'key_conflict', message: 'This computer is set up for another account.', retry: false } }, 'Set up this computer', ['Set up again']],
    ['already-running', { step: 'starting', error: { code: 'already_running', message: 'Setup is open elsewhere.', retry: true } }, 'Getting Vostrel setup ready', []],
    ['unavailable', { step: 'welcome' }, 'Setup unavailable', []],
  ];
  const service = await standIn({ answers: {
    '/api/state': views.map(([, state]) => state),
    '/api/enrol': [{ step: 'enrol', error: { code: 'not_yet', message: 'The account service is busy.', retry: true } }],
  } });
  for (const [name, , expectedTitle, buttons] of views) {
    const opened = await openPage({ clockAt: T0 });
    const { page } = opened;
    await waitTitle(page, expectedTitle);
    await idle(page);
    if (name === 'enrol-auto') await page.waitForFunction(() => document.getElementById('error').textContent !== '');
    assert.deepEqual(await page.locator('#body button').allTextContents(), buttons, name);
    await shot(page, name);
    if (name === 'tools') {
      assert.equal(await page.locator('#body .kicker').textContent(), 'AI CONNECTION · 1 OF 3');
      assert.deepEqual(await page.locator('#body .checklist li').allTextContents(),
        ['Alpha Code — ConnectedCurrent', 'Beta CLI — Ready to test', 'Gamma — Not installed']);
      assert.deepEqual(await page.locator('#steps li').allTextContents(),
        ['✓Account (verified)', '✓Device (verified)', '✓Alpha Code (verified)', '○Beta CLI (not verified)', '○Gamma (not verified)', '○Ready (not verified)']);
      // Moving between tools is the page's own: no request, the title takes the focus.
      const before = service.requests().length;
      await page.getByRole('button', { name: 'Continue to Beta CLI' }).click();
      await waitTitle(page, 'Connect Beta CLI');
      assert.equal(await page.evaluate(() => document.activeElement.id), 'title');
      assert.deepEqual(await page.locator('#body button').allTextContents(), ['Connect Beta CLI · Test connection', 'Check again', 'Back', 'Continue to Gamma', 'Continue']);
      assert.equal(service.requests().length, before);
    }
    if (name === 'done') {
      assert.equal(await page.locator('#body .tools-list').innerHTML().then((h) => h.includes('<b>')), false, 'service text stays text');
      assert.ok((await page.locator('#body').textContent()).includes('<b>not markup</b>'));
      assert.ok((await page.locator('#body').textContent()).includes('On-device model enabled, but this computer has 8 GB of memory and the model needs 16 GB.'));
      assert.deepEqual(await page.locator('section[aria-label="Optional memory import guides"] a').evaluateAll((as) => as.map((a) => [a.textContent, a.getAttribute('href'), a.target, a.rel])),
        [['Open ChatGPT memory guide', 'guides/chatgpt/index.html', '_blank', 'noopener noreferrer'], ['Open Claude memory guide', 'guides/claude/index.html', '_blank', 'noopener noreferrer']]);
    }
    if (name === 'unavailable') {
      assert.equal(await page.locator('#error').textContent(), 'Vostrel setup reported an unknown setup state.');
      assert.equal(await page.locator('#shell').getAttribute('data-flow'), 'desktop-v1');
      assert.equal(await page.locator('#desktop-platform').textContent(), 'Platform unavailable');
      assert.deepEqual(await page.locator('#desktop-steps li').allTextContents(),
        ['01Welcome (not completed)', '02Setup checks (not completed)', '03Activation (not completed)', '04Ready (not completed)']);
    }
    if (name === 'already-running') assert.equal(await page.locator('#body').textContent(), 'You can close this window.');
    await finish(opened);
  }
  // Two views asked the service on their own: the enrolment without organisations asked once.
  assert.deepEqual(service.requests().filter((r) => r.path !== '/api/state').map((r) => r.path), ['/api/enrol']);
  await service.stop();
});

test('unproven answers of any kind give the untrusted view and send nothing more', async () => {
  const cases = [
    ['wrong digest', { fault: 'wrong_mac' }],
    ['digest in upper case', { fault: 'upper_mac' }],
    ['a wrong digest header before the right one', { fault: 'duplicate_mac' }],
    ['a signed body over the cap', { fault: 'oversize' }],
    // The service refuses the page's digest with an unsigned 401.
    ['a service with another secret', {}, 'f'.repeat(64)],
  ];
  for (const [name, scenario, secret] of cases) {
    const service = await standIn(scenario, secret);
    const opened = await openPage({ clockAt: T0 });
    const { page } = opened;
    await waitTitle(page, "Can't trust Vostrel setup");
    assert.equal(await page.locator('#error').textContent(), UNTRUSTED, name);
    await idle(page);
    await page.clock.runFor(120_000);
    assert.equal(service.requests().length, 1, `${name}: no timer asks while untrusted`);
    await finish(opened);
    await service.stop();
  }
});

test('a page without the secret is untrusted at once and sends nothing', async () => {
  const service = await standIn({});
  const opened = await openPage({ secret: false, clockAt: T0 });
  const { page } = opened;
  await waitTitle(page, "Can't trust Vostrel setup");
  await page.clock.runFor(60_000);
  await page.evaluate(() => window.dispatchEvent(new Event('focus')));
  await page.clock.runFor(1_000);
  assert.deepEqual(service.requests(), []);
  assert.deepEqual(service.preflights(), []);
  await finish(opened);
  await service.stop();
});

test('a tampered answer makes the page untrusted until focus brings one request that restores the view', async () => {
  const waiting = { step: 'locked', waiting: true, lock: { state: 'locked', reason: 'signed_out' } };
  const service = await standIn({ state: waiting, fault_script: [null, 'wrong_mac'] });
  const opened = await openPage({ clockAt: T0 });
  const { page } = opened;
  await waitTitle(page, "You're signed out");
  await idle(page);
  await page.clock.runFor(5000);
  await waitTitle(page, "Can't trust Vostrel setup");
  await shot(page, 'untrusted');
  await idle(page);
  await page.clock.runFor(60_000);
  // Focus and visibility together ask once.
  await page.evaluate(() => {
    window.dispatchEvent(new Event('focus'));
    document.dispatchEvent(new Event('visibilitychange'));
  });
  await waitTitle(page, "You're signed out");
  assert.equal(await page.locator('#error').textContent(), '');
  await idle(page);
  assert.deepEqual(service.requests().map((r) => [r.path, r.verdict, r.answer]),
    [['/api/state', 'ok', 'state'], ['/api/state', 'ok', 'wrong_mac'], ['/api/state', 'ok', 'state']]);
  // Trusted again: the poll of the waiting lock runs once more.
  await page.clock.runFor(5000);
  await until(() => service.requests().length === 4);
  await finish(opened);
  await service.stop();
});

test('a signed clock answer is followed by exactly one resend on the corrected clock', async () => {
  const waiting = { step: 'locked', waiting: true, lock: { state: 'locked', reason: 'clock' } };
  const behind = T0 - 600_000;
  const service = await standIn({ state: waiting });
  const opened = await openPage({ clockAt: behind });
  const { page } = opened;
  await waitTitle(page, "This computer's clock is off");
  await idle(page);
  let seen = service.requests();
  assert.deepEqual(seen.map((r) => r.verdict), ['clock', 'ok']);
  assert.equal(seen[0].ts, String(behind));
  assert.equal(seen[1].ts, String(T0), 'the resend carries the service clock');
  assert.notEqual(seen[0].nonce, seen[1].nonce);
  // The next call starts from the page's own clock again.
  await page.clock.runFor(5000);
  await until(() => service.requests().length === 4);
  await idle(page);
  seen = service.requests();
  assert.deepEqual(seen.slice(2).map((r) => [r.verdict, r.ts]), [['clock', String(behind + 5000)], ['ok', String(T0)]]);
  await finish(opened);
  await service.stop();

  // A second clock answer is not believed.
  const stubborn = await standIn({ state: waiting, fault: 'clock_always' });
  const again = await openPage({ clockAt: T0 });
  await waitTitle(again.page, "Can't trust Vostrel setup");
  await idle(again.page);
  assert.equal(stubborn.requests().length, 2);
  await finish(again);
  await stubborn.stop();
});

test('while the service is not ready the state is asked after 1, 2, 4, 8, 15, 15 s; a verified answer starts the row again', async () => {
  const waiting = { step: 'locked', waiting: true, lock: { state: 'locked', reason: 'signed_out' } };
  const script = [...Array(7).fill('unavailable'), null, 'unavailable'];
  const service = await standIn({ state: waiting, fault_script: script, fault_paths: ['/api/state'] });
  const opened = await openPage({ clockAt: T0 });
  const { page } = opened;
  await waitTitle(page, 'Getting Vostrel setup ready');
  assert.equal(await page.locator('#error').textContent(), NOT_READY);
  await shot(page, 'service-down');
  const gaps = [1, 2, 4, 8, 15, 15, 15, 5, 1];
  for (let i = 0; i < gaps.length; i++) {
    await until(() => service.requests().length === i + 1);
    await idle(page);
    await page.clock.runFor(gaps[i] * 1000);
  }
  await until(() => service.requests().length === gaps.length + 1);
  await waitTitle(page, "You're signed out");
  const times = service.requests().map((r) => Number(r.ts) - T0);
  assert.deepEqual(times.slice(1).map((t, i) => (t - times[i]) / 1000), gaps);
  await finish(opened);
  await service.stop();
});

test('a press while a request runs is carried out once, after it ends', async () => {
  // Both retries are held by the service: the first runs into its deadline, the second stays open.
  const service = await standIn({ state: { step: 'reset_blocked' }, fault_script: ['silent', 'silent'], fault_paths: ['/api/retry'] });
  const opened = await openPage({ clockAt: T0 });
  const { page } = opened;
  await waitTitle(page, "Couldn't start this computer fresh");
  await idle(page);
  // The first press starts a request; two more presses while it runs wait as one.
  await page.getByRole('button', { name: 'Retry' }).click();
  await until(() => service.requests().length === 2);
  await page.getByRole('button', { name: 'Retry' }).click();
  await page.getByRole('button', { name: 'Retry' }).click();
  assert.equal(service.requests().length, 2, 'nothing more while the first request runs');
  // After 90 s the first request gives up with the still-working message; the waiting press,
  // which looks again every 100 ms, then sends the one further request.
  await page.clock.runFor(90_000);
  await page.clock.runFor(100);
  await until(() => service.requests().length === 3);
  await page.waitForFunction(() => document.getElementById('error').textContent
    === 'Vostrel is still working on that. It can take a few minutes. This page keeps checking by itself.');
  assert.deepEqual(service.requests().map((r) => r.path), ['/api/state', '/api/retry', '/api/retry']);
  await finish(opened);
  await service.stop();
});

test('a later answer of another flow breaks the contract for the life of the page', async () => {
  const service = await standIn({ answers: { '/api/state': [{ step: 'resetting' }, { step: 'resetting', flow: 'desktop-v1' }] } });
  const opened = await openPage({ clockAt: T0 });
  const { page } = opened;
  await waitTitle(page, 'Starting this computer fresh');
  await idle(page);
  await page.clock.runFor(3000);
  await waitTitle(page, 'Setup unavailable');
  assert.equal(await page.locator('#error').textContent(), 'Vostrel setup changed this window’s setup contract. Close setup and reopen it from Vostrel. No completion was confirmed.');
  await idle(page);
  await page.clock.runFor(60_000);
  await page.evaluate(() => window.dispatchEvent(new Event('focus')));
  assert.equal(service.requests().length, 2);
  await shot(page, 'contract-broken');
  await finish(opened);
  await service.stop();
});
