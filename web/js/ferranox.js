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

// The service's own message for a failed answer, when it gave a usable one.
function serviceError(data, fallback) {
  const msg = isPlainObject(data) ? data.error : undefined;
  return new Error(typeof msg === 'string' && msg.trim() ? msg : fallback);
}

async function ensureDevice() {
  if (token) return;
  const { status, data } = await apiRequest('POST', '/v1/devices');
  const t = isPlainObject(data) ? data.token : undefined;
  if (status >= 400 || typeof t !== 'string' || !t) throw new Error(ERRORS.noDevice);
  saveToken(t);
}

// One request with this device's token. A 401 means the service no longer knows the
// token: forget it, register anew and try exactly once more.
async function send(method, path, body, retry, fallback) {
  await ensureDevice();
  const { status, data } = await apiRequest(method, path, { token, body });
  if (status === 401 && retry) {
    saveToken(null);
    return send(method, path, body, false, fallback);
  }
  if (status >= 400) throw serviceError(data, fallback);
  return data;
}

function req(method, path, body, retry = true) {
  return send(method, path, body, retry, ERRORS.failed);
}

// An answer that is not an object counts as an account without a user, so the page
// never waits for an account that will not come.
const account = (data) => (isPlainObject(data) ? data : { user: null });

export const isSignedIn = (a) => !!(a && a.user);

export const me = async () => account(await req('GET', '/v1/me'));
export const register = async (email, password) => account(await req('POST', '/v1/auth/register', { email, password }));
export const login = async (email, password) => account(await req('POST', '/v1/auth/login', { email, password }));
export const logout = async () => account(await req('POST', '/v1/auth/logout', {}));

export function openSite(path) {
  openUrl(apiBase() + path);
}

// Garage: the sync document is shared with the phone app; the vehicle list is written whole.
export const getSync = () => req('GET', '/v1/sync');
export const putVehicles = (list) => req('PUT', '/v1/sync/vehicles', { data: list });
export const lookupVehicle = (registration) => req('POST', '/v1/vehicles/lookup', { registration });

// The assistant: a registered device is enough, no sign-in needed.
export function ai(contents, retry = true) {
  return send('POST', '/v1/ai', { contents }, retry, ERRORS.aiBusy);
}
