// Reading and clearing the fault codes: one scan reads the OBD code lists, on a Ford or a
// BMW/MINI every known control module over UDS, the freeze frame and the warning light; a clear
// clears the OBD codes and the modules', reads again what it resets and scans again. Drawing
// them is codes.js's.
import { $, errText, sleep } from './ui.js';
import { S, render, toast, pages, hooks } from './frame.js';
import { scanModules, clearModule, rxHex } from './uds.js';
import { adapterLost } from './native.js';
import { decodeVin } from './vin.js';
import { onLinkError, optionalRead } from './connection.js';

// What this module needs of the page that draws the codes comes through the frame's tables
// (the page function, the merged list, the title lists), so the two modules import one way.
const pageCodes = () => pages.codes();
const mergedCodes = () => hooks.mergedCodes();
const titlesLoaded = () => hooks.titlesLoaded();

const TEXT = {
  cleared: 'Fault codes cleared. Scanning again…',
  notCleared: (m) => `Some codes weren't cleared: ${m}`,
};

// `make`: the make of the scan under way, so its progress view keeps its steps even when the
// vehicle information arrives in the middle of it. `failedIn`: a scan whose code read failed is
// not started again by itself on the next draw (a car that stopped answering would otherwise be
// asked over and over); it holds for that connection only, the session in which the read failed.
export const scanning = { make: null, failedIn: null };

// A make picked by hand is for the vehicle it was picked for: on that connection, and on a
// later one to a car with the same VIN. Another car starts from the make of its own VIN.
function pickedForThisCar() {
  const p = S.scanMakeFor;
  if (!p) return true;
  const vin = (S.info && S.info.vin) || null;
  if (p.session === S.session) {
    p.vin ||= vin;
    return true;
  }
  return vin !== null && vin === p.vin;
}

export function scanMake() {
  if (S.scanMake && S.scanMake !== 'auto' && pickedForThisCar()) return S.scanMake;
  const vin = S.info && S.info.vin;
  const make = (vin && decodeVin(vin)?.make) || '';
  if (make.startsWith('Ford')) return 'ford';
  if (make.startsWith('BMW') || make.startsWith('MINI')) return 'bmw';
  return 'obd';
}

export function moduleFor(ecu) {
  return (S.modules || []).find((m) => rxHex(m) === ecu) || null;
}

// ---- Scan ----

// `afterClear`: the scan that follows a clear, which found no list held (the one from before the
// clear is nobody's answer). A scan whose code read fails while a list is held keeps that list on
// show with its own time, and `scanFailed` says when the later scan failed and why, until a scan
// answers.
export async function scanCodes(afterClear = false) {
  const s = S.session;
  if (!s || S.dtcBusy) return;
  const make = scanMake();
  scanning.make = make;
  scanning.failedIn = null;
  let answered = false;
  Object.assign(S, { dtcBusy: true, dtcError: null, dtcNoAnswer: false, scanStep: 'stored', scanProg: null, freeze: null, freezeError: null, freezeTried: true, moduleError: null, modFilter: null });
  const current = () => S.session === s;

  // Only the page area is rewritten at each step; the chrome stays.
  const step = (key) => {
    S.scanStep = key;
    if (!current() || S.page !== 'codes') return;
    $('#page').innerHTML = pageCodes();
    const fill = S.scanProg && $('#page .bar > div');
    if (fill) fill.style.width = `${Math.round(((S.scanProg.i + 1) / S.scanProg.n) * 100)}%`;
  };

  if (S.page === 'codes') render();
  const started = performance.now();
  const titles = titlesLoaded();
  try {
    const dtcs = await s.readDtcs(step);
    if (!current()) return;
    S.dtcs = dtcs;
    answered = true;
    if (make !== 'obd') {
      step('modules');
      try {
        const modules = await scanModules(s, make, (i, n, m) => {
          S.scanProg = { i, n, name: m.name };
          step('modules');
        });
        if (!current()) return;
        S.modules = modules;
        S.modulesMake = make;
      } catch (e) {
        // A link that is gone ends the scan and the connection; anything else is the modules'.
        if (adapterLost(e)) throw e;
        if (!current()) return;
        S.modules = null;
        S.moduleError = errText(e);
      }
    } else {
      S.modules = null;
    }
    step('freeze');
    const freeze = S.dtcs.stored.length ? await optionalRead(s.readFreezeFrame(), s) : { value: null, failed: null };
    if (!current()) return;
    S.freeze = freeze.value;
    S.freezeError = freeze.failed;
    step('status');
    try {
      const status = await s.readStatus();
      if (!current()) return;
      S.status = status;
      S.readFailed.status = null;
    } catch (e) {
      // The warning light keeps its last reading, unless the link is gone or a clear has
      // just turned it off: then it is not read.
      if (adapterLost(e)) throw e;
      if (afterClear && current()) {
        S.status = null;
        S.readFailed.status = errText(e);
      }
    }
    S.scannedAt = Date.now();
    S.scanFailed = null;
    const list = mergedCodes();
    S.openCode = list.length ? list[0].key : null;
  } catch (e) {
    // Errors of a session that has ended are not reported.
    if (current()) {
      scanning.failedIn = s;
      // A failed read is no list: codes never read, or cleared since, are not read now.
      if (!answered && (afterClear || !S.dtcs || e.noAnswer)) {
        Object.assign(S, { dtcs: null, modules: null, dtcError: errText(e), dtcNoAnswer: !!e.noAnswer, openCode: null, scanFailed: null });
      } else if (!answered) {
        S.scanFailed = { at: Date.now(), error: errText(e) };
      }
      // A car that answered with no list is no lost contact: live reading goes on.
      if (!e.noAnswer) onLinkError(e);
    }
  } finally {
    // A fast scan must not flash: the progress view stays at least 900 ms.
    const left = 900 - (performance.now() - started);
    if (left > 0) await sleep(left);
    await titles;
    S.dtcBusy = false;
    if (current()) S.rereading = false;
    scanning.make = null;
    render();
  }
}


// After connecting on a car without a module scan, the snapshots are read once, in the
// background, for the confirmed engine and gearbox codes on show.
export function readFreezeOnce(list) {
  const s = S.session;
  if (!s || S.freeze || S.freezeTried) return;
  if (!list.some((c) => c.kinds.includes('stored') && c.ecu.startsWith('7E'))) return;
  // Written into the connection it began in, and shown only while that is the current one.
  const here = S.connection;
  here.freezeTried = true;
  here.freezeBusy = true;
  optionalRead(s.readFreezeFrame(), s)
    .then((f) => {
      here.freeze = f.value;
      here.freezeError = f.failed;
    })
    .finally(() => {
      here.freezeBusy = false;
      if (S.page === 'codes' && S.connection === here) render();
    });
}


export async function clearCodes(rx) {
  const s = S.session;
  if (!s || S.dtcBusy || S.clearing === s) return;
  const errors = [];
  const make = S.modulesMake;
  const targets = rx ? [moduleFor(rx)] : (S.modules || []).filter((m) => m.present && m.codes.length);
  const obd = !rx || rx === '7E8';
  // The list stays on show, its buttons disabled, until the new scan takes over.
  S.clearing = s;
  render();
  try {
    if (obd) {
      try { await s.clearDtcs(); } catch (e) { errors.push(e); }
    }
    for (const m of targets) {
      // The OBD clear has already cleared the engine module when clearing all.
      if (!m || (!rx && m.rx === 0x7E8)) continue;
      try { await clearModule(s, make, m); } catch (e) { errors.push(e); }
    }
    if (S.session !== s) return;
    const lost = errors.find((e) => adapterLost(e));
    if (lost) {
      onLinkError(lost, s);
      return;
    }
    // Once a clear has been sent, the codes from before it are nobody's answer: not shown on any
    // page or in a report beside the light read after the clear, only "being read again" until
    // the new scan answers. A clear that was refused leaves the codes as they were, and the new
    // scan reads them again all the same.
    Object.assign(S, { dtcs: null, modules: null, freeze: null, freezeError: null, dtcError: null, dtcNoAnswer: false, scanFailed: null, rereading: true });
    render();
    if (errors.length) toast(TEXT.notCleared(errText(errors[0])), 'bad');
    else toast(TEXT.cleared, 'ok');
    if (obd) {
      // What the OBD clear resets is read again, not shown from before: the warning light and
      // the distance since the clear now, the on-board test results at the Readiness page's
      // next visit. An answer that does not come leaves nothing in their place.
      S.monitors = null;
      const status = await optionalRead(s.readStatus(), s);
      if (S.session !== s) return;
      S.status = status.value;
      S.readFailed.status = status.failed;
      const since = s.supported.has(0x31) ? (await optionalRead(s.readPids([0x31]), s)).value : null;
      if (S.session !== s) return;
      S.sinceClear = since && since.has(0x31) ? since.get(0x31).value : null;
    }
  } finally {
    if (S.clearing === s) S.clearing = null;
  }
  scanCodes(true);
}
