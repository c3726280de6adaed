// The Connect page, one connection attempt at a time behind its dialog, the
// first reads of a vehicle, disconnecting, the verdict on adapter errors, and
// the one polling loop bound to the session that started it.
import { isNative, call, log, NativeTransport, adapterLost } from './native.js';
import { $, esc, errText, icon, sleep } from './ui.js';
import { S, perConnection, newConnection, render, renderChrome, refreshLive, modal, closeModal, toast, endToast, pages, ACTIONS, hooks, keepingFocus, dialog, focusDialog, setDismissable } from './frame.js';
import { Session } from './elm.js';
import { DemoTransport } from './demo.js';
import { gauges, minis, selected, paint } from './live.js';
import { endRecording, unsavedNote } from './recording.js';

Object.assign(S, {
  session: null,
  transport: null,
  conn: null,
  connecting: null,
  ports: null,
  portsBusy: false,
  wifi: '192.168.0.10:35000',
  loop: false,
  hz: 0,
  noReadings: false,
  // The adapter log of the connection or attempt under way, else of the last one: the log of a
  // car that would not connect is the one a user wants to save.
  adapterLog: [],
});

perConnection({
  values: () => new Map(),
  hist: () => new Map(),
  // PID -> when the loop last asked for it, and when the car last answered it: a reading whose
  // last answer is old is shown as not read (live.js).
  askedAt: () => new Map(),
  heardAt: () => new Map(),
  paused: false,
  // The loop paused itself when the car stopped answering: its readings then go stale as ever.
  contactLost: false,
  status: null,
  fuelType: null,
  odo: null,
  sinceClear: null,
  info: null,
  // Which of the first reads have ended, answered or not: a read that has ended never shows as
  // still under way; one the car answered without a value shows as not reported.
  firstReads: () => ({ status: false, info: false, dtcs: false }),
  // The sentence of the last status and vehicle-information reads that failed (a time-out, an
  // adapter error), else null: a read that failed is shown as not read, never as not reported.
  readFailed: () => ({ status: null, info: null }),
  // The recording and the open graph of the live screen are the last car's too.
  rec: null,
  expanded: null,
});

export const STEPS = [
  ['open', 'Opening the adapter'],
  ['reset', 'Waking the adapter'],
  ['search', 'Finding how your car talks'],
  ['pids', 'Reading what your car supports'],
];

const HISTORY = 900;

// ---- Connect page ----

function portArea() {
  if (!isNative) {
    return `<div class="note">${icon('info')}<span>Real adapters work in the Tressidor Diagnostics app. This preview can only run the demo van.</span></div>`;
  }
  if (S.ports === null || S.portsBusy) {
    return '<div class="row-flex muted"><span class="spin"></span><span>Looking for adapters…</span></div>';
  }
  if (!S.ports.length) {
    return `<div class="empty">${icon('usb')}<b>No adapters found</b><span>Plug a USB adapter in, or pair a Bluetooth adapter in your computer's settings first, then refresh.</span></div>`;
  }
  const rows = S.ports.map((p) => {
    const bt = p.kind === 'bluetooth';
    return `<button type="button" class="port${p.likely ? ' likely' : ''}" data-act="connect" data-kind="serial" data-target="${esc(p.name)}" data-label="${esc(p.label)}">` +
      `<span class="opt-icon${bt ? ' blue' : ''}">${icon(bt ? 'bluetooth' : 'usb')}</span>` +
      `<span class="meta"><b>${esc(p.label)}</b><span class="mono">${esc(p.name)}</span></span>` +
      (p.likely ? '<span class="badge ok">OBD adapter</span>' : '') +
      '</button>';
  });
  return `<div class="ports">${rows.join('')}</div>`;
}

function optHead(iconName, tint, heading, line, extra = '') {
  return `<div class="opt-head"><span class="opt-icon${tint ? ' ' + tint : ''}">${icon(iconName)}</span>` +
    `<div><h2>${heading}</h2><p class="muted">${line}</p></div>${extra}</div>`;
}

export function pageConnect() {
  const off = isNative ? '' : ' disabled';
  const refresh = isNative
    ? `<span class="spacer"></span><button type="button" class="btn sm ghost" title="Refresh" data-act="ports">${icon('refresh')}</button>`
    : '';
  return '<div class="card hero"><h2>Let\'s see what your car is saying.</h2>' +
    '<p>Ferranox reads live engine data, fault codes and emissions tests from any petrol car since 2001 and diesel since 2004, through a standard OBD adapter.</p>' +
    '<ol class="steps"><li>Plug in under the dash</li><li>Ignition on</li><li>Connect</li></ol></div>' +
    unsavedNote() + '<div class="grid g3 mt">' +
    `<div class="card opt">${optHead('usb', '', 'USB or Bluetooth', 'OBDLink, ELM327 and compatible adapters.', refresh)}${portArea()}</div>` +
    `<div class="card opt">${optHead('wifi', 'blue', 'WiFi adapter', "Join the adapter's WiFi network first.")}` +
    `<input class="field mono" id="wifi" spellcheck="false" value="${esc(S.wifi)}"${off}>` +
    `<button type="button" class="btn" data-act="connect-wifi"${off}>${icon('wifi')}Connect over WiFi</button>` +
    '<p class="hint">Most WiFi adapters use 192.168.0.10, port 35000.</p></div>' +
    `<div class="card opt">${optHead('van', 'violet', 'Demo van', 'No car needed.')}` +
    '<p class="muted">Try every screen with a simulated 2019 diesel van: live gauges, DPF readings, real-style fault codes and readiness tests.</p>' +
    `<span class="spacer"></span><button type="button" class="btn primary" data-act="connect" data-kind="demo" data-label="Demo van">${icon('play')}Start the demo</button></div>` +
    '</div>';
}

function redrawConnect() {
  if (S.page === 'connect') keepingFocus(() => { $('#page').innerHTML = pageConnect(); });
}

export async function loadPorts() {
  S.portsBusy = true;
  redrawConnect();
  try {
    const ports = await call('adapter_ports');
    S.ports = Array.isArray(ports) ? ports : [];
  } catch (e) {
    S.ports = [];
    toast(errText(e), 'bad');
  }
  S.portsBusy = false;
  redrawConnect();
}

// ---- Connection attempt ----

// The look of each step: its class and its marker. The step under way spins; the step
// that failed is marked as failed, so the user sees where the attempt stopped.
function stepLook(c, i, k) {
  if (i < k) return ['s done', icon('check')];
  if (i > k) return ['s', ''];
  return c.error ? ['s failed', icon('x')] : ['s on', '<span class="spin"></span>'];
}

function connectTail(c) {
  if (!c.error) return '';
  return `<div class="err">${esc(c.error)}</div>` +
    '<div class="actions"><button type="button" class="btn" data-act="close-modal">Close</button>' +
    '<button type="button" class="btn primary" data-act="retry">Try again</button></div>';
}

// The dialog is drawn once per attempt and then updated in place: drawn afresh at every
// step it would restart its fade-in each time, and the progress would flicker.
export function connectModal() {
  const c = S.connecting;
  if (!c) return;
  const k = STEPS.findIndex(([key]) => key === c.current);
  const head = c.error ? "Couldn't connect" : 'Connecting…';
  const box = dialog();
  const steps = box && box.querySelector('.connect-steps');
  if (!steps) {
    const rows = STEPS.map(([, label], i) => {
      const [cls, mark] = stepLook(c, i, k);
      return `<div class="${cls}"><span class="ic" data-mark="${cls}">${mark}</span><span>${esc(label)}</span></div>`;
    });
    modal(`<h2>${head}</h2><p>${esc(c.label)}</p><div class="stepper connect-steps">${rows.join('')}</div>` +
      `<div class="connect-tail" data-error="${esc(c.error || '')}">${connectTail(c)}</div>`, !!c.error);
    return;
  }
  box.querySelector('h2').textContent = head;
  box.querySelector('p').textContent = c.label;
  [...steps.children].forEach((row, i) => {
    const [cls, mark] = stepLook(c, i, k);
    if (row.className !== cls) row.className = cls;
    const ic = row.querySelector('.ic');
    if (ic.dataset.mark !== cls) {
      ic.innerHTML = mark;
      ic.dataset.mark = cls;
    }
  });
  const tail = box.querySelector('.connect-tail');
  if (tail.dataset.error !== (c.error || '')) {
    tail.innerHTML = connectTail(c);
    tail.dataset.error = c.error || '';
  }
  setDismissable(!!c.error);
  focusDialog();
}

// The close of the last link, under way or done: the page never waits for it to draw, but a new
// open waits, so that the two never meet at the adapter.
let closing = Promise.resolve();
const closeLink = (t) => {
  closing = closing.then(() => t.close()).catch(() => { /* the link is gone either way */ });
};

export async function connect(kind, target, label) {
  if (S.connecting && !S.connecting.error) return;
  S.connecting = { kind, target, label, current: 'open', error: null };
  S.adapterLog = [];
  connectModal();
  let transport = null;
  let opened = null;
  let session;
  try {
    if (kind === 'demo') {
      transport = new DemoTransport();
    } else {
      transport = new NativeTransport();
      await closing;
      opened = await transport.open(kind, target);
    }
    session = new Session(transport);
    S.adapterLog = session.log;
    await session.init((key) => {
      if (!S.connecting) return;
      S.connecting.current = key === 'done' ? 'pids' : key;
      connectModal();
    });
  } catch (e) {
    if (transport && kind !== 'demo') closeLink(transport);
    if (S.connecting) {
      S.connecting.error = errText(e);
      connectModal();
    }
    return;
  }
  S.session = session;
  S.transport = transport;
  S.conn = { kind, target, label, baud: opened && opened.baud != null ? opened.baud : null };
  S.connecting = null;
  // Nothing of the last car carries over: its readings, its reads, its scan and how it was shown.
  S.connection = newConnection();
  closeModal();
  S.page = 'overview';
  render();
  log(`connected: ${kind} ${session.protocolName} ${session.ident}`);
  loadBasics();
}

// An optional read gives its value and its failure together: { value, failed, error }, where
// `failed` is the failure's sentence (null when the read ended with an answer, the value then
// null or empty when the car answered with nothing) and `error` the failure itself. A link that
// is gone ends the connection at once, with the failure's own sentence.
export function optionalRead(p, session) {
  return Promise.resolve(p).then(
    (value) => ({ value: value ?? null, failed: null, error: null }),
    (e) => {
      if (adapterLost(e)) onLinkError(e, session);
      return { value: null, failed: errText(e), error: e };
    },
  );
}

// Each read is kept only while its session is still the current one, so a read that was in
// flight at a disconnect leaves nothing in the next connection's state.
export async function loadBasics() {
  const s = S.session;
  if (!s) return;
  // Written into the connection it began in, and only while that is the current one.
  const here = S.connection;
  const over = () => S.session !== s || S.connection !== here;

  const status = await optionalRead(s.readStatus(), s);
  if (over()) return;
  here.status = status.value;
  here.readFailed.status = status.failed;
  here.firstReads.status = true;
  // The Readiness page says "Checking…" until this read has ended.
  if (S.page === 'readiness') render();

  const basics = [0x51, 0xa6, 0x31].filter((p) => s.supported.has(p));
  if (basics.length) {
    const { value: got } = await optionalRead(s.readPids(basics), s);
    if (over()) return;
    if (got) {
      const value = (p) => (got.has(p) ? got.get(p).value : null);
      here.fuelType = value(0x51);
      here.odo = value(0xa6);
      here.sinceClear = value(0x31);
    }
  }

  // Each information type is a read of its own: a VIN that came is kept whatever befell the
  // calibration ids after it. `readFailed.info` is the VIN's failure (the VIN is what the
  // Overview, the make and the module scan go by); the others' are in the info's `failed`.
  const info = await optionalRead(s.readVehicleInfo(), s);
  if (over()) return;
  here.info = info.value;
  here.readFailed.info = info.failed ?? info.value?.failed?.vin ?? null;
  here.firstReads.info = true;

  const dtcs = await optionalRead(s.readDtcs(), s);
  if (over()) return;
  here.dtcs = dtcs.value;
  // A car that answered none of the code requests is told as such; any other failure is read
  // again when the Fault codes page is opened.
  if (dtcs.error && dtcs.error.noAnswer) Object.assign(here, { dtcError: dtcs.failed, dtcNoAnswer: true });
  here.firstReads.dtcs = true;
  if (here.dtcs) {
    here.scannedAt = Date.now();
    const merged = typeof hooks.mergedCodes === 'function' ? hooks.mergedCodes() : [];
    here.openCode = merged && merged.length ? merged[0].key : null;
  }

  if (['overview', 'codes', 'readiness', 'info'].includes(S.page)) render();
  else renderChrome();
}

export async function disconnect(message) {
  const t = S.transport;
  // A recording under way ends as Stop ends it, and is saved: a drive recorded up to a lost
  // link is exactly what the user wants to keep.
  const saving = endRecording();
  S.session = null;
  S.transport = null;
  S.conn = null;
  S.page = 'connect';
  S.ports = null;
  S.hz = 0;
  S.noReadings = false;
  // The Connect page comes at once: the close goes on behind it, and the next open waits for it.
  if (t) closeLink(t);
  render();
  if (message) toast(message, 'bad');
  // The Connect page came before the recording's save ended: it offers the save again when that
  // failed.
  await saving;
  if (!S.session) redrawConnect();
}

// The toast that asks for Resume after a lost contact; ensureLoop ends it.
let pauseToast = null;

// `session`, when given, is the session the failed read belonged to: an error of
// a session that has ended is not reported.
export function onLinkError(e, session) {
  if (session !== undefined && session !== S.session) return;
  const m = errText(e);
  if (adapterLost(e)) {
    disconnect(`Lost the adapter: ${m}`);
    return;
  }
  S.paused = true;
  S.contactLost = true;
  // The sentence's own full stop would stand before the bracket's.
  pauseToast = toast(`Lost contact with the car (${m.replace(/\.$/, '')}). Press Resume when it's ready.`, 'bad', { act: 'resume', label: 'Resume' });
  if (S.page === 'live') refreshLive();
  else if (S.page === 'overview') render();
  else paint();
}

// ---- Polling loop ----

export function wanted() {
  const s = S.session;
  if (!s || S.paused || S.dtcBusy) return [];
  const out = [];
  const add = (p) => {
    if (s.supported.has(p) && !out.includes(p)) out.push(p);
  };
  if (S.page === 'overview') {
    for (const g of gauges()) if (typeof g.key === 'number') add(g.key);
    minis().forEach(add);
  } else if (S.page === 'live') {
    selected().forEach(add);
  }
  // A recording's readings are read on every cycle, whatever page is on show, so that none of
  // its rows has holes.
  if (S.rec) S.rec.pids.forEach(add);
  return out;
}

function store(now, pids, got) {
  for (const pid of pids) S.askedAt.set(pid, now);
  for (const [pid, reading] of got) {
    S.values.set(pid, reading);
    S.heardAt.set(pid, now);
    if (typeof reading.value !== 'number' || Number.isNaN(reading.value)) continue;
    let h = S.hist.get(pid);
    if (!h) S.hist.set(pid, (h = []));
    h.push([now, reading.value]);
    if (h.length > HISTORY) h.splice(0, h.length - HISTORY);
  }
}

export async function ensureLoop() {
  // Every control that resumes reading, and the end of the link, draws the page again: the
  // toast's Resume then offers what has been done, or what can no longer be.
  if (pauseToast && (!S.paused || !S.session)) {
    endToast(pauseToast);
    pauseToast = null;
  }
  if (S.loop || !S.session) return;
  S.loop = true;
  const s = S.session;
  let cycles = 0;
  let n = 0; // readings in the current rate window
  let windowStart = performance.now();
  let measured = false; // this run has put a rate in S.hz
  try {
    while (S.session === s) {
      const pids = wanted();
      if (!pids.length) break;
      let got;
      try {
        got = await s.readPids(pids);
      } catch (e) {
        if (S.session === s) onLinkError(e);
        break;
      }
      if (S.session !== s) break;
      const now = Date.now();
      store(now, pids, got);
      // A row holds what this cycle read: a reading the car left unanswered (or that sat out
      // its quiet turn) is an empty cell, never an older answer. A cycle that asked the car
      // nothing (every reading sitting out its turn) read nothing, and adds no row.
      if (S.rec && got.asked !== 0) {
        const row = new Map();
        for (const p of S.rec.pids) if (got.has(p)) row.set(p, got.get(p));
        S.rec.rows.push([now, row]);
      }
      cycles += 1;
      if (cycles % 25 === 0 || (cycles === 1 && !s.supported.has(0x42))) {
        try {
          await s.readVoltage();
        } catch (e) {
          // Only a link that is gone fails the voltage read.
          if (S.session === s) onLinkError(e);
          break;
        }
        if (S.session !== s) break;
      }
      // The rate counts readings that arrived, not requests: a car that answers
      // nothing must not look busy.
      n += got.size;
      const t = performance.now();
      if (t - windowStart > 1200) {
        S.hz = (n * 1000) / (t - windowStart);
        S.noReadings = n === 0;
        measured = true;
        n = 0;
        windowStart = t;
      }
      paint();
      await sleep(S.page === 'overview' ? 120 : 15);
    }
  } finally {
    S.loop = false;
  }
  // The rate is a figure of this loop: once it stops for its session (a page that reads
  // nothing, a scan, a pause) the pill must not go on showing it. A pause keeps "No
  // readings", since nothing has come from the car since and Resume carries on from there.
  if (measured && S.session === s) {
    S.hz = 0;
    if (!S.paused) S.noReadings = false;
    paint();
  }
  // A loop that outlived its session kept the next one from starting; start it now.
  if (S.session && S.session !== s) ensureLoop();
}

// ---- Registration ----

pages.connect = pageConnect;
Object.assign(hooks, { loadPorts, ensureLoop, connect });
Object.assign(ACTIONS, {
  ports: () => loadPorts(),
  connect: (el) => connect(el.dataset.kind, el.dataset.target || '', el.dataset.label),
  'connect-wifi': () => {
    const field = $('#wifi');
    const addr = (field ? field.value : S.wifi).trim();
    S.wifi = addr;
    connect('wifi', addr, `WiFi adapter ${addr}`);
  },
  retry: () => {
    const c = S.connecting;
    if (c) connect(c.kind, c.target, c.label);
  },
  disconnect: () => disconnect(),
  resume: () => {
    S.paused = false;
    S.contactLost = false;
    refreshLive();
  },
});
