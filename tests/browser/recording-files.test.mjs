// One table of recording cases in Chromium, each recording's files (the stand-in loader's, which
// answers as the loader does) read line by line against the rows the page recorded: units changed
// while recording, a reading with parts that answers late (within the header's wait and after
// it), Stop while "Save recording" runs, a save held past the loader's idle minute, a paused
// recording past it, and the most one file may hold. The page's clock is the test's: it moves
// only as the test moves it, so the header's wait, the empty part every 20 s and the loader's
// idle minute meet as they would, however slowly the machine runs.
import test from 'node:test';
import assert from 'node:assert/strict';
import { useBrowser, connectBridge, state, waitState } from '../support/browser.mjs';
import { releaseHeld } from '../support/fake-bridge.mjs';
import { watchRows, recordedRows, checkRecording } from '../support/recording-file.mjs';

const bed = useBrowser();
const DEFAULT_UNITS = { speed: 'mph', temp: 'C', pressure: 'bar' };
const rows = 'S.rec.taken + S.rec.rows.length';
const elapsed = 'Date.now() - S.rec.start';

// Moves the page's clock on in steps until `expr` (over S, as for state) holds; fails after
// `most` ms of the page's time.
async function advance(page, expr, most = 120000) {
  for (let spent = 0; ; spent += 100) {
    if (await state(page, expr)) return;
    if (spent >= most) throw new Error(`${expr}: not after ${most} ms of the page's time`);
    await page.clock.runFor(100);
  }
}
const runFor = async (page, ms) => {
  for (let left = ms; left > 0; left -= 1000) await page.clock.runFor(Math.min(1000, left));
};
const bridge = (page, fn, arg) => page.evaluate(fn, arg);

// The clock is the browser context's, shared by the file's tabs: installed once, and running on
// between the tests.
let clockInstalled = false;

// Opens Live data on the stand-in's car with `pids` chosen, the page's clock paused, and starts
// a recording with every one of its rows watched from the first.
async function startCase(c) {
  const first = !clockInstalled;
  clockInstalled = true;
  const { page, problems } = await bed.open({ bridge: true, prefs: { selected: c.pids }, before: first ? (p) => p.clock.install() : undefined });
  await page.evaluate(() => {
    window.__toastsSeen = [];
    new MutationObserver((changes) => changes.forEach((ch) => ch.addedNodes.forEach((n) => window.__toastsSeen.push(n.querySelector('span').textContent))))
      .observe(document.querySelector('#toasts'), { childList: true });
  });
  await connectBridge(page, { basics: false });
  await page.click('#nav [data-page="live"]');
  await page.waitForSelector('#title:text("Live data")');
  // Reading paused until the rows are watched, so that none comes before.
  await page.click('[data-act="pause"]');
  await waitState(page, '!S.loop');
  await page.clock.pauseAt(await page.evaluate(() => Date.now() + 1000));
  if (c.before) await c.before(page);
  await page.click('[data-act="record"]');
  await page.evaluate(watchRows);
  await page.click('[data-act="pause"]');
  return { page, problems };
}

const stop = async (page) => {
  await page.click('#live-main [data-act="record"]');
  await advance(page, 'S.lastRec && S.lastRec.saved');
};
const holdUntil = (page, expr) => advance(page, expr);
const full = (page, on) => bridge(page, (v) => { window.__bridge.saves.diskFull = v; }, on);
const saveControl = (page) => page.$$eval('[data-act="save-recordings"]', (els) => els.filter((e) => e.checkVisibility()).length);
// The car leaves the DPF temperature unanswered (NO DATA) until `answer`.
const quietDpf = (page) => bridge(page, () => window.__bridge.rules.push({ match: '7C', reply: 'NO DATA\r\r>' }));
const answerDpf = (page) => bridge(page, () => { window.__bridge.rules = window.__bridge.rules.filter((r) => r.match !== '7C'); });
const dpfAnswered = 'window.__recorded.some(([, m]) => m.some(([p]) => p === 0x7c))';

const CASES = [
  {
    name: 'units changed while recording: every line stays in the units of its header',
    pids: [0x0d, 0x05, 0x23],
    async run(page) {
      await advance(page, `S.rec.part !== undefined && ${rows} >= 20`);
      await page.click('#nav [data-page="settings"]');
      for (const [k, v] of [['speed', 'kmh'], ['temp', 'F'], ['pressure', 'kPa']]) await page.click(`[data-act="pref"][data-k="${k}"][data-v="${v}"]`);
      const at = await state(page, rows);
      await advance(page, `${rows} >= ${at + 40}`);
      await page.click('#nav [data-page="live"]');
      await page.waitForSelector('#title:text("Live data")');
    },
  },
  {
    name: 'a reading with parts that answers within the header\'s wait: a column for each of its parts, empty before',
    pids: [0x0c, 0x7c],
    before: quietDpf,
    async run(page) {
      // Past the first part's time, the header still waits for the DPF temperature.
      await advance(page, `${elapsed} >= 2000 && ${rows} >= 3`);
      assert.equal(await state(page, 'S.rec.cols === null && S.rec.part === undefined'), true);
      await answerDpf(page);
      await advance(page, dpfAnswered);
      await advance(page, 'S.rec.part !== undefined');
      const at = await state(page, rows);
      await advance(page, `${rows} >= ${at + 20}`);
    },
    parts: { [0x7c]: ['Inlet', 'Outlet'] },
  },
  {
    name: 'a reading with parts that first answers after the header\'s wait: every part its PID holds, empty until it answers',
    pids: [0x0c, 0x7c],
    before: quietDpf,
    async run(page) {
      await advance(page, 'S.rec.part !== undefined');
      assert.ok(await state(page, `${elapsed} >= 5000`));
      await answerDpf(page);
      await advance(page, dpfAnswered);
      const at = await state(page, rows);
      await advance(page, `${rows} >= ${at + 20}`);
    },
    parts: { [0x7c]: ['Inlet', 'Outlet', 'Inlet B2', 'Outlet B2'] },
  },
  {
    name: 'Stop while "Save recording" runs: the last part goes after it, into the same file',
    pids: [0x0c, 0x0d],
    async run(page) {
      await advance(page, 'S.rec.part !== undefined');
      await full(page, true);
      await holdUntil(page, 'S.rec.held && S.rec.rows.length >= 10');
      await full(page, false);
      await bridge(page, () => { window.__bridge.holdSaves = true; });
      await page.click('#live-main [data-act="save-recordings"]');
      await waitState(page, 'window.__bridge.held.some((h) => h.cmd === "save_text")');
      await page.click('#live-main [data-act="record"]');
      await bridge(page, () => { window.__bridge.holdSaves = false; });
      await releaseHeld(page);
    },
  },
  {
    name: 'a save held past the loader\'s idle minute (a full disk) goes on in the same file',
    pids: [0x0c, 0x0d],
    async run(page) {
      await advance(page, 'S.rec.part !== undefined');
      await full(page, true);
      await holdUntil(page, 'S.rec.held');
      await page.click('#live-main [data-act="pause"]');
      await advance(page, '!S.loop');
      const before = await bridge(page, () => window.__bridge.saves.calls.length);
      await runFor(page, 70000);
      // Held or not, the page keeps its save open with an empty part every 20 s.
      const kept = await bridge(page, (from) => window.__bridge.saves.calls.slice(from)
        .filter((c) => c.length === 0 && c.more && c.part !== undefined).length, before);
      assert.ok(kept >= 3, `${kept} empty parts in the held minute`);
      await full(page, false);
      await page.click('#live-main [data-act="save-recordings"]');
      await advance(page, '!S.rec.held && S.rec.rows.length === 0');
      await page.click('#live-main [data-act="pause"]');
      const at = await state(page, rows);
      await advance(page, `${rows} >= ${at + 10}`);
    },
  },
  {
    name: 'a recording paused past the loader\'s idle minute goes on in the same file',
    pids: [0x0c, 0x0d],
    async run(page) {
      await advance(page, 'S.rec.part !== undefined');
      await page.click('#live-main [data-act="pause"]');
      await advance(page, '!S.loop');
      await runFor(page, 70000);
      await page.click('#live-main [data-act="pause"]');
      const at = await state(page, rows);
      await advance(page, `${rows} >= ${at + 10}`);
    },
  },
  {
    name: 'a recording that fills the most one file may hold goes on by itself in the next, and says so',
    pids: [0x0c, 0x0d],
    before: (page) => bridge(page, () => { window.__bridge.saves.limits.bytes = 32 * 1024; }),
    async run(page) {
      await advance(page, 'window.__bridge.saved.length >= 2');
    },
    files: (n) => n >= 3,
  },
];

for (const c of CASES) {
  test(c.name, async () => {
    const { page, problems } = await startCase(c);
    try {
      await c.run(page);
      await stop(page);
      const saved = await page.evaluate(() => window.__bridge.saved);
      const rec = await state(page, '({ start: S.lastRec.start, pids: S.lastRec.pids, written: S.lastRec.written })');
      const got = await page.evaluate(recordedRows);
      assert.ok((c.files || ((n) => n === 1))(saved.length), `${saved.length} files`);
      checkRecording(saved.map((f) => f.contents), got, { start: rec.start, pids: rec.pids, units: DEFAULT_UNITS, parts: c.parts });
      assert.equal(rec.written, got.length);
      // Where the rows are, as the toasts say it: each full file as it was named, then all.
      const toasts = (await page.evaluate(() => window.__toastsSeen)).filter((t) => !t.startsWith('The recording stopped being written'));
      const lines = saved.map((f) => f.contents.split('\n').length - 1);
      const filled = saved.slice(0, -1).map((f, i) => `The recording filled ${f.path} with ${lines[i]} rows, as much as one file may hold: it goes on in a new file beside it.`);
      const each = saved.map((f, i) => `${lines[i]} to ${f.path}`);
      const all = saved.length === 1 ? `Saved ${lines[0]} rows to ${saved[0].path}` : `Saved ${got.length} rows: ${each.slice(0, -1).join(', ')} and ${each.at(-1)}`;
      assert.deepEqual(toasts, [...filled, all]);
      for (const f of saved) assert.ok(new TextEncoder().encode(f.contents).length <= await page.evaluate(() => window.__bridge.saves.limits.bytes));
      assert.equal(await saveControl(page), 0);
      assert.deepEqual(problems.list(), []);
    } finally {
      await page.clock.resume();
      await page.close();
    }
  });
}
