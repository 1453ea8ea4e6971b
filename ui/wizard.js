// Setup wizard page. Everything it shows comes from the runtime's setup service on 127.0.0.1:18090,
// reached with plain HTTP requests signed with the wizard secret; an answer is believed only when
// it carries a digest over this request's nonce, its status and its exact body bytes. The page
// holds no setup logic: every button only asks the service, and every step, text and error comes
// from a proven answer. Text from the service only ever enters the page as text.
//
// Loaded as a module (deferred, strict), once per page load. The pure parts are exported so that
// they can be checked without a browser; the page itself starts only when its document is present.

export const REQUEST_LABEL = 'vostrel-wizard-req-v1';
export const ANSWER_LABEL = 'vostrel-wizard-ans-v2';
export const SERVICE_BASE = 'http://127.0.0.1:18090';
// Answer bodies past this many bytes are not read, and such an answer is not believed.
export const ANSWER_CAP = 65536;
export const FLOWS = Object.freeze(['ubuntu-v1', 'desktop-v1']);
export const STEP_FLOW_STEPS = Object.freeze(['starting', 'signin', 'enrol', 'tools', 'done', 'revoked', 'locked',
  'unauthorized', 'resetting', 'reset_blocked', 'cancelled']);

// Steps during which a person may sit at an operating-system prompt, or the service may stop the
// assistant and move the account's files, wait longer than the usual 90 s.
const LONG_DEADLINES = Object.freeze({
  '/api/tools/connect': 330,
  '/api/always-on/turn-on': 330,
  '/api/always-on/auto-sign-in': 330,
  '/api/set-up-again': 900,
});
export function deadlineSeconds(path) {
  return Object.hasOwn(LONG_DEADLINES, path) ? LONG_DEADLINES[path] : 90;
}

export const TEXT = Object.freeze({
  untrusted: "This window can't prove it belongs to Vostrel, or Vostrel setup can't prove it is Vostrel's own, so nothing was trusted. Close this window and open Setup wizard from the Vostrel tray menu.",
  flowChanged: 'Vostrel setup changed this window’s setup contract. Close setup and reopen it from Vostrel. No completion was confirmed.',
  unknownStateOrFlow: 'Vostrel setup reported an unknown setup state or flow.',
  unknownState: 'Vostrel setup reported an unknown setup state.',
  notReady: "Vostrel setup isn't ready yet. This page keeps checking by itself. Nothing has been changed.",
  stillWorking: 'Vostrel is still working on that. It can take a few minutes. This page keeps checking by itself.',
  resetNoAnswer: "Vostrel didn't hear back from starting this computer fresh. It may still be working. This page keeps checking by itself.",
  desktopNotReady: "Vostrel setup isn't ready yet. Wait a few seconds, then check status before trying again.",
  launchUnconfirmed: 'Vostrel could not confirm the Launch result. Startup registration may have changed. Check status before trying again.',
  startupUnknown: 'Startup registration could not be confirmed.',
  testingTool: 'Testing the tool… this can take a minute.',
  unavailableTitle: 'Setup unavailable',
  unavailableBody: 'Close setup and reopen it from Vostrel. No completion was confirmed.',
  platformUnavailable: 'Platform unavailable',
  setupKicker: 'VOSTREL SETUP',
  signinWithCode: 'Sign in at this address in your browser (we try to open it for you). Make sure it shows this code, then approve it there:',
  waitingApproval: 'Waiting for you to approve… This page updates by itself.',
  signinIntro: 'Sign in with your Vostrel account. A page opens in your browser; this window finishes the rest. You can quit any time and pick up where you left off.',
  orgQuestion: 'Which organisation is this computer for?',
  settingUp: 'Setting up this computer…',
  noTools: 'No tools are listed yet. Try checking again.',
  toolsDescription: 'Connecting these tools is optional: Continue needs no developer software. Chat still needs a working assistant service. A tool counts as connected only after a real test, and Vostrel never reads its passwords.',
  runTheTest: 'Run the test to confirm this connection.',
  checklist: 'Connection checklist',
  doneOverline: 'SETUP COMPLETE',
  deviceReady: 'Your device is ready',
  deviceReadyLine: 'The approved connections are available. Skipped items can be configured later.',
  doneDescription: 'Setup is complete. Ask your assistant a real question to see it work. You can connect more tools later from Setup wizard in the tray menu. A finished setup does not prove the AI service is online.',
  resetting: 'Vostrel is starting this computer fresh. This page updates by itself.',
  resetBlocked: 'This computer stays signed out of your account until starting fresh finishes.',
  closeWindow: 'You can close this window.',
  aiTools: 'AI tools',
  notChecked: 'Not checked yet',
  noOsAuth: 'This computer has no Windows Hello PIN or password set, so Vostrel needs you to sign in.',
  noOsAuthMac: 'This computer has no login password set, so Vostrel needs you to sign in.',
  modelPending: 'The on-device model will be enabled when you launch.',
  modelEnabled: 'On-device model enabled. It may take a few minutes to start.',
  modelOffer: 'For local answers, you can use the on-device model. It needs at least 16 GB of memory and uses this computer’s resources.',
  guidesLabel: 'Optional memory import guides',
  guidesHeading: 'Bring your context, when you choose',
  guidesText: 'You can ask either assistant for a profile of what it knows about you, review it, and copy only what you want to keep. Signing in to Vostrel imports no memories.',
  guidesNote: 'The guides also show import controls that are not available in this build. Opening a guide starts, selects and saves nothing.',
});

export const BUTTON = Object.freeze({
  retry: 'Retry',
  signIn: 'Sign in',
  newCode: 'Get a new code',
  openAgain: 'Open the sign-in page again',
  otherAccount: 'Sign in with a different account',
  continue: 'Continue',
  checkAgain: 'Check again',
  back: 'Back',
  finish: 'Finish setup',
  openVostrel: 'Open Vostrel',
  openAccounts: 'Open Connected accounts',
  setUpAgain: 'Set up again',
  checkTools: 'Check AI tools',
  unlockWindows: 'Unlock Vostrel with Windows Hello',
  unlockMac: 'Unlock Vostrel with Touch ID or your Mac password',
  signInInstead: 'Sign in with Google or Microsoft instead',
  modelOff: 'Do not enable the on-device model',
  modelTurnOff: 'Turn off the on-device model',
  modelUse: 'Use the on-device model',
  chatgptGuide: 'Open ChatGPT memory guide',
  claudeGuide: 'Open Claude memory guide',
});

const STEP_TITLES = Object.freeze({
  starting: 'Getting Vostrel setup ready',
  signin: 'Sign in to Vostrel',
  enrol: 'Set up this computer',
  tools: 'Connect your AI tools',
  done: "You're all set",
  unauthorized: "Can't trust Vostrel setup",
  resetting: 'Starting this computer fresh',
  reset_blocked: "Couldn't start this computer fresh",
});
const DEFAULT_TITLE = 'Setting up Vostrel';

const LOCK_TEXTS = Object.freeze({
  restart: ['Sign in to unlock Vostrel', 'Vostrel locks whenever this computer restarts. Sign in with Google or Microsoft to continue.'],
  signed_out: ["You're signed out", 'Sign in with Google or Microsoft to continue.'],
  removed: ['This computer was removed from your Vostrel account', 'Sign in to use Vostrel here again.'],
  key_unavailable: ["Vostrel couldn't open your data on this computer", 'Try signing in again. If this keeps happening, contact support.'],
  update: ['Sign in to continue', 'Vostrel restarted for an update and could not sign itself back in. Sign in with Google or Microsoft.'],
  clock: ["This computer's clock is off", 'Set the date and time, then sign in again.'],
  erasing: ['This account is being deleted', null],
});

const TOOL_WORDS = Object.freeze({
  unknown: 'Checking',
  not_installed: 'Not installed',
  ready_to_connect: 'Ready to test',
  needs_login: 'Sign-in needed',
  needs_key: 'Key needed',
  suspended: 'Suspended',
  failed: 'Problem',
  connected: 'Connected',
});

export const DESKTOP_STAGES = Object.freeze(['Welcome', 'Setup checks', 'Activation', 'Ready']);

const isRecord = (value) => value !== null && typeof value === 'object' && !Array.isArray(value);
const isText = (value) => typeof value === 'string';
const listOf = (value) => (Array.isArray(value) ? value : []);
const messageOf = (value) => (isRecord(value) && isText(value.message) ? value.message : '');
const copyOf = (value) => JSON.parse(JSON.stringify(value));

// ---------------------------------------------------------------------------------------------
// Digests

const encoder = new TextEncoder();

export function hexOf(bytes) {
  let out = '';
  for (const byte of bytes) out += byte.toString(16).padStart(2, '0');
  return out;
}

// The parts joined with one line feed between them; texts enter as UTF-8, byte arrays as they are.
export function macMessage(parts) {
  const pieces = parts.map((part) => (part instanceof Uint8Array ? part : encoder.encode(String(part))));
  const size = pieces.reduce((sum, piece) => sum + piece.length, 0) + Math.max(0, pieces.length - 1);
  const out = new Uint8Array(size);
  let at = 0;
  pieces.forEach((piece, i) => {
    if (i > 0) out[at++] = 0x0a;
    out.set(piece, at);
    at += piece.length;
  });
  return out;
}

// HMAC-SHA-256 keyed with the UTF-8 bytes of the secret text (not the bytes it spells), in hex.
export async function macHex(subtle, keyText, parts) {
  const key = await subtle.importKey('raw', encoder.encode(keyText), { name: 'HMAC', hash: 'SHA-256' }, false, ['sign']);
  return hexOf(new Uint8Array(await subtle.sign('HMAC', key, macMessage(parts))));
}

export async function sha256Hex(subtle, text) {
  return hexOf(new Uint8Array(await subtle.digest('SHA-256', encoder.encode(text))));
}

// A request without body still digests its body: the digest is that of the empty text.
export async function requestMac(subtle, keyText, { nonce, ts, method, path, contentType, bodyText }) {
  return macHex(subtle, keyText, [REQUEST_LABEL, nonce, ts, method, path, contentType, await sha256Hex(subtle, bodyText)]);
}

// The body enters as the bytes received, never as decoded and re-encoded text.
export async function answerMac(subtle, keyText, nonce, status, bodyBytes) {
  return macHex(subtle, keyText, [ANSWER_LABEL, nonce, String(status), bodyBytes]);
}

// The service's clock from a clock answer body, or null.
export function clockFromAnswer(bytes) {
  let value;
  try {
    value = JSON.parse(new TextDecoder('utf-8', { fatal: true }).decode(bytes));
  } catch {
    return null;
  }
  if (!isRecord(value) || value.error !== 'clock' || !Number.isSafeInteger(value.now)) return null;
  return value.now;
}

// ---------------------------------------------------------------------------------------------
// Pure rules of the client and the views

// Waits of the state retries while the service is unreachable or not ready: 1, 2, 4, 8, 15, 15 … s.
export function backoffSeconds(downFor) {
  return Math.min(15, 2 ** downFor);
}

// An answer's flow is known when it is an object whose `flow` is absent or one of the two flows.
export function flowOf(answer) {
  if (!isRecord(answer)) return { known: false };
  if (!Object.hasOwn(answer, 'flow') || answer.flow === undefined) return { known: true, flow: undefined };
  if (FLOWS.includes(answer.flow)) return { known: true, flow: answer.flow };
  return { known: false };
}

export function isShownSignin(signin) {
  return isRecord(signin) && isText(signin.user_code) && signin.user_code !== ''
    && isText(signin.verification_uri) && signin.verification_uri !== '';
}

export function signinPollSeconds(signin) {
  const interval = isRecord(signin) && Number.isFinite(signin.interval) ? signin.interval : 5;
  return Math.max(1, interval);
}

export function toolStatusWord(status) {
  return Object.hasOwn(TOOL_WORDS, status) ? TOOL_WORDS[status] : 'Not verified';
}

// Title and line of the lock view; any reason not listed reads as the restart lock.
export function lockTexts(lock, updatedTo) {
  const reason = isRecord(lock) ? lock.reason : undefined;
  if (reason === 'update' && isText(updatedTo)) {
    return {
      title: `Updated to ${updatedTo} — sign in to continue`,
      line: 'Vostrel restarted to finish an update but could not sign itself back in. Sign in with Google or Microsoft.',
    };
  }
  const [title, line] = Object.hasOwn(LOCK_TEXTS, reason) ? LOCK_TEXTS[reason] : LOCK_TEXTS.restart;
  return { title, line };
}

export function removedLine(reason, desktop = false) {
  if (reason === 'key_missing') return "Vostrel can't find this computer's key, so it can't prove it's the computer you set up. Nobody removed it.";
  return desktop ? 'This computer was removed from your Vostrel account.' : 'Someone with access to your Vostrel account removed this computer.';
}

export function stepTitle(view, cursor = 0) {
  const step = view.step;
  if (step === 'tools') {
    const tools = listOf(view.tools);
    const tool = tools[Math.min(Math.max(cursor, 0), tools.length - 1)];
    return isRecord(tool) ? `Connect ${tool.label}` : STEP_TITLES.tools;
  }
  if (step === 'revoked') return view.revoked_reason === 'key_missing' ? "This computer's Vostrel key is missing" : 'This computer was removed';
  if (step === 'locked') return lockTexts(view.lock, view.updated_to).title;
  return Object.hasOwn(STEP_TITLES, step) ? STEP_TITLES[step] : DEFAULT_TITLE;
}

// What the page draws for a view, in the order of the dispatch. `panels` tells whether the update
// pop-up and the always-on panel claim the view.
export function dispatchKind(view, flowError, panels = {}) {
  if (flowError) return { kind: 'unavailable', message: flowError };
  if (!isRecord(view) || !isText(view.step) || view.step === '') return { kind: 'unavailable', message: TEXT.unknownStateOrFlow };
  if (Object.hasOwn(view, 'flow') && !FLOWS.includes(view.flow)) return { kind: 'unavailable', message: TEXT.unknownStateOrFlow };
  if (panels.update && panels.update(view)) return { kind: 'update' };
  if (panels.alwaysOn && panels.alwaysOn(view)) return { kind: 'always-on' };
  if (view.flow === 'desktop-v1') return { kind: 'desktop' };
  if (!STEP_FLOW_STEPS.includes(view.step)) return { kind: 'unavailable', message: TEXT.unknownState };
  return { kind: 'step', step: view.step };
}

// The page-made view after a failed call. `kind` is "untrusted" or "service"; `timedOut` tells
// that the deadline ran out; `launchUnknown` that the outcome of a Launch is not known.
export function failureView(current, kind, { path = '', timedOut = false, launchUnknown = false } = {}) {
  const view = isRecord(current) ? current : {};
  if (view.flow === 'desktop-v1') {
    const out = copyOf(view);
    out.startup = { ...(isRecord(out.startup) ? out.startup : {}), enabled: null, error: { code: 'startup_unknown', message: TEXT.startupUnknown } };
    if (kind === 'untrusted') {
      delete out.signin;
      return { ...out, step: 'unauthorized', local: false, error: { code: 'unauthorized', retry: false, message: TEXT.untrusted } };
    }
    return {
      ...out,
      local: true,
      error: launchUnknown
        ? { code: 'launch_unconfirmed', retry: true, message: TEXT.launchUnconfirmed }
        : { code: 'service_down', retry: true, message: TEXT.desktopNotReady },
    };
  }
  if (kind === 'untrusted') return { step: 'unauthorized', steps: [], tools: [], error: { code: 'unauthorized', retry: false, message: TEXT.untrusted } };
  let message = TEXT.notReady;
  if (path === '/api/set-up-again') message = TEXT.resetNoAnswer;
  else if (timedOut) message = TEXT.stillWorking;
  return {
    step: isText(view.step) && view.step !== '' ? view.step : 'starting',
    steps: Array.isArray(view.steps) ? copyOf(view.steps) : [],
    tools: Array.isArray(view.tools) ? copyOf(view.tools) : [],
    local: true,
    error: { code: 'service_down', retry: true, message },
  };
}

// The retry of the step flow's own steps: [method, path, body].
export function stepRetry(view) {
  const code = isRecord(view.error) ? view.error.code : undefined;
  if (view.step === 'signin') return isRecord(view.signin) ? ['POST', '/api/signin/poll', {}] : ['POST', '/api/signin/start', {}];
  if (view.step === 'tools' && code === 'launch_failed') return ['POST', '/api/finish', { skipTools: true }];
  if (view.step === 'enrol') return ['POST', '/api/enrol', {}];
  if (view.step === 'tools') return ['POST', '/api/tools/detect', {}];
  return ['POST', '/api/retry', {}];
}

// The label of the signin step's one button when no sign-in is shown.
export function signinButtonLabel(error) {
  const code = isRecord(error) ? error.code : undefined;
  if (code === 'code_expired' || code === 'access_denied') return BUTTON.newCode;
  if (isRecord(error) && error.retry === true && code !== 'token_rejected') return BUTTON.retry;
  return BUTTON.signIn;
}

// The step flow's progress list: [{label, state}] with state "done", "current" or "todo".
export function progressEntries(view, cursor) {
  const step = view.step;
  const tools = listOf(view.tools).filter(isRecord);
  const entries = [{ label: 'Account', state: ['signin', 'locked', 'starting'].includes(step) ? 'current' : 'done' }];
  let device = 'done';
  if (['signin', 'locked', 'starting'].includes(step)) device = 'todo';
  else if (step === 'enrol') device = 'current';
  entries.push({ label: 'Device', state: device });
  tools.forEach((tool, i) => {
    let state = 'todo';
    if (tool.status === 'connected') state = 'done';
    else if (step === 'tools' && i === cursor) state = 'current';
    entries.push({ label: String(tool.label), state });
  });
  entries.push({ label: 'Ready', state: step === 'done' ? 'done' : 'todo' });
  return entries;
}

// After a test of `testedId`: the first later tool that is not connected when the tested one is
// now connected, else the cursor where it was.
export function cursorAfterTest(tools, cursor, testedId) {
  const list = listOf(tools);
  const tool = list[cursor];
  if (!isRecord(tool) || tool.id !== testedId || tool.status !== 'connected') return cursor;
  for (let i = cursor + 1; i < list.length; i++) if (!isRecord(list[i]) || list[i].status !== 'connected') return i;
  return cursor;
}

export function spokenCode(code) {
  return `Sign-in code: ${Array.from(String(code)).join(' ')}`;
}

// ---------------------------------------------------------------------------------------------
// The page

// `env`: document, window, fetch, crypto (with subtle), secret, now, setTimeout, clearTimeout.
export function createWizard(env) {
  const doc = env.document;
  const win = env.window;
  const secret = env.secret;
  const $ = (id) => doc.getElementById(id);
  const el = {
    shell: $('shell'), title: $('title'), notice: $('notice'), error: $('error'), body: $('body'),
    steps: $('steps'), actions: $('desktop-actions'), kicker: $('desktop-kicker'), platform: $('desktop-platform'),
    stages: $('desktop-steps'),
  };

  const s = {
    busy: false,
    flowError: null,
    flowFixed: false,
    selectedFlow: undefined,
    view: null,
    trustedView: null,
    untrusted: false,
    downFor: 0,
    retryTimer: null,
    pollTimer: null,
    rechecking: false,
    lastSig: null,
    lastStep: null,
    toolCursor: 0,
    lastCursor: 0,
    justTested: null,
    autoEnrolTried: false,
    autoDetectTried: false,
    launchUnknown: false,
  };

  const setTimer = (fn, ms) => env.setTimeout(fn, ms);
  const clearTimer = (id) => { if (id !== null) env.clearTimeout(id); };
  const whenFree = (then) => {
    if (!s.busy) { then(); return; }
    setTimer(() => whenFree(then), 100);
  };

  // --- the signed exchange ----------------------------------------------------------------

  async function send(path, init) {
    const controller = new AbortController();
    let timedOut = false;
    const timer = setTimer(() => { timedOut = true; controller.abort(); }, deadlineSeconds(path) * 1000);
    try {
      const res = await env.fetch(SERVICE_BASE + path, { ...init, signal: controller.signal });
      const mac = res.headers.get('x-vostrel-mac');
      const bytes = await readCapped(res);
      if (bytes === null) return { tooLarge: true };
      return { status: res.status, mac, bytes };
    } catch {
      return { down: true, timedOut };
    } finally {
      clearTimer(timer);
    }
  }

  async function readCapped(res) {
    if (!res.body) return new Uint8Array(0);
    const reader = res.body.getReader();
    const pieces = [];
    let size = 0;
    for (;;) {
      const { done, value } = await reader.read();
      if (done) break;
      size += value.length;
      if (size > ANSWER_CAP) {
        reader.cancel().catch(() => {});
        return null;
      }
      pieces.push(value);
    }
    const out = new Uint8Array(size);
    let at = 0;
    for (const piece of pieces) { out.set(piece, at); at += piece.length; }
    return out;
  }

  // One call on the wire: the proven answer, "untrusted", or "down".
  async function exchange(method, path, body) {
    const subtle = env.crypto && env.crypto.subtle;
    if (!isText(secret) || !subtle) return { kind: 'untrusted' };
    const bodyText = body === undefined ? '' : JSON.stringify(body);
    const contentType = body === undefined ? '' : 'application/json';
    let skew = 0;
    for (let attempt = 0; attempt < 2; attempt++) {
      const nonce = hexOf(env.crypto.getRandomValues(new Uint8Array(16)));
      const ts = String(env.now() + skew);
      const headers = {
        'x-vostrel-nonce': nonce,
        'x-vostrel-ts': ts,
        'x-vostrel-mac': await requestMac(subtle, secret, { nonce, ts, method, path, contentType, bodyText }),
      };
      if (body !== undefined) headers['content-type'] = contentType;
      const answer = await send(path, {
        method, headers, body: body === undefined ? undefined : bodyText, redirect: 'error', cache: 'no-store',
        credentials: 'omit', referrerPolicy: 'no-referrer',
      });
      if (answer.down) return { kind: 'down', timedOut: answer.timedOut };
      if (answer.tooLarge || answer.mac === null) return { kind: 'untrusted' };
      if (answer.mac !== await answerMac(subtle, secret, nonce, answer.status, answer.bytes)) return { kind: 'untrusted' };
      if (answer.status === 401) {
        const serverNow = attempt === 0 ? clockFromAnswer(answer.bytes) : null;
        if (serverNow === null) return { kind: 'untrusted' };
        // The corrected clock serves the one resend alone; later calls start from the page's clock.
        skew = serverNow - env.now();
        continue;
      }
      return { kind: 'proven', status: answer.status, bytes: answer.bytes };
    }
    return { kind: 'untrusted' };
  }

  function fail(kind, path, timedOut = false) {
    if (kind === 'untrusted' && !s.untrusted && s.view) s.trustedView = s.view;
    if (path === '/api/always-on/status') alwaysOnStatusFailed();
    // While untrusted, only a proven answer changes anything: a failed return check stays untrusted.
    if (kind === 'service' && s.untrusted) return;
    s.view = failureView(s.view, kind, { path, timedOut, launchUnknown: s.launchUnknown });
    s.untrusted = kind === 'untrusted';
  }

  function takeIn(outcome, path) {
    if (outcome.kind === 'untrusted') return fail('untrusted', path);
    if (outcome.kind === 'down') return fail('service', path, outcome.timedOut);
    if (s.untrusted) {
      s.view = s.trustedView;
      s.trustedView = null;
      s.untrusted = false;
    }
    if (outcome.status < 200 || outcome.status > 299) return fail('service', path);
    let answer;
    try {
      answer = JSON.parse(new TextDecoder('utf-8', { fatal: true }).decode(outcome.bytes));
    } catch {
      return fail('service', path);
    }
    if (isRecord(answer)) {
      for (const member of ['always_on', 'memory', 'always_on_challenge']) {
        if (Object.hasOwn(answer, member)) {
          panelMember(member, answer[member], path);
          delete answer[member];
        }
      }
    }
    const flow = flowOf(answer);
    if (!s.flowFixed) {
      if (flow.known) {
        s.flowFixed = true;
        s.selectedFlow = flow.flow;
      }
    } else if (!flow.known || flow.flow !== s.selectedFlow) {
      s.flowError = TEXT.flowChanged;
      return undefined;
    }
    s.view = answer;
    s.downFor = 0;
    return undefined;
  }

  // TODO(unbuilt): the update pop-up, the always-on panel and the memory settings take these
  // members; until then they are taken out of the answer and dropped.
  function panelMember() {}
  function alwaysOnStatusFailed() {}

  function setControlsDisabled() {
    if (!(isRecord(s.view) && s.view.flow === 'desktop-v1')) return () => {};
    const controls = [...el.body.querySelectorAll('button, input'), ...el.actions.querySelectorAll('button')];
    const before = controls.map((c) => c.disabled);
    controls.forEach((c) => { c.disabled = true; });
    return () => controls.forEach((c, i) => { c.disabled = before[i]; });
  }

  async function call(method, path, body) {
    if (s.busy || s.flowError) return;
    s.busy = true;
    doc.body.setAttribute('aria-busy', 'true');
    const restore = setControlsDisabled();
    if (path === '/api/tools/connect') el.notice.textContent = TEXT.testingTool;
    try {
      takeIn(await exchange(method, path, body), path);
    } catch {
      fail('service', path);
    }
    s.busy = false;
    doc.body.setAttribute('aria-busy', 'false');
    restore();
    clearTimer(s.retryTimer);
    s.retryTimer = null;
    if (!s.flowError && !s.untrusted && isRecord(s.view) && s.view.local === true) {
      s.retryTimer = setTimer(() => { s.retryTimer = null; call('GET', '/api/state'); }, backoffSeconds(s.downFor) * 1000);
      s.downFor += 1;
    }
    render();
  }

  function callWhenFree(method, path, body) {
    whenFree(() => call(method, path, body));
  }

  // The return check: one fresh state request when the window comes back while untrusted.
  function recheckTrust() {
    if (!s.untrusted || s.rechecking) return;
    s.rechecking = true;
    whenFree(() => {
      const asked = s.untrusted ? call('GET', '/api/state') : Promise.resolve();
      asked.finally(() => { s.rechecking = false; });
    });
  }

  // --- drawing pieces ------------------------------------------------------------------------

  function node(tag, text, className) {
    const n = doc.createElement(tag);
    if (text !== undefined && text !== null) n.textContent = String(text);
    if (className) n.className = className;
    return n;
  }

  function act(label, action, primary = false, disabled = false) {
    const button = node('button', label, primary ? 'primary' : '');
    button.type = 'button';
    button.dataset.k = label;
    button.disabled = disabled;
    let waiting = false;
    button.addEventListener('click', () => {
      if (!s.busy) { action(); return; }
      if (waiting) return;
      waiting = true;
      whenFree(() => { waiting = false; action(); });
    });
    return button;
  }

  const ask = (method, path, body) => () => call(method, path, body);

  function buttonRow(buttons) {
    const row = node('div', null, 'actions');
    row.append(...buttons.filter(Boolean));
    return row;
  }

  function signinBlock(signin) {
    const addr = node('p', signin.verification_uri, 'addr');
    const code = node('p', signin.user_code, 'code');
    code.setAttribute('role', 'img');
    code.setAttribute('aria-label', spokenCode(signin.user_code));
    return [addr, code];
  }

  function unlockingSignin() {
    return act(BUTTON.signIn, ask('POST', '/api/signin/start', {}), true);
  }

  function modelChoice(view) {
    const out = [];
    const offer = () => [node('p', TEXT.modelOffer), buttonRow([act(BUTTON.modelUse, ask('POST', '/api/local/model', {}))])];
    if (typeof view.local_model_pending === 'boolean') {
      if (view.local_model_pending) {
        out.push(node('p', TEXT.modelPending), buttonRow([act(BUTTON.modelOff, ask('POST', '/api/local/model', { enabled: false }))]));
      } else {
        out.push(...offer());
      }
    } else if (view.local_model_enabled === true) {
      const floor = view.ram_floor;
      out.push(node('p', isRecord(floor)
        ? `On-device model enabled, but this computer has ${floor.have} GB of memory and the model needs ${floor.need} GB.`
        : TEXT.modelEnabled));
      out.push(buttonRow([act(BUTTON.modelTurnOff, ask('POST', '/api/local/model', { enabled: false }))]));
    } else if (view.local_model_enabled === false) {
      out.push(...offer());
    }
    if (out.length === 0) return null;
    const section = node('section', null, 'model');
    section.append(...out);
    return section;
  }

  function guideLinks() {
    const section = node('section', null, 'guides');
    section.setAttribute('aria-label', TEXT.guidesLabel);
    const links = node('p', null, 'guide-links');
    for (const [text, href] of [[BUTTON.chatgptGuide, 'guides/chatgpt/index.html'], [BUTTON.claudeGuide, 'guides/claude/index.html']]) {
      const a = node('a', text);
      a.href = href;
      a.target = '_blank';
      a.rel = 'noopener noreferrer';
      links.append(a);
    }
    section.append(node('h2', TEXT.guidesHeading), node('p', TEXT.guidesText), links, node('p', TEXT.guidesNote, 'small'));
    return section;
  }

  function toolsList(view) {
    const tools = listOf(view.tools).filter(isRecord);
    if (tools.length === 0) return null;
    const section = node('section', null, 'tools-list');
    section.append(node('h2', TEXT.aiTools));
    const list = node('ul');
    const buttons = [act(BUTTON.checkTools, ask('POST', '/api/tools/detect', {}))];
    for (const tool of tools) {
      const item = node('li', `${tool.label} — ${tool.status === 'unknown' ? TEXT.notChecked : toolStatusWord(tool.status)}`);
      if (tool.status !== 'unknown' && tool.status !== 'connected' && isText(tool.message)) item.append(node('span', tool.message, 'tool-message'));
      list.append(item);
      if (!['unknown', 'connected', 'not_installed'].includes(tool.status)) {
        const verb = tool.status === 'ready_to_connect' ? 'Connect' : 'Retry';
        buttons.push(act(`${verb} ${tool.label} · Test connection`, () => testTool(tool.id)));
      }
    }
    section.append(list, buttonRow(buttons));
    return section;
  }

  function testTool(id) {
    s.justTested = id;
    call('POST', '/api/tools/connect', { id });
  }

  // TODO(unbuilt): the always-on reopen button and the memory settings of the finished pages.
  function alwaysOnReopen() { return null; }
  function memorySettings() { return null; }

  // --- dispatch --------------------------------------------------------------------------------

  function setPoll(seconds, fn) {
    clearTimer(s.pollTimer);
    s.pollTimer = setTimer(() => { s.pollTimer = null; fn(); }, seconds * 1000);
  }

  function render() {
    clearTimer(s.pollTimer);
    s.pollTimer = null;
    // TODO(unbuilt): the update pop-up and the always-on panel claim no view yet.
    const kind = dispatchKind(s.view, s.flowError, { update: () => false, alwaysOn: () => false });
    if (kind.kind === 'unavailable') unavailable(kind.message);
    else if (kind.kind === 'desktop') renderDesktop(s.view);
    else renderStepFlow(s.view);
  }

  function rebuild(sig, stepKey, draw, focusTitle = false) {
    if (sig === s.lastSig) return false;
    const focused = doc.activeElement && doc.activeElement.dataset ? doc.activeElement.dataset.k : undefined;
    s.lastSig = sig;
    draw();
    if (stepKey !== s.lastStep || focusTitle) {
      el.title.focus();
    } else if (focused !== undefined) {
      const again = [...doc.querySelectorAll('[data-k]')].find((n) => n.dataset.k === focused);
      if (again) again.focus();
    }
    s.lastStep = stepKey;
    return true;
  }

  function drawRail(completed, current) {
    el.stages.replaceChildren(...DESKTOP_STAGES.map((label, i) => {
      const done = completed(i);
      const now = current(i);
      const item = node('li', null, done ? 'completed' : now ? 'current' : '');
      item.append(node('span', done ? '✓' : String(i + 1).padStart(2, '0'), 'mark'), node('span', label, 'label'),
        node('span', done ? ' (completed)' : now ? ' (current page)' : ' (not completed)', 'visually-hidden'));
      if (now) item.setAttribute('aria-current', 'step');
      return item;
    }));
  }

  function unavailable(message) {
    rebuild(`unavailable\n${message}`, 'unavailable', () => {
      el.shell.dataset.flow = 'desktop-v1';
      el.shell.dataset.step = 'unavailable';
      el.title.textContent = TEXT.unavailableTitle;
      el.notice.textContent = '';
      el.error.textContent = message;
      el.body.replaceChildren(node('p', TEXT.unavailableBody));
      el.actions.replaceChildren();
      el.steps.replaceChildren();
      drawRail(() => false, () => false);
      el.platform.textContent = TEXT.platformUnavailable;
      el.kicker.textContent = TEXT.setupKicker;
    }, true);
  }

  // TODO(unbuilt): the four-stage desktop flow. Until it is built, a desktop answer shows its
  // title line only, on the desktop layout.
  function renderDesktop(view) {
    rebuild(JSON.stringify(view), `desktop:${view.step}:${view.activationPhase}`, () => {
      el.shell.dataset.flow = 'desktop-v1';
      el.shell.dataset.step = view.step;
      el.title.textContent = DEFAULT_TITLE;
      el.notice.textContent = messageOf(view.notice);
      el.error.textContent = messageOf(view.error);
      el.body.replaceChildren();
      el.actions.replaceChildren();
      drawRail(() => false, () => false);
      el.kicker.textContent = TEXT.setupKicker;
    });
  }

  function drawProgress(view) {
    el.steps.replaceChildren(...progressEntries(view, s.toolCursor).map((entry) => {
      const item = node('li', null, entry.state);
      const mark = { done: '✓', current: '●', todo: '○' }[entry.state];
      const suffix = { done: ' (verified)', current: ' (current page)', todo: ' (not verified)' }[entry.state];
      item.append(node('span', mark, 'mark'), node('span', entry.label, 'label'), node('span', suffix, 'visually-hidden'));
      if (entry.state === 'current') item.setAttribute('aria-current', 'step');
      return item;
    }));
  }

  function quickUnlock(view, parts) {
    if (isShownSignin(view.signin)) {
      parts.push(node('p', TEXT.signinWithCode), ...signinBlock(view.signin), node('p', TEXT.waitingApproval),
        buttonRow([act(BUTTON.openAgain, ask('POST', '/api/signin/open', {})), act(BUTTON.newCode, ask('POST', '/api/signin/start', {}))]));
      return;
    }
    const mac = isText(env.userAgent) && env.userAgent.includes('Mac');
    if (view.os_auth === 'not_set_up' || view.os_auth === 'unsupported') parts.push(node('p', mac ? TEXT.noOsAuthMac : TEXT.noOsAuth));
    const buttons = [];
    if (view.os_auth === 'available') buttons.push(act(mac ? BUTTON.unlockMac : BUTTON.unlockWindows, ask('POST', '/api/quick-unlock/ask', {}), true));
    const code = isRecord(view.error) ? view.error.code : undefined;
    const expired = code === 'code_expired' || code === 'access_denied';
    buttons.push(act(expired ? BUTTON.newCode : BUTTON.signInInstead, ask('POST', '/api/signin/start', {}), true));
    parts.push(buttonRow(buttons));
  }

  function renderStepFlow(view) {
    el.shell.dataset.flow = 'legacy';
    const step = view.step;
    const tools = listOf(view.tools).filter(isRecord);
    if (step === 'tools' && s.justTested !== null) {
      s.toolCursor = cursorAfterTest(tools, s.toolCursor, s.justTested);
      s.justTested = null;
    }
    const background = isRecord(view.lock) && view.lock.state === 'background';
    if ((isRecord(view.signin) && step === 'signin') || background) {
      setPoll(signinPollSeconds(view.signin), () => call('POST', '/api/signin/poll', {}));
    } else if (step === 'locked' && view.waiting === true) {
      setPoll(5, () => call('GET', '/api/state'));
    } else if (step === 'resetting') {
      setPoll(3, () => call('GET', '/api/state'));
    }
    if (step === 'tools') s.toolCursor = Math.min(Math.max(s.toolCursor, 0), Math.max(tools.length - 1, 0));
    const cursorMoved = step === 'tools' && s.toolCursor !== s.lastCursor;
    const sig = `${s.toolCursor}\n${JSON.stringify(view)}`;
    if (sig === s.lastSig) return;
    if (step !== 'enrol') s.autoEnrolTried = false;
    if (step !== 'tools') s.autoDetectTried = false;
    let follow = null;
    rebuild(sig, step, () => { follow = drawStep(view, step, tools, background); }, cursorMoved);
    s.lastCursor = s.toolCursor;
    if (follow) follow();
  }

  // Draws the step; answers an automatic request to make after drawing, or null.
  function drawStep(view, step, tools, background) {
    el.shell.dataset.step = step;
    el.kicker.textContent = '';
    drawProgress(view);
    el.notice.textContent = messageOf(view.notice);
    el.error.textContent = messageOf(view.error);
    el.title.textContent = stepTitle(view, s.toolCursor);
    const error = isRecord(view.error) ? view.error : null;
    const code = error ? error.code : undefined;
    const local = view.local === true;
    const retryButton = () => {
      if (!error || error.retry !== true) return null;
      return act(BUTTON.retry, local ? ask('GET', '/api/state') : ask(...stepRetry(view)), true);
    };
    const parts = [];
    let follow = null;

    if (background) {
      quickUnlock(view, parts);
    } else if (step === 'signin') {
      if (isShownSignin(view.signin)) {
        parts.push(node('p', TEXT.signinWithCode), ...signinBlock(view.signin), node('p', TEXT.waitingApproval),
          buttonRow([act(BUTTON.openAgain, ask('POST', '/api/signin/open', {})), act(BUTTON.newCode, ask('POST', '/api/signin/start', {}))]));
      } else {
        parts.push(node('p', TEXT.signinIntro));
        parts.push(buttonRow([local ? retryButton() : act(signinButtonLabel(error), ask('POST', '/api/signin/start', {}), true)]));
      }
    } else if (step === 'enrol') {
      const orgs = listOf(view.orgs).filter(isRecord);
      if (orgs.length > 0) {
        parts.push(orgForm(orgs));
      } else {
        if (!error) parts.push(node('p', TEXT.settingUp));
        const buttons = [retryButton()];
        if (error && error.retry !== true && code !== 'key_conflict') buttons.push(act(BUTTON.otherAccount, ask('POST', '/api/signin/start', {}), true));
        parts.push(buttonRow(buttons));
        if (!error && !s.autoEnrolTried) {
          s.autoEnrolTried = true;
          follow = () => call('POST', '/api/enrol', {});
        }
      }
    } else if (step === 'tools') {
      if (!local && tools.length > 0 && tools.every((t) => t.status === 'unknown') && !s.autoDetectTried) {
        s.autoDetectTried = true;
        follow = () => call('POST', '/api/tools/detect', {});
      }
      drawTools(tools, parts);
    } else if (step === 'done') {
      parts.push(node('p', TEXT.doneOverline, 'overline'));
      const ready = node('section', null, 'ready');
      ready.append(node('h2', TEXT.deviceReady), node('p', TEXT.deviceReadyLine));
      parts.push(ready, node('p', TEXT.doneDescription));
      const model = modelChoice(view);
      if (model) parts.push(model);
      const buttons = [];
      if (isText(view.chat_url)) buttons.push(act(BUTTON.openVostrel, () => win.location.assign(view.chat_url), true));
      // Drawn only when the service named the page: without an address the button would lead nowhere.
      if (isText(view.open_url)) buttons.push(act(BUTTON.openAccounts, () => win.location.assign(view.open_url)));
      buttons.push(alwaysOnReopen());
      parts.push(buttonRow(buttons));
      const list = toolsList(view);
      if (list) parts.push(list);
      const memory = memorySettings();
      if (memory) parts.push(memory);
      parts.push(guideLinks());
    } else if (step === 'revoked') {
      parts.push(node('p', removedLine(view.revoked_reason)),
        buttonRow([act(BUTTON.setUpAgain, ask('POST', '/api/set-up-again', {}), true), alwaysOnReopen()]));
    } else if (step === 'locked') {
      const { line } = lockTexts(view.lock, view.updated_to);
      if (line) parts.push(node('p', line));
      parts.push(buttonRow([unlockingSignin(), alwaysOnReopen()]));
    } else if (step === 'starting') {
      parts.push(buttonRow([retryButton() || act(BUTTON.retry, ask('GET', '/api/state'), true)]));
    } else if (step === 'resetting') {
      parts.push(node('p', TEXT.resetting));
    } else if (step === 'reset_blocked') {
      parts.push(node('p', TEXT.resetBlocked), buttonRow([retryButton() || act(BUTTON.retry, ask('POST', '/api/retry', {}), true)]));
    }
    el.body.replaceChildren(...parts);

    // Words that tell the user to press Retry always come with a Retry button.
    const says = `${messageOf(view.error)}\n${messageOf(view.notice)}`.toLowerCase().includes('press retry');
    const hasRetry = [...el.body.querySelectorAll('button')].some((b) => b.textContent === BUTTON.retry);
    if (says && !hasRetry) el.body.append(buttonRow([retryButton() || act(BUTTON.retry, ask('POST', '/api/retry', {}), true)]));
    if (code === 'key_conflict') el.body.append(buttonRow([act(BUTTON.setUpAgain, ask('POST', '/api/set-up-again', {}), true)]));
    if (code === 'already_running') el.body.replaceChildren(node('p', TEXT.closeWindow));
    return follow;
  }

  function orgForm(orgs) {
    const form = node('form', null, 'orgs');
    const set = node('fieldset');
    set.append(node('legend', TEXT.orgQuestion));
    orgs.forEach((org, i) => {
      const label = node('label');
      const radio = node('input');
      radio.type = 'radio';
      radio.name = 'org';
      radio.value = String(org.id);
      radio.checked = i === 0;
      radio.dataset.k = `org:${org.id}`;
      label.append(radio, node('span', org.name));
      set.append(label);
    });
    const submit = () => {
      const chosen = form.querySelector('input[name="org"]:checked');
      call('POST', '/api/enrol', { orgId: chosen ? chosen.value : String(orgs[0].id) });
    };
    form.addEventListener('submit', (event) => { event.preventDefault(); submit(); });
    form.append(set, buttonRow([act(BUTTON.continue, submit, true)]));
    return form;
  }

  function moveCursor(to) {
    s.toolCursor = to;
    s.lastSig = null;
    render();
  }

  function drawTools(tools, parts) {
    if (tools.length === 0) {
      parts.push(node('p', TEXT.noTools), buttonRow([act(BUTTON.checkAgain, ask('POST', '/api/tools/detect', {}))]));
      return;
    }
    const cursor = s.toolCursor;
    const tool = tools[cursor];
    parts.push(node('p', `AI CONNECTION · ${cursor + 1} OF ${tools.length}`, 'kicker'), node('p', TEXT.toolsDescription));
    const status = node('div', null, `tool-status ${tool.status === 'connected' ? 'connected' : ''}`);
    status.append(node('span', tool.status === 'connected' ? '✓' : '○', 'mark'), node('span', tool.label, 'label'),
      node('span', toolStatusWord(tool.status), 'word'));
    parts.push(status, node('p', isText(tool.message) ? tool.message : TEXT.runTheTest));
    const actions = [];
    if (tool.status === 'connected') {
      actions.push(act(`Test ${tool.label} again`, () => testTool(tool.id)));
    } else if (tool.status !== 'unknown') {
      const verb = tool.status === 'ready_to_connect' ? 'Connect' : 'Retry';
      actions.push(act(`${verb} ${tool.label} · Test connection`, () => testTool(tool.id), true));
    }
    actions.push(act(BUTTON.checkAgain, ask('POST', '/api/tools/detect', {})));
    parts.push(buttonRow(actions));
    const checklist = node('section', null, 'checklist');
    checklist.append(node('h2', TEXT.checklist));
    const list = node('ul');
    tools.forEach((t, i) => {
      const item = node('li', `${t.label} — ${toolStatusWord(t.status)}`);
      if (i === cursor) item.append(node('span', 'Current', 'current-mark'));
      list.append(item);
    });
    checklist.append(list);
    parts.push(checklist);
    const nav = [];
    if (cursor > 0) nav.push(act(BUTTON.back, () => moveCursor(cursor - 1)));
    if (cursor < tools.length - 1) {
      nav.push(act(`Continue to ${tools[cursor + 1].label}`, () => moveCursor(cursor + 1), true));
    } else {
      nav.push(act(BUTTON.finish, ask('POST', '/api/finish', {}), true, !tools.some((t) => t.status === 'connected')));
    }
    nav.push(act(BUTTON.continue, ask('POST', '/api/finish', { skipTools: true })));
    parts.push(buttonRow(nav));
  }

  function start() {
    win.addEventListener('focus', recheckTrust);
    doc.addEventListener('visibilitychange', () => { if (doc.visibilityState === 'visible') recheckTrust(); });
    return call('GET', '/api/state');
  }

  return { start, call, callWhenFree, render, state: s };
}

if (typeof document !== 'undefined' && typeof window !== 'undefined' && document.getElementById('shell')) {
  const wizard = createWizard({
    document,
    window,
    fetch: (...args) => window.fetch(...args),
    crypto: window.isSecureContext ? window.crypto : undefined,
    secret: window.__VOSTREL_WIZARD_SECRET__,
    userAgent: navigator.userAgent,
    now: () => Date.now(),
    setTimeout: (fn, ms) => window.setTimeout(fn, ms),
    clearTimeout: (id) => window.clearTimeout(id),
  });
  wizard.start();
}
