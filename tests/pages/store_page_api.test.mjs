// The page API scripts (src/context/scripts) in a bare script context with a scripted bridge:
// what each call sends over __VOSTREL_IPC__ and what the page gets back.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import vm from 'node:vm';

const root = new URL('../../src/context/scripts/', import.meta.url);
const core = readFileSync(new URL('core.js', root), 'utf8');
const updater = readFileSync(new URL('updater.js', root), 'utf8');

// A window with the framework's bridge: `answers` maps a command to a function of its args that
// returns a value or throws (a refusal).
function page(answers = {}, { bridge = true } = {}) {
  const calls = [];
  const callbacks = new Map();
  let next = 1;
  const window = { setTimeout };
  if (bridge) {
    window.__VOSTREL_IPC__ = Object.freeze({
      invoke(cmd, args) {
        // Objects of the page's realm, as plain data (what the bridge would send as JSON).
        calls.push(JSON.parse(JSON.stringify({ cmd, args })));
        const answer = answers[cmd];
        if (!answer) return Promise.reject(`Command ${cmd} not found`);
        try {
          return Promise.resolve(answer(args));
        } catch (error) {
          return Promise.reject(error);
        }
      },
      callback(fn) { const id = next++; callbacks.set(id, fn); return id; },
      uncallback(id) { callbacks.delete(id); },
      dispatch(id, payload) { const fn = callbacks.get(id); if (fn) fn(payload); },
    });
  }
  window.window = window;
  const context = vm.createContext(window);
  vm.runInContext(core, context);
  vm.runInContext(updater, context);
  return { window, calls, callbacks };
}

const refused = (cmd) => () => { throw `Command ${cmd} not allowed by ACL`; };

test('without the bridge there is no page API', () => {
  const { window } = page({}, { bridge: false });
  assert.equal(window.__VOSTREL__, undefined);
});

test('invoke hands the command and its arguments to the bridge and answers its value', async () => {
  const { window, calls } = page({ component_catalog: () => ({ approvedFiles: [] }), restart_into_runtime: () => undefined });
  assert.deepEqual(JSON.parse(JSON.stringify(await window.__VOSTREL__.core.invoke('component_catalog'))), { approvedFiles: [] });
  assert.equal(await window.__VOSTREL__.core.invoke('restart_into_runtime', { a: 1 }), null);
  assert.deepEqual(calls.map((c) => [c.cmd, c.args]), [['component_catalog', {}], ['restart_into_runtime', { a: 1 }]]);
});

test('a failed command rejects with its error text, whatever the bridge rejected with', async () => {
  const cases = [
    ['disk-full', 'disk-full'],
    [new Error('boom'), 'boom'],
    [{ message: 'shaped' }, 'shaped'],
  ];
  for (const [thrown, text] of cases) {
    const { window } = page({ download_component: () => { throw thrown; } });
    await assert.rejects(window.__VOSTREL__.core.invoke('download_component', { id: 'x' }), (e) => e === text);
  }
});

test('listen subscribes with a handler id, receives events, and its stop function unlistens', async () => {
  const { window, calls, callbacks } = page({ 'plugin:event|listen': () => 7, 'plugin:event|unlisten': () => null });
  const seen = [];
  const stop = await window.__VOSTREL__.event.listen('vostrel:component-progress', (e) => seen.push(e));
  const listen = calls.find((c) => c.cmd === 'plugin:event|listen');
  assert.equal(listen.args.event, 'vostrel:component-progress');
  const handler = listen.args.handler;
  assert.equal(typeof handler, 'number');
  window.__VOSTREL_IPC__.dispatch(handler, { event: 'vostrel:component-progress', id: 7, payload: { id: 'a', received: 1, total: 2 } });
  assert.deepEqual(JSON.parse(JSON.stringify(seen.map((e) => e.payload))), [{ id: 'a', received: 1, total: 2 }]);
  await stop();
  assert.deepEqual(calls.at(-1), { cmd: 'plugin:event|unlisten', args: { event: 'vostrel:component-progress', eventId: 7 } });
  assert.equal(callbacks.has(handler), false);
});

test('a refused subscription rejects with the refusal text and leaves no callback behind', async () => {
  const { window, callbacks } = page({ 'plugin:event|listen': refused('plugin:event|listen') });
  await assert.rejects(window.__VOSTREL__.event.listen('vostrel:component-waiting', () => {}),
    (e) => e === 'Command plugin:event|listen not allowed by ACL');
  assert.equal(callbacks.size, 0);
});

test('once delivers a single event and unlistens', async () => {
  const { window, calls } = page({ 'plugin:event|listen': () => 3, 'plugin:event|unlisten': () => null });
  const seen = [];
  await window.__VOSTREL__.event.once('e', (m) => seen.push(m.payload));
  const handler = calls[0].args.handler;
  window.__VOSTREL_IPC__.dispatch(handler, { event: 'e', id: 3, payload: 1 });
  window.__VOSTREL_IPC__.dispatch(handler, { event: 'e', id: 3, payload: 2 });
  assert.deepEqual(seen, [1]);
  assert.ok(calls.some((c) => c.cmd === 'plugin:event|unlisten'));
});

test('emit and emitTo send the event commands', async () => {
  const { window, calls } = page({ 'plugin:event|emit': () => null, 'plugin:event|emit_to': () => null });
  await window.__VOSTREL__.event.emit('ping', { n: 1 });
  await window.__VOSTREL__.event.emitTo('main', 'ping', 2);
  assert.deepEqual(calls, [
    { cmd: 'plugin:event|emit', args: { event: 'ping', payload: { n: 1 } } },
    { cmd: 'plugin:event|emit_to', args: { target: 'main', event: 'ping', payload: 2 } },
  ]);
});

test('the updater wrapper: check, download, install, close', async () => {
  const { window, calls } = page({
    'plugin:updater|check': () => ({ rid: 11, currentVersion: '0.1.0', version: '0.2.0', body: 'notes' }),
    'plugin:updater|download': () => 12,
    'plugin:updater|install': () => null,
    'plugin:resources|close': () => null,
  });
  const update = await window.__VOSTREL__.updater.check({ headers: { 'x-a': 'b' }, timeout: 5 });
  assert.deepEqual(calls[0], { cmd: 'plugin:updater|check', args: { headers: [['x-a', 'b']], timeout: 5 } });
  assert.equal(update.version, '0.2.0');
  await assert.rejects(update.install(), (e) => e === 'Update.install called before Update.download');
  await update.download(() => {}, { headers: [['k', 'v']] });
  const download = calls.find((c) => c.cmd === 'plugin:updater|download');
  assert.equal(download.args.rid, 11);
  assert.deepEqual(download.args.headers, [['k', 'v']]);
  assert.equal(typeof download.args.onEvent.__vostrelChannel, 'number');
  await update.install();
  assert.deepEqual(calls.find((c) => c.cmd === 'plugin:updater|install').args, { updateRid: 11, bytesRid: 12 });
  await update.close();
  assert.deepEqual(calls.filter((c) => c.cmd === 'plugin:resources|close').map((c) => c.args.rid), [11]);
});

test('check answers null when no update is offered, and the refusal text when refused', async () => {
  assert.equal(await page({ 'plugin:updater|check': () => null }).window.__VOSTREL__.updater.check(), null);
  await assert.rejects(page({ 'plugin:updater|check': refused('plugin:updater|check') }).window.__VOSTREL__.updater.check(),
    (e) => e === 'Command plugin:updater|check not allowed by ACL');
});

test('a page cannot replace the API or its members', () => {
  const { window } = page();
  const api = window.__VOSTREL__;
  assert.throws(() => vm.runInContext('"use strict"; window.__VOSTREL__ = {}', vm.createContext(window)));
  for (const member of ['core', 'event', 'updater']) {
    assert.throws(() => vm.runInContext(`"use strict"; __VOSTREL__.${member} = null`, vm.createContext(window)));
    assert.throws(() => vm.runInContext(`"use strict"; __VOSTREL__.${member}.x = 1`, vm.createContext(window)));
  }
  assert.equal(window.__VOSTREL__, api);
  // Running the scripts again (a second injection) keeps the first API.
  vm.runInContext(core, vm.createContext(window));
  assert.equal(window.__VOSTREL__, api);
});
