// Small page utilities shared by the frame and every screen.
import { ICONS } from './icons.js';

export const $ = (sel, root = document) => root.querySelector(sel);
export const $$ = (sel, root = document) => Array.from(root.querySelectorAll(sel));

const ESCAPES = { '&': '&amp;', '<': '&lt;', '>': '&gt;', '"': '&quot;', "'": '&#39;' };
export function esc(v) {
  if (v === null || v === undefined) return '';
  return String(v).replace(/[&<>"']/g, (c) => ESCAPES[c]);
}

export const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

export const clamp = (v, lo, hi) => Math.max(lo, Math.min(hi, v));

export function errText(e) {
  if (typeof e === 'string') return e;
  if (e && typeof e.message === 'string' && e.message) return e.message;
  return 'Something went wrong.';
}

export function icon(name, cls = '') {
  const body = Object.prototype.hasOwnProperty.call(ICONS, name) ? ICONS[name] : '';
  return `<svg class="i${cls ? ' ' + cls : ''}" viewBox="0 0 24 24" aria-hidden="true">${body}</svg>`;
}

// Local storage may be missing or throw (private mode, storage turned off), and what
// is stored may have been written by an older page or by hand: every read is guarded
// and a value of the wrong shape counts as absent.
export function readStored(key) {
  try {
    const v = window.localStorage.getItem(key);
    return typeof v === 'string' ? v : null;
  } catch {
    return null;
  }
}

export function readJson(key, isShape) {
  const text = readStored(key);
  if (text === null) return null;
  try {
    const v = JSON.parse(text);
    return isShape(v) ? v : null;
  } catch {
    return null;
  }
}

export function writeStored(key, text) {
  try {
    window.localStorage.setItem(key, text);
  } catch {
    // nothing to tell the user: the value simply isn't kept
  }
}

export function removeStored(key) {
  try {
    window.localStorage.removeItem(key);
  } catch {
    // as above
  }
}

// "1 vehicle", "2 vehicles".
export const plural = (n, noun) => `${n} ${noun}${n === 1 ? '' : 's'}`;

export const isPlainObject = (v) => v !== null && typeof v === 'object' && !Array.isArray(v);

// The name of a pressed key. WebKitGTK reports some keys, Shift+Tab among them, with `key`
// "Unidentified" and only the physical key in `code`: the name is then read from `code`.
const KEYS_BY_CODE = { Tab: 'Tab', Escape: 'Escape', Enter: 'Enter', NumpadEnter: 'Enter', Space: ' ' };

export function keyName(ev) {
  if (ev.key && ev.key !== 'Unidentified') return ev.key;
  return KEYS_BY_CODE[ev.code] || ev.key || '';
}
