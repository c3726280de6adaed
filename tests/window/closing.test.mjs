// The real window closed by its window manager (WM_DELETE_WINDOW) and its web view's own menu,
// driven through WebKitWebDriver and X events (run under xvfb-run): a recording under way is
// saved before the window closes, also one whose saves end before the window shell asks its
// second question; a failed save (a full disk, preloaded) keeps the window open with the error,
// with the keyboard's focus on Keep open, and lets the user close anyway, keeping what is in
// Downloads; Keep open leaves the recording running; a page that answered is never cut off by
// the close asked again, and a page that never answers cannot keep it open; the menu offers no
// way to leave or reload the page.
import test from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { existsSync, mkdtempSync, readFileSync, readdirSync, rmSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { tmpdir } from 'node:os';
import { ROOT, startDemo, startProgram, waitUntil } from '../support/program-driver.mjs';
import { watchRows, recordedRows, checkRecording } from '../support/recording-file.mjs';

const X_EVENTS = join(ROOT, 'build', 'tests', 'cpp', 'x-events');
const skip = existsSync(X_EVENTS) ? false : 'x-events is not built (scripts/build.sh builds it where X11 and XTEST are installed)';

// The program's main window on this display.
function mainWindow() {
  const out = execFileSync('xwininfo', ['-root', '-children'], { encoding: 'utf8' });
  const found = [...out.matchAll(/^\s+(0x[0-9a-f]+) "Ferranox": \("[^"]*" "[^"]*"\)\s+(\d+)x(\d+)/gm)]
    .filter((m) => Number(m[2]) >= 1000);
  return found.length ? found[0][1] : null;
}

const xEvents = (...args) => execFileSync(X_EVENTS, args.map(String), { encoding: 'utf8' });
// A close asked of a window that went meanwhile (X answers BadWindow) is no failure: it is gone.
const closeWindow = (id) => {
  try {
    xEvents('close', id);
  } catch (e) {
    if (mainWindow() !== null) throw e;
  }
};
const windowGone = () => waitUntil(() => mainWindow() === null, 'the window to close', { timeout: 60000 });
const csvs = (dir) => (existsSync(dir) ? readdirSync(dir).filter((f) => /^tressidor-log-\d{12}( \(\d+\))?\.csv$/.test(f)) : []);

async function recording(app, rows = 5) {
  await app.click('#nav button[data-page="live"]');
  await app.waitFor('#title', { text: 'Live data' });
  await app.click('[data-act="record"]');
  await app.until(async (n) => {
    const { S } = await import('/js/frame.js');
    return S.rec && S.rec.taken + S.rec.rows.length >= n;
  }, `${rows} recorded rows`, { args: [rows] });
}

// The download folder on a full disk: the program started with the preloaded full disk, which
// refuses every write of bytes into the folder while its flag file names it.
const FULL_DISK = join(ROOT, 'build', 'tests', 'cpp', 'libfull-disk.so');
async function startFull() {
  const flag = join(mkdtempSync(join(tmpdir(), 'tressidor-full-')), 'full');
  const app = await startProgram({ env: { LD_PRELOAD: FULL_DISK, FULL_DISK: flag } });
  app.full = (on) => (on ? writeFileSync(flag, app.downloads) : rmSync(flag, { force: true }));
  return app;
}
const UNITS = { speed: 'mph', temp: 'C', pressure: 'bar' };
// A recording of three readings on Live data whose every row is watched, once its first part is
// in Downloads.
async function watchedRecording(app) {
  await app.run(async () => {
    const { prefs, savePrefs } = await import('/js/frame.js');
    prefs.selected = [0x0c, 0x0d, 0x05];
    savePrefs();
  });
  await app.click('#nav button[data-page="live"]');
  await app.waitFor('#title', { text: 'Live data' });
  await app.click('[data-act="pause"]');
  await app.until(async () => !(await import('/js/frame.js')).S.loop, 'the live loop to stop');
  await app.click('[data-act="record"]');
  await app.run(watchRows);
  await app.click('[data-act="pause"]');
  await app.until(async () => (await import('/js/frame.js')).S.rec.part !== undefined, 'the first part in Downloads');
}
const recording_ = (app) => app.run(async () => { const { S } = await import('/js/frame.js'); const r = S.rec || S.lastRec; return { start: r.start, pids: r.pids }; });
// Every named CSV's text, by name.
const csvTexts = (dir) => csvs(dir).sort().map((f) => readFileSync(join(dir, f), 'utf8'));
// A real key pressed in the window (xdotool's names), once the window has the keyboard.
const xdotool = (...args) => execFileSync('xdotool', args.map(String), { encoding: 'utf8' });
const noXdotool = (() => {
  try {
    execFileSync('xdotool', ['version'], { stdio: 'ignore' });
    return false;
  } catch {
    return 'xdotool is not installed (scripts/setup.sh installs it)';
  }
})();
const pressKey = (id, key) => { xdotool('windowfocus', id); xdotool('key', key); };

test('the window manager\'s close during a recording saves one CSV with its rows, then the window closes', { skip }, async () => {
  const app = await startProgram();
  try {
    await startDemo(app);
    await recording(app, 5);
    const id = mainWindow();
    assert.ok(id, 'the main window');
    closeWindow(id);
    await windowGone();
    const files = csvs(app.downloads);
    assert.equal(files.length, 1, JSON.stringify(files));
    const lines = readFileSync(join(app.downloads, files[0]), 'utf8').split('\n');
    assert.match(lines[0], /^"Time","Seconds","Engine speed \(rpm\)",/);
    assert.ok(lines.length - 1 >= 5, `${lines.length - 1} rows`);
    const cols = lines[0].split('","').length;
    for (const line of lines.slice(1)) {
      assert.match(line, /^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z,\d+\.\d\d,"/);
      assert.equal(line.split(',"').length, cols - 1, line);
    }
  } finally {
    await app.stop();
  }
});

// What the dialog of a failed save on close shows: its heading and buttons, drawn. (While the
// save runs, the dialog says so and offers only "Close anyway".)
const closeDialog = (app) => app.until(async () => {
  const box = document.querySelector('#modal-root .modal');
  if (!box || !box.checkVisibility() || !box.querySelector('[data-act="close-keep"]')) return null;
  return { head: box.querySelector('h2').textContent, buttons: [...box.querySelectorAll('button')].map((b) => b.textContent) };
}, 'the dialog of a failed save');
// A click on a button that closes the window, perhaps before the driver has its answer: what
// follows waits on the window itself.
async function clickAway(app, css) {
  assert.equal(await app.run(async (sel) => !!document.querySelector(sel), css), true, css);
  await app.run(async (sel) => { setTimeout(() => document.querySelector(sel).click(), 50); }, css).catch(() => {});
}
const toastsShown = (app) => app.run(async () => [...document.querySelectorAll('#toasts .toast span')].map((s) => s.textContent));

test('a close whose save fails keeps the window open with the error; Keep open leaves the recording running; Close anyway keeps the rows in Downloads', { skip }, async () => {
  const app = await startFull();
  try {
    await startDemo(app);
    await watchedRecording(app);
    const id = mainWindow();
    app.full(true);
    closeWindow(id);
    assert.deepEqual(await closeDialog(app), { head: 'Close without the recording?', buttons: ['Keep open', 'Save again', 'Close anyway'] });
    assert.ok((await toastsShown(app)).some((t) => /^The recording stopped being written to Downloads: Couldn't save to .*\(os error 28\) Its rows from now on are kept here until saved\.$/.test(t)));
    assert.equal(mainWindow(), id);
    await app.click('#modal-root [data-act="close-keep"]');
    await app.until(async () => !document.querySelector('#modal-root .modal'), 'the dialog to close');
    assert.equal(mainWindow(), id);
    // The recording goes on, its rows kept in the page until they can be saved.
    assert.equal(await app.text('#live-main [data-act="record"]'), 'Stop recording');
    assert.equal(await app.text('#live-main [data-act="save-recordings"]'), 'Save recording');

    // Asked again, it fails again; Close anyway closes the window, and the rows that were in
    // Downloads are there under the file's name, line by line.
    closeWindow(id);
    await closeDialog(app);
    const rec = await recording_(app);
    const inDownloads = await app.run(async () => (await import('/js/frame.js')).S.rec.written);
    const rows = await app.run(recordedRows);
    assert.ok(inDownloads > 0);
    await clickAway(app, '#modal-root [data-act="close-anyway"]');
    await windowGone();
    checkRecording(csvTexts(app.downloads), rows.slice(0, inDownloads), { ...rec, units: UNITS });
  } finally {
    await app.stop();
  }
});

test('Save again in the dialog of a failed close saves every row once and closes', { skip }, async () => {
  const app = await startFull();
  try {
    await startDemo(app);
    await watchedRecording(app);
    const id = mainWindow();
    app.full(true);
    closeWindow(id);
    await closeDialog(app);
    // No more rows: those recorded are the whole file.
    await app.run(async () => { (await import('/js/frame.js')).S.paused = true; });
    await app.until(async () => !(await import('/js/frame.js')).S.loop, 'the live loop to stop');
    const rec = await recording_(app);
    const rows = await app.run(recordedRows);
    app.full(false);
    await clickAway(app, '#modal-root [data-act="close-save"]');
    await windowGone();
    checkRecording(csvTexts(app.downloads), rows, { ...rec, units: UNITS });
  } finally {
    await app.stop();
  }
});

// The shell asks for the page's decision only once the page's first answer has come back to
// it; a recording that holds no reading has nothing to save, and its close is decided at once.
test('the close of a recording that holds no reading yet closes the window', { skip }, async () => {
  const app = await startProgram();
  try {
    await startDemo(app);
    // The car answers no reading.
    await app.run(async () => {
      const { S } = await import('/js/frame.js');
      const car = S.transport.car;
      const respond = car.respond.bind(car);
      car.respond = (cmd) => (/^01/.test(String(cmd).replace(/\s+/g, '').toUpperCase()) ? 'NO DATA\r\r>' : respond(cmd));
    });
    await recording(app, 3);
    closeWindow(mainWindow());
    await windowGone();
    assert.deepEqual(csvs(app.downloads), []);
  } finally {
    await app.stop();
  }
});

// Real key presses, as WebKitGTK reports them: the dialog of a failed save opens with the focus
// on Keep open, so Enter keeps the window, as Escape does; the recording runs on meanwhile.
test('in the dialog of a failed close, Enter and Escape keep the window open and the recording running; its file holds every row', { skip: skip || noXdotool }, async () => {
  const app = await startFull();
  try {
    await startDemo(app);
    await watchedRecording(app);
    const id = mainWindow();
    app.full(true);
    for (const key of ['Return', 'Escape']) {
      closeWindow(id);
      await closeDialog(app);
      assert.equal(await app.run(async () => document.activeElement.dataset.act ?? null), 'close-keep');
      pressKey(id, key);
      await app.until(async () => !document.querySelector('#modal-root .modal'), `the dialog to close on ${key}`);
      assert.equal(mainWindow(), id, key);
      assert.equal(await app.text('#live-main [data-act="record"]'), 'Stop recording');
    }
    app.full(false);
    await app.click('#live-main [data-act="save-recordings"]');
    await app.until(async () => !(await import('/js/frame.js')).S.rec.held, 'the held rows saved');
    await app.click('#live-main [data-act="record"]');
    await app.until(async () => (await import('/js/frame.js')).S.lastRec.saved, 'the recording saved');
    checkRecording(csvTexts(app.downloads), await app.run(recordedRows), { ...(await recording_(app)), units: UNITS });
    // Nothing is left to save: the close closes.
    closeWindow(id);
    await windowGone();
  } finally {
    await app.stop();
  }
});

// The loader's time for an answer, as the page's clock counts it.
const LOADER_WAIT_MS = 5000;

test('a page showing its close dialog is not closed by the close asked again, however late: the dialog stays', { skip }, async () => {
  const app = await startFull();
  try {
    await startDemo(app);
    await recording(app, 3);
    const id = mainWindow();
    app.full(true);
    closeWindow(id);
    await closeDialog(app);
    // No rows come to be counted meanwhile: only the asks draw the dialog again.
    await app.run(async () => { (await import('/js/frame.js')).S.paused = true; });
    await app.until(async () => !(await import('/js/frame.js')).S.loop, 'the live loop to stop');
    // Every ask draws the dialog again; the page's clock stamps each.
    await app.run(async () => {
      window.__asks = [performance.now()];
      new MutationObserver(() => window.__asks.push(performance.now())).observe(document.querySelector('#modal-root'), { childList: true });
      return true;
    });
    // The user goes on asking, well past the loader's time for an answer.
    await waitUntil(async () => {
      assert.equal(mainWindow(), id, 'the window closed under its dialog');
      const asks = await app.run(async () => window.__asks);
      if (asks.length > 2 && asks.at(-1) - asks[0] > LOADER_WAIT_MS) return true;
      closeWindow(id);
      return false;
    }, 'closes asked past the loader\'s wait', { timeout: 60000, every: 500 });
    assert.equal(mainWindow(), id);
    assert.deepEqual(await closeDialog(app), { head: 'Close without the recording?', buttons: ['Keep open', 'Save again', 'Close anyway'] });
    await clickAway(app, '#modal-root [data-act="close-anyway"]');
    await windowGone();
  } finally {
    await app.stop();
  }
});

test('a page that never answers the close cannot keep the window open: the close asked again closes it', { skip }, async () => {
  const app = await startProgram();
  try {
    await startDemo(app);
    // The page's script never gives the thread back, so the close is never answered.
    await app.run(async () => { setTimeout(() => { for (;;) { /* hung */ } }, 200); return true; });
    const id = mainWindow();
    closeWindow(id);
    // The user goes on asking; the window goes once the page has had its time.
    await waitUntil(() => {
      if (mainWindow() === null) return true;
      closeWindow(id);
      return false;
    }, 'the window to close', { timeout: 60000, every: 500 });
  } finally {
    await app.stop();
  }
});

// A right-click, and the menu it opens, if any. The page sees the click's contextmenu event
// before the web view builds its menu, and the web view hands the menu over before it answers a
// later call to the page; so once that call is answered, a menu to show is on show.
async function rightClick(app, id, [x, y]) {
  await app.run(async () => {
    window.__menus = 0;
    document.addEventListener('contextmenu', () => { window.__menus += 1; }, { once: true });
  });
  xEvents('click', id, x, y, 3);
  await app.until(async () => window.__menus === 1, 'the contextmenu event');
  await app.run(async () => true);
  return xEvents('popups').split('\n').filter(Boolean);
}

// WebKit's own menu where no text or field is holds Back (after the demo's start), Forward and
// Reload, each of which would throw the page away.
test('the web view\'s menu offers no Back or Reload; a text field keeps Cut', { skip }, async () => {
  const app = await startProgram();
  try {
    await startDemo(app);
    await app.run(async () => { window.__samePage = true; });
    const id = mainWindow();
    const spot = await app.run(async () => {
      const r = document.querySelector('#page').getBoundingClientRect();
      // Inside the page area's padding, clear of its scroll bar.
      const at = [Math.round(r.left + 8), Math.round(r.bottom - 8)];
      return { at, under: document.elementFromPoint(...at).id };
    });
    assert.equal(spot.under, 'page');
    // Nothing is left to offer there: no menu shows.
    assert.deepEqual(await rightClick(app, id, spot.at), []);
    assert.equal(await app.url(), 'zep://localhost/index.html?demo');
    assert.equal(await app.run(async () => window.__samePage === true && !!(await import('/js/frame.js')).S.session), true);

    // The search field's menu still cuts the selected text: its first item.
    await app.click('#nav button[data-page="live"]');
    await app.type('#search', 'odo');
    const field = await app.run(async () => {
      const f = document.querySelector('#search');
      f.focus();
      f.select();
      const r = f.getBoundingClientRect();
      return [Math.round(r.left + 10), Math.round(r.top + r.height / 2)];
    });
    assert.notDeepEqual(await rightClick(app, id, field), []);
    xEvents('keys', 'Down', 'Return');
    await app.until(async () => document.querySelector('#search').value === '', 'Cut from the field\'s menu');
    assert.equal(await app.run(async () => window.__samePage === true), true);
  } finally {
    await app.stop();
  }
});
