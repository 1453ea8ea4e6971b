// The setup page's flow over a scripted page API and a recording view, without a browser: the
// guards that keep runs from overlapping and the page from waiting on what may never answer.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { createSetup, pageApi, TEXT, BUTTON } from '../../ui/bootstrap.js';

function recordingView({ consented = true } = {}) {
  const shown = { status: '', main: BUTTON.start, mainEnabled: false, pause: [false, false], repair: [false, false], bar: null };
  return {
    shown,
    status(text) { shown.status = text; },
    main(text, enabled) { if (text !== null) shown.main = text; shown.mainEnabled = enabled; },
    pause(visible, enabled) { shown.pause = [visible, enabled]; },
    repair(visible, enabled) { shown.repair = [visible, enabled]; },
    repairShown() { return shown.repair[0]; },
    progress(max, value, text) { shown.bar = { max, value, text }; },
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
