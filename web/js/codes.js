// The Fault codes page: the codes that a scan read (codes-scan.js) merged into one list
// with an entry per code and computer. Cards explain each code; the user filters, copies
// and clears.
import { esc, errText, icon, plural } from './ui.js';
import { S, perConnection, render, modal, closeModal, toast, pages, ACTIONS, hooks } from './frame.js';
import { PIDS, describeCodeKind } from './obd.js';
import { ecuName } from './elm.js';
import { statusInfo, FTB, rxHex } from './uds.js';
import EXTRA from './dtc-extra.js';
import { helpFor, polish } from './dtc-help.js';
import { loadTitles, titleLists } from './dtc-titles.js';
import { log } from './native.js';
import { scanCodes, clearCodes, readFreezeOnce, scanning, scanMake, moduleFor } from './codes-scan.js';
import { shown } from './live.js';

// scanStep starts absent. The scan under way and the make chosen outlive a connection.
Object.assign(S, {
  // The session whose clear is under way.
  clearing: null,
  dtcBusy: false,
  scanProg: null,
  scanMake: 'auto',
  scanMakeFor: null,
});

// `dtcs` null is "not read": never read, or, with `dtcError` (the reason), a read that failed.
perConnection({
  dtcs: null,
  dtcError: null,
  // The failed read was a car that answered none of the code requests.
  dtcNoAnswer: false,
  modules: null,
  modulesMake: null,
  moduleError: null,
  modFilter: null,
  freeze: null,
  // Why the last snapshot read failed, when it did: then no card says the car saved none.
  freezeError: null,
  freezeTried: false,
  freezeBusy: false,
  // The last scan's time, its kind tab and its open card.
  scannedAt: null,
  // A later scan whose code read failed while the list of `scannedAt` stayed on show: { at, error }.
  scanFailed: null,
  // A clear went through and its new scan has not ended: the codes are being read again.
  rereading: false,
  codeFilter: null,
  openCode: null,
});

// The four kinds of a code, in the order used everywhere.
export const KIND = {
  stored: { label: 'Confirmed', cls: 'bad', text: 'Confirmed: the car has seen this fault on more than one drive. Confirmed codes usually turn a warning light on.' },
  pending: { label: 'Pending', cls: 'warn', text: 'Pending: seen once so far. If it happens again on the next drive it becomes confirmed, so keep an eye on it.' },
  permanent: { label: 'Permanent', cls: 'violet', text: "Permanent: a scanner can't clear this one. It clears itself once the car has re-tested and confirmed the repair. This is normal." },
  history: { label: 'History', cls: '', text: 'History: failed at some point since codes were last cleared, but not now. Often an old or intermittent fault.' },
};
const KIND_ORDER = Object.keys(KIND);

export const SCAN_STEPS = [
  ['stored', 'Confirmed codes'],
  ['pending', 'Pending codes'],
  ['permanent', 'Permanent codes'],
  ['modules', 'All modules'],
  ['freeze', 'Snapshot data'],
  ['status', 'Warning light'],
];

export const MAKES = [
  ['ford', 'Ford'],
  ['bmw', 'BMW / MINI'],
  ['obd', 'Engine only'],
];

const TABS = [['all', 'All'], ['stored', 'Confirmed'], ['pending', 'Pending'], ['permanent', 'Permanent'], ['history', 'History']];

const TEXT = {
  copyFailed: "Couldn't copy. Select the code and copy it instead.",
  obdOnly: 'Showing engine and gearbox codes. A full scan of every module (ABS, airbags, body and more) is available for Ford and BMW: pick one above if this is one.',
  noCausesGeneric: "We haven't written causes for this code yet.",
  noCausesBmw: "This is BMW's own code number. BMW's wording isn't publicly available, but the module tells you where the fault is.",
  noCausesMaker: "This is the maker's own code, so the exact wording needs their data. The module and fault type above usually point you in the right direction.",
  activeNow: 'Active now: the fault is present at this moment.',
  noFreeze: "The car didn't save a snapshot for this code.",
  freezeOther: (code) => `This module saved its one snapshot with ${code}.`,
  freezeFailed: (m) => `Couldn't read the snapshot: ${m} Press Scan again to try again.`,
  freezeNotRead: 'No snapshot was read for this code.',
  freezeSome: (m) => `Some values of this snapshot couldn't be read: ${m}`,
  notReadHead: "Couldn't read the fault codes",
  noAnswerHead: "The car didn't answer the code request",
  unanswered: (kinds) => `Not supported by this car: ${kinds} (no computer answered that request).`,
  kindsNotRead: (parts) => `Not read: ${parts}. Press Scan again to try again.`,
  someNotReadHead: "Some fault codes couldn't be read",
  noneInRead: 'No codes in the lists that were read',
  notRead: 'Fault codes not read',
  milNoCodesHead: 'Warning light on, but the car listed no codes',
  milCount: (n) => `The car counts ${plural(n, 'confirmed fault')} behind its warning light, but listed none.`,
  milNoCount: 'The car reports its warning light on, but listed no codes.',
  milHint: 'Another module, or a permanent code, may hold them.',
  milShort: (n, listed) => `The car counts ${plural(n, 'confirmed fault')} behind its warning light, but listed ${listed}. Another module, or a permanent code, may hold the others.`,
  clearing: 'Clearing…',
  scanFailed: (f, at) => `The scan at ${hhmm(f.at)} failed: ${f.error} The codes below are from the scan at ${hhmm(at)}.`,
};

export const hhmm = (t) => new Date(t).toLocaleTimeString('en-GB', { hour: '2-digit', minute: '2-digit' });

// A clear of this connection is under way: its buttons, the make choice and Scan again wait.
const clearingNow = () => !!S.session && S.clearing === S.session;
const off = (disabled) => (disabled ? ' disabled' : '');

export const h2 = (n) => (n & 0xFF).toString(16).toUpperCase().padStart(2, '0');
const holds = (c, kind) => c.kinds.includes(kind);
const hasFtb = (c) => c.ftb !== null && c.ftb !== undefined;

// The title lists load on first use; whatever shows titles waits for them. Should
// they fail to load, the screen's own texts stand in.
let titlesFailed = false;
export function titlesLoaded() {
  return loadTitles().then(() => {}, (e) => {
    titlesFailed = true;
    log(`fault-code titles did not load: ${errText(e)}`);
  });
}
const NO_TITLES = { generic: {}, ford: {} };

// Needs the title lists loaded (titlesLoaded). The maker ranges' list is Ford's
// wording, so it is used only for a car taken for a Ford.
export function codeTitle(c) {
  if (c.bmw) return 'BMW fault code';
  if (Object.hasOwn(EXTRA, c.code)) return EXTRA[c.code];
  const { generic, ford } = titleLists() || NO_TITLES;
  if (Object.hasOwn(generic, c.code)) return polish(generic[c.code]);
  if (Object.hasOwn(ford, c.code) && scanMake() === 'ford') return polish(ford[c.code]);
  if (describeCodeKind(c.code).generic) return 'Standard code (description coming soon)';
  return S.modulesMake === 'ford' ? 'Ford-specific code' : 'Manufacturer-specific code';
}


export function modName(ecu) {
  const m = moduleFor(ecu);
  return m ? m.name : ecuName(ecu);
}

export function mergedCodes() {
  const byKey = new Map();
  const add = (code, ecu, kinds, extra) => {
    const key = `${code}@${ecu}`;
    let e = byKey.get(key);
    if (!e) {
      e = { key, code, ecu, kinds: [] };
      byKey.set(key, e);
    }
    if (extra) Object.assign(e, extra);
    for (const k of kinds) if (!e.kinds.includes(k)) e.kinds.push(k);
  };
  if (S.dtcs) {
    for (const kind of ['stored', 'pending', 'permanent']) {
      for (const { code, ecu } of S.dtcs[kind] || []) add(code, ecu, [kind]);
    }
  }
  const modules = S.modules || [];
  for (const m of modules) {
    for (const r of m.codes || []) {
      const s = statusInfo(r.status);
      add(r.code, rxHex(m), s.kinds, { ftb: r.ftb, status: r.status, active: s.active, warning: s.warning, bmw: typeof m.addr === 'number' });
    }
  }
  const list = [...byKey.values()];
  for (const e of list) e.kinds.sort((a, b) => KIND_ORDER.indexOf(a) - KIND_ORDER.indexOf(b));
  const place = (e) => {
    const i = modules.findIndex((m) => rxHex(m) === e.ecu);
    return i < 0 ? 999 : i;
  };
  const first = (e) => (e.kinds.length ? KIND_ORDER.indexOf(e.kinds[0]) : -1);
  // Array sorting is stable, so equal entries keep their insertion order.
  return list.sort((a, b) => place(a) - place(b) || first(a) - first(b));
}

export function scanningView() {
  const make = scanning.make || scanMake();
  const steps = SCAN_STEPS.filter(([k]) => k !== 'modules' || make !== 'obd');
  const at = steps.findIndex(([k]) => k === S.scanStep);
  const prog = S.scanStep === 'modules' && S.scanProg;
  const line = prog
    ? `Checking ${esc(prog.name)} · ${prog.i + 1} of ${prog.n}`
    : 'Asking each module for its fault codes. Keep the ignition on.';
  const row = steps.map(([, label], i) => {
    if (i < at) return `<span class="done">${icon('check')}${esc(label)}</span>`;
    if (i === at) return `<span class="on"><span class="spin"></span>${esc(label)}</span>`;
    return `<span><span class="mark"></span>${esc(label)}</span>`;
  }).join('');
  return '<div class="card scan-card">' +
    `<div class="radar">${icon('scan')}</div>` +
    `<div class="scan-main"><b class="scan-head">Scanning your vehicle…</b><span class="muted">${line}</span>` +
    (prog ? '<div class="bar"><div></div></div>' : '') +
    `<div class="scan-steps">${row}</div></div></div>`;
}

// ---- Page ----

function scanNeeded() {
  // A read that failed is not tried again by itself: the user scans again.
  if (!S.dtcs) return !S.dtcError;
  return scanMake() !== 'obd' && !S.modules && !S.moduleError && scanning.failedIn !== S.session;
}

function summary(list, make) {
  const confirmed = list.filter((c) => holds(c, 'stored')).length;
  const pendingFirst = list.filter((c) => c.kinds[0] === 'pending').length;
  let look;
  if (!S.dtcs) look = ['warn', 'alert', S.dtcNoAnswer ? TEXT.noAnswerHead : TEXT.notReadHead];
  // A lit warning light is never all clear, whatever the lists hold.
  else if (!list.length && S.status && S.status.mil) look = ['warn', 'alert', TEXT.milNoCodesHead];
  // A list or a module whose read failed is no list of none.
  else if (!list.length && someNotRead()) look = ['warn', 'alert', TEXT.someNotReadHead];
  else if (!list.length) look = ['ok', 'check', 'No fault codes'];
  // The head counts what the Confirmed tab counts, and says so.
  else if (confirmed) look = ['bad', 'alert', `${plural(confirmed, 'confirmed fault')} ${confirmed === 1 ? 'needs' : 'need'} attention`];
  else if (pendingFirst) look = ['warn', 'clock', `${plural(pendingFirst, 'pending code')} to watch`];
  else look = ['violet', 'shield', 'Only older codes left'];
  const [cls, ic, head] = look;

  const parts = [];
  if (S.status) parts.push(S.status.mil ? 'Check engine light on' : 'Check engine light off');
  // Codes not read have no module count and no scan time: nothing was scanned.
  if (S.dtcs && S.modules) parts.push(`${plural(S.modules.filter((m) => m.present).length, 'module')} answered`);
  else if (S.dtcs) {
    // The computers that answered the code reads; one that listed a code certainly did.
    const answered = new Set([...(S.dtcs.ecus || []), ...list.map((c) => c.ecu)]);
    parts.push(`${plural(answered.size, 'module')} scanned`);
  }
  if (S.scannedAt && S.dtcs) parts.push(`scanned at ${hhmm(S.scannedAt)}`);
  const makes = MAKES.map(([k, label]) =>
    `<button type="button"${k === make ? ' class="on"' : ''} data-act="scan-make" data-make="${k}"${off(clearingNow())}>${esc(label)}</button>`).join('');
  return '<div class="card scan-card">' +
    `<div class="ring ${cls}">${icon(ic)}</div>` +
    `<div class="scan-main"><b class="scan-head">${esc(head)}</b><span class="muted scan-line">${esc(parts.join(' · '))}</span></div>` +
    `<div class="scan-make"><span class="faint">Scan</span><div class="seg">${makes}</div></div>` +
    '</div>';
}

// The codes are in but their titles are not: a spinner until they are.
let titlesAsked = null;
function waitForTitles() {
  titlesAsked ||= titlesLoaded().then(() => {
    titlesAsked = null;
    if (S.page === 'codes') render();
  });
  return '<div class="card row-flex muted"><span class="spin"></span></div>';
}

export function pageCodes() {
  // After a clear the codes are read again by the clear's own scan, which follows the warning
  // light's read: none is started here meanwhile.
  if (S.dtcBusy || S.rereading || scanNeeded()) {
    // Started after this render, so the progress view is on the page first.
    if (!S.dtcBusy && !S.rereading) setTimeout(scanCodes, 0);
    return scanningView();
  }
  const make = scanMake();
  if (!S.dtcs) {
    return summary([], make) +
      `<div class="card empty warn mt">${icon('alert')}<b>${esc(TEXT.notRead)}</b><span>${esc(S.dtcError || '')}</span>` +
      `<button type="button" class="btn" data-act="scan">${icon('scan')}Scan again</button></div>`;
  }
  const list = mergedCodes();
  readFreezeOnce(list);
  if (list.length && !titleLists() && !titlesFailed) return waitForTitles();

  const countsOf = (codes) => {
    const count = (kind) => codes.filter((c) => holds(c, kind)).length;
    return { all: codes.length, stored: count('stored'), pending: count('pending'), permanent: count('permanent'), history: count('history') };
  };
  const counts = countsOf(list);
  // A tab that a clear or a new scan has emptied is no longer offered; its choice
  // would leave no tab marked and an empty list, so the view goes back to All.
  const offered = (k) => k === 'all' || k === 'stored' || counts[k] > 0;
  if (!offered(S.codeFilter || 'all')) S.codeFilter = 'all';
  const filter = S.codeFilter || 'all';
  // With one module chosen the tabs count what they would show: that module's codes.
  const mine = S.modFilter ? list.filter((c) => c.ecu === S.modFilter) : list;
  const tabCounts = countsOf(mine);
  const items = filter === 'all' ? mine : mine.filter((c) => holds(c, filter));

  let html = summary(list, make);
  if (S.scanFailed) html += `<div class="note warn mt">${icon('alert')}<span>${esc(TEXT.scanFailed(S.scanFailed, S.scannedAt))}</span></div>`;
  const st = S.status;
  if (list.length && st && st.mil && !unread('stored') && S.dtcs.stored.length < st.dtcCount) {
    html += `<div class="note mt">${icon('info')}<span>${esc(TEXT.milShort(st.dtcCount, S.dtcs.stored.length))}</span></div>`;
  }
  const unanswered = unansweredKinds();
  if (unanswered) html += `<div class="note mt">${icon('info')}<span>${esc(TEXT.unanswered(unanswered))}</span></div>`;
  const notRead = unreadKinds();
  if (notRead.length) {
    const parts = notRead.map(([, what, m]) => `${what} (${m.replace(/\.$/, '')})`).join('; ');
    html += `<div class="note warn mt">${icon('alert')}<span>${esc(TEXT.kindsNotRead(parts))}</span></div>`;
  }
  if (S.moduleError) html += `<div class="note mt">${icon('info')}<span>${esc(S.moduleError)}</span></div>`;
  if (S.modules) html += moduleGrid(list);
  else if (make === 'obd') html += `<div class="note mt">${icon('info')}<span>${esc(TEXT.obdOnly)}</span></div>`;

  const clearButton = (enabled) => `<button type="button" class="btn sm danger" data-act="clear"${off(!enabled || clearingNow())}>` +
    (clearingNow() ? `<span class="spin"></span>${esc(TEXT.clearing)}` : `${icon('trash')}Clear all codes`) + '</button>';
  const reportButton = `<button type="button" class="btn sm" data-act="report">${icon('file')}Save report</button>`;
  if (!list.length && S.status && S.status.mil) {
    const n = S.status.dtcCount;
    return html + `<div class="card empty warn mt">${icon('alert')}<b>${esc(n > 0 ? TEXT.milCount(n) : TEXT.milNoCount)}</b>` +
      `<span>${esc(TEXT.milHint)}</span><div class="row-flex">${reportButton}${clearButton(true)}</div></div>`;
  }
  if (!list.length && someNotRead()) return html + `<div class="card empty mt"><b>${esc(TEXT.noneInRead)}</b></div>`;
  if (!list.length) {
    return html + `<div class="card empty mt">${icon('check')}<b>Nothing to report</b><span>None of the modules that answered are reporting a fault.</span></div>`;
  }
  const tabs = TABS.filter(([k]) => offered(k)).map(([k, label]) =>
    `<button type="button"${k === filter ? ' class="on"' : ''} data-act="code-filter" data-f="${k}">${esc(label)} <span class="cnt">${tabCounts[k]}</span></button>`).join('');
  const clearable = counts.stored + counts.pending + counts.history;
  html += '<div class="code-bar mt-l">' +
    `<div class="seg">${tabs}</div>` +
    (S.modFilter ? `<button type="button" class="btn sm ghost" data-act="mod-filter" data-rx="">${icon('x')}${esc(modName(S.modFilter))}</button>` : '') +
    '<span class="spacer"></span>' +
    reportButton + clearButton(clearable > 0) +
    '</div>';
  html += items.length
    ? `<div class="codes">${grouped(items)}</div>`
    : '<div class="card empty"><b>Nothing in this view</b></div>';
  const legend = ['stored', 'pending', 'history'].map((k) => {
    const rest = KIND[k].text.slice(KIND[k].text.indexOf(': ') + 2);
    return `<div><span class="dot${KIND[k].cls ? ' ' + KIND[k].cls : ''}"></span> <b>${esc(KIND[k].label)}</b> ${esc(rest.charAt(0).toUpperCase() + rest.slice(1))}</div>`;
  }).join('');
  return html + `<div class="legend mt">${legend}</div>`;
}

// The code lists no computer answered, as words ("permanent codes"), or '' when every list was
// answered: such a list is not supported by the car, never a list of none.
export function unansweredKinds() {
  const keys = (S.dtcs && S.dtcs.unanswered) || [];
  return keys.map((k) => `${KIND[k].label.toLowerCase()} codes`).join(', ');
}

// The code lists whose own read failed, as [list, words ("pending codes"), the failure's
// sentence]: such a list is not read, never a list of none, while the lists that came show.
export function unreadKinds() {
  const failed = (S.dtcs && S.dtcs.failed) || {};
  return KIND_ORDER.filter((k) => Object.hasOwn(failed, k)).map((k) => [k, `${KIND[k].label.toLowerCase()} codes`, failed[k]]);
}
const unread = (kind) => unreadKinds().some(([k]) => k === kind);

// Whether a code list or a module was not read: the codes shown are then not all the car holds.
export const someNotRead = () => unreadKinds().length > 0 || (S.modules || []).some((m) => m.notRead);

// A module whose read failed is not read: a tile of its own with the reason, never "not fitted".
export function moduleGrid(list) {
  const present = S.modules.filter((m) => m.present);
  const notRead = S.modules.filter((m) => m.notRead);
  const missing = S.modules.length - present.length - notRead.length;
  const line = `${present.length} answered` + (notRead.length ? ` · ${notRead.length} not read` : '') +
    (missing > 0 ? ` · ${missing} not fitted on this vehicle` : '') + '. Click one to see only its codes.';
  const unread = notRead.map((m) => `<div class="card modtile old" title="${esc(m.error || '')}">` +
    `<span class="st">${icon('alert')}</span>` +
    `<span class="meta"><b>${esc(m.name)}</b><small>${esc(m.short || 'Module')} · ${esc(rxHex(m))} · not read</small></span>` +
    `<span class="tag info" title="${esc(m.error || '')}">${icon('info')}</span></div>`).join('');
  const tiles = present.map((m) => {
    const rx = rxHex(m);
    const mine = list.filter((c) => c.ecu === rx);
    const cls = ['card', 'modtile'];
    if (mine.some((c) => holds(c, 'stored') || holds(c, 'pending'))) cls.push('bad');
    else if (mine.length) cls.push('old');
    if (S.modFilter === rx) cls.push('sel');
    return `<button type="button" class="${cls.join(' ')}" data-act="mod-filter" data-rx="${esc(rx)}">` +
      `<span class="st">${mine.length ? `<b>${mine.length}</b>` : icon('check')}</span>` +
      `<span class="meta"><b>${esc(m.name)}</b><small>${esc(m.short || 'Module')} · ${esc(rx)}</small></span>` +
      (m.error ? `<span class="tag info" title="${esc(m.error)}">${icon('info')}</span>` : '') +
      '</button>';
  }).join('');
  return `<div class="sec-title"><h2>Modules</h2><p>${esc(line)}</p></div><div class="modgrid">${tiles}${unread}</div>`;
}

export function grouped(items) {
  if (!S.modules) return items.map(dtcCard).join('');
  let out = '';
  let prev = null;
  for (const c of items) {
    if (c.ecu !== prev) {
      prev = c.ecu;
      const m = moduleFor(c.ecu);
      const n = items.filter((x) => x.ecu === c.ecu).length;
      out += '<div class="mod-head">' +
        `<b>${esc(modName(c.ecu))}</b><span class="faint">${esc((m && m.short) || 'Standard OBD')} · ${esc(c.ecu)}</span>` +
        `<span class="badge">${n}</span>` +
        (m ? `<span class="spacer"></span><button type="button" class="btn sm ghost" data-act="clear-module" data-rx="${esc(c.ecu)}"${off(clearingNow())}>${icon('trash')}Clear this module</button>` : '') +
        '</div>';
    }
    out += dtcCard(c);
  }
  return out;
}

function snapshotRows(snap) {
  const values = snap.values instanceof Map ? [...snap.values] : Object.entries(snap.values || {}).map(([p, r]) => [Number(p), r]);
  return values.map(([pid, r]) => {
    const row = PIDS.get(pid);
    const d = shown(pid, r);
    const text = d.text !== undefined && d.text !== null ? d.text : `${d.main} ${d.unit}`.trim();
    return `<tr><td>${esc(row ? row.name : `PID ${h2(pid)}`)}</td><td>${esc(text)}</td></tr>`;
  }).join('');
}

// Why a confirmed code's card has no snapshot: the read failed or was never made, its computer
// stored its one frame with another code, or its computer gave none.
function snapshotNote(frame) {
  if (S.freezeError) return TEXT.freezeFailed(S.freezeError);
  if (S.freeze === null) return TEXT.freezeNotRead;
  if (frame) return TEXT.freezeOther(frame.code);
  return TEXT.noFreeze;
}

export function dtcCard(c) {
  const open = S.openCode === c.key;
  const kind = c.bmw ? { system: 'BMW module', generic: false, area: null } : describeCodeKind(c.code);
  const help = c.bmw ? null : helpFor(c.code);
  const area = (help && help.area) || kind.area;
  // Each computer that names a code in 02 02 has a frame 0 of its own; the code's card shows its
  // computer's frame, when that frame was stored for this code.
  const frame = (S.freeze || []).find((f) => f.ecu === c.ecu) || null;
  const snap = frame && frame.code === c.code ? frame : null;
  const ftbText = hasFtb(c) ? (Object.hasOwn(FTB, c.ftb) ? FTB[c.ftb] : 'Manufacturer-defined fault type') : null;

  const tags = c.kinds.map((k) => `<span class="badge${KIND[k].cls ? ' ' + KIND[k].cls : ''}">${KIND[k].label}</span>`);
  if (c.active) tags.push('<span class="badge bad">Active now</span>');
  if (ftbText && c.ftb !== 0) tags.push(`<span class="tag strong">${esc(ftbText)}</span>`);
  const where = [area, S.modules ? null : modName(c.ecu)].filter(Boolean).join(' · ');
  if (where) tags.push(`<span class="tag">${esc(where)}</span>`);
  if (c.warning) tags.push(`<span class="tag urgent">${icon('alert')}Warning light</span>`);
  if (snap) tags.push(`<span class="tag">${icon('camera')}Snapshot</span>`);
  if (help && help.urgent && holds(c, 'stored')) tags.push(`<span class="tag urgent">${icon('alert')}Check soon</span>`);

  const head = `<button type="button" class="dtc-head" data-act="toggle-code" data-key="${esc(c.key)}">` +
    `<span class="c${c.kinds[0] ? ' ' + c.kinds[0] : ''}">${esc(c.code)}${hasFtb(c) ? `<small>${h2(c.ftb)}</small>` : ''}</span>` +
    `<span class="dtc-title"><b>${esc(codeTitle(c))}</b><span class="tags">${tags.join('')}</span></span>` +
    icon('chevron', 'chev') + '</button>';
  if (!open) return `<div class="dtc">${head}</div>`;

  let causes;
  if (help) causes = `<ul class="causes">${help.causes.map((t) => `<li>${esc(t)}</li>`).join('')}</ul>`;
  else causes = `<p class="muted">${esc(kind.generic ? TEXT.noCausesGeneric : c.bmw ? TEXT.noCausesBmw : TEXT.noCausesMaker)}</p>`;
  const tip = help && help.tip
    ? `<div class="tip${help.urgent ? ' urgent' : ''} mt">${icon(help.urgent ? 'alert' : 'info')}<span>${esc(help.tip)}</span></div>`
    : '';
  const status = c.kinds.map((k) => `<p class="muted">${esc(KIND[k].text)}</p>`).join('') +
    (c.active ? `<p class="muted">${esc(TEXT.activeNow)}</p>` : '');

  let snapshot;
  if (snap) {
    snapshot = `<table class="table snapshot">${snapshotRows(snap)}</table>` +
      (snap.failed ? `<p class="muted">${esc(TEXT.freezeSome(snap.failed))}</p>` : '');
  }
  else if (S.freezeBusy && holds(c, 'stored')) snapshot = '<p class="muted">Loading snapshot…</p>';
  else if (c.ecu.startsWith('7E') && holds(c, 'stored')) snapshot = `<p class="muted">${esc(snapshotNote(frame))}</p>`;
  else snapshot = '<p class="muted">Snapshots are available for confirmed engine codes.</p>';

  const details = [
    ['Module', `${esc(modName(c.ecu))} <span class="faint mono">${esc(c.ecu)}</span>`],
    ['System', esc(kind.system)],
    ['Code type', kind.generic ? 'Standard (same meaning on every make)' : 'Manufacturer-specific'],
  ];
  if (ftbText) details.push(['Fault type', esc(`${h2(c.ftb)}: ${ftbText}`)]);
  if (c.status !== undefined && c.status !== null) details.push(['Status byte', h2(c.status)]);
  const copy = c.code + (hasFtb(c) ? `-${h2(c.ftb)}` : '');

  return `<div class="dtc open">${head}<div class="dtc-body"><div class="dtc-cols">` +
    `<div><h3>Common causes</h3>${causes}${tip}<h3 class="mt">Status</h3>${status}</div>` +
    `<div><h3>Snapshot when it was stored</h3>${snapshot}` +
    `<h3 class="mt">Details</h3><table class="table details">${details.map(([k, v]) => `<tr><td>${k}</td><td>${v}</td></tr>`).join('')}</table>` +
    `<button type="button" class="btn sm mt" data-act="copy-code" data-code="${esc(copy)}">${icon('copy')}Copy code</button></div>` +
    '</div></div></div>';
}

// ---- Clearing ----

export function clearModal(rx) {
  const one = !!rx;
  const name = one ? modName(rx) : '';
  const items = [
    one ? `Erases the codes stored in the ${esc(name)} module only.` : 'Erases codes in the engine and every module that has them.',
    'Warning lights go off, and come back if the fault is still there.',
  ];
  if (!one || rx === '7E8') items.push('The engine snapshot is erased and the readiness monitors reset, so the car needs normal driving to complete them again.');
  modal(
    `<h2>${one ? `Clear ${esc(name)} codes?` : 'Clear all fault codes?'}</h2>` +
    '<p>Do this after a repair, with the engine off and the ignition on.</p>' +
    `<ul>${items.map((t) => `<li>${t}</li>`).join('')}</ul>` +
    '<div class="actions"><button type="button" class="btn" data-act="close-modal">Cancel</button>' +
    `<button type="button" class="btn danger solid" data-act="confirm-clear" data-rx="${esc(rx || '')}">${icon('trash')}Clear codes</button></div>`,
  );
}

// Where callers find them.
export { scanCodes, clearCodes, scanMake, moduleFor };

// ---- Registration with the frame ----

pages.codes = pageCodes;

Object.assign(ACTIONS, {
  scan() {
    if (!clearingNow()) scanCodes();
  },
  'code-filter'(el) {
    S.codeFilter = el.dataset.f;
    render();
  },
  'toggle-code'(el) {
    S.openCode = S.openCode === el.dataset.key ? null : el.dataset.key;
    render();
  },
  async 'copy-code'(el) {
    const code = el.dataset.code;
    try {
      await navigator.clipboard.writeText(code);
      toast(`${code} copied.`, 'ok');
    } catch {
      toast(TEXT.copyFailed, 'bad');
    }
  },
  clear() {
    clearModal();
  },
  'clear-module'(el) {
    clearModal(el.dataset.rx);
  },
  'confirm-clear'(el) {
    closeModal();
    clearCodes(el.dataset.rx || null);
  },
  'scan-make'(el) {
    if (clearingNow()) return;
    S.scanMake = el.dataset.make;
    S.scanMakeFor = { session: S.session, vin: (S.info && S.info.vin) || null };
    S.dtcs = null;
    S.dtcError = null;
    S.dtcNoAnswer = false;
    S.modules = null;
    render();
  },
  'mod-filter'(el) {
    const rx = el.dataset.rx || '';
    S.modFilter = rx && rx !== S.modFilter ? rx : null;
    render();
  },
});

hooks.mergedCodes = mergedCodes;
hooks.titlesLoaded = titlesLoaded;
hooks.codeCount = () => mergedCodes().filter((c) => c.kinds[0] === 'stored' || c.kinds[0] === 'pending').length;
hooks.headerButtons.codes = () =>
  `<button type="button" class="btn" data-act="scan"${off(S.dtcBusy || clearingNow())}>${icon('scan')}Scan again</button>`;
