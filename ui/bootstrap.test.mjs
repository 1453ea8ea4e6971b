// Checks of the setup page's own logic, without a browser: the byte and progress displays, the
// catalog checks, the confirmation before an install and the event filters.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import {
  TEXT, bytes, progressView, checkCatalog, confirmsAllStaged, installConfirmed, repairedCount,
  acceptsProgress, acceptsWaiting, newState,
} from './bootstrap.js';

const MAX = Number.MAX_SAFE_INTEGER;
const entry = (id, size, verified = false) => ({ id, size, license: 'x', verified, status: verified ? 'verified-staged' : 'not-installed' });
const catalog = (components, extra = {}) => ({ components, approved: true, allComplete: false, ...extra });

test('byte display', () => {
  const cases = [
    [0, '0 MiB'],
    [524287, '0 MiB'],
    [524288, '1 MiB'],
    [1048576, '1 MiB'],
    [1572864, '2 MiB'],
    [200 * 1048576, '200 MiB'],
    [MAX, `${Math.round(MAX / 1048576)} MiB`],
    [MAX + 1, 'Size unavailable'],
    [-1, 'Size unavailable'],
    [1.5, 'Size unavailable'],
    ['100', 'Size unavailable'],
    [null, 'Size unavailable'],
    [undefined, 'Size unavailable'],
    [NaN, 'Size unavailable'],
    [Infinity, 'Size unavailable'],
  ];
  for (const [value, shown] of cases) assert.equal(bytes(value), shown, String(value));
});

test('progress display', () => {
  const cases = [
    // total, completed, current -> value, text
    [300, 0, 60, 60, '20% · 0 MiB / 0 MiB'],
    [300, 100, 0, 100, '33% · 0 MiB / 0 MiB'],
    [300, 100, 200, 300, '100% · 0 MiB / 0 MiB'],
    [300, 300, 50, 300, '100% · 0 MiB / 0 MiB'],
    [0, 0, 0, 0, '0% · 0 MiB / 0 MiB'],
    [3 * 1048576, 1048576, 524288, 1572864, '50% · 2 MiB / 3 MiB'],
    [199, 0, 1, 1, '0% · 0 MiB / 0 MiB'],
  ];
  for (const [total, completed, current, value, text] of cases) {
    assert.deepEqual(progressView(total, completed, current), { max: total, value, text }, `${total}/${completed}/${current}`);
  }
});

test('catalog answers that are refused, with the sentence of the first check they fail', () => {
  const many = Array.from({ length: 65 }, (_, i) => entry(`c${i}`, 1));
  const cases = [
    ['null answer', null, TEXT.notPublished],
    ['a text', 'ok', TEXT.notPublished],
    ['approved false', catalog([entry('a', 1)], { approved: false }), TEXT.notPublished],
    ['approved "true"', catalog([entry('a', 1)], { approved: 'true' }), TEXT.notPublished],
    ['no entries', catalog([]), TEXT.notPublished],
    ['components not a list', catalog({ 0: entry('a', 1), length: 1 }), TEXT.notPublished],
    ['65 entries', catalog(many), TEXT.notPublished],
    ['id with a dot', catalog([entry('a.b', 1)]), TEXT.metadataInvalid],
    ['id with a slash', catalog([entry('a/b', 1)]), TEXT.metadataInvalid],
    ['empty id', catalog([entry('', 1)]), TEXT.metadataInvalid],
    ['id of 65 characters', catalog([entry('a'.repeat(65), 1)]), TEXT.metadataInvalid],
    ['id with a line end', catalog([entry('a\n', 1)]), TEXT.metadataInvalid],
    ['numeric id', catalog([entry(7, 1)]), TEXT.metadataInvalid],
    ['duplicate id', catalog([entry('a', 1), entry('a', 2)]), TEXT.metadataInvalid],
    ['size 0', catalog([entry('a', 0)]), TEXT.metadataInvalid],
    ['negative size', catalog([entry('a', -5)]), TEXT.metadataInvalid],
    ['fractional size', catalog([entry('a', 1.5)]), TEXT.metadataInvalid],
    ['size as text', catalog([entry('a', '100')]), TEXT.metadataInvalid],
    ['size above 2^53-1', catalog([entry('a', MAX + 1)]), TEXT.metadataInvalid],
    ['verified as text', catalog([{ id: 'a', size: 1, verified: 'true' }]), TEXT.metadataInvalid],
    ['entry not an object', catalog([entry('a', 1), null]), TEXT.metadataInvalid],
    ['entry a list', catalog([['a', 1, true]]), TEXT.metadataInvalid],
    ['sizes adding beyond 2^53-1', catalog([entry('a', MAX), entry('b', 1)]), TEXT.sizeInvalid],
    ['allComplete missing', { components: [entry('a', 1)], approved: true }, TEXT.inventoryInvalid],
    ['allComplete as text', catalog([entry('a', 1, true)], { allComplete: 'true' }), TEXT.inventoryInvalid],
    ['allComplete with an unverified entry', catalog([entry('a', 1, true), entry('b', 1)], { allComplete: true }), TEXT.inventoryInvalid],
  ];
  for (const [name, answer, message] of cases) {
    assert.deepEqual(checkCatalog(answer), { ok: false, message }, name);
  }
});

test('catalog answers that pass', () => {
  const half = Math.floor(MAX / 2);
  const cases = [
    ['one unverified', catalog([entry('a', 100)]), [['a', 100]], 100, [], 0, false],
    ['mixed', catalog([entry('rt-1', 100, true), entry('B-2', 200)]), [['rt-1', 100], ['B-2', 200]], 300, ['rt-1'], 100, false],
    ['all verified', catalog([entry('a', 100, true), entry('b', 200, true)], { allComplete: true }), [['a', 100], ['b', 200]], 300, ['a', 'b'], 300, true],
    ['all verified, allComplete false', catalog([entry('a', 1, true)]), [['a', 1]], 1, ['a'], 1, false],
    ['64 entries', catalog(Array.from({ length: 64 }, (_, i) => entry(`c${i}`, 2))), Array.from({ length: 64 }, (_, i) => [`c${i}`, 2]), 128, [], 0, false],
    ['sum exactly 2^53-1', catalog([entry('a', half), entry('b', MAX - half)]), [['a', half], ['b', MAX - half]], MAX, [], 0, false],
    ['id of 64 characters', catalog([entry('x'.repeat(64), 3)]), [['x'.repeat(64), 3]], 3, [], 0, false],
  ];
  for (const [name, answer, files, total, verifiedIds, verifiedBytes, all] of cases) {
    const checked = checkCatalog(answer);
    assert.equal(checked.ok, true, name);
    assert.deepEqual(checked.files, files.map(([id, size]) => ({ id, size })), name);
    assert.equal(checked.totalBytes, total, name);
    assert.deepEqual([...checked.completedIds], verifiedIds, name);
    assert.equal(checked.completedBytes, verifiedBytes, name);
    assert.equal(checked.allComplete, all, name);
  }
});

test('only a fresh catalog with the same package, all verified, confirms an install', () => {
  const files = [{ id: 'a', size: 100 }, { id: 'b', size: 200 }];
  const good = catalog([entry('a', 100, true), entry('b', 200, true)], { allComplete: true });
  assert.equal(confirmsAllStaged(good, files), true);
  assert.equal(confirmsAllStaged(catalog([entry('b', 200, true), entry('a', 100, true)], { allComplete: true }), files), true);
  const cases = [
    ['allComplete false', { ...good, allComplete: false }],
    ['allComplete as text', { ...good, allComplete: 'true' }],
    ['approved false', { ...good, approved: false }],
    ['an archive unverified', catalog([entry('a', 100, true), entry('b', 200, false)], { allComplete: true })],
    ['verified as text', catalog([entry('a', 100, true), { id: 'b', size: 200, verified: 'true' }], { allComplete: true })],
    ['a size changed', catalog([entry('a', 100, true), entry('b', 201, true)], { allComplete: true })],
    ['an archive missing', catalog([entry('a', 100, true)], { allComplete: true })],
    ['an extra archive', catalog([entry('a', 100, true), entry('b', 200, true), entry('c', 1, true)], { allComplete: true })],
    ['an id repeated in place of another', catalog([entry('a', 100, true), entry('a', 100, true)], { allComplete: true })],
    ['another id', catalog([entry('a', 100, true), entry('c', 200, true)], { allComplete: true })],
    ['no answer', null],
  ];
  for (const [name, answer] of cases) assert.equal(confirmsAllStaged(answer, files), false, name);
});

test('install and repair answers', () => {
  const installs = [[{ runtimeActive: true }, true], [{ runtimeActive: 'true' }, false], [{ runtimeActive: 1 }, false], [{}, false], [true, false], [null, false]];
  for (const [answer, ok] of installs) assert.equal(installConfirmed(answer), ok, JSON.stringify(answer));
  const repairs = [
    [{ removed: 2, runtimeActive: false }, 2],
    [{ removed: 0, runtimeActive: false }, 0],
    [{ removed: -1, runtimeActive: false }, null],
    [{ removed: 1.5, runtimeActive: false }, null],
    [{ removed: '2', runtimeActive: false }, null],
    [{ removed: MAX + 1, runtimeActive: false }, null],
    [{ removed: 2, runtimeActive: true }, null],
    [{ removed: 2 }, null],
    [null, null],
  ];
  for (const [answer, count] of repairs) assert.equal(repairedCount(answer), count, JSON.stringify(answer));
});

test('progress and waiting events count only for the archive under way', () => {
  const running = { ...newState(), busy: true, activeId: 'a', approvedFiles: [{ id: 'a', size: 100 }, { id: 'b', size: 200 }] };
  const progress = [
    ['within the pinned size', running, { id: 'a', received: 60, total: 100 }, true],
    ['zero received', running, { id: 'a', received: 0, total: 100 }, true],
    ['all received', running, { id: 'a', received: 100, total: 100 }, true],
    ['during a pause', { ...running, pauseRequested: true }, { id: 'a', received: 60, total: 100 }, true],
    ['another archive', running, { id: 'b', received: 60, total: 200 }, false],
    ['not busy', { ...running, busy: false }, { id: 'a', received: 60, total: 100 }, false],
    ['no archive under way', { ...running, activeId: null }, { id: null, received: 60, total: 100 }, false],
    ['total differs from the pin', running, { id: 'a', received: 60, total: 101 }, false],
    ['received above total', running, { id: 'a', received: 101, total: 100 }, false],
    ['negative received', running, { id: 'a', received: -1, total: 100 }, false],
    ['fractional received', running, { id: 'a', received: 1.5, total: 100 }, false],
    ['received as text', running, { id: 'a', received: '60', total: 100 }, false],
    ['total 0', { ...running, approvedFiles: [{ id: 'a', size: 0 }] }, { id: 'a', received: 0, total: 0 }, false],
    ['no payload', running, undefined, false],
  ];
  for (const [name, state, payload, ok] of progress) assert.equal(acceptsProgress(state, payload), ok, name);
  const waiting = [
    ['the archive under way', running, { id: 'a' }, true],
    ['another archive', running, { id: 'b' }, false],
    ['during a pause', { ...running, pauseRequested: true }, { id: 'a' }, false],
    ['after the run', { ...running, busy: false }, { id: 'a' }, false],
    ['no archive under way', { ...running, activeId: null }, { id: null }, false],
    ['no payload', running, null, false],
  ];
  for (const [name, state, payload, ok] of waiting) assert.equal(acceptsWaiting(state, payload), ok, name);
});
