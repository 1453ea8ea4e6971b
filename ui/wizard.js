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
// Opens the derivation of the key that seals a password for the setup service.
export const PASSWORD_LABEL = 'vostrel-wizard-password-v1';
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
  noOsAuthLinux: "This computer can't ask for your system password, so Vostrel needs you to sign in.",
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
  unlockLinux: 'Unlock Vostrel with your system password',
  signInInstead: 'Sign in with Google or Microsoft instead',
  modelOff: 'Do not enable the on-device model',
  modelTurnOff: 'Turn off the on-device model',
  modelUse: 'Use the on-device model',
  chatgptGuide: 'Open ChatGPT memory guide',
  claudeGuide: 'Open Claude memory guide',
});

// The words that name the system's own check of the person at the computer, and the platforms
// the page is made for, by what the web view says of itself in its user agent: a Mac ("Mac"), a
// Linux desktop ("Linux" or "X11": polkit asks for the user's own password), else Windows.
export function platformOf(userAgent) {
  if (!isText(userAgent)) return 'windows';
  if (userAgent.includes('Mac')) return 'mac';
  if (userAgent.includes('Linux') || userAgent.includes('X11')) return 'linux';
  return 'windows';
}

const PLATFORM_WORDS = Object.freeze({
  windows: Object.freeze({
    header: 'MAC · WINDOWS', unlock: BUTTON.unlockWindows, noOsAuth: TEXT.noOsAuth, opensWith: 'Windows Hello / Touch ID',
  }),
  mac: Object.freeze({
    header: 'MAC · WINDOWS', unlock: BUTTON.unlockMac, noOsAuth: TEXT.noOsAuthMac, opensWith: 'Windows Hello / Touch ID',
  }),
  linux: Object.freeze({
    header: 'LINUX', unlock: BUTTON.unlockLinux, noOsAuth: TEXT.noOsAuthLinux, opensWith: 'your system password',
  }),
});

export function platformWords(userAgent) { return PLATFORM_WORDS[platformOf(userAgent)]; }

export function updateOfferLine(version, userAgent) {
  return `Vostrel ${version} is downloaded. Installing takes about a minute: Vostrel closes, restarts and signs `
    + `itself back in, then opens with ${platformWords(userAgent).opensWith}.`;
}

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
  if (isRecord(view.lock) && view.lock.state === 'background') return 'Unlock Vostrel';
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

// Seals a password for the setup service: AES-256-GCM under the HMAC of the password label keyed
// with the secret text (32 raw bytes), a fresh 12-byte IV, the challenge as additional data and a
// 128-bit tag after the ciphertext. The challenge comes only from a proven answer.
export async function sealPassword(subtle, randomValues, keyText, password, challenge) {
  const hmacKey = await subtle.importKey('raw', encoder.encode(keyText), { name: 'HMAC', hash: 'SHA-256' }, false, ['sign']);
  const raw = await subtle.sign('HMAC', hmacKey, encoder.encode(PASSWORD_LABEL));
  const key = await subtle.importKey('raw', raw, { name: 'AES-GCM' }, false, ['encrypt']);
  const iv = randomValues(new Uint8Array(12));
  const data = await subtle.encrypt({ name: 'AES-GCM', iv, additionalData: encoder.encode(challenge), tagLength: 128 }, key,
    encoder.encode(password));
  return { iv: hexOf(iv), data: hexOf(new Uint8Array(data)) };
}

export const MEMORY_BOXES = Object.freeze([
  ['shortTerm', 'short-term', 'Short-term conversation context'],
  ['longTerm', 'long-term', 'Long-term searchable project memory'],
  ['autoRead', 'auto-read', 'Automatic read of Vostrel-owned memory'],
  ['autoWrite', 'auto-write', 'Automatic write of Vostrel-owned memory'],
  ['nightlyLearning', 'nightly-learning', 'Nightly memory review: on by default, turn off to opt out'],
  ['obsidian', 'obsidian', 'Built-in Obsidian-compatible local vault'],
  ['graphify', 'graphify', 'Built-in local Graphify knowledge graph'],
]);

// The first rule a memory record breaks, or null.
export function memoryProblem(prefs) {
  if (!prefs.longTerm && (prefs.nightlyLearning || prefs.obsidian || prefs.graphify)) {
    return 'Nightly learning, Obsidian and Graphify need long-term memory. Turn it back on, or turn those off.';
  }
  if (prefs.nightlyLearning && !(prefs.autoRead && prefs.autoWrite)) {
    return 'Nightly learning requires automatic read and write. Turn both back on, or turn off nightly learning.';
  }
  return null;
}

export const ROW_WORDS = Object.freeze({ on: 'On', off: 'Off', attention: 'Needs you', info: 'Good to know', checking: 'Checking…' });

// ---------------------------------------------------------------------------------------------
// Desktop flow: validation, the completion test, titles and the rail

export const DESKTOP_FLOW_STEPS = Object.freeze(['welcome', 'checks', 'activation', 'ready', 'done', 'revoked', 'locked',
  'resetting', 'reset_blocked', 'cancelled', 'unauthorized']);
export const CHECK_LABELS = Object.freeze({ reachability: 'Internet connection', data: 'Vostrel storage', workspace: 'Workspace', keyring: 'Secure key storage' });
const CHECK_WORDS = Object.freeze({ pending: 'Pending', running: 'Running', passed: 'Passed', blocked: 'Blocked' });
const PLATFORM_KEYS = Object.freeze(['arch', 'displayName', 'os', 'packageType']);
const QUALIFIED = Object.freeze([['linux', 'x64', ['deb', 'development']], ['win32', 'x64', ['nsis', 'development']], ['darwin', 'arm64', ['dmg', 'development']]]);
const STAGE_KICKERS = Object.freeze(['WELCOME', 'SETUP CHECKS', 'ACTIVATION', 'READY']);
const STAGE_STEPS = Object.freeze(['welcome', 'checks', 'activation', 'ready']);

export const DESKTOP_TEXT = Object.freeze({
  unknownState: 'Vostrel setup reported an unknown setup state.',
  platform: 'Vostrel setup did not report a recognized desktop platform.',
  notQualified: 'This platform and package combination has not been qualified for this setup flow.',
  checks: 'Vostrel setup reported an unknown check result.',
  startup: 'Vostrel setup did not report a valid startup status.',
  checksUnconfirmed: 'Vostrel setup has not confirmed all required checks.',
  doneWithError: 'Vostrel setup reported a completion with an unresolved error.',
  device: 'Vostrel setup did not report valid device enrollment.',
  phase: 'Vostrel setup reported an unknown activation phase.',
  signin: 'Vostrel setup did not report a valid sign-in code and address.',
  orgs: 'Vostrel setup did not report a valid organisation choice.',
  invalidStartupResult: 'Vostrel setup did not confirm a valid startup result.',
  choiceMismatch: 'The startup result does not match your submitted choice.',
  onUnconfirmed: 'Requested startup registration could not be confirmed.',
  offUnconfirmed: 'Startup being off could not be confirmed.',
  invalidChoice: 'The submitted startup choice was invalid.',
  explicitLaunch: 'Setup completion was not confirmed by an explicit Launch. Press Launch to continue.',
  checkChoice: ' Check the startup choice and status before trying again.',
});

const nonEmptyText = (value) => isText(value) && value !== '';
const triState = (value) => value === true || value === false || value === null;

// Absent, or an object with non-empty code and message and a retry that is absent or a boolean.
export function isValidError(error) {
  if (error === undefined) return true;
  return isRecord(error) && nonEmptyText(error.code) && nonEmptyText(error.message)
    && (error.retry === undefined || typeof error.retry === 'boolean');
}

export function isValidStartup(startup) {
  return isRecord(startup) && triState(startup.supported) && triState(startup.enabled)
    && typeof startup.requested === 'boolean' && isValidError(startup.error);
}

// The problem with a startup result for a submitted choice, or null.
export function startupCompletionProblem(startup, choice, noOptIn) {
  if (!isValidStartup(startup) || typeof choice !== 'boolean') return DESKTOP_TEXT.invalidStartupResult;
  if (startup.error !== undefined) return startup.error.message;
  if (startup.requested !== choice) return DESKTOP_TEXT.choiceMismatch;
  if (choice && startup.enabled !== true) return DESKTOP_TEXT.onUnconfirmed;
  if (!choice && (startup.enabled === true || (startup.enabled === null && !(noOptIn && startup.supported !== true)))) return DESKTOP_TEXT.offUnconfirmed;
  return null;
}

// The first rule a desktop answer breaks, or null. `lastKnownStartupEnabled` gives the context of
// the completion test of a done answer.
export function desktopProblem(view, lastKnownStartupEnabled = null) {
  if (!DESKTOP_FLOW_STEPS.includes(view.step)) return DESKTOP_TEXT.unknownState;
  const p = view.platform;
  if (!isRecord(p) || Object.keys(p).sort().join() !== PLATFORM_KEYS.join() || !nonEmptyText(p.displayName)
    || !['linux', 'win32', 'darwin'].includes(p.os) || !['x64', 'arm64'].includes(p.arch)
    || !['deb', 'appimage', 'nsis', 'dmg', 'development', 'unknown'].includes(p.packageType)) return DESKTOP_TEXT.platform;
  if (!QUALIFIED.some(([os, arch, types]) => p.os === os && p.arch === arch && types.includes(p.packageType))) return DESKTOP_TEXT.notQualified;
  const checks = view.checks;
  const seen = new Set();
  const checkOk = (c) => isRecord(c) && Object.hasOwn(CHECK_LABELS, c.id) && !seen.has(c.id) && seen.add(c.id)
    && Object.hasOwn(CHECK_WORDS, c.status) && nonEmptyText(c.code) && nonEmptyText(c.message) && isRecord(c.details);
  if (!Array.isArray(checks) || !checks.every(checkOk)) return DESKTOP_TEXT.checks;
  if (!isValidStartup(view.startup) || !isValidError(view.error)) return DESKTOP_TEXT.startup;
  const waiting = view.waiting === true;
  if ((view.step === 'ready' || view.step === 'done') && !waiting
    && !(checks.length === 4 && checks.every((c) => c.status === 'passed'))) return DESKTOP_TEXT.checksUnconfirmed;
  if (view.step === 'done' && view.error !== undefined) return DESKTOP_TEXT.doneWithError;
  if (view.step === 'done' && !waiting) {
    const problem = startupCompletionProblem(view.startup, view.startup.requested,
      view.startup.requested === false && lastKnownStartupEnabled !== true);
    if (problem) return problem;
  }
  if (view.step === 'activation') {
    if (view.device !== undefined && !(isRecord(view.device) && nonEmptyText(view.device.id) && isText(view.device.name))) return DESKTOP_TEXT.device;
    if (view.activationPhase !== 'signin' && view.activationPhase !== 'enrol') return DESKTOP_TEXT.phase;
    if (view.signin !== undefined && !(isShownSignin(view.signin)
      && (view.signin.interval === undefined || (Number.isFinite(view.signin.interval) && view.signin.interval >= 1)))) return DESKTOP_TEXT.signin;
    if (view.orgs !== undefined && !(Array.isArray(view.orgs) && view.orgs.every((o) => isRecord(o) && nonEmptyText(o.id) && nonEmptyText(o.name)))) return DESKTOP_TEXT.orgs;
  }
  return null;
}

const DESKTOP_TITLES = Object.freeze({
  welcome: 'Your next move. Starts here.',
  checks: 'A few checks. A clear start.',
  activation: 'Sign in to Vostrel',
  ready: "You're ready. Make it count.",
  done: 'Setup complete',
  resetting: 'Setup recovery in progress',
  reset_blocked: 'Setup recovery needs attention',
  cancelled: 'Setup cancelled',
  unauthorized: "Can't trust Vostrel setup",
});

export function desktopTitle(view) {
  if (isRecord(view.lock) && view.lock.state === 'background') return 'Unlock Vostrel';
  if (view.step === 'revoked') return view.revoked_reason === 'key_missing' ? "This computer's Vostrel key is missing" : 'This computer was removed';
  if (view.step === 'locked') return lockTexts(view.lock, view.updated_to).title;
  return Object.hasOwn(DESKTOP_TITLES, view.step) ? DESKTOP_TITLES[view.step] : DEFAULT_TITLE;
}

// The rail's stages for a step: [{label, state}] with "completed", "current" or "todo".
export function railStages(step) {
  const at = STAGE_STEPS.indexOf(step);
  return DESKTOP_STAGES.map((label, i) => {
    let state = 'todo';
    if (step === 'done' || (at >= 0 && i < at)) state = 'completed';
    else if (i === at) state = 'current';
    return { label, state };
  });
}

export function desktopKicker(step) {
  const at = STAGE_STEPS.indexOf(step);
  return at < 0 ? TEXT.setupKicker : `${String(at + 1).padStart(2, '0')} / ${STAGE_KICKERS[at]}`;
}

export function platformLine(platform) {
  if (!isRecord(platform) || !isText(platform.displayName)) return TEXT.platformUnavailable;
  return `${platform.displayName} / ${platform.arch} / ${platform.packageType}`;
}

export function checkWord(status) {
  return Object.hasOwn(CHECK_WORDS, status) ? CHECK_WORDS[status] : '';
}

// The update pop-up: "finishing", "offer" or null.
export function updatePopup(view) {
  const update = isRecord(view.update) ? view.update : {};
  if (view.resuming === true || isText(update.approved)) return 'finishing';
  if (update.offer === true && isText(update.version)) return 'offer';
  return null;
}

export function spokenCode(code) {
  return `Sign-in code: ${Array.from(String(code)).join(' ')}`;
}

// ---------------------------------------------------------------------------------------------
// The page

// `env`: document, window, fetch, crypto (with subtle), secret, userAgent, now, setTimeout, clearTimeout.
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
  const words = platformWords(env.userAgent);
  const platforms = $('header-platforms');
  if (platforms) platforms.textContent = words.header;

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
    launchAttempt: null,
    lastKnownStartupEnabled: null,
    startupChoice: null,
    startupChoiceTouched: false,
    // The always-on panel: undefined until asked, null for nothing to show, else the rows.
    alwaysOn: undefined,
    alwaysOnAsked: false,
    alwaysOnClosed: false,
    alwaysOnNote: '',
    alwaysOnFailed: false,
    alwaysOnStale: false,
    alwaysOnChallenge: null,
    lookingAgain: false,
    typedPassword: '',
    // The memory settings: undefined until asked, 'asking', null when unavailable, else the record.
    memory: undefined,
    memoryNote: '',
    memorySpell: undefined,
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

  function fail(kind, how, timedOut = false) {
    const { path } = how;
    if (kind === 'untrusted' && !s.untrusted && s.view) s.trustedView = s.view;
    // A Launch whose answer never came may or may not have changed the startup registration.
    if (how.attempt && isDesktop(s.view)) {
      how.attempt.uncertain = true;
      s.launchUnknown = true;
    }
    if (path === '/api/always-on/status') alwaysOnStatusFailed();
    // While untrusted, only a proven answer changes anything: a failed return check stays untrusted.
    if (kind === 'service' && s.untrusted) return;
    s.view = failureView(s.view, kind, { path, timedOut, launchUnknown: s.launchUnknown });
    s.untrusted = kind === 'untrusted';
  }

  function takeIn(outcome, how) {
    const { path } = how;
    if (outcome.kind === 'untrusted') return fail('untrusted', how);
    if (outcome.kind === 'down') return fail('service', how, outcome.timedOut);
    if (s.untrusted) {
      s.view = s.trustedView;
      s.trustedView = null;
      s.untrusted = false;
    }
    if (outcome.status < 200 || outcome.status > 299) return fail('service', how);
    let answer;
    try {
      answer = JSON.parse(new TextDecoder('utf-8', { fatal: true }).decode(outcome.bytes));
    } catch {
      return fail('service', how);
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
    s.view = isDesktop(answer) ? launchBookkeeping(answer, how) : answer;
    s.downFor = 0;
    memorySpellRule(s.view);
    return undefined;
  }

  const isDesktop = (view) => isRecord(view) && view.flow === 'desktop-v1';

  // Before a Launch is sent: what it asked, and what was known before it.
  function recordAttempt(body) {
    const choice = isRecord(body) ? body.startAtLogin : undefined;
    const requested = isRecord(s.view.startup) ? s.view.startup.requested : undefined;
    const attempt = {
      choice,
      priorEnabled: s.lastKnownStartupEnabled,
      noOptIn: choice === false && requested === false && s.lastKnownStartupEnabled !== true,
      uncertain: false,
    };
    s.launchAttempt = attempt;
    s.startupChoiceTouched = true;
    return attempt;
  }

  // A verified desktop answer: what it shows of the startup registration, and whether a done
  // answer stands. Setup is complete only after an explicit Launch whose result was confirmed.
  function launchBookkeeping(answer, how) {
    const startup = answer.startup;
    if (isValidStartup(startup) && startup.error === undefined) {
      if (startup.enabled !== null) {
        s.lastKnownStartupEnabled = startup.enabled;
        s.launchUnknown = false;
      } else if (s.launchAttempt && s.launchAttempt.noOptIn && s.launchAttempt.choice === false
        && startup.requested === false && startup.supported !== true) {
        s.launchUnknown = false;
      }
    }
    const shown = s.view;
    if (answer.step !== 'done' || !isDesktop(shown) || shown.step === 'done') return answer;
    let completing = how.attempt;
    if (!completing && how.method === 'GET' && how.path === '/api/state' && shown.step === 'ready'
      && s.launchAttempt && s.launchAttempt.uncertain) completing = s.launchAttempt;
    const observed = isValidStartup(startup) ? startup : { ...(isRecord(shown.startup) ? shown.startup : {}), enabled: null };
    if (!completing) {
      return { ...copyOf(shown), startup: copyOf(observed), local: false,
        error: { code: 'explicit_launch_required', retry: true, message: DESKTOP_TEXT.explicitLaunch } };
    }
    const problem = typeof completing.choice !== 'boolean'
      ? DESKTOP_TEXT.invalidChoice
      : startupCompletionProblem(observed, completing.choice, completing.noOptIn);
    if (problem) {
      return { ...copyOf(shown), startup: { ...copyOf(observed), error: { code: 'startup_unconfirmed', message: problem } }, local: false,
        error: { code: 'startup_unconfirmed', retry: true, message: problem + DESKTOP_TEXT.checkChoice } };
    }
    s.launchAttempt = null;
    s.launchUnknown = false;
    return answer;
  }

  const ALWAYS_ON_RETRY_LATER = "Vostrel couldn't finish that. You can try again later in Settings, under Always on.";

  // The members an answer carries for the always-on panel and the memory settings.
  function panelMember(member, value, path) {
    if (member === 'always_on') {
      if (value !== null && isRecord(value)) s.alwaysOn = value;
      else if (path !== '/api/always-on/status' && isRecord(s.alwaysOn)) s.alwaysOn = { ...s.alwaysOn, ok: false, message: ALWAYS_ON_RETRY_LATER };
      else s.alwaysOn = null;
      s.alwaysOnFailed = !isRecord(s.alwaysOn);
      s.alwaysOnStale = false;
    } else if (member === 'always_on_challenge') {
      if (isText(value)) s.alwaysOnChallenge = value;
    } else if (member === 'memory') {
      const memory = isRecord(value) && isRecord(value.preferences) ? value : null;
      if (path === '/api/memory/save') {
        if (memory) s.memory = memory;
        s.memoryNote = memory && memory.configured === true ? 'Memory preferences saved for this account.'
          : "Vostrel couldn't save your memory preferences. Nothing was changed.";
      } else {
        s.memory = memory;
        s.memoryNote = '';
      }
    }
    s.lastSig = null;
  }

  function alwaysOnStatusFailed() {
    s.alwaysOn = null;
    s.alwaysOnFailed = true;
    s.alwaysOnStale = false;
  }

  // The memory settings are asked once per open spell of the account.
  function memorySpellRule(view) {
    const lock = isRecord(view) && isRecord(view.lock) ? view.lock : {};
    if (lock.state !== 'open' || lock.since !== s.memorySpell) {
      s.memory = undefined;
      s.memoryNote = '';
    }
  }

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
    const attempt = path === '/api/launch' && isDesktop(s.view) && s.view.step === 'ready' ? recordAttempt(body) : null;
    const how = { method, path, attempt };
    try {
      takeIn(await exchange(method, path, body), how);
    } catch {
      fail('service', how);
    }
    if (path === '/api/memory' && s.memory === 'asking') s.memory = null;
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

  // Waits its turn instead of being dropped; resolves once its call has ended.
  function callWhenFree(method, path, body) {
    return new Promise((resolve) => whenFree(() => call(method, path, body).then(resolve, resolve)));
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

  function alwaysOnReopen() {
    if (isRecord(s.alwaysOn)) {
      return act('Keep Vostrel always on', () => { openAlwaysOn(); lookAgain(true); });
    }
    if (s.alwaysOnFailed) {
      return act('Check always on again', () => {
        s.alwaysOn = undefined;
        openAlwaysOn();
      });
    }
    return null;
  }

  function openAlwaysOn() {
    s.alwaysOnAsked = true;
    s.alwaysOnClosed = false;
    clearAlwaysOnResult();
    render();
    el.title.focus();
  }

  function clearAlwaysOnResult() {
    s.alwaysOnNote = '';
    if (isRecord(s.alwaysOn)) {
      const rows = { ...s.alwaysOn };
      delete rows.ok;
      delete rows.message;
      s.alwaysOn = rows;
    }
    s.lastSig = null;
  }

  const offersAlwaysOn = (view) => isRecord(view) && ['done', 'revoked', 'locked'].includes(view.step)
    && view.always_on_offered === true && !(isRecord(view.lock) && view.lock.state === 'background');

  // Whether the always-on panel takes the page (or asks for its status first).
  function alwaysOnClaims(view) {
    if (!offersAlwaysOn(view)) return false;
    if (s.alwaysOn === undefined) return true;
    return isRecord(s.alwaysOn) && !s.alwaysOnClosed && (view.step === 'done' || s.alwaysOnAsked);
  }

  // When the window comes back: the rows may have changed elsewhere, so none may still say On.
  function lookAgain(fromButton = false) {
    if (!fromButton && doc.visibilityState === 'hidden') return;
    if (!offersAlwaysOn(s.view) || s.alwaysOn === undefined || s.lookingAgain) return;
    s.lookingAgain = true;
    if (isRecord(s.alwaysOn)) {
      s.alwaysOnStale = true;
      clearAlwaysOnResult();
      render();
    }
    whenFree(() => {
      const answered = isRecord(s.alwaysOn) && !s.alwaysOnStale;
      const asked = answered ? Promise.resolve() : call('POST', '/api/always-on/status', {});
      asked.finally(() => { s.lookingAgain = false; });
    });
  }

  function memorySettings(view) {
    const lock = isRecord(view.lock) ? view.lock : {};
    if (lock.state !== 'open' || s.memory === 'asking') return null;
    if (s.memory === undefined) {
      s.memory = 'asking';
      s.memorySpell = lock.since;
      queueMicrotask(() => callWhenFree('POST', '/api/memory', {}));
      return null;
    }
    const section = node('section', null, 'memory');
    section.setAttribute('aria-label', 'Memory and learning');
    section.append(node('h2', 'Memory & learning'));
    if (s.memory === null) {
      section.append(node('p', "Vostrel couldn't open your memory settings right now. Nothing was changed."));
      return section;
    }
    const prefs = s.memory.preferences;
    section.append(node('p', 'Choose what Vostrel remembers for this account. Saving only stores your choices: it starts nothing and uploads nothing.'));
    const boxes = {};
    for (const [member, id, text] of MEMORY_BOXES) {
      const label = node('label', null, 'choice');
      const box = node('input');
      box.type = 'checkbox';
      box.id = id;
      box.dataset.k = `memory-${id}`;
      box.checked = prefs[member] === true;
      boxes[member] = box;
      label.append(box, node('span', text));
      section.append(label);
    }
    const note = node('p', s.memoryNote || (s.memory.configured === true
      ? 'These are your saved memory preferences for this account.' : 'Nothing is stored until you press Save.'), 'small memory-note');
    note.setAttribute('role', 'status');
    const save = act('Save memory preferences', () => {
      const record = { schemaVersion: 1 };
      for (const [member] of MEMORY_BOXES) record[member] = boxes[member].checked;
      const problem = memoryProblem(record);
      if (problem) {
        note.textContent = problem;
        return;
      }
      call('POST', '/api/memory/save', { preferences: record });
    });
    section.append(buttonRow([save]), note);
    return section;
  }

  // The always-on panel: what keeps this computer working for the user, and the switches.
  function renderAlwaysOn(view) {
    if (s.alwaysOn === undefined) {
      alwaysOnStatusFailed();
      call('POST', '/api/always-on/status', {});
      return;
    }
    const rows = s.alwaysOn;
    const field = doc.getElementById('auto-sign-in-password');
    if (field) s.typedPassword = field.value;
    const sig = `always-on\n${JSON.stringify([rows, s.alwaysOnNote, view.error, s.alwaysOnStale])}`;
    if (sig === s.lastSig) return;
    const focused = doc.activeElement && doc.activeElement.dataset ? doc.activeElement.dataset.k : undefined;
    const firstTime = s.lastStep !== 'always-on';
    s.lastSig = sig;
    const stale = s.alwaysOnStale;
    const can = isRecord(rows.can) ? rows.can : {};
    el.shell.dataset.flow = isDesktop(view) ? 'desktop-v1' : 'legacy';
    el.shell.dataset.step = 'always-on';
    el.actions.replaceChildren();
    el.steps.replaceChildren();
    el.notice.textContent = '';
    el.error.textContent = '';
    el.title.textContent = 'Keep Vostrel always on';
    const problem = s.alwaysOnNote || (rows.ok === false && isText(rows.message) ? rows.message : '') || messageOf(view.error);
    const said = problem || (rows.ok === true && isText(rows.message) ? rows.message : '');
    const result = node('p', said, problem ? 'always-on-result always-on-result-bad' : 'always-on-result');
    result.id = 'always-on-result';
    result.tabIndex = -1;
    result.setAttribute('role', problem ? 'alert' : 'status');
    const parts = [node('p', 'Vostrel keeps working for you only while this computer is on and signed in. Here is where that stands.')];
    const list = node('ul', null, 'always-on-rows');
    for (const item of listOf(rows.items).filter(isRecord)) {
      const row = node('li', null, 'always-on-row');
      row.dataset.state = stale ? 'checking' : String(item.state);
      const word = stale ? ROW_WORDS.checking : (Object.hasOwn(ROW_WORDS, item.state) ? ROW_WORDS[item.state] : '');
      row.append(node('span', item.title, 'row-title'), node('span', word, 'word'),
        node('p', stale ? 'Checking this computer again.' : item.text, 'small'));
      list.append(row);
    }
    parts.push(list);
    if (can.turn_on === true && !stale) {
      parts.push(buttonRow([act(isText(rows.turn_on_label) ? rows.turn_on_label : 'Turn on', () => {
        clearAlwaysOnResult();
        call('POST', '/api/always-on/turn-on', {});
      }, true)]));
    }
    let passwordField = null;
    if (can.auto_sign_in_on === true) {
      const form = node('form', null, 'auto-sign-in');
      passwordField = node('input');
      passwordField.type = 'password';
      passwordField.id = 'auto-sign-in-password';
      passwordField.autocomplete = 'off';
      passwordField.dataset.k = 'password';
      passwordField.setAttribute('aria-describedby', 'always-on-result');
      passwordField.value = s.typedPassword;
      const label = node('label', "This account's password");
      label.htmlFor = 'auto-sign-in-password';
      const submit = () => {
        const input = doc.getElementById('auto-sign-in-password');
        if (s.busy) {
          doc.getElementById('always-on-result').textContent = 'Vostrel is still working on your last request. Wait a moment, then press this again.';
          return;
        }
        const password = input.value;
        input.value = '';
        s.typedPassword = '';
        if (password === '') {
          s.alwaysOnNote = "Enter this account's password to turn on automatic sign-in.";
          s.lastSig = null;
          render();
          return;
        }
        clearAlwaysOnResult();
        sendPassword(password);
      };
      form.addEventListener('submit', (event) => { event.preventDefault(); submit(); });
      const button = node('button', 'Turn on automatic sign-in');
      button.type = 'submit';
      button.dataset.k = 'Turn on automatic sign-in';
      form.append(node('h2', 'Sign in by itself after a restart'), node('p', isText(rows.auto_sign_in_warning) ? rows.auto_sign_in_warning : ''),
        label, passwordField, buttonRow([button]));
      parts.push(form);
    }
    if (can.auto_sign_in_off === true && !stale) {
      parts.push(buttonRow([act('Turn off automatic sign-in', () => {
        clearAlwaysOnResult();
        call('POST', '/api/always-on/auto-sign-in', { enabled: false });
      })]));
    }
    parts.push(result, buttonRow([act(BUTTON.continue, () => {
      s.alwaysOnClosed = true;
      s.alwaysOnAsked = false;
      clearAlwaysOnResult();
      render();
      el.title.focus();
    }, can.turn_on !== true)]));
    el.body.replaceChildren(...parts);
    s.lastStep = 'always-on';
    if (firstTime) el.title.focus();
    else if (said) (problem && passwordField ? passwordField : result).focus();
    else if (focused !== undefined) {
      const again = [...doc.querySelectorAll('[data-k]')].find((n) => n.dataset.k === focused);
      if (again) again.focus();
    }
  }

  // The password leaves the page only sealed against a challenge from a proven answer.
  async function sendPassword(password) {
    s.alwaysOnChallenge = null;
    try {
      await callWhenFree('POST', '/api/always-on/challenge', {});
      const challenge = s.alwaysOnChallenge;
      s.alwaysOnChallenge = null;
      if (!isText(challenge) || !isText(secret) || !env.crypto || !env.crypto.subtle) throw new Error('no challenge');
      const sealed = await sealPassword(env.crypto.subtle, (a) => env.crypto.getRandomValues(a), secret, password, challenge);
      await callWhenFree('POST', '/api/always-on/auto-sign-in', { enabled: true, sealed });
    } catch {
      s.alwaysOnNote = "Vostrel couldn't send that safely, so nothing was changed. Close this window and open it again.";
      s.lastSig = null;
      render();
    }
  }

  // --- dispatch --------------------------------------------------------------------------------

  function setPoll(seconds, fn) {
    clearTimer(s.pollTimer);
    s.pollTimer = setTimer(() => { s.pollTimer = null; fn(); }, seconds * 1000);
  }

  function render() {
    clearTimer(s.pollTimer);
    s.pollTimer = null;
    const kind = dispatchKind(s.view, s.flowError, { update: (v) => updatePopup(v) !== null, alwaysOn: alwaysOnClaims });
    if (kind.kind === 'unavailable') unavailable(kind.message);
    else if (kind.kind === 'update') renderUpdate(s.view, updatePopup(s.view));
    else if (kind.kind === 'always-on') renderAlwaysOn(s.view);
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

  function drawRailFor(view) {
    const stages = railStages(view.step);
    drawRail((i) => stages[i].state === 'completed', (i) => stages[i].state === 'current');
    el.platform.textContent = platformLine(view.platform);
    el.kicker.textContent = desktopKicker(view.step);
  }

  function renderDesktop(view) {
    const problem = desktopProblem(view, s.lastKnownStartupEnabled);
    if (problem) { unavailable(problem); return; }
    const background = isRecord(view.lock) && view.lock.state === 'background';
    const running = listOf(view.checks).some((c) => c.status === 'running');
    if ((background || (view.step === 'activation' && view.activationPhase === 'signin')) && isRecord(view.signin)) {
      setPoll(signinPollSeconds(view.signin), () => call('POST', '/api/signin/poll', {}));
    } else if (view.step === 'checks' && running) {
      setPoll(1, () => call('GET', '/api/state'));
    } else if (view.step === 'locked' && view.waiting === true) {
      setPoll(5, () => call('GET', '/api/state'));
    }
    if (view.step === 'ready') takeStartupChoice(view);
    const attempt = s.launchAttempt;
    const sig = JSON.stringify([view, s.startupChoice, s.launchUnknown, Boolean(attempt && attempt.uncertain)]);
    rebuild(sig, `desktop:${view.step}:${view.activationPhase}`, () => drawDesktop(view, background));
  }

  function drawDesktop(view, background) {
    el.shell.dataset.flow = 'desktop-v1';
    el.shell.dataset.step = view.step;
    el.steps.replaceChildren();
    drawRailFor(view);
    el.title.textContent = desktopTitle(view);
    el.notice.textContent = messageOf(view.notice);
    el.error.textContent = messageOf(view.error);
    const error = isRecord(view.error) ? view.error : null;
    const local = view.local === true;
    const parts = [];
    const bar = [];
    const back = () => act(BUTTON.back, ask('POST', '/api/setup/back', {}));
    const cancel = () => act('Cancel', ask('POST', '/api/cancel', {}));
    const platform = view.platform;
    const step = view.step;

    if (background) {
      quickUnlock(view, parts);
    } else if (step === 'locked') {
      const { line } = lockTexts(view.lock, view.updated_to);
      if (line) parts.push(node('p', line));
      bar.push(unlockingSignin(), alwaysOnReopen());
    } else if (step === 'welcome') {
      parts.push(node('p', `Let's set up Vostrel on your ${platform.displayName} desktop.`));
      const chips = node('p', null, 'chips');
      chips.append(node('span', `${platform.displayName} Desktop`, 'chip'), node('span', platform.arch, 'chip'));
      const orbit = node('div', null, 'orbit');
      orbit.setAttribute('aria-hidden', 'true');
      const mark = node('img');
      mark.src = 'assets/vostrel.svg';
      mark.alt = '';
      orbit.append(mark);
      parts.push(chips, node('p', "We'll check your device, connect your Vostrel account, and get you ready for your first task."), orbit);
      bar.push(cancel(), node('span', '4 simple steps', 'bar-note'), act('Get started', ask('POST', '/api/setup/advance', {}), true));
    } else if (step === 'checks') {
      parts.push(node('p', 'Measured results from this computer. Nothing is installed or connected by viewing this page.'));
      const list = node('ul', null, 'checks');
      for (const check of view.checks) {
        const row = node('li', null, `check ${check.status}`);
        row.dataset.state = check.status;
        const symbol = check.status === 'passed' ? '✓' : check.status === 'blocked' ? '!' : '·';
        const text = node('div', null, 'check-text');
        text.append(node('p', CHECK_LABELS[check.id], 'check-label'), node('p', check.message),
          node('p', `${check.id} · ${check.code}`, 'small mono'), node('p', JSON.stringify(check.details), 'small mono details'));
        row.append(node('span', symbol, 'mark'), text, node('span', checkWord(check.status), 'word'));
        list.append(row);
      }
      parts.push(list, node('p', 'Free space is a reported measurement, not a minimum or a guarantee of capacity.', 'small'));
      const blocked = view.checks.some((c) => c.status === 'blocked');
      const allPassed = view.checks.length === 4 && view.checks.every((c) => c.status === 'passed');
      bar.push(back(), cancel(), act(blocked ? 'Retry checks' : 'Run checks', ask('POST', '/api/checks/run', {})),
        act(BUTTON.continue, ask('POST', '/api/setup/advance', {}), true, !(allPassed && !error)));
    } else if (step === 'activation') {
      drawActivation(view, parts, bar, back, cancel);
    } else if (step === 'ready') {
      drawReady(view, parts, bar, back, cancel);
    } else if (step === 'done') {
      parts.push(node('p', '✓', 'big-mark'), node('p', 'Vostrel has confirmed that setup is complete.'));
      if (view.startup.enabled === null) parts.push(node('p', 'Startup registration remains unknown. No startup opt-in was requested.'));
      const model = modelChoice(view);
      if (model) parts.push(model);
      const reopen = alwaysOnReopen();
      if (reopen) parts.push(buttonRow([reopen]));
      const memory = memorySettings(view);
      if (memory) parts.push(memory);
      parts.push(guideLinks());
    } else if (step === 'cancelled') {
      parts.push(node('p', 'Setup was cancelled. You can reopen setup later.'));
    } else if (step === 'revoked') {
      parts.push(node('p', removedLine(view.revoked_reason, true)));
      bar.push(act(BUTTON.setUpAgain, ask('POST', '/api/set-up-again', {}), true), alwaysOnReopen());
    } else if (step === 'resetting') {
      parts.push(node('p', 'Wait for Vostrel setup to finish the reported recovery.'));
    } else if (step === 'reset_blocked') {
      parts.push(node('p', 'Follow the recovery message from Vostrel setup. No completion was confirmed.'));
    } else if (step === 'unauthorized') {
      parts.push(node('p', TEXT.untrusted));
    }
    if (local && ['welcome', 'checks', 'ready'].includes(step) && !s.launchUnknown) bar.push(act(BUTTON.retry, ask('GET', '/api/state')));
    el.body.replaceChildren(...parts);
    el.actions.replaceChildren(...bar.filter(Boolean));
  }

  function drawActivation(view, parts, bar, back, cancel) {
    const error = isRecord(view.error) ? view.error : null;
    const signinPhase = view.activationPhase === 'signin';
    parts.push(node('p', 'Use your existing Vostrel account to activate this computer.'));
    const card = node('section', null, 'card');
    card.append(node('p', signinPhase ? 'IN YOUR BROWSER' : 'YOUR VOSTREL ACCOUNT', 'card-tag mono'));
    const shown = isShownSignin(view.signin);
    if (signinPhase && shown) {
      card.append(node('p', 'Open this address in your browser. Check the code, then approve sign-in there.'), ...signinBlock(view.signin),
        node('p', 'Waiting for your approval. This page updates automatically.'),
        buttonRow([act(BUTTON.openAgain, ask('POST', '/api/signin/open', {})), act(BUTTON.newCode, ask('POST', '/api/signin/start', {}))]));
    } else if (signinPhase) {
      card.append(node('h2', 'Sign in securely'), node('p', "We'll open your browser to sign in. Return here when you've approved this computer."),
        buttonRow([act(error ? BUTTON.newCode : BUTTON.signIn, ask('POST', '/api/signin/start', {}), true)]));
    } else if (isRecord(view.device)) {
      card.append(node('h2', 'Enrollment reported'), node('p', view.device.name !== '' ? view.device.name : 'This computer'),
        node('p', 'Continue to confirm activation and the setup checks with Vostrel.'));
    } else if (Array.isArray(view.orgs)) {
      card.append(orgForm(view.orgs, 'Set up this computer'));
    } else {
      card.append(node('h2', 'Set up this computer'), node('p', 'Confirm this computer for your signed-in Vostrel account.'),
        buttonRow([act('Set up this computer', ask('POST', '/api/enrol', {}), true)]));
    }
    parts.push(card, node('p', 'Your password is never entered in this installer. Optional tools and profile import can be configured separately.', 'small'));
    bar.push(back(), cancel());
    if (!signinPhase && isRecord(view.device)) bar.push(act(BUTTON.continue, ask('POST', '/api/setup/advance', {}), true, Boolean(error)));
    if (error && error.retry === true && !shown) {
      let retry = ask('POST', '/api/retry', {});
      if (view.local === true) retry = ask('GET', '/api/state');
      else if (!signinPhase) retry = ask('POST', '/api/enrol', {});
      bar.push(act(BUTTON.retry, retry));
    }
    if (error && error.code === 'key_conflict') bar.push(act(BUTTON.setUpAgain, ask('POST', '/api/set-up-again', {})));
  }

  // The start-at-sign-in choice follows the view until the user changes it.
  function takeStartupChoice(view) {
    const startup = view.startup;
    if (s.startupChoiceTouched) return;
    if (s.startupChoice === null || (startup.enabled !== null && startup.error === undefined)) {
      s.startupChoice = startup.enabled === true ? true : startup.requested;
    }
  }

  function drawReady(view, parts, bar, back, cancel) {
    const startup = view.startup;
    const choice = node('section', null, 'startup');
    const label = node('label', null, 'choice');
    const box = node('input');
    box.type = 'checkbox';
    box.id = 'start-at-login';
    box.dataset.k = 'start-at-login';
    box.checked = s.startupChoice === true;
    box.disabled = startup.supported === false && s.startupChoice !== true;
    box.addEventListener('change', () => {
      s.startupChoice = box.checked;
      s.startupChoiceTouched = true;
      s.lastSig = null;
      render();
    });
    label.append(box, node('span', 'Start Vostrel when I sign in'));
    choice.append(label, node('p', 'Your choice is applied only when you press Launch.', 'small'));
    let observed;
    if (startup.error !== undefined) observed = `Startup registration could not be confirmed. ${startup.error.message}`;
    else if (startup.enabled === null) observed = 'Startup registration is unknown.';
    else observed = startup.enabled ? 'Startup registration is currently enabled.' : 'Startup registration is currently disabled.';
    choice.append(node('p', observed));
    if (startup.supported === false) choice.append(node('p', 'Startup changes are unavailable on this build. You can retry Launch with the option off.', 'small'));
    else if (startup.supported === null) choice.append(node('p', 'Startup support has not been confirmed.', 'small'));
    parts.push(node('p', '✓', 'big-mark'), node('p', 'Your next useful result starts with one task.'), choice);
    const model = modelChoice(view);
    if (model) parts.push(model);
    parts.push(node('p', 'Connect optional tools and choose permissions after launch.'), guideLinks());
    bar.push(back(), cancel(),
      act('Launch Vostrel', () => call('POST', '/api/launch', { startAtLogin: s.startupChoice }), true, s.launchUnknown));
    if (s.launchAttempt && s.launchAttempt.uncertain) bar.push(act('Check status', ask('GET', '/api/state')));
  }

  // The update pop-up takes the page while the service offers or finishes an update.
  function renderUpdate(view, kind) {
    if (isRecord(view.signin)) setPoll(signinPollSeconds(view.signin), () => call('POST', '/api/signin/poll', {}));
    else if (kind === 'finishing') setPoll(3, () => call('GET', '/api/state'));
    rebuild(`update\n${JSON.stringify(view)}`, 'update', () => {
      el.shell.dataset.flow = isDesktop(view) ? 'desktop-v1' : 'legacy';
      el.shell.dataset.step = 'update';
      el.steps.replaceChildren();
      el.actions.replaceChildren();
      if (isDesktop(view)) drawRailFor(view);
      el.notice.textContent = messageOf(view.notice);
      el.error.textContent = isRecord(view.error) && view.error.code === 'ticket_required' ? '' : messageOf(view.error);
      const parts = [];
      const shown = isShownSignin(view.signin);
      if (kind === 'finishing') {
        el.title.textContent = 'Finishing the update…';
        parts.push(node('p', 'This window updates by itself.'));
        if (view.resuming !== true && shown) {
          parts.push(...signinBlock(view.signin), node('p', TEXT.waitingApproval), buttonRow([act(BUTTON.newCode, ask('POST', '/api/signin/start', {}))]));
        } else if (view.resuming !== true && (view.step === 'locked' || view.step === 'signin')) {
          parts.push(buttonRow([unlockingSignin()]));
        }
      } else {
        el.title.textContent = 'Update ready';
        parts.push(node('p', updateOfferLine(view.update.version, env.userAgent)),
          node('p', "If anything goes wrong you'll need to sign in again with Google/Microsoft.", 'strong'));
        if (view.ticket !== true) {
          parts.push(node('p', 'Sign in with Google/Microsoft to keep Vostrel running after the update'));
          if (isRecord(view.signin)) {
            parts.push(...signinBlock(view.signin), node('p', TEXT.waitingApproval));
          } else {
            parts.push(buttonRow([unlockingSignin()]));
          }
        }
        parts.push(buttonRow([act('Install now', ask('POST', '/api/update/install', {}), true, view.ticket !== true),
          act('Later', ask('POST', '/api/update/later', {}))]));
      }
      el.body.replaceChildren(...parts);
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
    if (view.os_auth === 'not_set_up' || view.os_auth === 'unsupported') parts.push(node('p', words.noOsAuth));
    const buttons = [];
    if (view.os_auth === 'available') buttons.push(act(words.unlock, ask('POST', '/api/quick-unlock/ask', {}), true));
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
    el.actions.replaceChildren();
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
      const memory = memorySettings(view);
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

  function orgForm(orgs, submitLabel = BUTTON.continue) {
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
    form.append(set, buttonRow([act(submitLabel, submit, true)]));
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
    win.addEventListener('focus', () => { recheckTrust(); lookAgain(); });
    doc.addEventListener('visibilitychange', () => {
      if (doc.visibilityState === 'visible') recheckTrust();
      lookAgain();
    });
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
