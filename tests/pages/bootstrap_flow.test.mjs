// The setup page's flow over a scripted page API and a recording view, without a browser: the
// guards that keep runs from overlapping and the page from waiting on what may never answer.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { createSetup, domView, pageApi, TEXT, BUTTON, PROGRESS_DRAW_MS } from '../../ui/bootstrap.js';

function recordingView({ consented = true } = {}) {
  const shown = { status: '', main: BUTTON.start, mainEnabled: false, pause: [false, false], repair: [false, false], bar: null, draws: [] };
  return {
    shown,
    status(text) { shown.status = text; },
    main(text, enabled) { if (text !== null) shown.main = text; shown.mainEnabled = enabled; },
    pause(visible, enabled) { shown.pause = [visible, enabled]; },
    repair(visible, enabled) { shown.repair = [visible, enabled]; },
    repairShown() { return shown.repair[0]; },
    progress(max, value, text) { shown.bar = { max, value, text }; shown.draws.push(value); },
    hideProgress() { shown.bar = null; },
    consented() { return consented; },
  };
}

// Each command answers from its list in turn (the last kept); 'hold' answers wait for release().
function scriptedApi(answers) {
  const calls = [];
  const held = [];
  const queues = Object.fromEntries(Object.entries(answers).map(([k, v]) => [k, [...v]]));
  return {
    calls,
    held,
    api: {
      invoke(cmd, args) {
        calls.push(args && args.id ? `${cmd}:${args.id}` : cmd);
        const queue = queues[cmd] || [];
        const answer = queue.length > 1 ? queue.shift() : queue[0];
        if (!answer) return Promise.reject(`Command ${cmd} not found`);
        if (answer === 'hold') return new Promise((resolve, reject) => held.push({ resolve, reject }));
        if ('error' in answer) return Promise.reject(answer.error);
        return Promise.resolve(answer.value);
      },
      listen: () => new Promise(() => {}),  // a subscription that never answers
    },
  };
}

const settle = () => new Promise((resolve) => setTimeout(resolve, 0));
const entry = (id, size, verified = false) => ({ id, size, verified });
const pkg = (verified = false) => ({ value: { components: [entry('a', 100, verified), entry('b', 200, verified)], approved: true, allComplete: verified } });

test('a subscription that never answers does not hold the catalog back', async () => {
  const { api, calls } = scriptedApi({ component_catalog: [pkg()] });
  const view = recordingView();
  await createSetup(api, view).load();
  assert.deepEqual(calls, ['component_catalog']);
  assert.equal(view.shown.main, BUTTON.start);
  assert.equal(view.shown.mainEnabled, true);
});

test('presses while a run is under way start nothing more', async () => {
  const { api, calls, held } = scriptedApi({ component_catalog: [pkg()], download_component: ['hold'], repair_downloads: [{ value: { removed: 0, runtimeActive: false } }] });
  const view = recordingView();
  const setup = createSetup(api, view);
  await setup.load();
  const run = setup.startSetup();
  await settle();
  await setup.startSetup();
  view.repair(true, true);  // even a repair button shown by mistake does nothing during a run
  await setup.repairDownloads();
  assert.deepEqual(calls, ['component_catalog', 'download_component:a']);
  setup.pauseAfterCurrent();
  held.shift().resolve('Verified download complete.');
  await run;
  assert.equal(view.shown.status, TEXT.paused);
  assert.deepEqual(calls, ['component_catalog', 'download_component:a']);
});

test('an install under way is not started twice', async () => {
  const { api, calls, held } = scriptedApi({ component_catalog: [pkg(true)], install_runtime: ['hold'], restart_into_runtime: [{ value: null }] });
  const view = recordingView();
  const setup = createSetup(api, view);
  await setup.load();
  const first = setup.startSetup();
  await settle();
  await setup.startSetup();
  assert.deepEqual(calls, ['component_catalog', 'install_runtime']);
  held.shift().resolve({ runtimeActive: true });
  await first;
  assert.deepEqual(calls, ['component_catalog', 'install_runtime', 'restart_into_runtime']);
  assert.equal(view.shown.status, TEXT.installed);
});

test('without the page API nothing is ever called', async () => {
  const view = recordingView();
  const setup = createSetup(null, view);
  await setup.load();
  await setup.startSetup();
  await setup.repairDownloads();
  assert.equal(view.shown.status, TEXT.bridgeMissing);
  assert.equal(view.shown.mainEnabled, false);
  assert.deepEqual(view.shown.repair, [false, false]);
});

test('the page API is found only when its command call exists', () => {
  const invoke = () => {};
  const listen = () => {};
  const cases = [
    ['no global', {}, null],
    ['no core', { __VOSTREL__: { event: { listen } } }, null],
    ['invoke not a function', { __VOSTREL__: { core: { invoke: 'x' } } }, null],
    ['without events', { __VOSTREL__: { core: { invoke } } }, { invoke, listen: null }],
    ['complete', { __VOSTREL__: { core: { invoke }, event: { listen } } }, { invoke, listen }],
  ];
  for (const [name, global, expected] of cases) assert.deepEqual(pageApi(global), expected, name);
});

test('a catalog that changes between the download and the retry is believed afresh', async () => {
  // The first archive fails; the refreshed catalog has since marked it verified.
  const { api, calls } = scriptedApi({
    component_catalog: [pkg(), { value: { components: [entry('a', 100, true), entry('b', 200)], approved: true, allComplete: false } }],
    download_component: [{ error: 'Download failed verification; retry from setup' }, { value: 'ok' }],
  });
  const view = recordingView();
  const setup = createSetup(api, view);
  await setup.load();
  await setup.startSetup();
  assert.equal(view.shown.status, TEXT.downloadFailed);
  assert.equal(view.shown.main, BUTTON.retry);
  assert.deepEqual([...setup.state.completedIds], ['a']);
  assert.equal(setup.state.completedBytes, 100);
  await setup.startSetup();
  assert.deepEqual(calls.filter((c) => c.startsWith('download_component')), ['download_component:a', 'download_component:b']);
});

test('a pause asked for during the last file stops before the install; resuming installs', async () => {
  const { api, calls, held } = scriptedApi({
    component_catalog: [pkg(), pkg(true)],
    download_component: [{ value: 'ok' }, 'hold'],
    install_runtime: [{ value: { runtimeActive: true } }],
    restart_into_runtime: [{ value: null }],
  });
  const view = recordingView();
  const setup = createSetup(api, view);
  await setup.load();
  const run = setup.startSetup();
  while (held.length === 0) await settle();
  setup.pauseAfterCurrent();
  assert.equal(view.shown.status, TEXT.pausing);
  held.shift().resolve('ok');
  await run;
  assert.equal(view.shown.status, TEXT.paused);
  assert.deepEqual([view.shown.main, view.shown.mainEnabled], [BUTTON.resume, true]);
  assert.deepEqual(view.shown.bar, { max: 300, value: 300, text: '100% · 0 MiB / 0 MiB' });
  assert.deepEqual(calls, ['component_catalog', 'download_component:a', 'download_component:b']);
  await setup.startSetup();
  assert.deepEqual(calls.slice(3), ['component_catalog', 'install_runtime', 'restart_into_runtime']);
  assert.equal(view.shown.status, TEXT.installed);
});

// A clock that moves only when told, with the page's timer calls.
function scriptedTimer() {
  let now = 1000;
  let next = 1;
  const waiting = new Map();
  return {
    now: () => now,
    start(callback, ms) { waiting.set(next, { at: now + ms, callback }); return next++; },
    cancel(handle) { waiting.delete(handle); },
    pending: () => waiting.size,
    advance(ms) {
      now += ms;
      for (const [handle, { at, callback }] of [...waiting].sort((x, y) => x[1].at - y[1].at)) {
        if (at <= now && waiting.delete(handle)) callback();
      }
    },
  };
}

const progressOf = (id, received, total) => ({ payload: { id, received, total } });

test('progress events draw the bar at most once per interval, the newest counters last', async () => {
  const { api, held } = scriptedApi({ component_catalog: [pkg()], download_component: ['hold'] });
  const view = recordingView();
  const timer = scriptedTimer();
  const setup = createSetup(api, view, timer);
  await setup.load();
  const run = setup.startSetup();
  while (held.length === 0) await settle();
  assert.deepEqual(view.shown.draws, [0], 'the run draws its start at once');

  setup.onProgress(progressOf('a', 10, 100));
  assert.deepEqual(view.shown.draws, [0, 10], 'the first event draws at once');
  setup.onProgress(progressOf('a', 20, 100));
  timer.advance(PROGRESS_DRAW_MS / 2);
  setup.onProgress(progressOf('a', 30, 100));
  timer.advance(PROGRESS_DRAW_MS / 2 - 1);
  assert.deepEqual(view.shown.draws, [0, 10], 'events within the interval wait');
  timer.advance(1);
  assert.deepEqual(view.shown.draws, [0, 10, 30], 'the waiting draw shows the newest counters');
  assert.equal(view.shown.bar.text, '10% · 0 MiB / 0 MiB');

  setup.onProgress(progressOf('a', 40, 100));
  timer.advance(PROGRESS_DRAW_MS);
  assert.deepEqual(view.shown.draws, [0, 10, 30, 40], 'an event just after a draw waits a whole interval');
  timer.advance(10 * PROGRESS_DRAW_MS);
  setup.onProgress(progressOf('a', 50, 100));
  assert.deepEqual(view.shown.draws, [0, 10, 30, 40, 50], 'after a quiet interval an event draws at once');
  assert.equal(view.shown.status, TEXT.downloading);

  // A file that completes while a draw waits: the step's own draw ends the waiting one.
  setup.onProgress(progressOf('a', 60, 100));
  held.shift().resolve('ok');
  while (held.length === 0) await settle();
  assert.deepEqual(view.shown.draws, [0, 10, 30, 40, 50, 100]);
  assert.equal(timer.pending(), 0);
  setup.pauseAfterCurrent();
  held.shift().resolve('ok');
  await run;
  timer.advance(PROGRESS_DRAW_MS);
  assert.deepEqual(view.shown.bar, { max: 300, value: 300, text: '100% · 0 MiB / 0 MiB' });
});

test('a draw left waiting by an event never brings back a bar the page has hidden', async () => {
  const { api, held } = scriptedApi({
    component_catalog: [pkg(), { value: { approved: false } }],
    download_component: ['hold'],
  });
  const view = recordingView();
  const timer = scriptedTimer();
  const setup = createSetup(api, view, timer);
  await setup.load();
  const run = setup.startSetup();
  while (held.length === 0) await settle();
  setup.onProgress(progressOf('a', 10, 100));
  setup.onProgress(progressOf('a', 20, 100));
  assert.equal(timer.pending(), 1);
  held.shift().reject('Download failed verification; retry from setup');
  await run;
  timer.advance(PROGRESS_DRAW_MS);
  assert.equal(view.shown.bar, null);
  assert.equal(view.shown.status, TEXT.needRepairBeforeRetry);
});

test('the page writes a status sentence only when it differs from the one shown', () => {
  const writes = [];
  const element = (id) => {
    let text = '';
    return {
      id, hidden: false, disabled: false, checked: false, addEventListener() {},
      get textContent() { return text; },
      set textContent(value) { writes.push([id, value]); text = value; },
    };
  };
  const elements = new Map();
  const doc = { getElementById: (id) => { if (!elements.has(id)) elements.set(id, element(id)); return elements.get(id); } };
  const view = domView(doc);
  for (const text of [TEXT.downloading, TEXT.downloading, TEXT.connectionDropped, TEXT.downloading, TEXT.downloading]) view.status(text);
  assert.deepEqual(writes, [
    ['setup-status', TEXT.downloading], ['setup-status', TEXT.connectionDropped], ['setup-status', TEXT.downloading],
  ]);
});
