// The wizard page's choices and wording without a browser: which view an answer selects, the
// titles, the lock and removed-computer texts, the tool words, the labels of the sign-in button,
// the step retries, the progress list and the tool cursor after a test.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import {
  TEXT, dispatchKind, stepTitle, lockTexts, removedLine, toolStatusWord, signinButtonLabel, stepRetry,
  progressEntries, cursorAfterTest, spokenCode, isShownSignin, signinPollSeconds, memoryProblem,
  platformOf, platformWords, updateOfferLine,
} from './wizard.js';

test('view selection', () => {
  const flowError = TEXT.flowChanged;
  const update = (v) => v.update && v.update.offer === true;
  const alwaysOn = (v) => v.always_on_panel === true;
  const cases = [
    ['contract broken', { step: 'done' }, flowError, { kind: 'unavailable', message: flowError }],
    ['contract broken beats a valid view', { step: 'signin', flow: 'desktop-v1' }, flowError, { kind: 'unavailable', message: flowError }],
    ['no view', null, null, { kind: 'unavailable', message: TEXT.unknownStateOrFlow }],
    ['a list', [{ step: 'done' }], null, { kind: 'unavailable', message: TEXT.unknownStateOrFlow }],
    ['no step', { flow: 'ubuntu-v1' }, null, { kind: 'unavailable', message: TEXT.unknownStateOrFlow }],
    ['empty step', { step: '' }, null, { kind: 'unavailable', message: TEXT.unknownStateOrFlow }],
    ['step not text', { step: 3 }, null, { kind: 'unavailable', message: TEXT.unknownStateOrFlow }],
    ['unknown flow', { step: 'done', flow: 'desktop-v2' }, null, { kind: 'unavailable', message: TEXT.unknownStateOrFlow }],
    ['null flow', { step: 'done', flow: null }, null, { kind: 'unavailable', message: TEXT.unknownStateOrFlow }],
    ['update offer first', { step: 'done', flow: 'desktop-v1', update: { offer: true }, always_on_panel: true }, null, { kind: 'update' }],
    ['always-on before the flows', { step: 'done', flow: 'desktop-v1', always_on_panel: true }, null, { kind: 'always-on' }],
    ['desktop flow', { step: 'welcome', flow: 'desktop-v1' }, null, { kind: 'desktop' }],
    ['desktop flow with a step-flow step', { step: 'done', flow: 'desktop-v1' }, null, { kind: 'desktop' }],
    ['step flow without flow', { step: 'signin' }, null, { kind: 'step', step: 'signin' }],
    ['step flow by name', { step: 'reset_blocked', flow: 'ubuntu-v1' }, null, { kind: 'step', step: 'reset_blocked' }],
    ['unknown step', { step: 'welcome' }, null, { kind: 'unavailable', message: TEXT.unknownState }],
    ['inherited name is no step', { step: 'constructor' }, null, { kind: 'unavailable', message: TEXT.unknownState }],
  ];
  for (const [name, view, error, expected] of cases) assert.deepEqual(dispatchKind(view, error, { update, alwaysOn }), expected, name);
  for (const step of ['starting', 'signin', 'enrol', 'tools', 'done', 'revoked', 'locked', 'unauthorized', 'resetting', 'reset_blocked', 'cancelled'])
    assert.deepEqual(dispatchKind({ step }, null), { kind: 'step', step }, step);
});

test('step titles', () => {
  const tools = [{ id: 'a', label: 'Alpha', status: 'unknown' }, { id: 'b', label: 'Beta', status: 'connected' }];
  const cases = [
    [{ step: 'starting' }, 0, 'Getting Vostrel setup ready'],
    [{ step: 'signin' }, 0, 'Sign in to Vostrel'],
    [{ step: 'enrol' }, 0, 'Set up this computer'],
    [{ step: 'tools', tools: [] }, 0, 'Connect your AI tools'],
    [{ step: 'tools', tools }, 0, 'Connect Alpha'],
    [{ step: 'tools', tools }, 1, 'Connect Beta'],
    [{ step: 'tools', tools }, 7, 'Connect Beta'],
    [{ step: 'done' }, 0, "You're all set"],
    [{ step: 'revoked' }, 0, 'This computer was removed'],
    [{ step: 'revoked', revoked_reason: 'key_missing' }, 0, "This computer's Vostrel key is missing"],
    [{ step: 'locked', lock: { reason: 'clock' } }, 0, "This computer's clock is off"],
    [{ step: 'unauthorized' }, 0, "Can't trust Vostrel setup"],
    [{ step: 'resetting' }, 0, 'Starting this computer fresh'],
    [{ step: 'reset_blocked' }, 0, "Couldn't start this computer fresh"],
    [{ step: 'cancelled' }, 0, 'Setting up Vostrel'],
    [{ step: 'locked', lock: { state: 'background', reason: 'clock' } }, 0, 'Unlock Vostrel'],
  ];
  for (const [view, cursor, title] of cases) assert.equal(stepTitle(view, cursor), title, JSON.stringify(view));
});

test('lock texts', () => {
  const restart = ['Sign in to unlock Vostrel', 'Vostrel locks whenever this computer restarts. Sign in with Google or Microsoft to continue.'];
  const cases = [
    [{ reason: 'restart' }, undefined, restart],
    [{ reason: 'something-new' }, undefined, restart],
    [{}, undefined, restart],
    [undefined, undefined, restart],
    [{ reason: 'toString' }, undefined, restart],
    [{ reason: 'signed_out' }, undefined, ["You're signed out", 'Sign in with Google or Microsoft to continue.']],
    [{ reason: 'removed' }, undefined, ['This computer was removed from your Vostrel account', 'Sign in to use Vostrel here again.']],
    [{ reason: 'key_unavailable' }, undefined, ["Vostrel couldn't open your data on this computer", 'Try signing in again. If this keeps happening, contact support.']],
    [{ reason: 'update' }, undefined, ['Sign in to continue', 'Vostrel restarted for an update and could not sign itself back in. Sign in with Google or Microsoft.']],
    [{ reason: 'update' }, 42, ['Sign in to continue', 'Vostrel restarted for an update and could not sign itself back in. Sign in with Google or Microsoft.']],
    [{ reason: 'update' }, '1.4.0', ['Updated to 1.4.0 — sign in to continue', 'Vostrel restarted to finish an update but could not sign itself back in. Sign in with Google or Microsoft.']],
    [{ reason: 'signed_out' }, '1.4.0', ["You're signed out", 'Sign in with Google or Microsoft to continue.']],
    [{ reason: 'clock' }, undefined, ["This computer's clock is off", 'Set the date and time, then sign in again.']],
    [{ reason: 'erasing' }, undefined, ['This account is being deleted', null]],
  ];
  for (const [lock, updatedTo, [title, line]] of cases) assert.deepEqual(lockTexts(lock, updatedTo), { title, line }, JSON.stringify([lock, updatedTo]));
});

test('removed-computer lines', () => {
  const someone = 'Someone with access to your Vostrel account removed this computer.';
  const missing = "Vostrel can't find this computer's key, so it can't prove it's the computer you set up. Nobody removed it.";
  assert.equal(removedLine('removed'), someone);
  assert.equal(removedLine('other'), someone);
  assert.equal(removedLine(undefined), someone);
  assert.equal(removedLine('key_missing'), missing);
  assert.equal(removedLine('removed', true), 'This computer was removed from your Vostrel account.');
  assert.equal(removedLine('key_missing', true), missing);
});

test('tool status words', () => {
  const cases = [
    ['unknown', 'Checking'], ['not_installed', 'Not installed'], ['ready_to_connect', 'Ready to test'],
    ['needs_login', 'Sign-in needed'], ['needs_key', 'Key needed'], ['suspended', 'Suspended'], ['failed', 'Problem'],
    ['connected', 'Connected'], ['verified', 'Not verified'], [undefined, 'Not verified'], ['__proto__', 'Not verified'],
  ];
  for (const [status, word] of cases) assert.equal(toolStatusWord(status), word, String(status));
});

test('the sign-in button and the step retries', () => {
  const labels = [
    [undefined, 'Sign in'],
    [{ code: 'code_expired', retry: true }, 'Get a new code'],
    [{ code: 'access_denied' }, 'Get a new code'],
    [{ code: 'network', retry: true }, 'Retry'],
    [{ code: 'token_rejected', retry: true }, 'Sign in'],
    [{ code: 'network', retry: false }, 'Sign in'],
  ];
  for (const [error, label] of labels) assert.equal(signinButtonLabel(error), label, JSON.stringify(error));

  const retries = [
    [{ step: 'signin', signin: { interval: 5 } }, ['POST', '/api/signin/poll', {}]],
    [{ step: 'signin' }, ['POST', '/api/signin/start', {}]],
    [{ step: 'tools', error: { code: 'launch_failed' } }, ['POST', '/api/finish', { skipTools: true }]],
    [{ step: 'tools', error: { code: 'other' } }, ['POST', '/api/tools/detect', {}]],
    [{ step: 'enrol', error: { code: 'launch_failed' } }, ['POST', '/api/enrol', {}]],
    [{ step: 'done' }, ['POST', '/api/retry', {}]],
    [{ step: 'reset_blocked' }, ['POST', '/api/retry', {}]],
  ];
  for (const [view, expected] of retries) assert.deepEqual(stepRetry(view), expected, JSON.stringify(view));
});

test('sign-in shown and its poll interval', () => {
  assert.equal(isShownSignin({ user_code: 'AB-12', verification_uri: 'https://x' }), true);
  for (const bad of [null, {}, { user_code: '', verification_uri: 'https://x' }, { user_code: 'A', verification_uri: '' }, { user_code: 1, verification_uri: 'x' }])
    assert.equal(isShownSignin(bad), false, JSON.stringify(bad));
  const polls = [[{ interval: 3 }, 3], [{ interval: 0 }, 1], [{ interval: -4 }, 1], [{}, 5], [{ interval: '9' }, 5], [undefined, 5], [{ interval: 0.5 }, 1]];
  for (const [signin, seconds] of polls) assert.equal(signinPollSeconds(signin), seconds, JSON.stringify(signin));
  assert.equal(spokenCode('AB-12'), 'Sign-in code: A B - 1 2');
});

test('progress list', () => {
  const tools = [{ id: 'a', label: 'Alpha', status: 'connected' }, { id: 'b', label: 'Beta', status: 'failed' }, { id: 'c', label: 'Gamma', status: 'unknown' }];
  const states = (view, cursor = 0) => progressEntries(view, cursor).map((e) => `${e.label}:${e.state}`).join(' ');
  const cases = [
    [{ step: 'signin', tools }, 0, 'Account:current Device:todo Alpha:done Beta:todo Gamma:todo Ready:todo'],
    [{ step: 'locked' }, 0, 'Account:current Device:todo Ready:todo'],
    [{ step: 'starting' }, 0, 'Account:current Device:todo Ready:todo'],
    [{ step: 'enrol' }, 0, 'Account:done Device:current Ready:todo'],
    [{ step: 'tools', tools }, 1, 'Account:done Device:done Alpha:done Beta:current Gamma:todo Ready:todo'],
    [{ step: 'tools', tools }, 0, 'Account:done Device:done Alpha:done Beta:todo Gamma:todo Ready:todo'],
    [{ step: 'done', tools }, 2, 'Account:done Device:done Alpha:done Beta:todo Gamma:todo Ready:done'],
  ];
  for (const [view, cursor, expected] of cases) assert.equal(states(view, cursor), expected, `${view.step} ${cursor}`);
});

test('the tool cursor after a test', () => {
  const t = (...statuses) => statuses.map((status, i) => ({ id: `t${i}`, label: `T${i}`, status }));
  const cases = [
    ['second of three connected moves to the third', t('connected', 'connected', 'failed'), 1, 't1', 2],
    ['skips later connected tools', t('failed', 'connected', 'connected', 'unknown'), 1, 't1', 3],
    ['a test that did not connect stays', t('connected', 'failed', 'failed'), 1, 't1', 1],
    ['the last tool stays', t('failed', 'connected'), 1, 't1', 1],
    ['all later connected: stays', t('connected', 'connected', 'connected'), 0, 't0', 0],
    ['another tool was tested', t('connected', 'connected', 'failed'), 1, 't0', 1],
  ];
  for (const [name, tools, cursor, tested, expected] of cases) assert.equal(cursorAfterTest(tools, cursor, tested), expected, name);
});

test('memory rules, the first broken one shown', () => {
  const all = { schemaVersion: 1, shortTerm: true, longTerm: true, autoRead: true, autoWrite: true, nightlyLearning: true, obsidian: true, graphify: true };
  const longTerm = 'Nightly learning, Obsidian and Graphify need long-term memory. Turn it back on, or turn those off.';
  const readWrite = 'Nightly learning requires automatic read and write. Turn both back on, or turn off nightly learning.';
  const cases = [
    [{}, null],
    [{ longTerm: false }, longTerm],
    [{ longTerm: false, nightlyLearning: false, obsidian: false }, longTerm],
    [{ longTerm: false, nightlyLearning: false, obsidian: false, graphify: false }, null],
    [{ longTerm: false, autoRead: false }, longTerm],
    [{ autoRead: false }, readWrite],
    [{ autoWrite: false }, readWrite],
    [{ autoRead: false, nightlyLearning: false }, null],
  ];
  for (const [change, expected] of cases) assert.equal(memoryProblem({ ...all, ...change }), expected, JSON.stringify(change));
});

test('platform by user agent', () => {
  const cases = [
    ['WebKitGTK on Debian', 'Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/605.1.15 (KHTML, like Gecko) Version/60.5 Safari/605.1.15', 'linux'],
    ['Chromium on Linux', 'Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/537.36 (KHTML, like Gecko) HeadlessChrome/131.0.0.0 Safari/537.36', 'linux'],
    ['X11 without the word Linux', 'Mozilla/5.0 (X11; FreeBSD amd64) AppleWebKit/605.1.15 (KHTML, like Gecko)', 'linux'],
    ['WKWebView on a Mac', 'Mozilla/5.0 (Macintosh; Intel Mac OS X 10_15_7) AppleWebKit/605.1.15 (KHTML, like Gecko)', 'mac'],
    ['WebView2 on Windows', 'Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/131.0.0.0 Safari/537.36 Edg/131.0.0.0', 'windows'],
    ['no user agent', undefined, 'windows'],
    ['not text', 42, 'windows'],
  ];
  for (const [name, userAgent, platform] of cases) assert.equal(platformOf(userAgent), platform, name);
  const linux = platformWords('Mozilla/5.0 (X11; Linux x86_64)');
  for (const text of [...Object.values(linux), updateOfferLine('1.2.0', 'Mozilla/5.0 (X11; Linux x86_64)')])
    assert.doesNotMatch(text, /Windows|WINDOWS|\bMac\b|MAC|Touch ID|Hello/, text);
  assert.equal(updateOfferLine('1.2.0', 'Mozilla/5.0 (Windows NT 10.0)'), 'Vostrel 1.2.0 is downloaded. Installing takes about a minute: Vostrel closes, restarts and signs itself back in, then opens with Windows Hello / Touch ID.');
});
