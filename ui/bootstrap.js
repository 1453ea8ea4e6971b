// First-run setup page. The page decides nothing about trust: the application's commands own the
// catalog, the downloads, their checks and the install. This script only draws what they answer,
// and believes an answer only after checking its shape and consistency. Every text the page shows
// is its own; command and event data reach the page as text only.
//
// Loaded as a module (deferred, strict). The pure parts are exported so that they can be checked
// without a browser; the page itself starts only when a document is present.

export const TEXT = Object.freeze({
  bridgeMissing: 'No approved setup package: secure desktop bridge unavailable.',
  notPublished: 'No approved setup package is published for this device. Download is disabled.',
  metadataInvalid: 'Approved setup package metadata is invalid. Download is disabled.',
  sizeInvalid: 'Approved setup package size is invalid. Download is disabled.',
  inventoryInvalid: 'Unverified setup files: trusted inventory response invalid.',
  inventoryUnavailable: 'Unverified setup files: native inventory unavailable. Repair may be required.',
  verifiedNotActive: 'All required files downloaded and verified. Verified downloads are not activated yet; ',
  finishToInstall: 'finish setup to install and health-check them.',
  readyPrefix: 'Ready to download all required Vostrel files (',
  readySuffix: '). ',
  browserNote: 'The web browser Vostrel works in (about 200 MB) downloads the first time you ask it to use the web.',
  acceptFirst: 'Please tick the box to accept the licence first.',
  downloading: 'Downloading all required Vostrel files…',
  unverifiedRemain: 'Unverified setup files remain. Retry to re-download missing approved files.',
  needRepairBeforeDownload: 'Unverified setup files require repair before another download can begin.',
  paused: 'Setup download paused. Click Resume to continue from verified files.',
  diskFullDownload: 'There is not enough disk space. Free up space, then retry to resume.',
  downloadFailed: 'Setup download stopped or failed verification. No unverified file was activated. Retry to resume.',
  needRepairBeforeRetry: 'Unverified setup files require integrity repair before retry.',
  installing: 'Installing Vostrel and checking it works. This can take a few minutes…',
  installed: 'Vostrel is installed. Starting…',
  diskFullInstall: 'there is not enough disk space. Free up space, then finish setup.',
  installFailed: 'installation did not finish. Finish setup to try again.',
  pausing: 'Pausing after the current file finishes verification…',
  repairedPrefix: 'Approved downloads repaired (',
  repairedSuffix: ' damaged files removed). Continue setup to download missing files.',
  repairRefused: 'Native download repair refused. No unverified file was activated.',
  connectionDropped: 'The connection dropped. Vostrel keeps trying and will continue from where it stopped.',
  sizeUnavailable: 'Size unavailable',
});

export const BUTTON = Object.freeze({
  start: 'Download & set up Vostrel',
  resume: 'Resume setup download',
  retry: 'Retry setup download',
  finish: 'Finish setup',
  downloading: 'Downloading…',
  installing: 'Installing…',
});

export const EVENT_PROGRESS = 'vostrel:component-progress';
export const EVENT_WAITING = 'vostrel:component-waiting';
export const DISK_FULL = 'disk-full';
export const MAX_COMPONENTS = 64;

const ID_PATTERN = /^[a-zA-Z0-9-]{1,64}$/;
const MIB = 1048576;

const isRecord = (value) => value !== null && typeof value === 'object' && !Array.isArray(value);
const isSafeCount = (value) => Number.isSafeInteger(value) && value >= 0;

// The byte display: whole MiB, or a fixed text for anything that is not a safe count.
export function bytes(value) {
  if (!isSafeCount(value)) return TEXT.sizeUnavailable;
  return `${Math.round(value / MIB)} MiB`;
}

// What the bar and the text under it show for the page's counters.
export function progressView(totalBytes, completedBytes, currentReceived) {
  const amount = Math.min(totalBytes, completedBytes + currentReceived);
  const percent = totalBytes > 0 ? Math.floor((amount * 100) / totalBytes) : 0;
  return { max: totalBytes, value: amount, text: `${percent}% · ${bytes(amount)} / ${bytes(totalBytes)}` };
}

// Checks a `component_catalog` answer in the order the refusals are worded. On success answers the
// package: the archives in catalog order, the verified ones, and the sums.
export function checkCatalog(answer) {
  if (!isRecord(answer) || answer.approved !== true || !Array.isArray(answer.components) ||
      answer.components.length < 1 || answer.components.length > MAX_COMPONENTS) {
    return { ok: false, message: TEXT.notPublished };
  }
  const seen = new Set();
  for (const entry of answer.components) {
    if (!isRecord(entry) || typeof entry.id !== 'string' || !ID_PATTERN.test(entry.id) || seen.has(entry.id) ||
        !Number.isSafeInteger(entry.size) || entry.size <= 0 || typeof entry.verified !== 'boolean') {
      return { ok: false, message: TEXT.metadataInvalid };
    }
    seen.add(entry.id);
  }
  let totalBytes = 0;
  for (const entry of answer.components) {
    totalBytes += entry.size;
    if (!Number.isSafeInteger(totalBytes)) return { ok: false, message: TEXT.sizeInvalid };
  }
  if (typeof answer.allComplete !== 'boolean' ||
      (answer.allComplete && !answer.components.every((entry) => entry.verified === true))) {
    return { ok: false, message: TEXT.inventoryInvalid };
  }
  const files = answer.components.map((entry) => ({ id: entry.id, size: entry.size }));
  const verified = answer.components.filter((entry) => entry.verified);
  return {
    ok: true,
    files,
    totalBytes,
    completedIds: new Set(verified.map((entry) => entry.id)),
    completedBytes: verified.reduce((sum, entry) => sum + entry.size, 0),
    allComplete: answer.allComplete,
  };
}

// The last word before an install: a fresh catalog must list exactly the package the page
// downloaded, every archive verified. The page's own counters never stand in for it.
export function confirmsAllStaged(answer, approvedFiles) {
  if (!isRecord(answer) || answer.approved !== true || answer.allComplete !== true) return false;
  if (!Array.isArray(answer.components) || answer.components.length !== approvedFiles.length) return false;
  const byId = new Map();
  for (const entry of answer.components) {
    if (!isRecord(entry) || typeof entry.id !== 'string' || byId.has(entry.id)) return false;
    byId.set(entry.id, entry);
  }
  return approvedFiles.every((file) => {
    const entry = byId.get(file.id);
    return entry !== undefined && entry.size === file.size && entry.verified === true;
  });
}

export const installConfirmed = (answer) => isRecord(answer) && answer.runtimeActive === true;

// The number of files a repair removed, or null when the answer is not a repair's.
export function repairedCount(answer) {
  if (!isRecord(answer) || !isSafeCount(answer.removed) || answer.runtimeActive !== false) return null;
  return answer.removed;
}

// A progress event counts only for the archive under way in a run, within its pinned size.
export function acceptsProgress(state, payload) {
  if (!state.busy || typeof state.activeId !== 'string' || !isRecord(payload) || payload.id !== state.activeId) {
    return false;
  }
  const { received, total } = payload;
  if (!Number.isSafeInteger(received) || !Number.isSafeInteger(total) || received < 0 || total < 1 ||
      received > total) {
    return false;
  }
  const active = state.approvedFiles.find((file) => file.id === state.activeId);
  return active !== undefined && active.size === total;
}

export function acceptsWaiting(state, payload) {
  return state.busy && !state.pauseRequested && typeof state.activeId === 'string' && isRecord(payload) &&
    payload.id === state.activeId;
}

export function newState() {
  return {
    approvedFiles: [],
    activeId: null,
    currentReceived: 0,
    completedBytes: 0,
    completedIds: new Set(),
    totalBytes: 0,
    busy: false,
    pauseRequested: false,
    readyToInstall: false,
  };
}

// Progress events come once per written MiB, many times a second on a fast line, and without a GPU
// every frame the web view draws costs tens of milliseconds of CPU. So an event draws the bar at
// once only when no event drew it within this time; otherwise the newest counters are drawn when
// that time is up. Everything else the page shows is drawn at once.
export const PROGRESS_DRAW_MS = 500;

// The page's clock: monotonic milliseconds and one-shot timers.
export const pageTimer = Object.freeze({
  now: () => performance.now(),
  start: (callback, ms) => setTimeout(callback, ms),
  cancel: (handle) => clearTimeout(handle),
});

// The page's behaviour over a page API (`invoke`, `listen`; null when the bridge is missing) and a
// view that draws. Kept apart from the document so the whole flow runs under a scripted API (and
// a scripted timer).
export function createSetup(api, view, timer = pageTimer) {
  const state = newState();
  const invoke = (command, args) => api.invoke(command, args);
  let eventDrawnAt = null;  // when a progress event last drew the bar
  let deferredDraw = null;  // the timer of the draw that waits for PROGRESS_DRAW_MS to pass

  function drawNow() {
    const shown = progressView(state.totalBytes, state.completedBytes, state.currentReceived);
    view.progress(shown.max, shown.value, shown.text);
  }

  function cancelDeferredDraw() {
    if (deferredDraw !== null) timer.cancel(deferredDraw);
    deferredDraw = null;
    eventDrawnAt = null;
  }

  // A change of step draws at once and ends any draw an event left waiting.
  function drawProgress() {
    cancelDeferredDraw();
    drawNow();
  }

  function drawProgressForEvent() {
    if (deferredDraw !== null) return;  // the waiting draw reads the newest counters
    const now = timer.now();
    const since = eventDrawnAt === null ? Infinity : now - eventDrawnAt;
    if (since >= PROGRESS_DRAW_MS) {
      eventDrawnAt = now;
      drawNow();
      return;
    }
    deferredDraw = timer.start(() => {
      deferredDraw = null;
      eventDrawnAt = timer.now();
      drawNow();
    }, PROGRESS_DRAW_MS - since);
  }

  function refused(message, repairAvailable) {
    cancelDeferredDraw();
    view.repair(repairAvailable, repairAvailable);
    state.approvedFiles = [];
    state.totalBytes = 0;
    view.main(null, false);
    view.status(message);
    view.hideProgress();
  }

  async function refreshCatalog() {
    if (!api) {
      refused(TEXT.bridgeMissing, false);
      return;
    }
    let answer;
    try {
      answer = await invoke('component_catalog');
    } catch {
      refused(TEXT.inventoryUnavailable, true);
      return;
    }
    const checked = checkCatalog(answer);
    if (!checked.ok) {
      refused(checked.message, false);
      return;
    }
    view.repair(false, true);
    state.approvedFiles = checked.files;
    state.totalBytes = checked.totalBytes;
    state.completedIds = checked.completedIds;
    state.completedBytes = checked.completedBytes;
    state.currentReceived = 0;
    if (state.completedBytes > 0) drawProgress();
    state.readyToInstall = checked.allComplete;
    if (state.readyToInstall) {
      view.status(TEXT.verifiedNotActive + TEXT.finishToInstall);
      view.main(BUTTON.finish, true);
    } else {
      view.status(TEXT.readyPrefix + bytes(state.totalBytes) + TEXT.readySuffix + TEXT.browserNote);
      view.main(state.completedIds.size > 0 ? BUTTON.resume : BUTTON.start, true);
    }
  }

  async function verifyAllStaged() {
    try {
      return confirmsAllStaged(await invoke('component_catalog'), state.approvedFiles);
    } catch {
      return false;
    }
  }

  async function installRuntime() {
    state.busy = true;
    state.readyToInstall = true;
    view.main(BUTTON.installing, false);
    view.pause(false, false);
    view.status(TEXT.installing);
    try {
      let failure = null;
      try {
        const answer = await invoke('install_runtime');
        if (installConfirmed(answer)) {
          view.status(TEXT.installed);
          await invoke('restart_into_runtime');
        } else {
          failure = 'not active';
        }
      } catch (error) {
        failure = error;
      }
      if (failure !== null) {
        view.status(TEXT.verifiedNotActive + (failure === DISK_FULL ? TEXT.diskFullInstall : TEXT.installFailed));
        view.main(BUTTON.finish, true);
      }
    } finally {
      state.busy = false;
    }
  }

  async function downloadRun() {
    state.busy = true;
    state.pauseRequested = false;
    view.main(BUTTON.downloading, false);
    view.pause(true, true);
    try {
      state.completedBytes = state.approvedFiles
        .filter((file) => state.completedIds.has(file.id))
        .reduce((sum, file) => sum + file.size, 0);
      drawProgress();
      view.status(TEXT.downloading);
      const files = state.approvedFiles.slice();
      let failure;
      let failed = false;
      for (const file of files) {
        if (state.pauseRequested) break;
        if (state.completedIds.has(file.id)) continue;
        state.activeId = file.id;
        try {
          await invoke('download_component', { id: file.id });
        } catch (error) {
          failed = true;
          failure = error;
          break;
        }
        state.completedIds.add(file.id);
        state.completedBytes += file.size;
        state.activeId = null;
        state.currentReceived = 0;
        drawProgress();
      }
      if (failed) {
        const reached = state.currentReceived;
        await refreshCatalog();
        state.currentReceived = reached;
        const listed = state.approvedFiles.length > 0;
        view.status(!listed ? TEXT.needRepairBeforeRetry
          : failure === DISK_FULL ? TEXT.diskFullDownload : TEXT.downloadFailed);
        view.main(BUTTON.retry, listed);
      } else if (!state.pauseRequested && files.every((file) => state.completedIds.has(file.id))) {
        if (await verifyAllStaged()) {
          await installRuntime();
        } else {
          await refreshCatalog();
          const listed = state.approvedFiles.length > 0;
          view.status(listed ? TEXT.unverifiedRemain : TEXT.needRepairBeforeDownload);
          view.main(BUTTON.retry, listed);
        }
      } else {
        // Stopped by the pause, requested during the last file too: nothing heavy begins after
        // the user asked to stop.
        view.status(TEXT.paused);
        view.main(BUTTON.resume, true);
      }
    } finally {
      state.activeId = null;
      state.busy = false;
      view.pause(false, false);
      if (state.totalBytes > 0) drawProgress();
    }
  }

  async function startSetup() {
    if (!api || state.busy) return;
    if (!view.consented()) {
      view.status(TEXT.acceptFirst);
      return;
    }
    if (state.readyToInstall) {
      await installRuntime();
      return;
    }
    if (state.approvedFiles.length === 0 || state.totalBytes === 0) return;
    await downloadRun();
  }

  function pauseAfterCurrent() {
    if (!state.busy) return;
    state.pauseRequested = true;
    view.pause(true, false);
    view.status(TEXT.pausing);
  }

  async function repairDownloads() {
    if (!api || state.busy || !view.repairShown()) return;
    state.busy = true;
    view.repair(true, false);
    try {
      let removed = null;
      try {
        removed = repairedCount(await invoke('repair_downloads'));
      } catch {
        removed = null;
      }
      if (removed !== null) {
        await refreshCatalog();
        if (state.approvedFiles.length === 0) removed = null;
      }
      if (removed !== null) {
        view.status(TEXT.repairedPrefix + removed + TEXT.repairedSuffix);
      } else {
        view.status(TEXT.repairRefused);
        view.main(null, false);
        view.repair(true, true);
      }
    } finally {
      state.busy = false;
    }
  }

  function onProgress(message) {
    const payload = isRecord(message) ? message.payload : undefined;
    if (!acceptsProgress(state, payload)) return;
    state.currentReceived = payload.received;
    if (!state.pauseRequested) view.status(TEXT.downloading);
    drawProgressForEvent();
  }

  function onWaiting(message) {
    const payload = isRecord(message) ? message.payload : undefined;
    if (!acceptsWaiting(state, payload)) return;
    view.status(TEXT.connectionDropped);
  }

  // Subscriptions are not waited for: a subscription that never answers must not hold the page.
  async function load() {
    if (api && api.listen) {
      for (const [name, handler] of [[EVENT_PROGRESS, onProgress], [EVENT_WAITING, onWaiting]]) {
        try {
          Promise.resolve(api.listen(name, handler)).catch(() => {});
        } catch {
          // a refused subscription leaves the page without live progress, nothing more
        }
      }
    }
    await refreshCatalog();
  }

  return { state, load, refreshCatalog, startSetup, pauseAfterCurrent, repairDownloads, onProgress, onWaiting };
}

// The page API as this page uses it, or null when the bridge is missing.
export function pageApi(global) {
  const root = global && global.__VOSTREL__;
  if (!root || !root.core || typeof root.core.invoke !== 'function') return null;
  const listen = root.event && typeof root.event.listen === 'function' ? root.event.listen : null;
  return { invoke: root.core.invoke, listen };
}

// The view over the page's elements. Texts go in through textContent only.
export function domView(doc) {
  const $ = (id) => doc.getElementById(id);
  const status = $('setup-status');
  const bar = $('setup-progress');
  const barText = $('setup-progress-text');
  const consent = $('setup-accept-licence');
  const main = $('setup-install-all');
  const pause = $('setup-pause');
  const repair = $('setup-repair');
  return {
    // The same sentence again is not written: it would draw a frame and announce it once more.
    status(text) { if (status.textContent !== text) status.textContent = text; },
    main(text, enabled) {
      if (text !== null) main.textContent = text;
      main.disabled = !enabled;
    },
    pause(shown, enabled) { pause.hidden = !shown; pause.disabled = !enabled; },
    repair(shown, enabled) { repair.hidden = !shown; repair.disabled = !enabled; },
    repairShown() { return !repair.hidden; },
    progress(max, value, text) {
      bar.hidden = false;
      // The bar's maximum must be positive; a zero total only happens while nothing is listed.
      bar.max = max > 0 ? max : 1;
      bar.value = value;
      barText.textContent = text;
    },
    hideProgress() {
      bar.hidden = true;
      barText.textContent = '';
    },
    consented() { return consent.checked; },
    elements: { main, pause, repair },
  };
}

function start() {
  const view = domView(document);
  const setup = createSetup(pageApi(window), view);
  view.elements.main.addEventListener('click', () => { setup.startSetup(); });
  view.elements.repair.addEventListener('click', () => { setup.repairDownloads(); });
  view.elements.pause.addEventListener('click', () => { setup.pauseAfterCurrent(); });
  setup.load();
}

if (typeof document !== 'undefined' && document.getElementById('setup-status')) {
  if (document.readyState === 'loading') document.addEventListener('DOMContentLoaded', start, { once: true });
  else start();
}
