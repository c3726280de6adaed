// Recordings in the real program (run under xvfb-run) are written to Downloads as they are made:
// the rows are on disk before Stop, an hour's drive leaves the page at the window's close at once
// (asked twice), a part that fails keeps the rows in the page under the Save control, and a
// recording past the loader's 64 MiB call limit is one whole file under its own name. Then one
// table of cases whose file on disk is read line by line against the rows the page recorded:
// units changed while recording, a reading with parts that answers late, Stop while "Save
// recording" runs, and a save held on a full disk (preloaded) past the loader's idle minute.
import test from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { existsSync, mkdirSync, mkdtempSync, readFileSync, readdirSync, rmSync, statSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { ROOT, startDemo, startProgram, waitUntil } from '../support/program-driver.mjs';
import { watchRows, recordedRows, checkRecording } from '../support/recording-file.mjs';

const X_EVENTS = join(ROOT, 'build', 'tests', 'cpp', 'x-events');
const noX = existsSync(X_EVENTS) ? false : 'x-events is not built (scripts/build.sh builds it where X11 and XTEST are installed)';

function mainWindow() {
  const out = execFileSync('xwininfo', ['-root', '-children'], { encoding: 'utf8' });
  const found = [...out.matchAll(/^\s+(0x[0-9a-f]+) "Ferranox": \("[^"]*" "[^"]*"\)\s+(\d+)x(\d+)/gm)]
    .filter((m) => Number(m[2]) >= 1000);
  return found.length ? found[0][1] : null;
}
// A close asked of a window that went meanwhile (X answers BadWindow) is no failure: it is gone.
const closeWindow = (id) => {
  try {
    execFileSync(X_EVENTS, ['close', id], { encoding: 'utf8' });
  } catch (e) {
    if (mainWindow() !== null) throw e;
  }
};

const CSV = /^tressidor-log-\d{12}( \(\d+\))?\.csv$/;
// The files of Downloads: the named CSVs, and the hidden file of a save still open.
const named = (dir) => readdirSync(dir).filter((f) => CSV.test(f));
const open = (dir) => readdirSync(dir).filter((f) => /^\.tressidor-log-\d{12}\.csv\.[0-9a-f]+\.part$/.test(f));
const lines = (path) => readFileSync(path, 'utf8').split('\n');
const recorded = (app) => app.run(async () => { const { S } = await import('/js/frame.js'); return S.rec.taken + S.rec.rows.length; });

async function startRecording(app) {
  await app.click('#nav button[data-page="live"]');
  await app.waitFor('#title', { text: 'Live data' });
  await app.click('[data-act="record"]');
}

// Every line after the header: a time, its seconds and one cell per column.
function wellFormed(rows, head) {
  const cols = head.split('","').length;
  for (const line of rows) {
    assert.match(line, /^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z,\d+\.\d\d,"/);
    assert.equal(line.split(',"').length, cols - 1, line);
  }
}

const ROWS_PER_STEP = 6000;
const HOUR = 72000;

test('a recording is on disk as it runs; an hour of rows leaves the page at the close asked twice, whole', { skip: noX }, async () => {
  const app = await startProgram();
  try {
    await startDemo(app);
    await startRecording(app);
    // Rows on disk, in the save's hidden file, while the recording runs.
    const part = await waitUntil(() => {
      const f = open(app.downloads)[0];
      return f && lines(join(app.downloads, f)).length >= 3 && f;
    }, 'rows of the running recording on disk', { timeout: 60000 });
    assert.equal(await app.run(async () => !!(await import('/js/frame.js')).S.rec), true);
    const head = lines(join(app.downloads, part))[0];
    assert.match(head, /^"Time","Seconds","Engine speed \(rpm\)",/);
    assert.deepEqual(named(app.downloads), []);

    // An hour's drive: rows of the car's own readings handed to the recording step by step, as
    // the polling loop hands them; each step waits until the page has written the last.
    for (let fed = 0; fed < HOUR; fed += ROWS_PER_STEP) {
      await app.run(async (n) => {
        const { S } = await import('/js/frame.js');
        const row = new Map(S.rec.pids.filter((p) => S.values.has(p)).map((p) => [p, S.values.get(p)]));
        const t = S.rec.start;
        for (let i = 0; i < n; i++) S.rec.rows.push([t + i * 50, row]);
        return true;
      }, ROWS_PER_STEP);
      await app.until(async (n) => (await import('/js/frame.js')).S.rec.rows.length < n, 'the rows written', { args: [ROWS_PER_STEP] });
    }
    // The page holds only the rows since its last part; the file holds the rest.
    const total = await recorded(app);
    assert.ok(total >= HOUR);
    const inFile = lines(join(app.downloads, part)).length - 1;
    assert.ok(inFile >= HOUR, `${inFile} rows on disk`);

    const id = mainWindow();
    closeWindow(id);
    // Asked again while the page answers it: the page is never cut off.
    await waitUntil(() => mainWindow() === null || app.run(async () => !!document.querySelector('#modal-root .modal')).catch(() => true),
      'the page\'s answer to the close');
    if (mainWindow() !== null) closeWindow(id);
    await waitUntil(() => mainWindow() === null, 'the window to close', { timeout: 60000 });
    assert.deepEqual(open(app.downloads), []);
    const files = named(app.downloads);
    assert.equal(files.length, 1, JSON.stringify(files));
    const file = lines(join(app.downloads, files[0]));
    assert.equal(file[0], head);
    assert.ok(file.length - 1 >= total, `${file.length - 1} rows of ${total}`);
    wellFormed(file.slice(1), head);
  } finally {
    await app.stop();
  }
});

test('a part that fails keeps the rows in the page under the Save control, which writes them on', async () => {
  const app = await startProgram();
  try {
    await startDemo(app);
    // Downloads taken away by a plain file in its place: the recording's first part fails.
    rmSync(app.downloads, { recursive: true, force: true });
    writeFileSync(app.downloads, '');
    await startRecording(app);
    const said = await app.until(async () => [...document.querySelectorAll('#toasts .toast span')].map((s) => s.textContent)
      .find((t) => t.startsWith('The recording stopped being written')), 'the failed part\'s toast');
    assert.match(said, /^The recording stopped being written to Downloads: .*\(os error \d+\) Its rows from now on are kept here until saved\.$/);
    // Still recording, its rows in the page, the Save control beside Stop.
    assert.equal(await app.text('#live-main [data-act="record"]'), 'Stop recording');
    assert.equal(await app.text('#live-main [data-act="save-recordings"]'), 'Save recording');
    const kept = await app.run(async () => (await import('/js/frame.js')).S.rec.rows.length);
    await app.until(async (n) => (await import('/js/frame.js')).S.rec.rows.length > n + 20, 'rows kept in the page', { args: [kept] });

    // Downloads back: the Save control writes the kept rows and the recording goes on writing.
    rmSync(app.downloads, { force: true });
    mkdirSync(app.downloads);
    await app.click('#live-main [data-act="save-recordings"]');
    await app.until(async () => !document.querySelector('[data-act="save-recordings"]'), 'the Save control to go');
    await waitUntil(() => open(app.downloads).length === 1, 'the recording written again');
    await app.click('#live-main [data-act="record"]');
    const rows = await app.until(async () => {
      const { S } = await import('/js/frame.js');
      return S.lastRec.saved && S.lastRec.written;
    }, 'the recording saved');
    const files = named(app.downloads);
    assert.equal(files.length, 1, JSON.stringify(files));
    const file = lines(join(app.downloads, files[0]));
    assert.equal(file.length - 1, rows);
    // No row was lost: the first part never reached the disk, and the rows after it are all here.
    assert.equal(await app.run(async () => { const { S } = await import('/js/frame.js'); return S.lastRec.taken; }), rows);
    wellFormed(file.slice(1), file[0]);
  } finally {
    await app.stop();
  }
});

test('a recording just over the call limit is saved whole as one CSV', async () => {
  const app = await startProgram();
  try {
    await startDemo(app);
    await app.click('#nav button[data-page="live"]');
    await app.waitFor('#title', { text: 'Live data' });
    // Rows made here, not recorded for hours: a text reading with emoji throughout, so that
    // parts end beside surrogate pairs. Live reading is paused, so the car adds none.
    await app.click('[data-act="pause"]');
    // A cycle under way when Pause is pressed still ends with its row: wait for the loop to stop.
    await app.until(async () => !(await import('/js/frame.js')).S.loop, 'the live loop to stop');
    await app.click('[data-act="record"]');
    const want = await app.run(async () => {
      const { S } = await import('/js/frame.js');
      const { csvText } = await import('/js/recording.js');
      S.rec.pids = [0x8b];
      const reading = { text: `${'x'.repeat(497)}🚗 · regen ${'y'.repeat(480)}🚗` };
      const rows = Array.from({ length: 70000 }, (_, i) => [S.rec.start + i * 50, new Map([[0x8b, reading]])]);
      const csv = csvText({ start: S.rec.start, pids: S.rec.pids, rows });
      S.rec.rows.push(...rows);
      return { rows: rows.length, bytes: new TextEncoder().encode(csv).length, head: csv.slice(0, csv.indexOf('\n')) };
    });
    assert.ok(want.bytes > 64 * 1024 * 1024);
    await app.click('[data-act="record"]');
    const toast = await app.until(async () => {
      const t = [...document.querySelectorAll('#toasts .toast')].find((e) => e.className !== 'toast');
      return t && { kind: t.className, text: t.querySelector('span').textContent };
    }, 'the save\'s toast', { timeout: 180000 });
    const files = readdirSync(app.downloads);
    assert.equal(files.length, 1, JSON.stringify(files));
    assert.match(files[0], CSV);
    assert.deepEqual(toast, { kind: 'toast ok', text: `Saved ${want.rows} rows to ${join(app.downloads, files[0])}` });
    const path = join(app.downloads, files[0]);
    assert.equal(statSync(path).size, want.bytes);
    const file = lines(path);
    assert.equal(file[0], want.head);
    assert.equal(file.length - 1, want.rows);
  } finally {
    await app.stop();
  }
});

// ---- Recording cases in the real program, each file on disk read line by line ----

// The program with the preloaded full disk: every write of bytes into Downloads fails while its
// flag file names the folder.
const FULL_DISK = join(ROOT, 'build', 'tests', 'cpp', 'libfull-disk.so');
async function startWithDisk() {
  const flag = join(mkdtempSync(join(tmpdir(), 'tressidor-full-')), 'full');
  const app = await startProgram({ env: { LD_PRELOAD: FULL_DISK, FULL_DISK: flag } });
  app.full = (on) => (on ? writeFileSync(flag, app.downloads) : rmSync(flag, { force: true }));
  return app;
}
const inPage = (app, expr, what) => app.until(new Function(`return (async () => { const { S } = await import('/js/frame.js'); return (${expr}); })();`), what ?? expr);
const rowsSoFar = 'S.rec.taken + S.rec.rows.length';
// The demo van leaves the readings whose requests match `re` (a source text) unanswered until it
// is called again with none.
const quiet = (app, re) => app.run(async (source) => {
  const { S } = await import('/js/frame.js');
  const car = S.transport.car;
  car.respondAsIs ||= car.respond.bind(car);
  const match = source && new RegExp(source);
  car.respond = (cmd) => (match && match.test(String(cmd).replace(/\s+/g, '').toUpperCase()) ? 'NO DATA\r\r>' : car.respondAsIs(cmd));
}, re);
const more = async (app, n) => {
  const at = await app.run(async () => { const { S } = await import('/js/frame.js'); return S.rec.taken + S.rec.rows.length; });
  await inPage(app, `${rowsSoFar} >= ${at + n}`, `${n} more rows`);
};

const CASES = [
  {
    name: 'units changed in Settings while recording: every line in the units of its header',
    pids: [0x0d, 0x05, 0x23],
    async run(app) {
      await inPage(app, `S.rec.part !== undefined && ${rowsSoFar} >= 10`);
      await app.click('#nav button[data-page="settings"]');
      for (const [k, v] of [['speed', 'kmh'], ['temp', 'F'], ['pressure', 'kPa']]) await app.click(`[data-act="pref"][data-k="${k}"][data-v="${v}"]`);
      await more(app, 30);
      await app.click('#nav button[data-page="live"]');
      await app.waitFor('#title', { text: 'Live data' });
    },
  },
  {
    name: 'a reading with parts that first answers after the header\'s wait: every part its PID holds, empty until it answers',
    pids: [0x0c, 0x7c],
    before: (app) => quiet(app, '7C'),
    async run(app) {
      await inPage(app, 'S.rec.part !== undefined');
      await quiet(app, null);
      await app.until(async () => window.__recorded.some(([, m]) => m.some(([p]) => p === 0x7c)), 'the DPF temperature\'s first answer');
      await more(app, 20);
    },
    parts: { [0x7c]: ['Inlet', 'Outlet', 'Inlet B2', 'Outlet B2'] },
  },
  {
    name: 'Stop pressed while "Save recording" runs: its last part goes after that save, into the same file',
    pids: [0x0c, 0x0d],
    disk: true,
    async run(app) {
      await inPage(app, 'S.rec.part !== undefined');
      app.full(true);
      await inPage(app, 'S.rec.held && S.rec.rows.length >= 10', 'rows held on the full disk');
      app.full(false);
      // Both in one turn of the page: Stop comes while the save runs.
      await app.run(async () => {
        document.querySelector('#live-main [data-act="save-recordings"]').click();
        document.querySelector('#live-main [data-act="record"]').click();
      });
    },
  },
  {
    name: 'a save held on a full disk past the loader\'s idle minute goes on in the same file',
    pids: [0x0c, 0x0d],
    disk: true,
    async run(app) {
      await inPage(app, 'S.rec.part !== undefined');
      app.full(true);
      await inPage(app, 'S.rec.held', 'a part refused on the full disk');
      // The empty parts that keep the save open, every 20 s: four of them, past the idle minute.
      await app.run(async () => {
        const { S } = await import('/js/frame.js');
        window.__kept = new Set();
        const from = S.rec.sentAt;
        setInterval(() => { if (S.rec && S.rec.sentAt !== from) window.__kept.add(S.rec.sentAt); }, 100);
      });
      await app.until(async () => window.__kept.size >= 4, 'four empty parts', { timeout: 150000 });
      app.full(false);
      await app.click('#live-main [data-act="save-recordings"]');
      await inPage(app, '!S.rec.held', 'the held rows saved');
      await more(app, 10);
    },
  },
];

for (const c of CASES) {
  test(`in the real program: ${c.name}`, { timeout: 300000 }, async () => {
    const app = c.disk ? await startWithDisk() : await startProgram();
    try {
      await startDemo(app);
      await app.run(async (pids) => {
        const { prefs, savePrefs } = await import('/js/frame.js');
        prefs.selected = pids;
        savePrefs();
      }, c.pids);
      await app.click('#nav button[data-page="live"]');
      await app.waitFor('#title', { text: 'Live data' });
      if (c.before) await c.before(app);
      // Reading paused until the rows are watched, so that none comes before.
      await app.click('[data-act="pause"]');
      await app.until(async () => !(await import('/js/frame.js')).S.loop, 'the live loop to stop');
      await app.click('[data-act="record"]');
      await app.run(watchRows);
      await app.click('[data-act="pause"]');
      await c.run(app);
      if (await app.run(async () => !!(await import('/js/frame.js')).S.rec)) await app.click('#live-main [data-act="record"]');
      await inPage(app, 'S.lastRec && S.lastRec.saved', 'the recording saved');
      const rec = await app.run(async () => { const { S } = await import('/js/frame.js'); return { start: S.lastRec.start, pids: S.lastRec.pids }; });
      const files = named(app.downloads).sort();
      assert.equal(files.length, 1, JSON.stringify(files));
      assert.deepEqual(open(app.downloads), []);
      checkRecording([readFileSync(join(app.downloads, files[0]), 'utf8')], await app.run(recordedRows),
        { ...rec, units: { speed: 'mph', temp: 'C', pressure: 'bar' }, parts: c.parts });
      const toast = await app.until(async () => [...document.querySelectorAll('#toasts .toast.ok span')].map((s) => s.textContent).find((t) => t.startsWith('Saved ')), 'the saved toast');
      const lines = readFileSync(join(app.downloads, files[0]), 'utf8').split('\n').length - 1;
      assert.equal(toast, `Saved ${lines} rows to ${join(app.downloads, files[0])}`);
      assert.ok(!/a save left without parts was finished/.test(app.stderr()), app.stderr());
    } finally {
      await app.stop();
    }
  });
}
