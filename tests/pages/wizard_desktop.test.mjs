// The desktop flow's rules without a browser: the validation of a desktop answer (first problem
// wins), the completion test of a Launch, the platform combinations, the rail and the titles (the
// update pop-up's conditions are in ui/wizard-update.test.mjs).
import { test } from 'node:test';
import assert from 'node:assert/strict';
import {
  DESKTOP_TEXT as D, desktopProblem, startupCompletionProblem, isValidStartup, railStages, desktopKicker, platformLine,
  desktopTitle, stepTitle,
} from '../../ui/wizard.js';

const platform = { os: 'linux', arch: 'x64', displayName: 'Debian', packageType: 'deb' };
const check = (id, status = 'passed') => ({ id, status, code: `${id}_ok`, message: `${id} fine`, details: { free: 1 } });
const checks = ['reachability', 'data', 'workspace', 'keyring'].map((id) => check(id));
const startup = { supported: true, requested: true, enabled: true };
const view = (extra = {}) => ({ flow: 'desktop-v1', step: 'ready', platform, checks, startup, ...extra });

test('the first problem of a desktop answer', () => {
  const cases = [
    ['a valid ready answer', view(), null],
    ['unknown step', view({ step: 'tools' }), D.unknownState],
    ['unknown step before a bad platform', view({ step: 'tools', platform: null }), D.unknownState],
    ['no platform', view({ platform: undefined }), D.platform],
    ['an extra platform member', view({ platform: { ...platform, version: '12' } }), D.platform],
    ['a missing platform member', view({ platform: { os: 'linux', arch: 'x64', displayName: 'Debian' } }), D.platform],
    ['empty display name', view({ platform: { ...platform, displayName: '' } }), D.platform],
    ['unknown os', view({ platform: { ...platform, os: 'freebsd' } }), D.platform],
    ['unknown package type', view({ platform: { ...platform, packageType: 'rpm' } }), D.platform],
    ['windows with a mac package', view({ platform: { ...platform, os: 'win32', packageType: 'dmg' } }), D.notQualified],
    ['linux appimage', view({ platform: { ...platform, packageType: 'appimage' } }), D.notQualified],
    ['linux arm64', view({ platform: { ...platform, arch: 'arm64' } }), D.notQualified],
    ['mac on x64', view({ platform: { ...platform, os: 'darwin', packageType: 'dmg' } }), D.notQualified],
    ['checks not a list', view({ checks: {} }), D.checks],
    ['a check twice', view({ checks: [...checks, check('data')] }), D.checks],
    ['an unknown check', view({ checks: [check('gpu')] }), D.checks],
    ['an unknown check state', view({ checks: [check('data', 'skipped')] }), D.checks],
    ['a check without details', view({ checks: [{ ...check('data'), details: [] }] }), D.checks],
    ['a check with an empty code', view({ checks: [{ ...check('data'), code: '' }] }), D.checks],
    ['no startup', view({ startup: undefined }), D.startup],
    ['startup requested not a boolean', view({ startup: { ...startup, requested: null } }), D.startup],
    ['startup error without message', view({ startup: { ...startup, error: { code: 'x' } } }), D.startup],
    ['an error whose retry is a text', view({ step: 'checks', error: { code: 'x', message: 'y', retry: 'yes' } }), D.startup],
    ['ready with three checks', view({ checks: checks.slice(1) }), D.checksUnconfirmed],
    ['ready with a blocked check', view({ checks: [...checks.slice(1), check('reachability', 'blocked')] }), D.checksUnconfirmed],
    ['done with three checks', view({ step: 'done', checks: checks.slice(1) }), D.checksUnconfirmed],
    ['done with three checks while waiting', view({ step: 'done', checks: checks.slice(1), waiting: true }), null],
    ['done with an error', view({ step: 'done', error: { code: 'x', message: 'Left over.' } }), D.doneWithError],
    ['done whose startup does not match', view({ step: 'done', startup: { supported: true, requested: true, enabled: false } }), D.onUnconfirmed],
    ['done with a startup error', view({ step: 'done', startup: { ...startup, error: { code: 's', message: 'No autostart folder.' } } }), 'No autostart folder.'],
    ['done, off, unknown, not supported: a no-opt-in', view({ step: 'done', startup: { supported: false, requested: false, enabled: null } }), null],
    ['checks stage with three checks', view({ step: 'checks', checks: checks.slice(1) }), null],
    ['activation without phase', view({ step: 'activation' }), D.phase],
    ['activation with a bad device', view({ step: 'activation', activationPhase: 'enrol', device: { id: '', name: 'x' } }), D.device],
    ['device checked before the phase', view({ step: 'activation', device: { id: 'd' } }), D.device],
    ['activation with a device', view({ step: 'activation', activationPhase: 'enrol', device: { id: 'd1', name: '' } }), null],
    ['a sign-in without code', view({ step: 'activation', activationPhase: 'signin', signin: { verification_uri: 'https://x' } }), D.signin],
    ['a sign-in interval below 1', view({ step: 'activation', activationPhase: 'signin', signin: { user_code: 'A', verification_uri: 'https://x', interval: 0.5 } }), D.signin],
    ['a valid sign-in', view({ step: 'activation', activationPhase: 'signin', signin: { user_code: 'A', verification_uri: 'https://x', interval: 2 } }), null],
    ['organisations without names', view({ step: 'activation', activationPhase: 'enrol', orgs: [{ id: 'o' }] }), D.orgs],
  ];
  for (const [name, answer, expected] of cases) assert.equal(desktopProblem(answer), expected, name);
  // The context of a done answer: off and unknown is no opt-in only while enabled was never seen true.
  const offUnknown = view({ step: 'done', startup: { supported: null, requested: false, enabled: null } });
  assert.equal(desktopProblem(offUnknown, null), null);
  assert.equal(desktopProblem(offUnknown, true), D.offUnconfirmed);
});

test('the completion test of a Launch', () => {
  const s = (supported, requested, enabled, error) => ({ supported, requested, enabled, ...(error ? { error } : {}) });
  const cases = [
    ['on and enabled', s(true, true, true), true, false, null],
    ['off and disabled', s(true, false, false), false, false, null],
    ['invalid record', { requested: true }, true, false, D.invalidStartupResult],
    ['choice not a boolean', s(true, true, true), 'yes', false, D.invalidStartupResult],
    ['record error', s(true, true, null, { code: 'e', message: 'Autostart entry not written.' }), true, false, 'Autostart entry not written.'],
    ['requested differs', s(true, false, false), true, false, D.choiceMismatch],
    ['on but disabled', s(true, true, false), true, false, D.onUnconfirmed],
    ['on but unknown', s(true, true, null), true, false, D.onUnconfirmed],
    ['off but enabled', s(true, false, true), false, true, D.offUnconfirmed],
    ['off and unknown, opted in before', s(false, false, null), false, false, D.offUnconfirmed],
    ['off and unknown, no opt-in, not supported', s(false, false, null), false, true, null],
    ['off and unknown, no opt-in, support not confirmed', s(null, false, null), false, true, null],
    ['off and unknown, no opt-in, but supported', s(true, false, null), false, true, D.offUnconfirmed],
  ];
  for (const [name, record, choice, noOptIn, expected] of cases) assert.equal(startupCompletionProblem(record, choice, noOptIn), expected, name);
  assert.equal(isValidStartup({ supported: undefined, requested: true, enabled: true }), false);
});

test('the rail, the kicker and the platform line', () => {
  // Per stage: C current, c completed, t not completed.
  const cases = [
    ['welcome', 'Cttt', '01 / WELCOME'], ['checks', 'cCtt', '02 / SETUP CHECKS'], ['activation', 'ccCt', '03 / ACTIVATION'],
    ['ready', 'cccC', '04 / READY'], ['done', 'cccc', 'VOSTREL SETUP'], ['locked', 'tttt', 'VOSTREL SETUP'],
    ['unauthorized', 'tttt', 'VOSTREL SETUP'],
  ];
  for (const [step, rail, kicker] of cases) {
    assert.equal(railStages(step).map((x) => (x.state === 'current' ? 'C' : x.state[0])).join(''), rail, step);
    assert.equal(desktopKicker(step), kicker, step);
  }
  assert.deepEqual(railStages('welcome').map((x) => x.label), ['Welcome', 'Setup checks', 'Activation', 'Ready']);
  assert.equal(platformLine(platform), 'Debian / x64 / deb');
  assert.equal(platformLine(null), 'Platform unavailable');
});

test('titles of the desktop flow', () => {
  const cases = [
    [{ step: 'welcome' }, 'Your next move. Starts here.'],
    [{ step: 'checks' }, 'A few checks. A clear start.'],
    [{ step: 'activation' }, 'Sign in to Vostrel'],
    [{ step: 'ready' }, "You're ready. Make it count."],
    [{ step: 'done' }, 'Setup complete'],
    [{ step: 'resetting' }, 'Setup recovery in progress'],
    [{ step: 'reset_blocked' }, 'Setup recovery needs attention'],
    [{ step: 'cancelled' }, 'Setup cancelled'],
    [{ step: 'unauthorized' }, "Can't trust Vostrel setup"],
    [{ step: 'revoked', revoked_reason: 'key_missing' }, "This computer's Vostrel key is missing"],
    [{ step: 'locked', lock: { state: 'locked', reason: 'clock' } }, "This computer's clock is off"],
    [{ step: 'locked', lock: { state: 'background', reason: 'clock' } }, 'Unlock Vostrel'],
    [{ step: 'ready', lock: { state: 'background' } }, 'Unlock Vostrel'],
  ];
  for (const [v, title] of cases) assert.equal(desktopTitle(v), title, JSON.stringify(v));
  assert.equal(stepTitle({ step: 'locked', lock: { state: 'background', reason: 'restart' } }), 'Unlock Vostrel');
});
