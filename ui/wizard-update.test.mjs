// The wizard's update pop-up without a browser: when an answer makes it an offer, when it is
// finishing, and that it then claims the view before the always-on panel and either flow.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { dispatchKind, updatePopup } from './wizard.js';

test('when the update pop-up shows', () => {
  const cases = [
    [{ step: 'done' }, null],
    [{ step: 'done', update: { offer: true } }, null],
    [{ step: 'done', update: { offer: 'yes', version: '1.2.0' } }, null],
    [{ step: 'done', update: { offer: true, version: '1.2.0' } }, 'offer'],
    [{ step: 'locked', update: { offer: true, version: '1.2.0' } }, 'offer'],
    [{ step: 'done', update: { offer: true, version: '1.2.0', approved: '1.2.0' } }, 'finishing'],
    [{ step: 'locked', resuming: true }, 'finishing'],
    [{ step: 'locked', resuming: 'true' }, null],
    [{ step: 'done', update: { approved: 3 } }, null],
    [{ step: 'done', update: [true, '1.2.0'] }, null],
  ];
  for (const [v, expected] of cases) assert.equal(updatePopup(v), expected, JSON.stringify(v));
});

test('the pop-up claims the view before the always-on panel and the flows', () => {
  const panels = { update: (v) => updatePopup(v) !== null, alwaysOn: () => true };
  const cases = [
    [{ step: 'done', flow: 'desktop-v1', update: { offer: true, version: '1.2.0' } }, { kind: 'update' }],
    [{ step: 'locked', resuming: true }, { kind: 'update' }],
    [{ step: 'done', flow: 'desktop-v1', update: { offer: true } }, { kind: 'always-on' }],
    // A broken answer is never drawn as an offer.
    [{ step: 'done', flow: 'desktop-v2', update: { offer: true, version: '1.2.0' } }, { kind: 'unavailable' }],
  ];
  for (const [v, expected] of cases) {
    const { kind } = dispatchKind(v, null, panels);
    assert.equal(kind, expected.kind, JSON.stringify(v));
  }
});
