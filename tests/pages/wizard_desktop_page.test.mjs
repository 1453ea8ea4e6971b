// The wizard's desktop flow in headless Chromium against the stand-in setup service: every stage
// drawn from the service's answers (screenshots kept), and the rule that setup is shown complete
// only after an explicit Launch whose start-at-sign-in result the service confirmed.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { T0, standIn, openPage, idle, waitTitle, waitText, finish, shot, until } from './wizard_harness.mjs';

const platform = { os: 'linux', arch: 'x64', displayName: 'Debian GNU/Linux', packageType: 'deb' };
const check = (id, status = 'passed', message = 'Looks good.') => ({ id, status, code: `${id}_${status}`, message, details: { measured: 1 } });
const checks = ['reachability', 'data', 'workspace', 'keyring'].map((id) => check(id));
const desktop = (step, extra = {}) => ({ flow: 'desktop-v1', step, platform, checks, startup: { supported: true, requested: false, enabled: false }, ...extra });
const ready = desktop('ready');
const bar = (page) => page.locator('#desktop-actions button').evaluateAll((bs) => bs.map((b) => (b.disabled ? `${b.textContent} (disabled)` : b.textContent)));

test('every stage of the desktop flow, drawn from successive answers', async () => {
  const stages = [
    ['welcome', desktop('welcome'), 'Your next move. Starts here.', ['Cancel', 'Get started'], '01 / WELCOME'],
    ['checks', desktop('checks', { checks: [check('reachability', 'blocked', 'No route to the account service.'), ...checks.slice(1, 3), check('keyring', 'running')] }),
      'A few checks. A clear start.', ['Back', 'Cancel', 'Retry checks', 'Continue (disabled)'], '02 / SETUP CHECKS'],
    ['activation-signin', desktop('activation', { activationPhase: 'signin', signin: { user_code: 'KLMN-4321', verification_uri: 'https://example.test/device' } }),
      'Sign in to Vostrel', ['Back', 'Cancel'], '03 / ACTIVATION'],
    ['activation-device', desktop('activation', { activationPhase: 'enrol', device: { id: 'dev-1', name: 'Workstation' } }),
      'Sign in to Vostrel', ['Back', 'Cancel', 'Continue'], '03 / ACTIVATION'],
    ['ready', ready, "You're ready. Make it count.", ['Back', 'Cancel', 'Launch Vostrel'], '04 / READY'],
    ['done', desktop('done', { startup: { supported: true, requested: false, enabled: false } }), 'Setup complete', [], 'VOSTREL SETUP'],
    ['not-qualified', desktop('welcome', { platform: { ...platform, os: 'win32', packageType: 'dmg' } }), 'Setup unavailable', [], 'VOSTREL SETUP'],
  ];
  const service = await standIn({ answers: { '/api/state': stages.map(([, state]) => state) } });
  for (const [name, , title, buttons, kicker] of stages) {
    const opened = await openPage({ clockAt: T0 });
    const { page } = opened;
    await waitTitle(page, title);
    await idle(page);
    assert.deepEqual(await bar(page), buttons, name);
    assert.equal(await page.locator('#desktop-kicker').textContent(), kicker, name);
    assert.equal(await page.locator('#shell').getAttribute('data-flow'), 'desktop-v1');
    assert.equal(await page.evaluate(() => getComputedStyle(document.querySelector('.welcome')).display), 'none');
    if (name !== 'not-qualified') assert.equal(await page.locator('#desktop-platform').textContent(), 'Debian GNU/Linux / x64 / deb');
    if (name === 'checks') {
      assert.deepEqual(await page.locator('#body .check').evaluateAll((rows) => rows.map((r) => [r.dataset.state, r.querySelector('.mark').textContent, r.querySelector('.word').textContent])),
        [['blocked', '!', 'Blocked'], ['passed', '✓', 'Passed'], ['passed', '✓', 'Passed'], ['running', '·', 'Running']]);
      assert.ok((await page.locator('#body').textContent()).includes('reachability · reachability_blocked{"measured":1}'));
    }
    if (name === 'activation-signin') assert.equal(await page.locator('#body .code').textContent(), 'KLMN-4321');
    if (name === 'ready') {
      assert.equal(await page.locator('#start-at-login').isChecked(), false);
      assert.ok((await page.locator('#body').textContent()).includes('Startup registration is currently disabled.'));
      assert.deepEqual(await page.locator('#desktop-steps li').allTextContents(),
        ['✓Welcome (completed)', '✓Setup checks (completed)', '✓Activation (completed)', '04Ready (current page)']);
    }
    if (name === 'not-qualified') assert.equal(await page.locator('#error').textContent(), 'This platform and package combination has not been qualified for this setup flow.');
    await shot(page, `desktop-${name}`);
    await finish(opened);
  }
  await service.stop();
});

test('a done answer without a Launch keeps the ready stage', async () => {
  const service = await standIn({ state: ready, answers: { '/api/setup/back': [desktop('done')] } });
  const opened = await openPage({ clockAt: T0 });
  const { page } = opened;
  await waitTitle(page, "You're ready. Make it count.");
  await idle(page);
  await page.getByRole('button', { name: 'Back' }).click();
  await waitText(page, 'error', 'Setup completion was not confirmed by an explicit Launch. Press Launch to continue.');
  assert.equal(await page.locator('#title').textContent(), "You're ready. Make it count.");
  assert.deepEqual(await bar(page), ['Back', 'Cancel', 'Launch Vostrel']);
  await finish(opened);
  await service.stop();
});

test('Launch with the choice on, answered done without the registration, keeps the stage with its error', async () => {
  const service = await standIn({ state: ready, answers: { '/api/launch': [desktop('done', { startup: { supported: true, requested: true, enabled: false } })] } });
  const opened = await openPage({ clockAt: T0 });
  const { page } = opened;
  await waitTitle(page, "You're ready. Make it count.");
  await idle(page);
  await page.locator('#start-at-login').check();
  await page.getByRole('button', { name: 'Launch Vostrel' }).click();
  await waitText(page, 'error', 'Requested startup registration could not be confirmed. Check the startup choice and status before trying again.');
  assert.equal(await page.locator('#title').textContent(), "You're ready. Make it count.");
  const launch = service.requests().find((r) => r.path === '/api/launch');
  assert.equal(launch.verdict, 'ok');
  assert.match(launch.raw, /\r\n\r\n\{"startAtLogin":true\}$/);
  assert.equal(await page.locator('#start-at-login').isChecked(), true, 'the user choice is kept');
  await shot(page, 'desktop-launch-unconfirmed');
  await finish(opened);
  await service.stop();
});

test('a Launch that runs out of time blocks Launch until a later state confirms it', async () => {
  const done = desktop('done', { startup: { supported: true, requested: false, enabled: false } });
  const service = await standIn({ answers: { '/api/state': [ready, done] }, fault_script: ['silent'], fault_paths: ['/api/launch'] });
  const opened = await openPage({ clockAt: T0 });
  const { page } = opened;
  await waitTitle(page, "You're ready. Make it count.");
  await idle(page);
  await page.getByRole('button', { name: 'Launch Vostrel' }).click();
  await until(() => service.requests().length === 2);
  await page.clock.runFor(90_000);
  await waitText(page, 'error', 'Vostrel could not confirm the Launch result. Startup registration may have changed. Check status before trying again.');
  await idle(page);
  assert.deepEqual(await bar(page), ['Back', 'Cancel', 'Launch Vostrel (disabled)', 'Check status']);
  await shot(page, 'desktop-launch-unknown');
  await page.getByRole('button', { name: 'Check status' }).click();
  await waitTitle(page, 'Setup complete');
  assert.equal(await page.locator('#error').textContent(), '');
  assert.deepEqual(service.requests().map((r) => r.path), ['/api/state', '/api/launch', '/api/state']);
  await finish(opened);
  await service.stop();
});
