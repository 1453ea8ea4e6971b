// The wizard's words for the system's own check of the person at the computer, and for the
// platforms it is made for, chosen by the web view's user agent: a Linux desktop's WebKitGTK (its
// user agent exactly as a WebKitGTK web view on Debian 12 reports it) hears of its system password
// and never of Windows or a Mac, in either flow, in the update offer and in the header; Mac and
// Windows web views keep their own words.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { T0, standIn, openPage, idle, finish, shot } from './wizard_harness.mjs';

export const USER_AGENTS = {
  linux: 'Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/605.1.15 (KHTML, like Gecko) Version/60.5 Safari/605.1.15',
  mac: 'Mozilla/5.0 (Macintosh; Intel Mac OS X 10_15_7) AppleWebKit/605.1.15 (KHTML, like Gecko)',
  windows: 'Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/131.0.0.0 '
    + 'Safari/537.36 Edg/131.0.0.0',
};
const OTHER_PLATFORMS = /Windows|WINDOWS|\bMac\b|MAC|Touch ID|Hello/;

const platform = { os: 'linux', arch: 'x64', displayName: 'Debian GNU/Linux', packageType: 'deb' };
const checks = ['reachability', 'data', 'workspace', 'keyring']
  .map((id) => ({ id, status: 'passed', code: `${id}_passed`, message: 'Looks good.', details: {} }));
const background = { lock: { state: 'background', reason: 'restart' } };
const desktop = (extra) => ({ flow: 'desktop-v1', step: 'welcome', platform, checks,
  startup: { supported: true, requested: false, enabled: false }, ...extra });

const UNLOCK = {
  linux: 'Unlock Vostrel with your system password',
  mac: 'Unlock Vostrel with Touch ID or your Mac password',
  windows: 'Unlock Vostrel with Windows Hello',
};
const NO_CHECK = {
  linux: "This computer can't ask for your system password, so Vostrel needs you to sign in.",
  mac: 'This computer has no login password set, so Vostrel needs you to sign in.',
  windows: 'This computer has no Windows Hello PIN or password set, so Vostrel needs you to sign in.',
};
const OPENS_WITH = { linux: 'your system password', mac: 'Windows Hello / Touch ID', windows: 'Windows Hello / Touch ID' };
const HEADER = { linux: 'LINUX', mac: 'MAC · WINDOWS', windows: 'MAC · WINDOWS' };

// Each view with what it must say on each platform.
const VIEWS = [
  ['step-unlock', { step: 'locked', ...background, os_auth: 'available' },
    (p) => ({ buttons: [UNLOCK[p], 'Sign in with Google or Microsoft instead'] })],
  ['step-no-check', { step: 'locked', ...background, os_auth: 'not_set_up' },
    (p) => ({ line: NO_CHECK[p], buttons: ['Sign in with Google or Microsoft instead'] })],
  ['step-unsupported', { step: 'locked', ...background, os_auth: 'unsupported' },
    (p) => ({ line: NO_CHECK[p], buttons: ['Sign in with Google or Microsoft instead'] })],
  ['desktop-unlock', desktop({ ...background, os_auth: 'available' }),
    (p) => ({ buttons: [UNLOCK[p], 'Sign in with Google or Microsoft instead'] })],
  ['desktop-no-check', desktop({ ...background, os_auth: 'not_set_up' }),
    (p) => ({ line: NO_CHECK[p], buttons: ['Sign in with Google or Microsoft instead'] })],
  ['update-offer', { step: 'done', update: { offer: true, version: '1.2.0' }, ticket: true },
    (p) => ({ line: 'Vostrel 1.2.0 is downloaded. Installing takes about a minute: Vostrel closes, restarts and '
      + `signs itself back in, then opens with ${OPENS_WITH[p]}.`, buttons: ['Install now', 'Later'] })],
];

for (const [name, state, expect] of VIEWS) {
  test(`${name}: each platform hears its own words`, async () => {
    const service = await standIn({ state });
    for (const [p, userAgent] of Object.entries(USER_AGENTS)) {
      const opened = await openPage({ clockAt: T0, userAgent });
      const { page } = opened;
      assert.equal(await page.evaluate(() => navigator.userAgent), userAgent);
      await page.waitForFunction(() => document.querySelectorAll('#body button').length > 0);
      await idle(page);
      const wanted = expect(p);
      assert.deepEqual(await page.locator('#body button').allTextContents(), wanted.buttons, `${name} on ${p}`);
      const body = await page.locator('#body').textContent();
      if (wanted.line) assert.ok(body.includes(wanted.line), `${name} on ${p}: ${body}`);
      assert.equal(await page.locator('#header-platforms').textContent(), HEADER[p]);
      // Everything in the document, shown or hidden, and the accessible names of its controls.
      const everything = await page.evaluate(() => [document.title, document.documentElement.textContent,
        ...[...document.querySelectorAll('[aria-label],[title]')].flatMap((e) => [e.ariaLabel, e.title])].join('\n'));
      if (p === 'linux') assert.doesNotMatch(everything, OTHER_PLATFORMS, `${name} on Linux`);
      await shot(page, `platform-${name}-${p}`);
      await finish(opened);
    }
    await service.stop();
  });
}
