// The Readiness page (monitors and the Mode 06 test results), the Vehicle info
// page, and the vehicle health report saved as a text file.
import { saveText } from './native.js';
import { esc, errText, icon, plural } from './ui.js';
import { S, prefs, perConnection, render, toast, pages, ACTIONS, hooks } from './frame.js';
import { ecuName } from './elm.js';
import { PIDS, FUEL_TYPES, scaleMonitor } from './obd.js';
import { FTB } from './uds.js';
import { decodeVin } from './vin.js';
import { onLinkError, optionalRead } from './connection.js';
import { shown } from './live.js';
import { fmtDist } from './units.js';
import { mergedCodes, codeTitle, titlesLoaded, modName, KIND, h2, unansweredKinds, unreadKinds, someNotRead, hhmm } from './codes.js';

perConnection({
  monitors: null,
  monBusy: false,
  // The sentence of a Mode 06 read that failed, else null; it is read again at the next visit.
  monitorsFailed: null,
  // A status or vehicle-information read made by this page (at a visit or by Refresh) is under way.
  statusBusy: false,
  infoBusy: false,
  // When the last Refresh failed, while no read since has answered.
  refreshFailedAt: null,
});

const TEXT = {
  checking: 'Reading the readiness monitors.',
  statusFailed: (m) => `${m} Press Refresh to try again.`,
  refreshFailed: (at, m) => `The refresh at ${hhmm(at)} failed: ${m} Press Refresh to try again.`,
  monitorsFailed: (m) => `Couldn't read the detailed test results (Mode 06): ${m} Press Refresh to try again.`,
  someMonitorsFailed: (m) => `Some test results couldn't be read: ${m} Press Refresh to try again.`,
  vinFailed: (m) => `The VIN couldn't be read: ${m} It is read again when you next open this page.`,
  infoFailed: (what, m) => `Not read: ${what} (${m.replace(/\.$/, '')}). They are read again when you next open this page.`,
};

// The vehicle information's fields, what they are called, and the Mode 09 type of each.
const INFO_TYPES = [['vin', 'the VIN', 0x02], ['calIds', 'calibration IDs', 0x04], ['cvns', 'verification numbers', 0x06], ['ecuNames', 'module names', 0x0A]];

// The fields of the vehicle information whose own read failed: field -> sentence.
const infoMissing = () => (S.info && S.info.failed) || {};

// ---- Numbers ----

const GROUPED = new Intl.NumberFormat('en-GB', { maximumFractionDigits: 0 });

// Integers with digit grouping; anything else to four significant digits in its shortest form.
export function fmtNum(n) {
  if (typeof n !== 'number' || !Number.isFinite(n)) return n;
  if (Number.isInteger(n)) return GROUPED.format(n);
  return String(Number(n.toPrecision(4)));
}

// ---- Readiness ----

function banner(st) {
  const n = st.monitors.length;
  const t = st.monitors.filter((m) => !m.complete).length;
  let look;
  if (!n) look = ['warn', 'info', 'No monitors reported', 'The car answered but listed no self-tests.'];
  else if (t) {
    look = ['warn', 'clock', `${t} of ${n} monitors not ready`,
      'Normal driving completes them. This is expected after codes are cleared or the battery is disconnected.'];
  } else look = ['ok', 'check', 'All monitors ready', 'Every self-test the car supports has completed.'];
  const [ring, ic, head, line] = look;
  return `<div class="card banner"><div class="ring ${ring}">${icon(ic)}</div>` +
    `<div><h2>${esc(head)}</h2><p class="muted">${esc(line)}</p></div><span class="spacer"></span>` +
    `<span class="badge">${st.diesel ? 'Diesel engine' : 'Petrol engine'}</span>` +
    (st.mil ? '<span class="badge bad">Warning light on</span>' : '<span class="badge ok">Warning light off</span>') +
    '</div>';
}

function monitorCard(m) {
  const state = (m.complete ? 'Complete' : 'Not complete yet') + (m.continuous ? ' · always running' : '');
  return `<div class="mon ${m.complete ? 'done' : 'todo'}">${icon(m.complete ? 'check' : 'clock')}` +
    `<div><b>${esc(m.name)}</b><div class="muted">${state}</div></div></div>`;
}

export function pageReadiness() {
  const st = S.status;
  if (!st) {
    // Under way, failed, or answered without a status: only the last is "didn't report".
    if (S.statusBusy || !S.firstReads.status) {
      return `<div class="card"><div class="empty"><span class="spin"></span><b>Checking…</b><span>${esc(TEXT.checking)}</span></div></div>`;
    }
    if (S.readFailed.status) {
      const line = S.refreshFailedAt ? TEXT.refreshFailed(S.refreshFailedAt, S.readFailed.status) : TEXT.statusFailed(S.readFailed.status);
      return `<div class="card"><div class="empty warn">${icon('alert')}<b>Couldn't read the readiness monitors</b>` +
        `<span>${esc(line)}</span>` +
        `<button type="button" class="btn" data-act="readiness">${icon('refresh')}Refresh</button></div></div>`;
    }
    return `<div class="card"><div class="empty">${icon('shield')}<b>No readiness data</b>` +
      "<span>This car didn't report its monitors. Press Refresh to try again.</span></div></div>";
  }
  return banner(st) +
    `<div class="monitors mt">${st.monitors.map(monitorCard).join('')}</div>` +
    monitorResults() +
    `<div class="note mt">${icon('info')}<span>Monitors are the car's own tests of its emissions equipment. Only the ones this car supports are shown.</span></div>`;
}

const secTitle = (head, line, badge = '') =>
  `<div class="sec-title"><h2>${head}</h2>${badge}${line ? `<p>${line}</p>` : ''}</div>`;

// A computer's name, on the Vehicle info page and under a test result: its own Mode 09 name,
// else the name of its address.
function computerName(ecu) {
  const own = ((S.info && S.info.ecuNames) || []).find((x) => x.ecu === ecu);
  return own ? own.value : ecuName(ecu);
}

// `r.who`, under the test, is the computer: set only when the results came from more than one.
function resultRow(r) {
  const value = r.raw ? String(r.value) : `${fmtNum(r.value)} ${r.unit}`;
  const range = r.raw ? `${r.min}–${r.max}` : `${fmtNum(r.min)}–${fmtNum(r.max)} ${r.unit}`;
  const who = r.who ? `<small class="res-ecu">${esc(r.who)}</small>` : '';
  return `<tr><td class="mono faint">${esc(r.test)}${who}</td><td><b>${esc(value)}</b></td><td class="muted">${esc(range)}</td>` +
    `<td>${r.pass ? '<span class="badge ok">Pass</span>' : '<span class="badge bad">Outside</span>'}</td></tr>`;
}

export function monitorResults() {
  if (S.monitorsFailed) {
    return secTitle('Test results', '') +
      `<div class="note warn">${icon('alert')}<span>${esc(TEXT.monitorsFailed(S.monitorsFailed))}</span></div>`;
  }
  if (S.monitors === null) {
    if (!S.monBusy) setTimeout(loadMonitors, 0);
    return secTitle('Test results', 'The actual measurements behind the monitors.') +
      '<div class="card row-flex muted"><span class="spin"></span><span>Reading on-board test results…</span></div>';
  }
  if (!S.monitors.length && S.monitors.failed) {
    return secTitle('Test results', '') +
      `<div class="note warn">${icon('alert')}<span>${esc(TEXT.monitorsFailed(S.monitors.failed))}</span></div>`;
  }
  if (!S.monitors.length) {
    return secTitle('Test results', '') +
      `<div class="note">${icon('info')}<span>This car didn't report any detailed test results (Mode 06). Many diesels keep these to themselves.</span></div>`;
  }
  // One card per monitor name, in order of first appearance. An engine with a computer per
  // cylinder bank answers the same test from each, so then every result names its computer.
  // The results are scaled at each draw, so they show in the units chosen now.
  const several = new Set(S.monitors.map((r) => r.ecu)).size > 1;
  const results = S.monitors.map((rec) => ({ ...scaleMonitor(rec, prefs), who: several ? `${computerName(rec.ecu)} · ${rec.ecu}` : '' }));
  const groups = new Map();
  for (const r of results) {
    if (!groups.has(r.name)) groups.set(r.name, []);
    groups.get(r.name).push(r);
  }
  const f = results.filter((r) => !r.pass).length;
  const badge = f > 0 ? `<span class="badge bad">${f} outside limits</span>` : '<span class="badge ok">All within limits</span>';
  const cards = [...groups].map(([name, rs]) =>
    `<div class="card"><h2>${esc(name)}</h2><table class="table"><thead><tr><th>Test</th><th>Value</th><th>Range</th><th></th></tr></thead>` +
    `<tbody>${rs.map(resultRow).join('')}</tbody></table></div>`);
  const some = S.monitors.failed ? `<div class="note warn">${icon('alert')}<span>${esc(TEXT.someMonitorsFailed(S.monitors.failed))}</span></div>` : '';
  return secTitle('Test results', "The actual measurements behind the monitors, each against the car's own pass range.", badge) +
    some + `<div class="grid g2">${cards.join('')}</div>`;
}

// One Mode 06 read per session and per Refresh, and again at the next visit after one that
// failed; a read that failed says so, and a link that is gone ends the connection.
export async function loadMonitors() {
  const s = S.session;
  const here = S.connection;
  if (!s || here.monBusy) return;
  here.monBusy = true;
  const { value: list, failed } = await optionalRead(s.readMonitors(), s);
  here.monBusy = false;
  // A read that outlived its session leaves nothing in the next connection's state.
  if (S.session !== s || S.connection !== here) {
    if (S.page === 'readiness') render();
    return;
  }
  S.monitorsFailed = failed;
  S.monitors = failed ? null : list || [];
  if (S.page === 'readiness') render();
}

export async function refreshReadiness() {
  const s = S.session;
  if (!s) return;
  S.monitors = null;
  S.monitorsFailed = null;
  try {
    const st = await s.readStatus();
    if (S.session === s) {
      S.status = st || null;
      S.readFailed.status = null;
      S.refreshFailedAt = null;
    }
  } catch (e) {
    if (S.session === s) {
      // The last status is not shown as if this read had given it; the page says when it failed.
      S.status = null;
      S.readFailed.status = errText(e);
      S.refreshFailedAt = Date.now();
      onLinkError(e);
    }
  }
  render();
}

// A status or vehicle-information read that failed is made again when the user next opens the
// page that shows it (Readiness, Vehicle info); a failure of the link itself ends the connection.
// `what` names the state it fills and its failure in `S.readFailed`; `busy` its flag.
async function readAgain(what, busy, read, shownOn) {
  const s = S.session;
  const here = S.connection;
  if (!s || here[busy]) return;
  here[busy] = true;
  const { value: got, failed } = await optionalRead(read(s), s);
  here[busy] = false;
  if (S.session !== s || S.connection !== here) return;
  here.readFailed[what] = failed;
  if (!failed) here[what] = got || null;
  if (what === 'status' && !failed) here.refreshFailedAt = null;
  // The VIN's own failure is what the Overview and the make go by.
  if (what === 'info' && here.info) here.readFailed.info = (here.info.failed || {}).vin ?? null;
  if (S.page === shownOn || S.page === 'overview') render();
}

// The vehicle information read again: all of it when none came, else only the types whose own
// read failed, merged with what came before.
function readInfoAgain() {
  const had = S.info;
  const types = had ? INFO_TYPES.filter(([f]) => Object.hasOwn(infoMissing(), f)).map(([, , t]) => t) : undefined;
  if (had && !types.length) return;
  readAgain('info', 'infoBusy', async (s) => {
    const got = await s.readVehicleInfo(types);
    if (!had) return got;
    // Only the types that had failed were asked, so what fails now is all that is missing.
    const merged = Object.fromEntries(INFO_TYPES.map(([f, , t]) => [f, types.includes(t) ? got[f] : had[f]]));
    return Object.defineProperty(merged, 'failed', { value: got.failed, enumerable: false });
  }, 'info');
}

// ---- Vehicle info ----

// Per computer, in order of first appearance (its ids, its name, its answers): calibration ids
// and CVNs.
export function computers() {
  const out = new Map();
  const entry = (ecu) => {
    if (!out.has(ecu)) out.set(ecu, { ecu, calIds: [], cvns: [] });
    return out.get(ecu);
  };
  const info = S.info;
  if (info) {
    for (const x of info.calIds || []) entry(x.ecu).calIds.push(x.value);
    for (const x of info.cvns || []) entry(x.ecu).cvns.push(x.value);
    for (const x of info.ecuNames || []) entry(x.ecu);
  }
  for (const ecu of (S.session && S.session.ecus) || []) entry(ecu);
  return [...out.values()];
}

const has = (v) => v !== null && v !== undefined;
const row = (label, html) => `<tr><td>${esc(label)}</td><td>${html}</td></tr>`;
// A list whose read failed is "Not read", never "–"; what came of it before the failure shows.
const lines = (list, failed) => (list.length ? list.map(esc).join('<br>') + (failed ? '<br><span class="faint">Others not read</span>' : '')
  : failed ? 'Not read' : '–');

function connectedBy() {
  const c = S.conn;
  if (!c) return '';
  if (c.kind === 'demo') return 'Demo';
  if (c.kind === 'wifi') return `WiFi (${c.target})`;
  return c.label + (c.baud ? ` at ${c.baud} baud` : '');
}

export function pageInfo() {
  const s = S.session;
  const miss = infoMissing();
  const vin = S.info && S.info.vin;
  const d = (vin && decodeVin(vin)) || { make: null, country: null, year: null };
  const failed = !vin && !S.infoBusy && S.readFailed.info;
  let vinText = 'Reading…';
  if (vin) vinText = esc(vin);
  else if (failed) vinText = "Couldn't be read";
  else if (!S.infoBusy && (S.info || S.firstReads.info)) vinText = 'Not reported';
  const fuel = has(S.fuelType) ? esc(FUEL_TYPES[S.fuelType] ?? '') : 'Not reported';
  const vinCard = '<div class="card"><h2>Vehicle identification number</h2>' +
    `<div class="vin-big mt">${vinText}</div>` +
    (failed ? `<p class="muted">${esc(TEXT.vinFailed(failed))}</p>` : '') +
    '<table class="table mt">' +
    row('Manufacturer', esc(d.make || 'Unknown')) +
    row('Built in', esc(d.country || 'Unknown')) +
    row('Model year', d.year ? `${esc(d.year)} <span class="faint">(from VIN)</span>` : '<span class="faint">Not encoded by this maker</span>') +
    row('Fuel', fuel) +
    (has(S.odo) ? row('Odometer (engine computer)', esc(fmtDist(S.odo))) : '') +
    '</table></div>';
  const volts = s && s.voltage ? `${s.voltage.toFixed(1)} V` : '–';
  const connCard = '<div class="card"><h2>Connection</h2><table class="table mt">' +
    row('Adapter', esc((s && s.ident) || 'Unknown')) +
    row('Connected by', esc(connectedBy())) +
    row('Protocol', esc(s ? s.protocolName : '')) +
    row('Battery voltage', esc(volts)) +
    row('Readings supported', `${s ? s.livePids().length : 0} live readings`) +
    '</table></div>';
  const modules = computers().map((c) =>
    `<div class="card"><h2>${esc(computerName(c.ecu))}</h2><p class="mono faint">Address ${esc(c.ecu)}</p>` +
    `<table class="table mt">${row('Calibration ID', `<span class="mono">${lines(c.calIds, miss.calIds)}</span>`)}` +
    `${row('Verification number (CVN)', `<span class="mono">${lines(c.cvns, miss.cvns)}</span>`)}</table></div>`);
  const unread = INFO_TYPES.filter(([f]) => f !== 'vin' && miss[f]);
  const note = unread.length && !S.infoBusy
    ? `<div class="note warn">${icon('alert')}<span>${esc(TEXT.infoFailed(unread.map(([, what]) => what).join(', '), miss[unread[0][0]]))}</span></div>`
    : '';
  return `<div class="grid g2">${vinCard}${connCard}</div>` +
    secTitle('Control modules', 'Every module that answered, with its software IDs.') + note +
    `<div class="grid g2">${modules.join('')}</div>`;
}

// ---- Report ----

const pad2 = (n) => String(n).padStart(2, '0');

function stamp(t) {
  return `${pad2(t.getDate())}/${pad2(t.getMonth() + 1)}/${t.getFullYear()}, ` +
    `${pad2(t.getHours())}:${pad2(t.getMinutes())}:${pad2(t.getSeconds())}`;
}

const kindLabel = (k) => (KIND[k] && KIND[k].label) || k;

function codeLine(c) {
  const hasFtb = has(c.ftb);
  const head = (c.code + (hasFtb ? `-${h2(c.ftb)}` : '')).padEnd(10);
  const detail = hasFtb && c.ftb !== 0 ? ` (${Object.hasOwn(FTB, c.ftb) ? FTB[c.ftb] : `type ${h2(c.ftb)}`})` : '';
  return `  ${head} ${codeTitle(c)}${detail}  [${c.kinds.map(kindLabel).join(', ')}]  ${modName(c.ecu)}`;
}

function freezeLine(pid, reading) {
  const d = shown(pid, reading);
  const text = has(d.text) ? d.text : d.main;
  const name = PIDS.has(pid) ? PIDS.get(pid).name : `PID ${h2(pid)}`;
  return `  ${name}: ${text} ${d.unit || ''}`;
}

export function reportText(now = new Date()) {
  const s = S.session;
  const vin = S.info && S.info.vin;
  const d = (vin && decodeVin(vin)) || {};
  const out = [
    'Tressidor Diagnostics report',
    `Created ${stamp(now)}`,
    '',
    `Vehicle: ${d.make || 'Unknown'}${d.year ? ` ${d.year}` : ''}`,
    `VIN: ${vin || (S.readFailed.info || !S.firstReads.info ? 'not read' : 'not reported')}`,
  ];
  if (has(S.odo)) out.push(`Odometer: ${fmtDist(S.odo)}`);
  out.push(`Protocol: ${s ? s.protocolName : 'Unknown'}`, `Adapter: ${(s && s.ident) || ''}`, '');
  // A lit light carries the car's own count of confirmed faults, which the lists may fall short of.
  const noStatus = S.readFailed.status || !S.firstReads.status ? 'not read' : 'not reported';
  const mil = S.status && S.status.mil ? `ON (the car counts ${plural(S.status.dtcCount, 'confirmed fault')})` : 'off';
  out.push(`Check engine light: ${S.status ? mil : noStatus}`);
  if (S.dtcs) {
    const codes = mergedCodes();
    const unread = Array.isArray(S.modules) ? S.modules.filter((m) => m.notRead).length : 0;
    const answered = Array.isArray(S.modules)
      ? ` (${S.modules.filter((m) => m.present).length} modules answered${unread ? `, ${unread} not read` : ''})` : '';
    // A list or a module whose read failed is no list of none: "none" is said only of the lists
    // that came.
    const none = someNotRead() ? 'none in the lists read' : 'none';
    out.push('', `Fault codes: ${codes.length || none}${answered}`, ...codes.map(codeLine));
    const unanswered = unansweredKinds();
    if (unanswered) out.push(`Not supported by this car: ${unanswered} (no answer)`);
    for (const [k, , m] of unreadKinds()) out.push(`${kindLabel(k)} codes: not read (${m})`);
    if (S.scanFailed && S.scannedAt) {
      out.push(`The scan at ${hhmm(S.scanFailed.at)} failed: ${S.scanFailed.error} These codes are from the scan at ${hhmm(S.scannedAt)}.`);
    }
  } else if (S.rereading || S.dtcBusy) {
    // A clear has gone through, or a scan is under way with no list held: no list is the car's.
    out.push('', `Fault codes: being read${S.rereading ? ' again after the clear' : ''}`);
  } else if (S.dtcNoAnswer) {
    out.push('', 'Fault codes: not read (no answer)');
  } else {
    out.push('', `Fault codes: not read${S.dtcError ? ` (${S.dtcError})` : ''}`);
  }
  if (S.status && S.status.monitors && S.status.monitors.length) {
    out.push('', 'Readiness monitors:',
      ...S.status.monitors.map((m) => `  ${m.complete ? 'Complete'.padEnd(12) : 'Not complete'}  ${m.name}`));
  }
  // One block per computer that stored a frame; with more than one, each names its computer.
  const frames = S.freeze || [];
  for (const f of frames) {
    const head = frames.length > 1 ? `${f.code}, ${modName(f.ecu)}` : f.code;
    out.push('', `Freeze frame (${head}):`, ...[...f.values].map(([pid, r]) => freezeLine(pid, r)));
    if (f.failed) out.push(`  Some values not read: ${f.failed}`);
  }
  for (const x of (S.info && S.info.calIds) || []) out.push(`Calibration ID (${ecuName(x.ecu)}): ${x.value}`);
  if (infoMissing().calIds) out.push(`Calibration IDs: not read (${infoMissing().calIds})`);
  return out.join('\n');
}

// A VIN read from the car holds only these characters; anything else saves under "vehicle".
const VIN_NAME = /^[A-HJ-NPR-Z0-9]{17}$/;

export async function saveReport() {
  const vin = S.info && S.info.vin;
  const name = `tressidor-report-${vin && VIN_NAME.test(vin) ? vin : 'vehicle'}.txt`;
  try {
    await titlesLoaded();
    const path = await saveText(name, reportText());
    toast(`Report saved to ${path}`, 'ok');
  } catch (e) {
    toast(errText(e), 'bad');
  }
}

// ---- Registration ----

pages.readiness = pageReadiness;
pages.info = pageInfo;
Object.assign(hooks.visit, {
  readiness() {
    if (S.monitorsFailed) S.monitorsFailed = null; // the next draw with a status reads it again
    if (S.readFailed.status && !S.status) readAgain('status', 'statusBusy', (s) => s.readStatus(), 'readiness');
  },
  info() {
    if ((S.readFailed.info && !S.info) || (S.info && Object.keys(infoMissing()).length)) readInfoAgain();
  },
});
Object.assign(hooks.headerButtons, {
  readiness: () => `<button type="button" class="btn" data-act="readiness">${icon('refresh')}Refresh</button>`,
  info: () => `<button type="button" class="btn" data-act="report">${icon('file')}Save report</button>`,
});
Object.assign(ACTIONS, {
  readiness: () => refreshReadiness(),
  report: () => saveReport(),
});
