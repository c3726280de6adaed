// Recording of live readings and its CSV. A recording is written to Downloads as it is made: its
// first rows open one save in parts, the rows that came since go out as the next part every
// couple of seconds, and Stop sends the last part, which names the file. So the page holds only
// the rows not written yet, and a page that dies or a window that closes leaves the rows so far
// on disk (the loader finishes open saves under their names). A part that fails leaves its save
// as it was: the rows from then on stay in the page under the lasting Save control, and an
// empty part now and then keeps the save open until they can go on into it. A save that has
// grown to the most one file may hold is named as it stands, and the recording goes on in a
// second file.
//
// What held when the file was made whole at Stop holds while it is made in parts: one header,
// true of every line under it (the units are the ones chosen at Record, the columns are fixed
// with the first part, for every file of the recording), every row once and in order, and
// counts that say how many rows are in which file.
import { isNative, saveText, savePart } from './native.js';
import { esc, errText, icon, plural } from './ui.js';
import { S, prefs, render, renderChrome, refreshLive, toast, endToast, ACTIONS, hooks } from './frame.js';
import { PIDS, convert } from './obd.js';
import { textInUnits } from './units.js';

Object.assign(S, { rec: null, lastRec: null, unsavedRecs: [] });

// How often the rows that came go out as a part.
const WRITE_EVERY_MS = 1500;
// The loader finishes a save that gets no part for a minute: while no rows go into one (paused,
// held after a failure, stopped and not saved yet) an empty part keeps it open.
const KEEP_OPEN_MS = 20000;
// The header names each reading's parts from its first answer: it waits this long at most for
// every chosen reading to answer once.
const HEADER_WAIT_MS = 5000;
// Rows per part are cut at about this many characters, so a long text never stops the page.
const PART_CHARS = 1024 * 1024;

// The loader's words.
const INTERRUPTED = 'The save was interrupted. Save it again.';
const TOO_BIG = 'The file would grow past ';
const FOR_GOOD = ["The page's call is too large to read.", 'Invalid file name.'];
// The page's own words.
const NOTHING = 'Nothing recorded yet.';
const NO_READING = 'Nothing recorded: the car answered none of the chosen readings.';
const writeFailed = (reason) => `The recording stopped being written to Downloads: ${reason} Its rows from now on are kept here until saved.`;
const filled = (path, rows) => `The recording filled ${path} with ${plural(rows, 'row')}, as much as one file may hold: it goes on in a new file beside it.`;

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

// Every part a reading of this PID can hold, in its decoder's order (a reading holds those the
// car reports): what the decoder makes of a reply whose support byte names them all. Null for a
// reading of one value.
function allParts(row) {
  if (row.len <= 2) return null;
  const data = new Array(row.len).fill(0);
  data[0] = 0xff;
  const out = row.v(data);
  return out && typeof out === 'object' ? Object.keys(out) : null;
}

// The units a recording is written in: the page's own at Record, copied, since Settings changes
// the page's in place.
const unitsNow = () => ({ speed: prefs.speed, temp: prefs.temp, pressure: prefs.pressure });

// The recording's columns from the rows it has: each reading's first answer names its parts;
// one that has not answered yet gets a column for every part its PID can hold, empty until it
// answers. Header and cells use the same units, the recording's own, so every line of the file
// follows its header.
export function csvColumns(rec, rows = rec.rows, units = rec.units || prefs) {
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
      cols.push([row.name, pid, (r) => (r && r.text != null ? textInUnits(r, units) : '')]);
      continue;
    }
    const answered = sample && sample.parts ? Object.keys(sample.parts) : [];
    const parts = answered.length ? answered : allParts(row);
    if (parts) {
      for (const part of parts) {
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
  const cols = rec.cols || csvColumns(rec, rows);
  return [headLine(cols), ...rows.map((r) => rowLine(cols, rec.start, r))].join('\n');
}

// ---- What is where ----

const heard = (rec) => !!rec.cols || rec.rows.some(([, m]) => m.size);
// Rows recorded so far, written or not.
export const recordedRows = (rec) => rec.taken + rec.rows.length;
// Rows in the page, not written anywhere yet.
export const keptRows = (rec) => rec.rows.length + rec.sending;
// Rows on disk in Downloads: in the recording's named files and in its open save.
export const rowsInDownloads = (rec) => rec.files.reduce((n, f) => n + (f.path ? f.rows : 0), 0) + rec.inSave;

// "Saved 12 rows to a.csv", or, for a recording that went on in more files, each with its rows.
function savedText(rec) {
  const files = rec.files.filter((f) => f.rows);
  if (files.length === 1 && files[0].path) return `Saved ${plural(files[0].rows, 'row')} to ${files[0].path}`;
  const each = files.map((f) => `${f.rows} ${f.path ? `to ${f.path}` : 'to a file whose save was interrupted'}`);
  const list = each.length > 1 ? `${each.slice(0, -1).join(', ')} and ${each.at(-1)}` : each[0];
  return `Saved ${plural(rec.written, 'row')}: ${list}`;
}

const be = (n) => (n === 1 ? 'is' : 'are');

// What is left unsaved of one recording, and what of it is already on disk.
export function recText(rec) {
  const kept = keptRows(rec);
  const there = rowsInDownloads(rec);
  if (!there) return `The recording (${plural(kept, 'row')}) isn't saved yet.`;
  if (!kept) return `The recording's ${plural(there, 'row')} ${be(there)} in Downloads, in a file not named yet.`;
  return `${plural(there, 'row')} ${be(there)} already in Downloads; ${kept === 1 ? 'the last row is' : `the last ${kept} are`} not saved yet.`;
}

function saveFailed(rec, reason) {
  const kept = keptRows(rec);
  const there = rowsInDownloads(rec);
  if (!there) return `The recording (${plural(kept, 'row')}) couldn't be saved: ${reason}`;
  if (!kept) return `The recording's file couldn't be named: ${reason} Its ${plural(there, 'row')} ${be(there)} in Downloads.`;
  return `The last ${plural(kept, 'row')} of the recording couldn't be saved: ${reason} Its first ${there} ${be(there)} in Downloads.`;
}

// ---- Writing as it goes ----

// Those who draw something of the recordings (the window's close dialog) are told when they move.
const watchers = new Set();
export const watchRecordings = (fn) => watchers.add(fn);
const moved = () => watchers.forEach((fn) => fn());

// The recording's part of the page drawn again: its toolbar on Live data, the Connect page's
// note and the header's mark elsewhere.
function redrawRecording() {
  if (S.page === 'live' && document.querySelector('#live-main')) refreshLive();
  else if (S.page === 'connect') render();
  else renderChrome();
  moved();
}

// Runs the recording's writes one after another: a part never overtakes the one before it, and
// never meets another of the same save at the loader.
function queued(rec, job) {
  const run = rec.chain.then(job);
  rec.chain = run.catch(() => {});
  return run;
}

// A failed part's answer that says the loader no longer has the save: the rows in it stay in
// the file the loader ended, and the rows from now on go into a new one.
function lostSave(rec, e) {
  if (errText(e) !== INTERRUPTED || rec.part === undefined) return;
  if (rec.inSave) rec.files.push({ path: null, rows: rec.inSave });
  rec.part = undefined;
  rec.inSave = 0;
  rec.full = false;
}

// A save that holds as much as one file may is named as it stands (an empty last part), and the
// recording goes on in a new one.
async function nameFullSave(rec) {
  const path = await savePart(rec.name, '', rec.part, false);
  rec.sentAt = Date.now();
  rec.files.push({ path, rows: rec.inSave });
  toast(filled(path, rec.inSave), 'ok');
  rec.part = undefined;
  rec.inSave = 0;
  rec.full = false;
}

// Writes the rows not written yet as the next parts of the recording's save (opening one, with
// the header, when none is open). With `more` the save stays open; without, the last part names
// the file and its path is answered. A part that fails leaves the rows it held and every row
// after it in the page, and the save as it was.
async function writeRows(rec, more) {
  // Nothing the car answered yet: no header can be written, and no row is worth one.
  if (more && !heard(rec)) return rec.part;
  if (!rec.cols) rec.cols = csvColumns(rec);
  if (!isNative) {
    // A plain browser saves a whole file at Stop: the rows are kept in the page, as the file.
    if (more) return undefined;
    const path = await saveText(rec.name, csvText(rec));
    rec.files.push({ path, rows: rec.rows.length });
    rec.written = rec.rows.length;
    return path;
  }
  const rows = rec.rows;
  rec.rows = [];
  rec.taken += rows.length;
  rec.sending = rows.length;
  rec.total = rows.length;
  rec.done = 0;
  let at = 0;
  try {
    if (rec.full) await nameFullSave(rec);
    // No rows and no save open: nothing is left to send (no file of a header alone).
    if (!rows.length && rec.part === undefined) return more || !rec.files.length ? undefined : rec.files.at(-1).path;
    do {
      const from = at;
      const head = rec.part === undefined;
      let text = head ? headLine(rec.cols) : '';
      while (at < rows.length && text.length < PART_CHARS) text += '\n' + rowLine(rec.cols, rec.start, rows[at++]);
      const last = !more && at >= rows.length;
      let answer;
      try {
        answer = await savePart(rec.name, text, rec.part, !last);
      } catch (e) {
        at = from;
        if (head || !errText(e).startsWith(TOO_BIG)) throw e;
        // The save is as it was, full: named as it stands, and these rows open the next file.
        rec.full = true;
        await nameFullSave(rec);
        continue;
      } finally {
        rec.sentAt = Date.now();
      }
      rec.inSave += at - from;
      rec.written += at - from;
      rec.sending -= at - from;
      rec.done = at;
      if (last) {
        rec.files.push({ path: answer, rows: rec.inSave });
        rec.part = undefined;
        rec.inSave = 0;
        return answer;
      }
      rec.part = answer;
      moved();
    } while (at < rows.length);
    return rec.part;
  } catch (e) {
    rec.rows = rows.slice(at).concat(rec.rows);
    rec.taken -= rows.length - at;
    rec.sending = 0;
    lostSave(rec, e);
    rec.held = true;
    throw e;
  }
}

// Keeps the recording's open save open while no rows go into it. Only a save the loader no
// longer has changes anything; any other failure leaves it as it was, for the next empty part.
function keepOpen(rec) {
  rec.busy = true;
  queued(rec, async () => {
    if (rec.part === undefined) return;
    try {
      await savePart(rec.name, '', rec.part, true);
    } catch (e) {
      lostSave(rec, e);
    } finally {
      rec.sentAt = Date.now();
    }
  }).finally(() => { rec.busy = false; });
}

// Whether the header can be written: every chosen reading has answered once, or the wait is over.
const headerKnown = (rec) => !!rec.cols || Date.now() - rec.start >= HEADER_WAIT_MS ||
  rec.pids.every((p) => rec.rows.some(([, m]) => m.has(p)));

// The recording's clock, from Record until its last file is named: the rows that came go out
// as a part once the header is known, and an open save that got no part for a while gets an
// empty one.
function tick(rec) {
  if (rec.saved) {
    clearInterval(rec.timer);
    return;
  }
  if (S.rec !== rec && !rec.ended) {
    // Cleared without Stop (a new connection): it ends as Stop ends it, without a word.
    finishRecording(rec);
    return;
  }
  if (rec.busy || rec.saving || !isNative) return;
  // Rows held in the page grow: what counts them is drawn again.
  if (rec.held && S.rec === rec && rec.shownKept !== rec.rows.length) {
    rec.shownKept = rec.rows.length;
    moved();
  }
  if (S.rec === rec && !rec.held && rec.rows.length && heard(rec) && headerKnown(rec)) {
    rec.busy = true;
    queued(rec, () => writeRows(rec, true)).catch((e) => {
      const reason = errText(e);
      holdRecording(rec, writeFailed(reason), reason);
    }).finally(() => { rec.busy = false; });
    return;
  }
  if (rec.part !== undefined && Date.now() - rec.sentAt >= KEEP_OPEN_MS) keepOpen(rec);
}

// A recording whose save failed joins the unsaved ones, with its toast.
function holdRecording(rec, text, reason) {
  if (!S.unsavedRecs.includes(rec)) S.unsavedRecs = [...S.unsavedRecs, rec];
  if (rec.toast) endToast(rec.toast);
  const again = FOR_GOOD.includes(reason) ? undefined : { act: 'save-recording', label: 'Save again', data: { rec: rec.id } };
  rec.toast = toast(text, 'bad', again);
  redrawRecording();
}

// Saves one recording: a saved one is never saved again, and a save asked for while one runs
// waits for it. A recording still running writes its rows so far and goes on writing as it
// goes (one held in the page after a failure, too); an ended one sends its last part, which
// names its file, after any part under way (Stop pressed while the Save control's save runs).
// Resolves false when rows are left unsaved; the recording then stays among the unsaved ones,
// and the failure's toast offers to save that one again.
export function saveRecording(rec) {
  if (rec.saved) return Promise.resolve(true);
  const last = S.rec !== rec;
  if (rec.saving && (rec.saving.last || !last)) return rec.saving.done;
  const job = { last, done: null };
  job.done = (async () => {
    try {
      await queued(rec, () => writeRows(rec, !last));
      if (rec.toast) endToast(rec.toast);
      rec.toast = null;
      if (!last) {
        rec.held = false;
        // An ended one stays unsaved until its last part is in.
        if (S.rec === rec) S.unsavedRecs = S.unsavedRecs.filter((r) => r !== rec);
        return true;
      }
      S.unsavedRecs = S.unsavedRecs.filter((r) => r !== rec);
      rec.saved = true;
      clearInterval(rec.timer);
      if (rec.written) toast(savedText(rec), 'ok');
      return true;
    } catch (e) {
      const reason = errText(e);
      holdRecording(rec, last ? saveFailed(rec, reason) : writeFailed(reason), reason);
      return false;
    } finally {
      if (rec.saving === job) rec.saving = null;
      redrawRecording();
    }
  })();
  rec.saving = job;
  return job.done;
}

// Saves every recording not saved yet, oldest first, and resolves true once none is left unsaved.
export async function saveUnsaved() {
  for (const rec of [...S.unsavedRecs]) await saveRecording(rec);
  return !S.unsavedRecs.length;
}

// Whether a recording has rows left unsaved.
export const unsaved = () => S.unsavedRecs.length > 0;

// Ends a recording as Stop ends it: it becomes the last recording and its save is finished.
function finishRecording(rec, byStop = false) {
  rec.ended = true;
  if (!heard(rec) && rec.part === undefined && !rec.files.length) {
    clearInterval(rec.timer);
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
// other ends (the connection, the window's close) drop it without a word.
export function endRecording({ byStop = false } = {}) {
  const rec = S.rec;
  if (!rec) return Promise.resolve(true);
  S.rec = null;
  redrawRecording();
  return finishRecording(rec, byStop);
}

// Before the page is switched for an update: every recording's rows go into a save of its own
// that stays open, and the recording under way ends without a word. The loader names those
// saves as the page goes and tells the new page where they are. True once every row is with
// the loader; false when a part failed: the recording under way then goes on (held, when its
// own part failed), since it ends only once every other recording's rows are with the loader.
export async function handOver() {
  const running = S.rec;
  let all = true;
  const hand = async (rec) => {
    rec.handedOver = true;
    try {
      await queued(rec, () => writeRows(rec, true));
    } catch (e) {
      const reason = errText(e);
      holdRecording(rec, saveFailed(rec, reason), reason);
      all = false;
    }
  };
  for (const rec of [...S.unsavedRecs]) if (rec !== running) await hand(rec);
  if (!all || !running) return all;
  if (!(await saveRecording(running))) return false;
  if (S.rec === running) {
    S.rec = null;
    running.ended = true;
    if (heard(running)) {
      S.lastRec = running;
      if (!S.unsavedRecs.includes(running)) S.unsavedRecs = [...S.unsavedRecs, running];
    } else {
      clearInterval(running.timer);
    }
    redrawRecording();
  }
  // The rows that came while its rows so far were written (or, ended meanwhile, what is left).
  if (S.unsavedRecs.includes(running)) await hand(running);
  return all;
}

// The switch did not happen: the page names the saves it handed over itself.
export async function takeBack() {
  for (const rec of [...S.unsavedRecs]) {
    if (!rec.handedOver) continue;
    rec.handedOver = false;
    await saveRecording(rec);
  }
}

// Starts a recording of the chosen readings; with none chosen there is nothing to record. The
// polling loop appends its rows to `rows`; the clock takes them out as they are written.
export function startRecording() {
  const pids = hooks.selected();
  if (!pids.length) return;
  recIds += 1;
  const start = Date.now();
  const rec = {
    id: String(recIds), start, pids, name: csvName(start), units: unitsNow(),
    // rows: not handed to the loader yet; taken: handed to it (sending, in the open save, or in
    // a file); written: in the open save or a file; files: the recording's files ended so far.
    rows: [], taken: 0, written: 0, sending: 0, inSave: 0, files: [],
    cols: null, part: undefined, full: false, chain: Promise.resolve(), sentAt: start, held: false, busy: false,
    ended: false, saved: false, handedOver: false, saving: null, toast: null, total: 0, done: 0,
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

// What is left unsaved of the recordings, and what of them is already in Downloads.
export function unsavedText() {
  const list = S.unsavedRecs;
  if (list.length === 1) return recText(list[0]);
  const there = list.reduce((n, r) => n + rowsInDownloads(r), 0);
  const kept = list.reduce((n, r) => n + keptRows(r), 0);
  if (!there) return `${list.length} recordings aren't saved yet.`;
  if (!kept) return `${list.length} recordings aren't saved whole yet: their ${plural(there, 'row')} ${be(there)} in Downloads, in files not named yet.`;
  return `${list.length} recordings aren't saved whole yet: ${plural(there, 'row')} ${be(there)} already in Downloads; ${kept} ${be(kept)} not saved yet.`;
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

// ---- Registration ----

Object.assign(hooks, { recordingMark });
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
});
