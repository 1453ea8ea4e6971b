// The profile review's pure logic under Node's test runner (node --test ui/profile-intake/review.test.mjs).
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { reviewProfile, utf8Length, MAX_PROFILE_BYTES, MESSAGES } from './review.mjs';

test('refusals: empty, over the byte limit, unknown provider', () => {
  const cases = [
    { name: 'empty', text: '', provider: 'claude', error: 'empty' },
    { name: 'blank lines only', text: ' \n\t\n', provider: 'claude', error: 'empty' },
    { name: 'not text', text: undefined, provider: 'claude', error: 'empty' },
    { name: 'one byte over', text: 'a'.repeat(MAX_PROFILE_BYTES + 1), provider: 'chatgpt', error: 'tooLong' },
    // 1,366 three-byte characters are 4,098 bytes though only 1,366 characters long.
    { name: 'multi-byte text counted in bytes', text: '€'.repeat(1366), provider: 'chatgpt', error: 'tooLong' },
    { name: 'no provider', text: 'stated: likes tea', provider: null, error: 'provider' },
    { name: 'unknown provider', text: 'stated: likes tea', provider: 'other', error: 'provider' },
    { name: 'inherited name is no provider', text: 'stated: likes tea', provider: 'toString', error: 'provider' },
  ];
  for (const c of cases) {
    const r = reviewProfile(c.text, c.provider);
    assert.equal(r.ok, false, c.name);
    assert.equal(r.error, c.error, c.name);
    assert.ok(MESSAGES[r.error], `${c.name}: a message exists for ${r.error}`);
  }
});

test('the limit is inclusive and counted in UTF-8 bytes', () => {
  const exact = 'a'.repeat(MAX_PROFILE_BYTES - 4) + '😀';
  assert.equal(utf8Length(exact), MAX_PROFILE_BYTES);
  const r = reviewProfile(exact, 'claude');
  assert.equal(r.ok, true);
  assert.equal(r.bytes, MAX_PROFILE_BYTES);
});

test('lines are classed as stated, inferred or unmarked and sensitive ones are flagged', () => {
  const cases = [
    { line: '- Works as a translator (stated)', kind: 'stated', flags: [] },
    { line: '- Probably prefers short answers (inferred)', kind: 'inferred', flags: [] },
    { line: 'Enjoys hiking', kind: 'unmarked', flags: [] },
    { line: 'Contact: jane.doe@example.org (stated)', kind: 'stated', flags: ['email'] },
    { line: 'Card 4111 1111 1111 1111', kind: 'unmarked', flags: ['card-or-account-number', 'phone'] },
    { line: 'Phone +44 20 7946 0958 (stated)', kind: 'stated', flags: ['phone'] },
    { line: 'Keeps an API key in notes (inferred)', kind: 'inferred', flags: ['secret'] },
    { line: 'Takes medication daily', kind: 'unmarked', flags: ['health'] },
    { line: 'Uses version 2.3 of the tool', kind: 'unmarked', flags: [] },
  ];
  for (const c of cases) {
    const r = reviewProfile(c.line, 'chatgpt');
    assert.equal(r.ok, true, c.line);
    assert.equal(r.lines.length, 1, c.line);
    assert.equal(r.lines[0].kind, c.kind, c.line);
    assert.deepEqual(r.lines[0].flags, c.flags, c.line);
    assert.equal(r.flagged, c.flags.length ? 1 : 0, c.line);
  }
});

test('the "Not accessible" section is listed apart from the profile', () => {
  const text = 'Work\r\n- Writes firmware (stated)\n\n## Not accessible\n- Uploaded files\n* Other chats\n';
  const r = reviewProfile(text, 'claude');
  assert.equal(r.providerName, 'Claude');
  assert.deepEqual(r.lines.map((l) => l.text), ['Work', '- Writes firmware (stated)']);
  assert.deepEqual(r.notAccessible, ['Uploaded files', 'Other chats']);
});

test('markup in a profile stays text in the result', () => {
  const r = reviewProfile('<img src=x onerror=alert(1)> (stated)', 'claude');
  assert.equal(r.lines[0].text, '<img src=x onerror=alert(1)> (stated)');
});
