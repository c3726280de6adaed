// The page's door into the loader. Inside the loader the window shell places
// its page API on window.__ZEP__; in a plain browser it is absent and the page
// runs as a preview.

import { errText } from './ui.js';

const shell = typeof window !== 'undefined' ? window.__ZEP__ : undefined;

export const isNative = !!(shell && typeof shell.invoke === 'function');

export function call(cmd, args = {}) {
  if (!isNative) return Promise.reject(new Error('Only available in the app.'));
  return shell.invoke(cmd, args);
}

export function on(name, cb) {
  if (!isNative || !shell.event || typeof shell.event.listen !== 'function') return;
  shell.event.listen(name, (payload) => cb(payload));
}

export function log(msg) {
  if (!isNative) return;
  call('app_log', { msg: String(msg) }).catch(() => {});
}

export function openUrl(url) {
  if (!isNative) {
    window.open(url, '_blank', 'noopener');
    return;
  }
  call('open_url', { url }).catch(() => {});
}

// The failures of adapter_send after which the loader keeps its link: its time-outs (a reply
// cut off by its time-out among them), the over-long reply, and the refusals made before any
// exchange. After any other failure (the system's "I/O error", "No route to host", a closed
// socket) the loader has ended the link, whatever the sentence says, and every later send
// answers "Not connected to an adapter.".
export const LINK_KEPT = [
  'No reply from the adapter.',
  'Only part of the answer came before the time ran out, so it was not used. Try again.',
  'Operation timed out',
  'The adapter sent far more than any reply holds (over 64 KiB), so the reply was dropped. If this keeps happening, restart the adapter.',
  'Invalid adapter command.',
  'The adapter is busy.',
];

// The loader's two time-outs: nothing came in time, and part of the answer came without its prompt.
export const [NO_REPLY, CUT_REPLY] = LINK_KEPT;

// Whether a send failed because its time ran out: nothing came, or only part of the answer. The
// adapter answered every command before, so it is the car that did not answer in time.
export const timedOut = (e) => [NO_REPLY, CUT_REPLY].includes(errText(e));

// Words of a sentence that says the link is gone, for the failures that no send marked: an
// adapter that was never opened, or the loader's own answer after it ended the link.
const LOST = /not connected|closed|unplugged|aborted|broken pipe|not configured|no such device/i;

// Whether an error says the adapter link itself is gone (unplugged, closed by the adapter, ended
// by the loader), as against a passing problem with the car or a slow answer.
export const adapterLost = (e) => !!(e && e.linkLost) || LOST.test(errText(e));

// A failed send as an error of its own sentence, marked (not enumerable) when the loader ended
// the link on it.
function sendFailure(e) {
  const text = errText(e);
  const err = new Error(text);
  if (!LINK_KEPT.includes(text)) Object.defineProperty(err, 'linkLost', { value: true });
  return err;
}

// Page transport over the loader's adapter commands. A serial adapter is tried
// at the loader's own list of baud rates unless a rate is given.
export class NativeTransport {
  open(kind, target, baud) {
    return call('adapter_open', { kind, target, baud: baud ?? null });
  }

  async send(cmd, timeout) {
    try {
      return await call('adapter_send', { cmd, timeoutMs: timeout });
    } catch (e) {
      throw sendFailure(e);
    }
  }

  // Closing must never fail the caller: the link is gone either way.
  async close() {
    try { await call('adapter_close', {}); } catch { /* already closed or outside the loader */ }
  }
}

// A page call over 64 MiB is refused by the loader, so a long text goes in parts of at most this
// many UTF-16 code units: even a text of control characters, six bytes each as JSON, stays under.
export const SAVE_PART = 8 * 1024 * 1024;

// The text cut into parts of at most `size` code units, never between the two halves of a
// surrogate pair.
export function textParts(text, size = SAVE_PART) {
  const parts = [];
  for (let at = 0; at < text.length;) {
    let end = Math.min(text.length, at + size);
    const last = text.charCodeAt(end - 1);
    if (end < text.length && last >= 0xd800 && last <= 0xdbff) end -= 1;
    parts.push(text.slice(at, end));
    at = end;
  }
  return parts.length ? parts : [''];
}

// Every file the page saves goes through here. The loader picks a free name in
// Downloads and answers its path; a plain browser downloads it under `name`. A long
// text is handed over in parts that the loader appends to one hidden file, which gets
// its name only with the last part.
export async function saveText(name, contents) {
  if (!isNative) {
    const url = URL.createObjectURL(new Blob([contents], { type: 'text/csv' }));
    const a = document.createElement('a');
    a.href = url;
    a.download = name;
    a.click();
    setTimeout(() => URL.revokeObjectURL(url), 5000);
    return name;
  }
  return savePart(name, contents, undefined, false);
}

// Appends `text` to a save in parts in the loader (opening one when `part` is undefined), cut
// to the call limit. With `more` the save stays open and its token is answered; without, the
// last part names the file and its path is answered. A text that is the whole save goes as one
// plain call.
export async function savePart(name, text, part, more) {
  const parts = textParts(text);
  for (let i = 0; i < parts.length; i++) {
    const args = { name, contents: parts[i] };
    if (part !== undefined) args.part = part;
    const last = i === parts.length - 1;
    if (more || !last) args.more = true;
    const answer = await call('save_text', args);
    if (last && !more) return answer;
    part = answer && answer.part;
    if (typeof part !== 'string') throw new Error('The save was interrupted. Save it again.');
  }
  return part;
}

// The Ferranox account service when no override is stored; the loader's default names the
// same service.
export const DEFAULT_API_BASE = 'https://api.ferranox.com';

// The answer as the page reads it: `data` is the body's JSON value, or an empty object when the
// body is empty or not JSON. The loader hands back a cut, oversize or unfollowed-redirect answer
// with an empty body and its real status, so an empty object alone does not say the service sent
// one: `json` does, true only when the body held JSON. It is not enumerable, so the answer still
// reads as { status, data }.
function answer(status, text) {
  let data = {};
  let json = false;
  if (text) {
    try {
      data = JSON.parse(text);
      json = true;
    } catch { /* not JSON: no data */ }
  }
  return Object.defineProperty({ status, data }, 'json', { value: json });
}

function storedApiBase() {
  try {
    const v = localStorage.getItem('fx.apiBase');
    return typeof v === 'string' && v ? v : DEFAULT_API_BASE;
  } catch {
    return DEFAULT_API_BASE;
  }
}

// One request to the account service, resolving to { status, data } (and `json`, see above)
// whatever the status; it rejects only when no answer came. Inside the loader every request goes
// through the loader (the page may not open connections of its own); a plain browser asks the
// service directly.
export async function apiRequest(method, path, { token, body } = {}) {
  const sent = body ? JSON.stringify(body) : null;
  if (isNative) {
    const res = await call('api_request', { method, path, token: token ?? null, body: sent });
    return answer(res.status, res.body);
  }
  const headers = { 'Content-Type': 'application/json' };
  if (token) headers.Authorization = `Bearer ${token}`;
  const res = await fetch(storedApiBase() + path, { method, headers, body: sent ?? undefined });
  let text = '';
  try { text = await res.text(); } catch { /* cut short: no body */ }
  return answer(res.status, text);
}
