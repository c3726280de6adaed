// Recording of live readings and its CSV. A recording is written to Downloads as it is made: its
// first rows open one save in parts, the rows that came since go out as the next part every
// couple of seconds, and Stop sends the last part, which names the file. So the page holds only
// the last seconds of a drive, and a page that dies or a window that closes leaves the rows so
// far on disk (the loader finishes open saves under their names). A part that fails ends that
// save; the rows from then on stay in the page under the lasting Save control. Also: the unsaved
// recordings, the window's close question, and the note of a page loaded again after a crash.
import { isNative, saveText, savePart } from './native.js';
import { $, esc, errText, icon, plural } from './ui.js';
import { S, prefs, render, renderChrome, refreshLive, toast, endToast, modal, closeModal, dialog, ACTIONS, hooks } from './frame.js';
import { PIDS, convert } from './obd.js';
import { textInUnits } from './units.js';

Object.assign(S, { rec: null, lastRec: null, unsavedRecs: [], closing: null });

// How often the rows that came go out as a part.
const WRITE_EVERY_MS = 1500;
// A save with no part for a minute is finished by the loader: while no rows come (paused) an
// empty part keeps it open.
const KEEP_OPEN_MS = 20000;
// The header names each reading's parts from its first answer: it waits this long at most for
// every chosen reading to answer once.
const HEADER_WAIT_MS = 5000;
// Rows per part are cut at about this many characters, so a long text never stops the page.
const PART_CHARS = 1024 * 1024;

// The page's own words.
const INTERRUPTED = 'The save was interrupted. Save it again.';
const FOR_GOOD = ["The page's call is too large to read.", 'Invalid file name.'];
const NOTHING = 'Nothing recorded yet.';
const NO_READING = 'Nothing recorded: the car answered none of the chosen readings.';
const CRASHED = 'The page stopped unexpectedly and was loaded again.';
const CRASH_SAVED = (path) => `The recording so far was saved to ${path}.`;
const writeFailed = (reason) => `The recording stopped being written to Downloads: ${reason} Its rows from now on are kept here until saved.`;
const saveFailed = (rec, reason) => `The recording (${rowsText(rec)}) couldn't be saved: ${reason}`;
const savedText = (rec, path) => `Saved ${plural(rec.written, 'row')} to ${path}`;

let recIds = 0;

// ---- CSV ----

const isNum = (v) => typeof v === 'number' && !Number.isNaN(v);

export function num(value, unit, units = prefs) {
  if (!isNum(value)) return '';
  const v = Math.round(convert(value, unit, units).value * 1000) / 1000;
  return String(Object.is(v, -0) ? 0 : v);
}

const quote = (v) => `"${String(v).replace(/"/g, '""')}"`;
const pad2 = (n) => String(n).padStart(2, '0');

export function csvName(start) {
  const d = new Date(start);
  return `tressidor-log-${d.getUTCFullYear()}${pad2(d.getUTCMonth() + 1)}${pad2(d.getUTCDate())}${pad2(d.getUTCHours())}${pad2(d.getUTCMinutes())}.csv`;
}

// The recording's columns from the rows it has: each reading's first answer names its parts.
// Fixed once the first part goes out, with the units chosen then, so every line of the file
// follows one header.
export function csvColumns(rec, rows = rec.rows, units = prefs) {
  const cols = [];
  for (const pid of rec.pids) {
    const row = PIDS.get(pid);
    if (!row) continue;
    const u = convert(0, row.unit, units).unit;
    let sample;
    for (const [, m] of rows) {
      if (m.has(pid)) { sample = m.get(pid); break; }
    }
    if (row.textOnly) {
      cols.push([row.name, pid, (r) => (r && r.text != null ? textInUnits(r) : '')]);
    } else if (sample && sample.parts) {
      for (const part of Object.keys(sample.parts)) {
        cols.push([`${row.name} - ${part} (${u})`, pid, (r) => (r && r.parts ? num(r.parts[part], row.unit, units) : '')]);
      }
    } else {
      cols.push([`${row.name} (${u})`, pid, (r) => (!r ? '' : r.text != null ? r.text : num(r.value, row.unit, units))]);
    }
  }
  return cols;
}

const headLine = (cols) => ['Time', 'Seconds', ...cols.map((c) => c[0])].map(quote).join(',');

function rowLine(cols, start, [t, m]) {
  const cells = cols.map(([, pid, cell]) => quote(cell(m.get(pid))));
  return [new Date(t).toISOString(), ((t - start) / 1000).toFixed(2), ...cells].join(',');
}

// The whole CSV of a recording's rows at once (a recording's file is the same text, written in
// parts as the rows come).
export function csvText(rec, rows = rec.rows) {
  const cols = csvColumns(rec, rows);
  return [headLine(cols), ...rows.map((r) => rowLine(cols, rec.start, r))].join('\n');
}

// ---- Writing as it goes ----

const rowsText = (rec) => plural(rec.rows.length, 'row');
const heard = (rec) => !!rec.cols || rec.rows.some(([, m]) => m.size);
// Rows recorded so far, written or not.
export const recordedRows = (rec) => rec.taken + rec.rows.length;

// The recording's part of the page drawn again: its toolbar on Live data, the Connect page's
// note, the header's mark elsewhere, and the close dialog while it shows.
function redrawRecording() {
  if (S.page === 'live' && $('#live-main')) refreshLive();
  else if (S.page === 'connect') render();
  else renderChrome();
  if (S.closing) drawClosing();
}

// Runs the recording's writes one after another: a part never overtakes the one before it.
function queued(rec, job) {
  const run = rec.chain.then(job);
  rec.chain = run.catch(() => {});
  return run;
}

// Writes the rows not written yet as the next parts of the recording's save (opening one, with
// the header, when none is open). With `more` the save stays open; without, the last part names
// the file and its path is answered. A part that fails leaves the rows it held and every row
// after it in the page, and the recording is held there until saved again.
async function writeRows(rec, more) {
  if (!rec.cols) rec.cols = csvColumns(rec);
  if (!isNative) {
    // A plain browser saves a whole file at Stop: the rows stay in the page.
    if (more) return undefined;
    const path = await saveText(rec.name, csvText(rec));
    rec.written = rec.rows.length;
    return path;
  }
  const rows = rec.rows;
  rec.rows = [];
  rec.taken += rows.length;
  rec.total = rows.length;
  rec.done = 0;
  let at = 0;
  let from = 0;
  try {
    do {
      from = at;
      let text = rec.part === undefined ? headLine(rec.cols) : '';
      while (at < rows.length && text.length < PART_CHARS) text += '\n' + rowLine(rec.cols, rec.start, rows[at++]);
      const last = !more && at >= rows.length;
      const answer = await savePart(rec.name, text, rec.part, !last);
      rec.sentAt = Date.now();
      rec.written += at - from;
      rec.done = at;
      if (last) {
        rec.part = undefined;
        return answer;
      }
      rec.part = answer;
      if (S.closing) drawClosing();
    } while (at < rows.length);
    return rec.part;
  } catch (e) {
    rec.rows = rows.slice(from).concat(rec.rows);
    rec.taken -= rows.length - from;
    // A later part that fails leaves the loader's save as it was, for that part to come again
    // into the same file; a save the loader no longer knows (it finished it meanwhile) leaves
    // its rows in their file, and the rest start a new one.
    if (errText(e) === INTERRUPTED) {
      rec.part = undefined;
      rec.written = 0;
    }
    rec.held = true;
    throw e;
  }
}

// The recording's clock: the rows that came go out as a part, once the header is known.
function tick(rec) {
  if (S.rec !== rec) {
    // Cleared without Stop (a new connection): it ends as Stop ends it, without a word.
    clearInterval(rec.timer);
    if (!rec.ended) finishRecording(rec);
    return;
  }
  if (rec.held || rec.busy || !isNative || !heard(rec)) return;
  if (!rec.cols && rec.pids.some((p) => !rec.rows.some(([, m]) => m.has(p))) && Date.now() - rec.start < HEADER_WAIT_MS) return;
  if (!rec.rows.length && (rec.part === undefined || Date.now() - rec.sentAt < KEEP_OPEN_MS)) return;
  rec.busy = true;
  queued(rec, () => writeRows(rec, true)).catch((e) => {
    const reason = errText(e);
    holdRecording(rec, writeFailed(reason), reason);
  }).finally(() => { rec.busy = false; });
}

// A recording whose save failed joins the unsaved ones, with its toast.
function holdRecording(rec, text, reason) {
  if (!S.unsavedRecs.includes(rec)) S.unsavedRecs = [...S.unsavedRecs, rec];
  if (rec.toast) endToast(rec.toast);
  const again = FOR_GOOD.includes(reason) ? undefined : { act: 'save-recording', label: 'Save again', data: { rec: rec.id } };
  rec.toast = toast(text, 'bad', again);
  redrawRecording();
}

// Saves one recording, once: a saved one is never saved again, and a save under way is not
// started twice. A recording still running that was held in the page after a failure starts
// writing as it goes again. Resolves false when its rows are left unsaved; it then stays among
// the unsaved recordings, and the failure's toast offers to save that one again.
export function saveRecording(rec) {
  if (rec.saved) return Promise.resolve(true);
  if (rec.saving) return rec.saving;
  rec.saving = (async () => {
    const running = S.rec === rec;
    try {
      const path = await queued(rec, () => writeRows(rec, running));
      S.unsavedRecs = S.unsavedRecs.filter((r) => r !== rec);
      if (rec.toast) endToast(rec.toast);
      rec.toast = null;
      if (running) {
        rec.held = false;
        return true;
      }
      rec.saved = true;
      rec.path = path;
      toast(savedText(rec, path), 'ok');
      return true;
    } catch (e) {
      const reason = errText(e);
      holdRecording(rec, running ? writeFailed(reason) : saveFailed(rec, reason), reason);
      return false;
    } finally {
      rec.saving = null;
      redrawRecording();
    }
  })();
  return rec.saving;
}

// Saves every recording not saved yet, oldest first, and resolves true once none is left unsaved.
export async function saveUnsaved() {
  for (const rec of [...S.unsavedRecs]) await saveRecording(rec);
  return !S.unsavedRecs.length;
}

// Ends the recording under way (saving it as Stop does) and saves every other one not saved yet:
// what must happen before the page goes. True once nothing is left unsaved.
export async function endAndSaveAll() {
  const ending = S.rec;
  await endRecording();
  for (const rec of [...S.unsavedRecs]) if (rec !== ending) await saveRecording(rec);
  return !S.unsavedRecs.length;
}

// Whether a recording has rows left unsaved.
export const unsaved = () => S.unsavedRecs.length > 0;

// Ends a recording as Stop ends it: it becomes the last recording and its save is finished.
function finishRecording(rec, byStop = false) {
  rec.ended = true;
  clearInterval(rec.timer);
  if (!heard(rec)) {
    S.unsavedRecs = S.unsavedRecs.filter((r) => r !== rec);
    if (byStop) toast(rec.rows.length ? NO_READING : NOTHING, 'bad');
    return Promise.resolve(true);
  }
  S.lastRec = rec;
  if (!S.unsavedRecs.includes(rec)) S.unsavedRecs = [...S.unsavedRecs, rec];
  return saveRecording(rec);
}

// Ends the recording under way as Stop ends it: its last part names the file. Resolves false only
// when rows are left unsaved. A recording that holds no reading is dropped; Stop says so, the
// other ends (the connection, a restart, the window's close) drop it without a word.
export function endRecording({ byStop = false } = {}) {
  const rec = S.rec;
  if (!rec) return Promise.resolve(true);
  S.rec = null;
  redrawRecording();
  return finishRecording(rec, byStop);
}

// Starts a recording of the chosen readings; with none chosen there is nothing to record. The
// polling loop appends its rows to `rows`; the clock takes them out as they are written.
function startRecording() {
  const pids = hooks.selected();
  if (!pids.length) return;
  recIds += 1;
  const start = Date.now();
  const rec = {
    id: String(recIds), start, pids, name: csvName(start), rows: [], taken: 0, written: 0,
    cols: null, part: undefined, chain: Promise.resolve(), sentAt: start, held: false, busy: false,
    ended: false, saved: false, saving: null, toast: null, total: 0, done: 0,
  };
  rec.timer = setInterval(() => tick(rec), WRITE_EVERY_MS);
  S.rec = rec;
  refreshLive();
}

// ---- Controls ----

// The button that saves the recordings left unsaved, while there are any: on Live data beside
// Record, and on the Connect page after the link ended.
export function saveButton() {
  const n = S.unsavedRecs.length;
  if (!n) return '';
  return `<button type="button" class="btn" data-act="save-recordings">${icon('download')}${n === 1 ? 'Save recording' : `Save ${n} recordings`}</button>`;
}

export function unsavedText() {
  const list = S.unsavedRecs;
  if (list.length === 1) return `The recording (${rowsText(list[0])}) isn't saved yet.`;
  return `${list.length} recordings aren't saved yet.`;
}

// The Connect page's note of the recordings left unsaved when the link ended.
export function unsavedNote() {
  if (!unsaved()) return '';
  return `<div class="note mt rec-unsaved">${icon('alert')}<span>${esc(unsavedText())}</span><span class="spacer"></span>${saveButton()}</div>`;
}

export const recordingTip = () => `Recording: ${plural(recordedRows(S.rec), 'row')} so far. Open Live data to stop it.`;
export const recordingCount = () => `${recordedRows(S.rec)} rows · ${Math.round((Date.now() - S.rec.start) / 1000)}s`;

// The header's mark of a recording under way, on the pages that do not show its toolbar: the
// recording goes on there, and the user can go back to stop it. It is kept small, beside each
// page's own buttons in the smallest window; its tooltip counts the rows.
export function recordingMark() {
  if (!S.rec || S.page === 'live') return '';
  return `<button type="button" class="pill rec-mark" data-act="go" data-page="live" data-rec-mark title="${esc(recordingTip())}">` +
    '<span class="dot"></span><b>Rec</b></button>';
}

// ---- The window's close ----

// The loader asks this at the window's close and takes its answer at once: true closes the window
// now; "wait" means the close dialog shows while the recordings are saved, and the loader then
// waits on closeDone() for the page's decision. Asked again while it waits, it brings its dialog
// forward.
export function beforeClose() {
  if (S.closing) {
    drawClosing();
    return 'wait';
  }
  if (!S.rec && !S.unsavedRecs.length) return true;
  let decide;
  const decided = new Promise((resolve) => { decide = resolve; });
  const closing = { failed: false, decided, decide };
  S.closing = closing;
  drawClosing();
  endAndSaveAll().then((all) => {
    if (S.closing !== closing) return;
    if (all) closeWindow();
    else {
      closing.failed = true;
      drawClosing();
    }
  });
  return 'wait';
}

// What the loader waits on after "wait": true once the window may close, false when it stays.
export const closeDone = () => (S.closing ? S.closing.decided : Promise.resolve(false));

function closeWindow() {
  const closing = S.closing;
  S.closing = null;
  closeModal();
  if (closing) closing.decide(true);
}

function keepOpen() {
  const closing = S.closing;
  S.closing = null;
  closeModal();
  if (closing) closing.decide(false);
}

// The close dialog, drawn again as the saves move on: while saving, its progress and "Close
// anyway"; after a failure, what is left unsaved and the three ways on.
function drawClosing() {
  const closing = S.closing;
  if (!closing) return;
  const several = S.unsavedRecs.length > 1;
  if (!closing.failed) {
    const rec = [S.lastRec, ...S.unsavedRecs].find((r) => r && r.saving) || S.lastRec;
    const bar = rec && rec.total ? `<progress max="${rec.total}" value="${rec.done}"></progress>` : '<progress></progress>';
    modal(`<h2>Saving ${several ? 'the recordings' : 'the recording'}…</h2><p>The window closes once ${several ? 'they are' : 'it is'} saved in Downloads.</p>${bar}` +
      '<div class="actions"><button type="button" class="btn danger" data-act="close-anyway">Close anyway</button></div>', false);
    return;
  }
  if (!S.unsavedRecs.length) {
    closeWindow();
    return;
  }
  modal(`<h2>Close without ${several ? 'the recordings' : 'the recording'}?</h2><p>${esc(unsavedText())} ${several ? 'Their' : 'Its'} rows are lost if the window closes now.</p>` +
    '<div class="actions"><button type="button" class="btn" data-act="close-keep">Keep open</button>' +
    '<button type="button" class="btn" data-act="close-save">Save again</button>' +
    '<button type="button" class="btn danger" data-act="close-anyway">Close anyway</button></div>', false);
}

// Escape in the close dialog keeps the window open, before the frame's keys see it.
window.addEventListener('keydown', (ev) => {
  if (ev.key !== 'Escape' || !S.closing || !dialog()) return;
  ev.preventDefault();
  ev.stopImmediatePropagation();
  keepOpen();
}, true);

// ---- A page loaded again after a crash ----

// The loader loads the page again with "?crashed", and "&saved=<path>" for each save it finished.
// Said once: the query goes, so a reload does not say it again.
function crashNote() {
  const q = new URLSearchParams(location.search);
  if (!q.has('crashed')) return;
  const lines = [CRASHED, ...q.getAll('saved').map(CRASH_SAVED)];
  history.replaceState(history.state, '', location.pathname);
  modal(`<h2>The page was loaded again</h2>${lines.map((l) => `<p class="crash-note">${esc(l)}</p>`).join('')}` +
    '<div class="actions"><button type="button" class="btn" data-act="close-modal">OK</button></div>');
}
crashNote();

// ---- Registration ----

Object.assign(hooks, { recordingMark });
// The window shell's two questions at the window's close (see beforeClose).
Object.defineProperty(window, '__ZEP_BEFORE_CLOSE__', { value: beforeClose });
Object.defineProperty(window, '__ZEP_CLOSE_DONE__', { value: closeDone });
Object.assign(ACTIONS, {
  record: () => {
    if (!S.rec) return startRecording();
    return endRecording({ byStop: true });
  },
  // A toast's "Save again": its own recording, unless saved since.
  'save-recording': (el) => {
    const rec = S.unsavedRecs.find((r) => r.id === el.dataset.rec);
    return rec ? saveRecording(rec) : undefined;
  },
  'save-recordings': () => saveUnsaved(),
  'close-keep': () => S.closing && keepOpen(),
  'close-anyway': () => S.closing && closeWindow(),
  'close-save': async () => {
    const closing = S.closing;
    if (!closing) return;
    closing.failed = false;
    drawClosing();
    const all = await saveUnsaved();
    // Keep open may have been pressed meanwhile: that close is over.
    if (S.closing !== closing) return;
    if (all) closeWindow();
    else {
      closing.failed = true;
      drawClosing();
    }
  },
});
