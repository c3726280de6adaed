// The page frame: state, preferences, navigation, rendering of the chrome and the
// current page, the one dialog, toasts and the action table. Screens import from
// here and plug in by adding to `S`, `pages`, `ACTIONS` and `hooks` (see app.js).
import { isNative } from './native.js';
import { $, $$, esc, icon, errText, keyName, readJson, writeStored, isPlainObject, plural } from './ui.js';

// Display preferences. Each stored key overlays its default only when it has the
// right shape, so a hand-edited or older `zep.prefs` can never break the page.
const PREF_DEFAULTS = { speed: 'mph', temp: 'C', pressure: 'bar', selected: null };
const PREF_SHAPES = {
  speed: (v) => v === 'mph' || v === 'kmh',
  temp: (v) => v === 'C' || v === 'F',
  pressure: (v) => v === 'bar' || v === 'psi' || v === 'kPa',
  selected: (v) => v === null || (Array.isArray(v) && v.every(Number.isInteger)),
};

function loadPrefs() {
  const out = { ...PREF_DEFAULTS };
  const stored = readJson('zep.prefs', isPlainObject);
  if (!stored) return out;
  for (const [k, v] of Object.entries(stored)) {
    if (!PREF_SHAPES[k] || PREF_SHAPES[k](v)) out[k] = v;
  }
  return out;
}

export const prefs = loadPrefs();

export function savePrefs() {
  writeStored('zep.prefs', JSON.stringify(prefs));
}

// The page state. The frame owns `page`; every other field belongs to a screen,
// which adds it with its initial value when its module loads. `update` is filled
// by the start-up block, so it exists from the start.
export const S = {
  page: 'connect',
  update: { info: null, pending: null, checking: false, msg: '' },
  // What the current connection has read and shown, in one object made new at each connect
  // (newConnection); its fields are reached as fields of S.
  connection: {},
};

// The fields of one connection and their values at connect: a value, or a function that makes
// one (a Map, an object). Screens declare theirs with perConnection when their module loads.
const PER_CONNECTION = {};
const fresh = (init) => (typeof init === 'function' ? init() : init);

export function perConnection(fields) {
  for (const [k, init] of Object.entries(fields)) {
    PER_CONNECTION[k] = init;
    Object.defineProperty(S, k, {
      get: () => S.connection[k],
      set: (v) => { S.connection[k] = v; },
      enumerable: true,
      configurable: true,
    });
    S.connection[k] = fresh(init);
  }
}

// A reset of everything one connection holds is one assignment of this: a read that keeps the
// object it began with writes nothing into the next connection's.
export function newConnection() {
  return Object.fromEntries(Object.entries(PER_CONNECTION).map(([k, init]) => [k, fresh(init)]));
}

export const NAV = [
  { id: 'overview', label: 'Overview', icon: 'gauge' },
  { id: 'live', label: 'Live data', icon: 'activity' },
  { id: 'codes', label: 'Fault codes', icon: 'alert' },
  { id: 'readiness', label: 'Readiness', icon: 'shield' },
  { id: 'info', label: 'Vehicle info', icon: 'car' },
  { id: 'garage', label: 'Garage', icon: 'robot' },
  { id: 'assistant', label: 'Assistant', icon: 'sparkle' },
  { id: 'account', label: 'Account', icon: 'user' },
  { id: 'settings', label: 'Settings', icon: 'settings' },
];

// Entries that work without a vehicle.
const ALWAYS_ON = new Set(['settings', 'account', 'garage', 'assistant']);
const CENTRED = new Set(['connect', 'account']);
// Pages whose own buttons stand behind the mode pill in the header.
const WITH_BUTTONS = new Set(['codes', 'readiness', 'info']);

// Page id -> function returning the page's HTML text. A page without one is empty.
export const pages = {};

// What the frame asks of the screens; each screen replaces the entries it owns.
export const hooks = {
  loadPorts() {}, // start listing adapter ports (connect page, inside the loader)
  paint() {}, // write the latest live values in place
  ensureLoop() {}, // start the polling loop if it should run
  liveMain: () => '', // HTML text of #live-main
  codeCount: () => 0, // badge of the Fault codes entry
  mergedCodes: () => [], // the fault codes screen's one list of codes
  activeVehicle: () => null,
  vehicleName: () => '',
  isSignedIn: () => false, // given S.account
  headerButtons: {}, // codes, readiness, info -> function giving that page's header buttons
  drawChart() {}, // redraw the live page's big graph
  selected: () => prefs.selected || [], // current selection of live readings
  sendChat() {}, // send one question to the assistant
  connect() {}, // (kind, target, label): one connection attempt
  loadAccount() {}, // load the account at start-up
  accountPending: () => null, // HTML text a page that needs the account shows while none is known
  recordingMark: () => '', // HTML text of the header's mark of a recording under way
  visit: {}, // page id -> function run when the user opens that page from another, before it is drawn
};

const connected = () => !!S.session;

export function titles() {
  switch (S.page) {
    case 'connect':
      return ['Connect your vehicle', 'Plug in, switch the ignition on, then pick your adapter.'];
    case 'overview':
      return ['Overview', S.conn && S.conn.kind === 'demo' ? 'Demo van: every reading is simulated.' : 'Live health at a glance.'];
    case 'live':
      return ['Live data', 'Real-time readings straight from the engine computer.'];
    case 'codes':
      return ['Fault codes', 'Stored, pending and permanent codes in plain English.'];
    case 'readiness':
      return ['Readiness', "The car's own emissions self-tests."];
    case 'info':
      return ['Vehicle info', 'VIN, software IDs and connection details.'];
    case 'garage':
      return ['Garage', 'Your vehicles — shared with the Ferranox phone app.'];
    case 'assistant': {
      const v = hooks.activeVehicle();
      return ['AI assistant', v ? `Answers tailored to ${hooks.vehicleName(v)}.` : 'Your AI mechanic. Pick a vehicle in Garage for tailored answers.'];
    }
    case 'account':
      // Not known yet (or the check failed) is not signed out.
      return ['Account', S.account === null || hooks.isSignedIn(S.account) ? 'Your Ferranox account.' : 'Sign in to sync your garage and AI.'];
    default:
      return ['Settings', 'Units, updates and support tools.'];
  }
}

// The mode pill's rate: decoded readings a second, or why there are none.
export function rateText() {
  if (S.paused) return 'Paused';
  if (S.noReadings) return 'No readings';
  return S.hz ? `${S.hz.toFixed(1)} updates/s` : 'Connected';
}

export function topActions() {
  if (!connected()) return '';
  const mode = S.conn && S.conn.kind === 'demo' ? 'Demo' : 'Live';
  const buttons = WITH_BUTTONS.has(S.page) && hooks.headerButtons[S.page];
  return `<span class="pill on"><span class="dot"></span><b>${mode}</b><span data-hz>${rateText()}</span></span>` +
    `${hooks.recordingMark()}${buttons ? buttons() : ''}`;
}

function navButton(id, label, iconName, disabled, extra = '') {
  const on = S.page === id ? ' class="on"' : '';
  return `<button type="button"${on} data-act="go" data-page="${id}"${disabled ? ' disabled' : ''}>${icon(iconName)}<span>${esc(label)}</span>${extra}</button>`;
}

function connCard() {
  if (!connected()) {
    return '<div class="conn-card"><div class="head"><span class="dot"></span><span>Not connected</span></div>' +
      '<p class="hint">Choose an adapter to begin.</p></div>';
  }
  const s = S.session;
  const volts = s.voltage ? `${s.voltage.toFixed(1)} V` : '–';
  return '<div class="conn-card">' +
    `<div class="head"><span class="dot live-dot"></span><span>${esc(S.conn && S.conn.label)}</span></div>` +
    `<div class="row"><span>Protocol</span><b>${esc(s.protocolName)}</b></div>` +
    `<div class="row"><span>Adapter</span><b>${esc(s.ident || '–')}</b></div>` +
    `<div class="row"><span>Battery</span><b data-rv>${volts}</b></div>` +
    `<button type="button" class="btn sm ghost" data-act="disconnect">${icon('power')}Disconnect</button></div>`;
}

// Each part of the chrome is rewritten only when its HTML changes: rewriting a button between
// the press and the release of the mouse would swallow the user's click.
const written = new WeakMap();
function put(sel, html) {
  const el = $(sel);
  if (written.get(el) === html) return;
  written.set(el, html);
  el.innerHTML = html;
}

function drawChrome() {
  const on = connected();
  let nav = on ? '' : navButton('connect', 'Connect', 'plug', false);
  for (const row of NAV) {
    let badge = '';
    // The codes of a car that is no longer connected count nothing now.
    if (row.id === 'codes' && on && S.dtcs) {
      const n = hooks.codeCount();
      // A bare number beside "Fault codes" would read as all the codes: say what it counts.
      if (n > 0) badge = `<span class="badge bad" title="${esc(plural(n, 'confirmed or pending code'))}">${esc(n)}</span>`;
    }
    nav += navButton(row.id, row.label, row.icon, !on && !ALWAYS_ON.has(row.id), badge);
  }
  put('#nav', nav);
  put('#conn-card', connCard());
  const [title, subtitle] = titles();
  $('#title').textContent = title;
  $('#subtitle').textContent = subtitle;
  put('#top-actions', topActions());
}

// ---- Focus across re-renders ----

// What identifies an element across a re-render: its id, or its action with the data that picks
// its target, and the part of the window it stands in (the sidebar, the main column, the dialog,
// the toasts). An element drawn since with the same ones in the same part is the same control, or
// one doing the same job (the header's Scan again for the one on a card that went).
const PARTS = '.side, .main, #modal-root, #toasts';
// Within a part, the box it was drawn in: a control drawn again there is looked for first.
const SPOTS = '#nav, #conn-card, #top-actions, #page, #modal-root, #toasts';

function identify(el) {
  if (!(el instanceof HTMLElement) || el === document.body) return null;
  const part = el.closest(PARTS) || document.body;
  const spot = el.closest(SPOTS) || part;
  if (el.id) return { el, part, spot, id: el.id };
  if (!el.dataset.act) return null;
  return { el, part, spot, data: JSON.stringify({ ...el.dataset }) };
}

// The element `who` names: itself while it is still there, else one drawn since in its part, an
// enabled one before a disabled one, and one in its own box before one elsewhere.
function findAgain(who) {
  if (!who) return null;
  if (who.el.isConnected && who.part.contains(who.el)) return who.el;
  const found = who.id
    ? [document.getElementById(who.id)].filter((e) => e && who.part.contains(e))
    : $$('[data-act]', who.part).filter((e) => JSON.stringify({ ...e.dataset }) === who.data);
  const rank = (e) => (e.disabled ? 2 : 0) + (who.spot.contains(e) ? 0 : 1);
  return found.sort((a, b) => rank(a) - rank(b))[0] || null;
}

// The focused element and, in a text field, where its caret stands.
function remember(el) {
  const who = identify(el);
  if (who && typeof el.selectionStart === 'number') who.caret = [el.selectionStart, el.selectionEnd];
  return who;
}

function refocus(who) {
  const el = findAgain(who);
  if (!el || el.disabled) return null;
  if (el !== document.activeElement) {
    el.focus({ preventScroll: true });
    if (who.caret) {
      try { el.setSelectionRange(...who.caret); } catch { /* not a text field */ }
    }
  }
  return el;
}

// The focus is nowhere a keyboard user can carry on from: the element that had it has gone
// (the focus falls back to the body), or nothing had it.
function focusLost() {
  const a = document.activeElement;
  return !a || a === document.body || !a.isConnected;
}

const usable = (el) => el instanceof HTMLElement && el.isConnected && !el.disabled && el.matches(FOCUSABLE) &&
  $('.shell').contains(el) && el.getClientRects().length > 0;

// The page's start (its title) and the page area hold the focus where no control has it, and
// Tab goes on from there (tabindex -1: Tab never stops at them).
const pageStart = () => $('#title');
const pageArea = () => $('#page');
const toStart = () => pageStart().focus({ preventScroll: true });
const toArea = () => pageArea().focus({ preventScroll: true });

// The disabled control that had the focus, waiting for its work, while the focus waits for it on
// the page area (its identity); it gets the focus back once enabled again.
let waiting = null;
// The control the frame gave the focus back to in that way, while it holds it.
let givenBack = null;

// The focus is on no control the user chose: on the body, the page's start or area, or on the
// control the frame gave it back to. A screen may then take it to where its work goes on.
export function focusFree() {
  const a = document.activeElement;
  return focusLost() || a === pageArea() || a === pageStart() || (!!givenBack && a === givenBack);
}

// Where the focus goes when the control that had it (`who`) has gone or been disabled, `from`
// being the page on show when it had it: into the dialog on show; to the same control, or the one
// doing its job, where one stands enabled; when its work has taken the user to another page, to
// that page's start; else to the page area, where it waits for the control to be enabled again.
// Never to a control that merely stands near: the next Enter would do what nobody chose there
// (disconnect, remove the next vehicle).
function handOn(who, from) {
  const kept = givenBack === who.el;
  waiting = null;
  givenBack = null;
  if (dialog()) return focusDialog();
  const again = refocus(who);
  if (again && usable(again)) {
    if (kept) givenBack = again;
    return;
  }
  if (from !== drawnPage) return toStart();
  toArea();
  const still = findAgain(who);
  if (still && still.matches(FOCUSABLE)) waiting = who;
}

// After a redraw: the focus stays on the element that had it (`who`, found again when redrawn), is
// handed on when that has gone or been disabled, and goes to the new page's start when the page
// has changed under the page's start or area. On the page area, a control waiting for its work
// has it back once enabled.
function settle(who, from) {
  const el = who.el;
  if (el === pageArea() || el === pageStart()) {
    if (from !== drawnPage) return toStart();
    const back = el === pageArea() && document.activeElement === el && waiting ? findAgain(waiting) : null;
    if (usable(back)) {
      // Given back by the frame, not chosen anew: a screen may still take it on (focusFree).
      back.focus({ preventScroll: true });
      waiting = null;
      givenBack = back;
    }
    return;
  }
  if (el.isConnected && document.activeElement === el && !el.disabled) return;
  handOn(who, from);
}

// Runs `draw`, which rebuilds part of the page, and puts the keyboard focus back on the element
// that had it (Enter on a code card's header must leave focus on that header), or hands it on
// (settle) when that element is gone or disabled. A dialog keeps its own focus (modal).
export function keepingFocus(draw) {
  const active = document.activeElement;
  const who = active && !$('#modal-root').contains(active) ? remember(active) : null;
  const from = drawnPage;
  if (active !== pageArea()) waiting = null;
  if (active !== givenBack) givenBack = null;
  const out = draw();
  if (who) settle(who, from);
  clearOfToasts();
  return out;
}

export function renderChrome() {
  keepingFocus(drawChrome);
}

// A page opens at its top; a re-render of the page on show keeps its place.
let drawnPage = null;

export function render() {
  keepingFocus(() => {
    drawChrome();
    const page = pages[S.page];
    const area = $('#page');
    const top = S.page === drawnPage ? area.scrollTop : 0;
    area.innerHTML = page ? page() : '';
    area.className = CENTRED.has(S.page) ? 'page page-center' : 'page';
    area.tabIndex = -1; // the page area and the title hold the focus where no control has it
    $('#title').tabIndex = -1;
    area.scrollTop = top;
    drawnPage = S.page;
  });
  if (S.page === 'connect' && S.ports === null && isNative) hooks.loadPorts();
  hooks.paint();
  hooks.ensureLoop();
}

export function refreshLive() {
  const main = S.page === 'live' && $('#live-main');
  if (!main) return render();
  keepingFocus(() => { main.innerHTML = hooks.liveMain(); });
  hooks.paint();
  hooks.ensureLoop();
}

// ---- The one dialog ----

const FOCUSABLE = 'button, [href], input, select, textarea, [tabindex]:not([tabindex="-1"])';

// What had the focus when the dialog opened, and the page then on show: it gets the focus back
// on closing, or hands it on as a control that has gone does (handOn).
let opener = null;
let openerPage = null;

export const dialog = () => $('#modal-root .modal');

function focusables(box) {
  return $$(FOCUSABLE, box).filter((e) => !e.disabled && e.getClientRects().length);
}

// Moves the focus into the dialog, unless it is already on one of the dialog's controls:
// the first control, or the dialog itself while it has none.
export function focusDialog() {
  const box = dialog();
  if (!box) return;
  const a = document.activeElement;
  if (a && a !== box && box.contains(a)) return;
  (focusables(box)[0] || box).focus({ preventScroll: true });
}

// Only a dismissable dialog closes on a click on the dimmed area or on Escape.
export function setDismissable(on) {
  const overlay = $('#modal-root .overlay');
  if (!overlay) return;
  if (on) overlay.dataset.act = 'overlay';
  else delete overlay.dataset.act;
}

export function modal(html, dismissable = true) {
  const root = $('#modal-root');
  const shown = dialog();
  // A dialog drawn again in place of itself keeps the focus on the same control.
  const within = shown && shown.contains(document.activeElement) ? remember(document.activeElement) : null;
  if (!shown) {
    opener = identify(document.activeElement);
    openerPage = drawnPage;
  }
  root.innerHTML =
    `<div class="overlay"><div class="modal" role="dialog" aria-modal="true" tabindex="-1">${html}</div></div>`;
  setDismissable(dismissable);
  // The page behind and the toasts take neither focus nor clicks while the dialog shows: a
  // toast's button would act behind the dialog's back. The toasts are hidden meanwhile (app.css),
  // their time standing still.
  $('.shell').inert = true;
  $('#toasts').inert = true;
  runClocks();
  refocus(within);
  // A control that had the focus and is now disabled or gone (the dialog drawn again while it
  // waits) hands it to the dialog itself, not to the first control, where the next Enter acts.
  if (within && !dialog().contains(document.activeElement)) dialog().focus({ preventScroll: true });
  else focusDialog();
}

export function closeModal() {
  const had = !!dialog();
  $('#modal-root').innerHTML = '';
  $('.shell').inert = false;
  $('#toasts').inert = false;
  if (!had) return;
  const back = opener;
  const from = openerPage;
  opener = null;
  openerPage = null;
  runClocks();
  if (!focusLost()) return;
  if (back) handOn(back, from);
  else if (from !== drawnPage) toStart();
  else toArea();
}

// The dialog's keys, from the document's keydown listener; true when the key was used.
// Escape closes a dismissable dialog; Tab and Shift+Tab go round the dialog's controls.
export function dialogKey(ev) {
  const box = dialog();
  if (!box) return false;
  const key = keyName(ev);
  if (key === 'Escape') {
    ev.preventDefault();
    if ($('#modal-root .overlay[data-act="overlay"]')) ACTIONS['close-modal']();
    return true;
  }
  if (key !== 'Tab') return false;
  ev.preventDefault();
  const list = focusables(box);
  if (!list.length) {
    box.focus({ preventScroll: true });
    return true;
  }
  const at = list.indexOf(document.activeElement);
  const next = ev.shiftKey ? (at <= 0 ? list.length - 1 : at - 1) : (at < 0 || at === list.length - 1 ? 0 : at + 1);
  list[next].focus({ preventScroll: true });
  return true;
}

// A toast's text is the page's own words, shown whole, and perhaps texts that came from the
// account service (an e-mail, a vehicle's name, the service's error), which may be of any
// length: such a text is cut when long, so the toast stays small and inside the window, and
// its tooltip holds it whole.
const SERVICE_MAX = 120;

// A service text as a part of a toast's message.
export const serviceText = (text) => ({ service: String(text ?? '') });

// An error's text as a part of a toast's message: the service's when the service wrote it.
export const errPart = (e) => (e && e.fromService ? serviceText(errText(e)) : errText(e));

function toastText(msg) {
  return (Array.isArray(msg) ? msg : [msg]).map((part) => {
    if (!part || typeof part !== 'object') return esc(part);
    const chars = [...part.service];
    if (chars.length <= SERVICE_MAX) return esc(part.service);
    return `<span title="${esc(part.service)}">${esc(chars.slice(0, SERVICE_MAX - 1).join('').trimEnd())}…</span>`;
  }).join('');
}

// More toasts than this at once would stand over the page's controls: the oldest ends first.
const MAX_TOASTS = 3;

// `msg`: a text, or a list of texts and service texts read in order. `action`: the button's
// action and label, and `data` (name -> text) for its action to tell what it acts on. Gives the
// toast, for a screen that ends it once what it says no longer holds.
export function toast(msg, kind = 'ok', action) {
  const el = document.createElement('div');
  el.className = `toast ${kind}`;
  const data = action && action.data ? Object.entries(action.data).map(([k, v]) => ` data-${esc(k)}="${esc(v)}"`).join('') : '';
  el.innerHTML = icon(kind === 'ok' ? 'check' : 'alert') + `<span>${toastText(msg)}</span>` +
    (action ? `<button type="button" class="btn sm" data-act="${esc(action.act)}"${data}>${esc(action.label)}</button>` : '');
  const box = $('#toasts');
  // The same toast again (text, kind and button) takes the place of the one on show.
  for (const t of [...box.children]) {
    if (t.className === el.className && t.innerHTML === el.innerHTML) endToast(t);
  }
  while (box.children.length >= MAX_TOASTS) endToast(box.firstElementChild);
  clocks.set(el, { left: action ? 15000 : 5000, since: 0, timer: null });
  box.appendChild(el);
  clearOfToasts();
  return el;
}

// A toast's time runs only while it shows: not while a dialog shows (the toasts are hidden, and
// come back when it closes), nor while it is folded away for want of room.
const clocks = new WeakMap(); // toast -> { left (ms), since, timer }

function runClocks() {
  const hidden = !!dialog();
  for (const t of $('#toasts').children) {
    const c = clocks.get(t);
    if (!c) continue;
    const shows = !hidden && !t.classList.contains('folded');
    if (shows && c.timer === null) {
      c.since = Date.now();
      c.timer = setTimeout(() => endToast(t), c.left);
    } else if (!shows && c.timer !== null) {
      clearTimeout(c.timer);
      c.timer = null;
      c.left = Math.max(0, c.left - (Date.now() - c.since));
    }
  }
}

// The toasts take at most a third of the page area's height, so that at the smallest window they
// leave most of the page to see: when they would take more, the oldest are folded away and a
// count says how many wait; they unfold as the newer ones go.
function fitToasts() {
  const box = $('#toasts');
  const all = [...box.children];
  for (const t of all) t.classList.remove('folded');
  delete box.dataset.more;
  const room = $('#page').clientHeight / 3;
  for (let n = 1; n < all.length && box.getBoundingClientRect().height > room; n += 1) {
    all[n - 1].classList.add('folded');
    box.dataset.more = plural(n, 'more message');
  }
  // A folded toast's button has no box to hold the focus.
  if (all.some((t) => t.classList.contains('folded') && t.contains(document.activeElement))) toArea();
  runClocks();
}

// A toast goes when its time runs out, or once its button's action has run (the click
// dispatcher ends it): left on show, the button would offer what has already been done.
export function endToast(el) {
  if (!el.isConnected) return;
  const c = clocks.get(el);
  if (c) clearTimeout(c.timer);
  const had = el.contains(document.activeElement);
  el.remove();
  if (had && focusLost()) toArea();
  clearOfToasts();
}

// Room between the toasts and what they would cover.
const TOAST_GAP = 12;

// Toasts stand over the lower right of the page area. The page keeps room at its end as tall as
// the toasts reach into it (--toast-room), so its last controls can be scrolled clear of them,
// and a focused control of the page under them is scrolled clear. Run when toasts come or go,
// the focus moves, the page is drawn or the window changes size. The box of #toasts is its
// toasts' laid-out box, untouched by their entrance animation.
export function clearOfToasts() {
  const area = $('#page');
  const box = $('#toasts');
  if (!area || !box) return;
  fitToasts();
  const stack = box.children.length ? box.getBoundingClientRect() : null;
  const page = area.getBoundingClientRect();
  const room = stack ? Math.max(0, Math.ceil(page.bottom - stack.top + TOAST_GAP)) : 0;
  if (area.style.getPropertyValue('--toast-room') !== `${room}px`) area.style.setProperty('--toast-room', `${room}px`);
  const a = document.activeElement;
  if (!stack || !a || a === area || !area.contains(a)) return;
  const r = a.getBoundingClientRect();
  const top = stack.top - TOAST_GAP;
  if (r.bottom > top && r.top < stack.bottom && r.right > stack.left - TOAST_GAP && r.left < stack.right) {
    area.scrollTop += Math.ceil(r.bottom - top);
  }
}

// Action name -> handler(element, event), run by the one click dispatcher in app.js.
export const ACTIONS = {
  go(el) {
    const from = S.page;
    S.page = el.dataset.page;
    S.search = '';
    if (S.page !== from && hooks.visit[S.page]) hooks.visit[S.page]();
    render();
  },
  'close-modal'() {
    closeModal();
    S.connecting = null;
  },
  overlay(el, ev) {
    // Only the dimmed area closes the dialog; clicks inside it bubble here and stop.
    if (ev.target === el) ACTIONS['close-modal'](el, ev);
  },
};
