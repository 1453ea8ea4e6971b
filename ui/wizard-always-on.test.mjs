// The wizard's always-on panel and memory settings without a browser: the word each row state
// shows (no word for any other state, the names an object inherits included) and the memory
// boxes in the order of the settings record, each with its id.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { MEMORY_BOXES, ROW_WORDS } from './wizard.js';

// The panel's lookup: a word only for a state of the table.
const rowWord = (state) => (Object.hasOwn(ROW_WORDS, state) ? ROW_WORDS[state] : '');

test('row states and their words', () => {
  const cases = [
    ['on', 'On'], ['off', 'Off'], ['attention', 'Needs you'], ['info', 'Good to know'], ['checking', 'Checking…'],
    ['On', ''], ['unknown', ''], ['', ''], ['toString', ''], ['__proto__', ''], ['constructor', ''],
  ];
  for (const [state, word] of cases) assert.equal(rowWord(state), word, state);
  assert.ok(Object.isFrozen(ROW_WORDS));
});

test('memory boxes follow the settings record', () => {
  assert.deepEqual(MEMORY_BOXES.map(([member]) => member),
    ['shortTerm', 'longTerm', 'autoRead', 'autoWrite', 'nightlyLearning', 'obsidian', 'graphify']);
  const ids = MEMORY_BOXES.map(([, id]) => id);
  assert.deepEqual(ids, ['short-term', 'long-term', 'auto-read', 'auto-write', 'nightly-learning', 'obsidian', 'graphify']);
  for (const [member, id, label] of MEMORY_BOXES) {
    assert.match(id, /^[a-z]+(-[a-z]+)*$/, member);
    assert.ok(label.length > 0, member);
  }
});
