// The health report, the adapter log and recordings saved by the real program into Downloads,
// driven through WebKitWebDriver (run under xvfb-run): next free names, the system's error when
// the folder cannot be written, a recording whose save failed saved again, a recording's save
// the program is told to end with (a signal, the display going) kept under its own name, and
// what a power cut left named whole at the next start.
import test from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { mkdirSync, mkdtempSync, readFileSync, readdirSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { createInterface } from 'node:readline';
import { ROOT, programPid, startDemo, startProgram, waitUntil } from '../support/program-driver.mjs';

const REPORT = 'tressidor-report-WF0XXXTTGXKA00001.txt';

test('the report and the adapter log land in Downloads under free names; a folder that cannot be written is reported', async () => {
  const app = await startProgram();
  try {
    await startDemo(app);
    // Clicks through `clicks` (selectors) and answers the first toast that shows after them.
    // The toasts on show before are marked, as their own time may run out meanwhile.
    const run = async (clicks) => {
      await app.run(async (list) => {
        for (const t of document.querySelectorAll('#toasts .toast')) t.dataset.seen = '';
        for (const sel of list) {
          const el = document.querySelector(sel);
          if (!el) throw new Error(`no ${sel}`);
          el.click();
        }
      }, clicks);
      return app.until(async () => {
        const t = document.querySelector('#toasts .toast:not([data-seen])');
        return t && { kind: t.className, text: t.textContent };
      }, 'a toast');
    };
    const report = ['#nav button[data-page="info"]', '#top-actions [data-act="report"]'];
    assert.deepEqual(await run(report), { kind: 'toast ok', text: `Report saved to ${join(app.downloads, REPORT)}` });
    assert.deepEqual(await run(report), { kind: 'toast ok', text: `Report saved to ${join(app.downloads, REPORT.replace('.txt', ' (2).txt'))}` });
    const text = readFileSync(join(app.downloads, REPORT), 'utf8');
    assert.match(text, /^Tressidor Diagnostics report\nCreated \d\d\/\d\d\/\d{4}, \d\d:\d\d:\d\d\n\nVehicle: Ford\nVIN: WF0XXXTTGXKA00001\n/);
    assert.ok(!text.endsWith('\n'));

    const log = ['#nav button[data-page="settings"]', '[data-act="save-log"]'];
    const saved = await run(log);
    assert.equal(saved.kind, 'toast ok');
    const name = readdirSync(app.downloads).find((f) => f.startsWith('tressidor-adapter-log-'));
    assert.match(name, /^tressidor-adapter-log-\d+\.txt$/);
    assert.equal(saved.text, `Log saved to ${join(app.downloads, name)}`);
    assert.match(readFileSync(join(app.downloads, name), 'utf8'), /^> AT/);

    // A plain file in the download folder's place: nothing can be written, and the system's
    // error says why.
    rmSync(app.downloads, { recursive: true });
    writeFileSync(app.downloads, '');
    for (const clicks of [report, log]) {
      const failed = await run(clicks);
      assert.equal(failed.kind, 'toast bad');
      assert.match(failed.text, /\(os error \d+\)$/);
    }
    assert.equal(readFileSync(app.downloads, 'utf8'), '');
  } finally {
    await app.stop();
  }
});

// A recording whose save failed keeps its rows until they are saved: the failure's toast offers
// to save them again. The download folder is blocked by a plain file in its place, which even
// a program run as root cannot write into; later it is on a full disk (preloaded), where the
// recording's open save waits for room.
test('a recording whose save failed is saved again from its toast; Restart for an update hands one under way over first', async () => {
  const flag = join(mkdtempSync(join(tmpdir(), 'tressidor-full-')), 'full');
  const app = await startProgram({ env: { LD_PRELOAD: join(ROOT, 'build', 'tests', 'cpp', 'libfull-disk.so'), FULL_DISK: flag } });
  const full = (on) => (on ? writeFileSync(flag, app.downloads) : rmSync(flag, { force: true }));
  try {
    await startDemo(app);
    const block = () => {
      rmSync(app.downloads, { recursive: true, force: true });
      writeFileSync(app.downloads, '');
    };
    const unblock = () => {
      rmSync(app.downloads, { force: true });
      mkdirSync(app.downloads);
    };
    const rows = (n) => app.until(async (n) => {
      const { S } = await import('/js/frame.js');
      return S.rec && S.rec.taken + S.rec.rows.length >= n;
    }, `${n} recorded rows`, { args: [n] });
    // The toast that shows after a click on `css` (the toasts on show before are marked); with
    // `text`, the one of those that says it.
    const after = async (css, text = null) => {
      await app.run(async () => {
        for (const t of document.querySelectorAll('#toasts .toast')) t.dataset.seen = '';
      });
      await app.click(css);
      return app.until(async (text) => {
        const t = [...document.querySelectorAll('#toasts .toast:not([data-seen])')]
          .find((el) => text === null || el.querySelector('span').textContent === text);
        return t && { kind: t.className, text: t.querySelector('span').textContent, button: t.querySelector('button')?.textContent ?? null };
      }, text ? `the toast "${text}"` : 'a toast', { args: [text] });
    };
    const recorded = () => app.run(async () => (await import('/js/frame.js')).S.lastRec.written);
    const csvs = () => readdirSync(app.downloads).filter((f) => /^tressidor-log-\d{12}( \(\d+\))?\.csv$/.test(f));

    await app.click('#nav button[data-page="live"]');
    await app.waitFor('#title', { text: 'Live data' });
    block();
    await app.click('[data-act="record"]');
    await rows(5);
    const failed = await after('[data-act="record"]');
    assert.equal(failed.kind, 'toast bad');
    assert.equal(failed.button, 'Save again');
    // A part under way at Stop may fail first, with its own toast: the Save control to press is
    // the one left once Stop's own save has failed.
    await app.until(async () => {
      const { S } = await import('/js/frame.js');
      const rec = S.lastRec;
      return !S.rec && !!rec && !rec.saving && !rec.busy && S.unsavedRecs.includes(rec) && !!rec.toast && rec.toast.isConnected;
    }, 'Stop\'s save failed');
    unblock();
    const saved = await after('#toasts [data-act="save-recording"]');
    const n = await recorded();
    assert.ok(n >= 5);
    assert.equal(saved.kind, 'toast ok');
    assert.deepEqual(csvs().length, 1);
    assert.equal(saved.text, `Saved ${n} rows to ${join(app.downloads, csvs()[0])}`);
    assert.equal(readFileSync(join(app.downloads, csvs()[0]), 'utf8').split('\n').length - 1, n);
    const first = csvs()[0];

    // Restart for an update with a recording under way on a full disk: its rows cannot be
    // handed to the loader, so the restart waits, and the recording goes on, held. The update
    // is offered on the Settings page as once the loader has announced it.
    await app.click('[data-act="record"]');
    await rows(3);
    await app.until(async () => (await import('/js/frame.js')).S.rec.part !== undefined, 'the first part in Downloads');
    await app.run(async () => { (await import('/js/frame.js')).S.update.pending = '1.8.0'; });
    await app.click('#nav button[data-page="settings"]');
    const restart = '#page [data-act="apply-update"]';
    await app.waitFor(restart, { text: 'Restart to update to 1.8.0' });
    full(true);
    // The restart's save fails with its own toast (its reason, and Save again) beside this one.
    const WAITS = 'The update waits until the recording is saved. Save it, then restart.';
    const waits = await after(restart, WAITS);
    assert.deepEqual(waits, { kind: 'toast bad', text: WAITS, button: null });
    assert.equal(await app.run(async () => {
      const { S } = await import('/js/frame.js');
      return !!S.rec && S.rec.held && S.unsavedRecs.includes(S.rec);
    }), true);
    // With room on the disk, Restart hands every row over: the recording ends in its one file.
    // No update waits in this loader, so its switch fails, and the page names the file itself.
    full(false);
    const second = await after(restart);
    const m = await recorded();
    assert.equal(second.kind, 'toast ok');
    assert.equal(csvs().length, 2);
    const file = csvs().find((f) => f !== first);
    assert.equal(second.text, `Saved ${m} rows to ${join(app.downloads, file)}`);
    assert.equal(readFileSync(join(app.downloads, file), 'utf8').split('\n').length - 1, m);
  } finally {
    await app.stop();
  }
});

// An X server of the test's own, which the test can take away: { display, stop }.
async function startXServer() {
  const child = spawn('Xvfb', ['-displayfd', '3', '-screen', '0', '1600x1000x24', '-nolisten', 'tcp'],
    { stdio: ['ignore', 'ignore', 'ignore', 'pipe'] });
  const number = await new Promise((resolve, reject) => {
    createInterface({ input: child.stdio[3] }).once('line', resolve);
    child.once('exit', (code) => reject(new Error(`Xvfb ended (${code})`)));
  });
  const exited = new Promise((resolve) => child.once('exit', resolve));
  return {
    display: `:${number.trim()}`,
    stop: () => { if (child.exitCode === null && child.signalCode === null) child.kill('SIGTERM'); return exited; },
  };
}

// How the program may be ended with a recording's save open, none of them the window's close:
// the save is finished under its own name all the same, every row of it, and nothing is left
// hidden for the next start.
const ends = [
  { name: 'SIGTERM (a logout, a shutdown)', end: (pid) => process.kill(pid, 'SIGTERM'), said: '[loader] ending on SIGTERM',
    finished: "[loader] a save left open at the window's end was finished as " },
  { name: 'SIGHUP (the terminal it runs in closes)', end: (pid) => process.kill(pid, 'SIGHUP'), said: '[loader] ending on SIGHUP',
    finished: "[loader] a save left open at the window's end was finished as " },
  { name: 'the display going', ownDisplay: true, end: (pid, x) => x.stop(), said: '[loader] the display has gone; ending',
    finished: "[loader] a save left open at the display's end was finished as " },
];

for (const c of ends) {
  test(`a recording's save open when the program is ended by ${c.name} is kept under its own name`, async () => {
    const x = c.ownDisplay ? await startXServer() : null;
    const app = await startProgram({ env: x ? { DISPLAY: x.display } : {} });
    const NAME = 'tressidor-log-202612170030.csv';
    let pid;
    try {
      await app.run(async (name) => {
        const begun = await window.__ZEP__.invoke('save_text', { name, contents: 'time;rpm\n0.0;800\n', more: true });
        await window.__ZEP__.invoke('save_text', { name, contents: '1.0;820\n', part: begun.part, more: true });
      }, NAME);
      pid = programPid(app.home);
      assert.ok(pid, 'the program runs');
      c.end(pid, x);
      const path = join(app.downloads, NAME);
      await waitUntil(() => app.stderr().includes(`${c.finished}${path}\n`), 'the save to be finished', { timeout: 60000 })
        .catch((e) => { throw new Error(`${e.message}; the program's standard error:\n${app.stderr()}`); });
      assert.ok(app.stderr().includes(`${c.said}\n`), app.stderr());
      assert.deepEqual(readdirSync(app.downloads), [NAME]);
      assert.deepEqual(readFileSync(path, 'utf8').split('\n'), ['time;rpm', '0.0;800', '1.0;820', '']);
    } finally {
      if (pid) try { process.kill(pid, 'SIGKILL'); } catch { /* ended, as it should */ }
      await app.stop().catch(() => {});
      await x?.stop();
    }
  });
}

// What a power cut leaves of a recording's save (a row cut off half-way, then the NUL bytes some
// file systems leave) is cut back to its last whole row before the next start names it.
test('a leftover that a power cut left is named at the next start with its whole rows only', async () => {
  const NAME = 'tressidor-log-202612170040.csv';
  const hidden = `.${NAME}.0123456789abcdef0123456789abcdef.part`;
  const app = await startProgram({
    prepareHome: (home) => writeFileSync(join(home, 'Downloads', hidden),
      Buffer.concat([Buffer.from('time;rpm\n0.0;800\n1.0;820\n2.0;8'), Buffer.alloc(4096)])),
  });
  try {
    const path = join(app.downloads, NAME);
    assert.ok(app.stderr().includes(`[loader] a save left unfinished was named ${path}\n`), app.stderr());
    assert.deepEqual(readdirSync(app.downloads), [NAME]);
    assert.deepEqual(readFileSync(path, 'utf8').split('\n'), ['time;rpm', '0.0;800', '1.0;820', '']);
  } finally {
    await app.stop();
  }
});
