// The window's close, and what the page says when the loader loads it again. At the window's
// close the loader asks the page two questions, the second only once the first answer is back:
// whether it may close now, and, when the page answered "wait", its decision. Meanwhile the page
// shows its close dialog and saves the recordings. The loader loads the page again after its
// web process died ("?crashed") and after an update switch, each time with "saved=<path>" for
// every save it finished for the page before: the new page says where those recordings are.
import { $, esc, keyName } from './ui.js';
import { S, modal, closeModal, dialog, toast, ACTIONS } from './frame.js';
import { endRecording, keptRows, rowsInDownloads, saveRecording, startRecording, unsavedText, watchRecordings } from './recording.js';

Object.assign(S, { closing: null });

const CRASHED = 'The page stopped unexpectedly and was loaded again.';
const CRASH_SAVED = (path) => `The recording so far was saved to ${path}.`;
const UPDATE_SAVED = (path) => `The recording was saved to ${path}.`;
const STOPPED = 'The recording stopped when the window was asked to close.';

// The page's decision for each "wait" it answered, kept until the loader has asked for it: the
// loader asks only once the first answer has gone back, and by then the saves may be over.
const decisions = [];

// The loader's first question, answered at once: true closes the window now; "wait" means the
// close dialog shows while the recordings are saved, and the loader then asks closeDone() for
// the page's decision. Asked again while it waits, it brings its dialog forward.
export function beforeClose() {
  if (S.closing) {
    drawClosing();
    decisions.push(S.closing.decided);
    return 'wait';
  }
  if (!S.rec && !S.unsavedRecs.length) return true;
  let decide;
  const decided = new Promise((resolve) => { decide = resolve; });
  const closing = { failed: false, stopped: null, shown: null, decided, decide };
  S.closing = closing;
  decisions.push(decided);
  drawClosing();
  finishForClose(closing);
  return 'wait';
}

// The loader's second question: true once the window may close, false when it stays.
export const closeDone = () => decisions.shift() || Promise.resolve(false);

// Saves what the window's close would cost. The recording under way goes on while its rows so
// far are written, so a close taken back leaves it running; it ends (its last part names the
// file) only once every other recording is saved, just before the window closes. True once
// nothing is left unsaved.
async function saveForClose(closing) {
  const running = S.rec;
  for (const rec of [...S.unsavedRecs]) if (rec !== running) await saveRecording(rec);
  if (running) {
    if (S.rec === running && !(await saveRecording(running))) return false;
    if (S.closing !== closing || S.unsavedRecs.some((r) => r !== running)) return false;
    if (S.rec === running) {
      closing.stopped = running;
      await endRecording();
    } else {
      // Ended meanwhile (the link went): its last part.
      await saveRecording(running);
    }
  }
  return !S.unsavedRecs.length;
}

async function finishForClose(closing) {
  const all = await saveForClose(closing);
  // Keep open may have been pressed meanwhile: that close is over.
  if (S.closing !== closing) return;
  if (all) closeWindow();
  else {
    closing.failed = true;
    drawClosing();
  }
}

function closeWindow() {
  const closing = S.closing;
  S.closing = null;
  closeModal();
  if (closing) closing.decide(true);
}

function keepOpen() {
  const closing = S.closing;
  if (!closing) return;
  S.closing = null;
  closeModal();
  closing.decide(false);
  // The close had ended the recording under way: it says so, and offers a new one.
  if (closing.stopped && !S.rec && S.session) toast(STOPPED, 'bad', { act: 'record-again', label: 'Record' });
}

// Draws the dialog. A question that has just come gets the focus where Enter costs nothing:
// the dialog itself while it saves (its only button closes without the rows), Keep open once a
// save failed.
function show(closing, kind, html) {
  const fresh = closing.shown !== kind || !dialog();
  modal(html, false);
  closing.shown = kind;
  if (!fresh) return;
  const to = kind === 'failed' ? $('[data-act="close-keep"]', dialog()) : dialog();
  to.focus({ preventScroll: true });
}

// The close dialog, drawn again as the saves move on: while saving, its progress and "Close
// anyway"; after a failure, what is left unsaved and where the rest is, and the three ways on.
function drawClosing() {
  const closing = S.closing;
  if (!closing) return;
  const several = S.unsavedRecs.length > 1;
  if (!closing.failed) {
    const rec = [S.rec, S.lastRec, ...S.unsavedRecs].find((r) => r && r.saving) || S.lastRec;
    const bar = rec && rec.total ? `<progress max="${rec.total}" value="${rec.done}"></progress>` : '<progress></progress>';
    show(closing, 'saving', `<h2>Saving ${several ? 'the recordings' : 'the recording'}…</h2><p>The window closes once ${several ? 'they are' : 'it is'} saved in Downloads.</p>${bar}` +
      '<div class="actions"><button type="button" class="btn danger" data-act="close-anyway">Close anyway</button></div>');
    return;
  }
  if (!S.unsavedRecs.length) {
    // Saved meanwhile (a toast's Save again): the close goes on.
    closing.failed = false;
    drawClosing();
    finishForClose(closing);
    return;
  }
  const kept = S.unsavedRecs.reduce((n, r) => n + keptRows(r), 0);
  const there = S.unsavedRecs.reduce((n, r) => n + rowsInDownloads(r), 0);
  // A save left open is named as the window closes: only rows not in one are lost.
  const lost = !kept ? 'Closing now keeps them: their files are named as the window closes.'
    : `${there ? (kept === 1 ? 'That row is' : `Those ${kept} are`) : several ? 'Their rows are' : 'Its rows are'} lost if the window closes now.`;
  show(closing, 'failed', `<h2>Close without ${several ? 'the recordings' : 'the recording'}?</h2><p>${esc(unsavedText())} ${lost}</p>` +
    '<div class="actions"><button type="button" class="btn" data-act="close-keep">Keep open</button>' +
    '<button type="button" class="btn" data-act="close-save">Save again</button>' +
    '<button type="button" class="btn danger" data-act="close-anyway">Close anyway</button></div>');
}

watchRecordings(drawClosing);

// Escape in the close dialog keeps the window open, before the frame's keys see it.
window.addEventListener('keydown', (ev) => {
  if (keyName(ev) !== 'Escape' || !S.closing || !dialog()) return;
  ev.preventDefault();
  ev.stopImmediatePropagation();
  keepOpen();
}, true);

// ---- The page loaded again ----

// Said once: the query's keys go, so a reload does not say it again.
function loadedAgain() {
  const q = new URLSearchParams(location.search);
  const crashed = q.has('crashed');
  const saved = q.getAll('saved');
  if (!crashed && !saved.length) return;
  q.delete('crashed');
  q.delete('saved');
  const rest = q.toString();
  history.replaceState(history.state, '', location.pathname + (rest ? `?${rest}` : '') + location.hash);
  const head = crashed ? 'The page was loaded again' : 'The app was updated';
  const lines = crashed ? [CRASHED, ...saved.map(CRASH_SAVED)] : saved.map(UPDATE_SAVED);
  modal(`<h2>${head}</h2>${lines.map((l) => `<p class="crash-note">${esc(l)}</p>`).join('')}` +
    '<div class="actions"><button type="button" class="btn" data-act="close-modal">OK</button></div>');
}
loadedAgain();

// ---- Registration ----

Object.defineProperty(window, '__ZEP_BEFORE_CLOSE__', { value: beforeClose });
Object.defineProperty(window, '__ZEP_CLOSE_DONE__', { value: closeDone });
Object.assign(ACTIONS, {
  'close-keep': () => keepOpen(),
  'close-anyway': () => S.closing && closeWindow(),
  'close-save': () => {
    const closing = S.closing;
    if (!closing) return;
    closing.failed = false;
    drawClosing();
    finishForClose(closing);
  },
  // The toast of a recording the close had ended.
  'record-again': () => {
    if (!S.rec && S.session) startRecording();
  },
});
