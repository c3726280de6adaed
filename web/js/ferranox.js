// The Ferranox account client: this device's token, registration, the account,
// the garage sync document, plate look-up and the assistant. Every call goes
// through apiRequest (the loader's proxy, or the service itself in a browser).
// No DOM: the pages that use it live in account.js, garage.js and assistant.js.
import { apiRequest, openUrl, DEFAULT_API_BASE } from './native.js';
import { readStored, writeStored, removeStored, isPlainObject } from './ui.js';

export const TOKEN_KEY = 'fx.token';
const API_BASE_KEY = 'fx.apiBase';

const ERRORS = {
  noDevice: "Couldn't connect to Ferranox. Check your internet connection.",
  failed: 'Something went wrong. Please try again.',
  aiBusy: 'The assistant is busy. Please try again.',
  // An answer that arrived empty, cut short or in a form the page cannot use.
  unreadable: "Ferranox sent an answer that couldn't be read. Please try again.",
  garageUnreadable: "Couldn't read your garage from Ferranox. Please try again.",
  aiUnreadable: "The assistant's answer couldn't be read. Please try again.",
};

function readToken() {
  return readStored(TOKEN_KEY) || null;
}

// The device token in memory; storage only mirrors it, so a page without storage
// still works for this run.
let token = readToken();

function saveToken(t) {
  token = t || null;
  if (token) writeStored(TOKEN_KEY, token);
  else removeStored(TOKEN_KEY);
}

export function apiBase() {
  return readStored(API_BASE_KEY) || DEFAULT_API_BASE;
}

// The service's own message for a failed answer, when it gave a usable one; such an error is
// marked `fromService` (not enumerable), since its text may be of any length.
function serviceError(data, fallback) {
  const msg = isPlainObject(data) ? data.error : undefined;
  if (!(typeof msg === 'string' && msg.trim())) return new Error(fallback);
  return Object.defineProperty(new Error(msg), 'fromService', { value: true });
}

async function ensureDevice() {
  if (token) return;
  const { status, data } = await apiRequest('POST', '/v1/devices');
  const t = isPlainObject(data) ? data.token : undefined;
  if (status >= 400 || typeof t !== 'string' || !t) throw new Error(ERRORS.noDevice);
  saveToken(t);
}

// One request with this device's token. A 401 means the service no longer knows the
// token: forget it, register anew and try exactly once more. `expect`, when given, is
// [test, sentence]: an answer that is not JSON passing the test fails with the sentence,
// so an empty or cut answer is never taken for an empty one.
async function send(method, path, body, retry, fallback, expect) {
  await ensureDevice();
  const res = await apiRequest(method, path, { token, body });
  if (res.status === 401 && retry) {
    saveToken(null);
    return send(method, path, body, false, fallback, expect);
  }
  if (res.status >= 400) throw serviceError(res.data, fallback);
  if (expect && !(res.json && expect[0](res.data))) throw new Error(expect[1]);
  return res.data;
}

function req(method, path, body, expect) {
  return send(method, path, body, true, ERRORS.failed, expect);
}

const absent = (v) => v === undefined || v === null;

// The account object: `user` is null (or left out) for a device linked to nobody.
const isAccount = (d) => isPlainObject(d) && (absent(d.user) || isPlainObject(d.user));
const ACCOUNT = [isAccount, ERRORS.unreadable];

export const isSignedIn = (a) => !!(a && a.user);

export const me = () => req('GET', '/v1/me', undefined, ACCOUNT);
export const register = (email, password) => req('POST', '/v1/auth/register', { email, password }, ACCOUNT);
export const login = (email, password) => req('POST', '/v1/auth/login', { email, password }, ACCOUNT);
export const logout = () => req('POST', '/v1/auth/logout', {}, ACCOUNT);

export function openSite(path) {
  openUrl(apiBase() + path);
}

// Garage: the sync document is shared with the phone app; the vehicle list is written whole,
// so a document read in part must never be taken for an empty garage. `{}` is a garage that
// has never been synced; a `vehicles` entry, when there is one, holds the list as `data`.
function isSyncDocument(d) {
  if (!isPlainObject(d)) return false;
  const v = d.vehicles;
  return absent(v) || (isPlainObject(v) && (absent(v.data) || Array.isArray(v.data)));
}

export const getSync = () => req('GET', '/v1/sync', undefined, [isSyncDocument, ERRORS.garageUnreadable]);
export const putVehicles = (list) => req('PUT', '/v1/sync/vehicles', { data: list });
export const lookupVehicle = (registration) =>
  req('POST', '/v1/vehicles/lookup', { registration }, [(d) => isPlainObject(d) && isPlainObject(d.vehicle), ERRORS.unreadable]);

// The assistant: a registered device is enough, no sign-in needed.
const isReply = (d) => isPlainObject(d) && typeof d.text === 'string' && d.text !== '';

export function ai(contents, retry = true) {
  return send('POST', '/v1/ai', { contents }, retry, ERRORS.aiBusy, [isReply, ERRORS.aiUnreadable]);
}
