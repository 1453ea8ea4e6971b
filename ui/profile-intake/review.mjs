// Local review of a pasted assistant profile: nothing is stored and nothing leaves the page.
// The pure part (reviewProfile) runs under Node's test runner too; mount() only wires the page.

export const MAX_PROFILE_BYTES = 4096;
export const PROVIDERS = Object.freeze({ chatgpt: 'ChatGPT', claude: 'Claude' });

export const MESSAGES = Object.freeze({
  empty: 'Paste a profile to review.',
  tooLong: 'The profile is longer than 4,096 bytes. Shorten it before reviewing.',
  provider: 'Choose where the profile comes from.',
  clean: 'No sensitive details were found. Read every line before you keep any of it.',
  flagged: 'Some lines look sensitive. Remove them before you keep the profile.',
});

// Patterns for details a profile should not carry; each hit is shown to the person, never removed silently.
const SENSITIVE = [
  ['email', /[A-Za-z0-9._%+-]+@[A-Za-z0-9.-]+\.[A-Za-z]{2,}/],
  ['card-or-account-number', /\b(?:\d[ -]?){12,18}\d\b/],
  ['phone', /\+?\d[\d ().-]{7,}\d/],
  ['secret', /\b(?:password|passcode|api[ _-]?key|secret|token|private key)\b/i],
  ['health', /\b(?:diagnos\w*|prescription|medication|therapy|illness)\b/i],
];

export function utf8Length(text) {
  return new TextEncoder().encode(text).length;
}

function kindOf(line) {
  if (/\bstated\b/i.test(line)) return 'stated';
  if (/\binferred\b/i.test(line)) return 'inferred';
  return 'unmarked';
}

export function reviewProfile(text, provider) {
  if (typeof text !== 'string' || text.trim() === '') return { ok: false, error: 'empty' };
  const bytes = utf8Length(text);
  if (bytes > MAX_PROFILE_BYTES) return { ok: false, error: 'tooLong', bytes };
  if (!Object.hasOwn(PROVIDERS, provider)) return { ok: false, error: 'provider', bytes };
  const lines = [];
  const notAccessible = [];
  let inNotAccessible = false;
  for (const raw of text.split(/\r\n|\r|\n/)) {
    const line = raw.trim();
    if (line === '') continue;
    if (/^#*\s*not accessible\s*:?$/i.test(line)) {
      inNotAccessible = true;
      continue;
    }
    if (inNotAccessible) {
      notAccessible.push(line.replace(/^[-*•]\s*/, ''));
      continue;
    }
    const flags = SENSITIVE.filter(([, re]) => re.test(line)).map(([name]) => name);
    lines.push({ text: line, kind: kindOf(line), flags });
  }
  const flagged = lines.filter((l) => l.flags.length > 0).length;
  return { ok: true, provider, providerName: PROVIDERS[provider], bytes, lines, notAccessible, flagged };
}

// Everything below touches the page; text from the paste is only ever set as text.
export function mount(doc) {
  const form = doc.getElementById('profile-form');
  const input = doc.getElementById('profile-text');
  const counter = doc.getElementById('profile-bytes');
  const status = doc.getElementById('review-status');
  const list = doc.getElementById('review-lines');
  const missing = doc.getElementById('review-not-accessible');

  const count = () => {
    const n = utf8Length(input.value);
    counter.textContent = `${n.toLocaleString('en-US')} / 4,096 bytes`;
    counter.classList.toggle('over', n > MAX_PROFILE_BYTES);
  };
  input.addEventListener('input', count);
  count();

  form.addEventListener('submit', (event) => {
    event.preventDefault();
    const provider = new FormData(form).get('provider');
    const result = reviewProfile(input.value, provider);
    list.replaceChildren();
    missing.replaceChildren();
    if (!result.ok) {
      status.textContent = MESSAGES[result.error];
      status.className = 'error';
      return;
    }
    status.textContent = result.flagged > 0 ? MESSAGES.flagged : MESSAGES.clean;
    status.className = result.flagged > 0 ? 'warn' : 'ok';
    for (const line of result.lines) {
      const item = doc.createElement('li');
      item.className = `line ${line.kind}${line.flags.length ? ' flagged' : ''}`;
      const tag = doc.createElement('span');
      tag.className = 'kind';
      tag.textContent = line.kind;
      const body = doc.createElement('span');
      body.textContent = line.text;
      item.append(tag, body);
      if (line.flags.length) {
        const why = doc.createElement('span');
        why.className = 'why';
        why.textContent = `looks like: ${line.flags.join(', ')}`;
        item.append(why);
      }
      list.append(item);
    }
    for (const text of result.notAccessible) {
      const item = doc.createElement('li');
      item.textContent = text;
      missing.append(item);
    }
  });
}
