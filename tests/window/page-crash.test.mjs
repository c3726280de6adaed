// A page whose web process dies in the real window (run under xvfb-run): the loader closes the
// adapter link the page had open, keeps the page's open save under its own name, and loads the
// page again, telling it where the save went. The crash ends WebKitWebDriver's session, so
// everything after it is watched from outside: the program's processes, its descriptors, its
// standard error and the download folder.
import test from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync, readdirSync, readlinkSync, realpathSync } from 'node:fs';
import { join } from 'node:path';
import { PROGRAM, startElmSim, startProgram, waitUntil } from '../support/program-driver.mjs';

const NAME = 'tressidor-log-202612170000.csv';
// A wait on the program after the crash: long, as a loaded machine is slow.
const WAIT = 60000;

const pids = () => readdirSync('/proc').filter((n) => /^\d+$/.test(n)).map(Number);
const read = (path) => { try { return readFileSync(path, 'latin1'); } catch { return null; } };
// The parent and the name of a process, from /proc/<pid>/stat ("pid (comm) state ppid ...").
function stat(pid) {
  const text = read(`/proc/${pid}/stat`);
  if (!text) return null;
  const close = text.lastIndexOf(')');
  return { comm: text.slice(text.indexOf('(') + 1, close), ppid: Number(text.slice(close + 2).split(' ')[1]) };
}

// The program that runs with this home folder.
function programPid(home) {
  const exe = realpathSync(PROGRAM);
  return pids().find((pid) => {
    try {
      return readlinkSync(`/proc/${pid}/exe`) === exe && (read(`/proc/${pid}/environ`) || '').split('\0').includes(`HOME=${home}`);
    } catch { return false; }
  });
}

const webProcesses = (parent) => pids().filter((pid) => {
  const s = stat(pid);
  return s && s.ppid === parent && s.comm.startsWith('WebKitWebProces');
});

// Whether the process holds a descriptor on `path`.
function holds(pid, path) {
  const dir = `/proc/${pid}/fd`;
  return readdirSync(dir).some((fd) => { try { return readlinkSync(join(dir, fd)) === path; } catch { return false; } });
}

test('a page whose web process dies: its adapter link is closed, its open save kept, and the page loaded again', async () => {
  const sim = await startElmSim();
  const app = await startProgram();
  let program;
  try {
    // The page opens the adapter and begins a recording's save, as a recording does at its
    // first rows.
    await app.run(async (path) => {
      await window.__ZEP__.invoke('adapter_open', { kind: 'serial', target: path });
      const begun = await window.__ZEP__.invoke('save_text', { name: 'tressidor-log-202612170000.csv', contents: 'time;rpm\n0.0;800\n', more: true });
      await window.__ZEP__.invoke('save_text', { name: 'tressidor-log-202612170000.csv', contents: '1.0;820\n', part: begun.part, more: true });
    }, sim.path);
    program = programPid(app.home);
    assert.ok(program, 'the program runs');
    const tty = realpathSync(sim.path);
    assert.ok(holds(program, tty), 'the link to the adapter is open');
    const [web] = webProcesses(program);
    assert.ok(web, 'the page has a web process');
    const started = (app.stderr().match(/\[app\] app .* started/g) || []).length;

    process.kill(web, 'SIGKILL');

    const saved = join(app.downloads, NAME);
    await waitUntil(() => app.stderr().includes('[loader] loading the page again: '), 'the page loaded again', { timeout: WAIT });
    assert.ok(
      app.stderr().includes(`[loader] loading the page again: zep://localhost/index.html?crashed&saved=${encodeURIComponent(saved)}\n`),
      app.stderr(),
    );
    // The page of the new web process runs: it writes its start-up line again.
    await waitUntil(() => (app.stderr().match(/\[app\] app .* started/g) || []).length > started, 'the reloaded page to start', { timeout: WAIT });
    assert.ok(webProcesses(program).some((pid) => pid !== web), 'a new web process');
    assert.deepEqual(readdirSync(app.downloads), [NAME]);
    assert.equal(readFileSync(saved, 'utf8'), 'time;rpm\n0.0;800\n1.0;820\n');
    await waitUntil(() => !holds(program, tty), 'the adapter link to close', { timeout: WAIT });
  } finally {
    // Its automation session ended with the crash: the program is ended here.
    if (program) try { process.kill(program, 'SIGTERM'); } catch { /* gone */ }
    await app.stop().catch(() => {});
    await sim.stop();
  }
});

test('a page left for another (a reload) has its open save kept under its own name', async () => {
  const app = await startProgram();
  try {
    await app.run(async () => {
      await window.__ZEP__.invoke('save_text', { name: 'tressidor-log-202612170001.csv', contents: 'time;rpm\n0.0;800\n', more: true });
    });
    assert.deepEqual(readdirSync(app.downloads).filter((n) => !n.startsWith('.')), []);
    await app.go('zep://localhost/index.html');
    await app.waitFor('#nav button');
    const saved = join(app.downloads, 'tressidor-log-202612170001.csv');
    // Finished as the page went, not later for want of parts.
    await waitUntil(() => app.stderr().includes(`[loader] a save its page left open was finished as ${saved}\n`), 'the save to be finished', { timeout: WAIT });
    assert.deepEqual(readdirSync(app.downloads), ['tressidor-log-202612170001.csv']);
    assert.equal(readFileSync(saved, 'utf8'), 'time;rpm\n0.0;800\n');
  } finally {
    await app.stop();
  }
});

test('a window that closes with a save open keeps the save under its own name', async () => {
  const app = await startProgram();
  try {
    await app.run(async () => {
      await window.__ZEP__.invoke('save_text', { name: 'tressidor-log-202612170002.csv', contents: 'time;rpm\n0.0;800\n', more: true });
      // The page closes its window, as a window manager's close does once the page has let it.
      setTimeout(() => window.close(), 50);
    });
    const saved = join(app.downloads, 'tressidor-log-202612170002.csv');
    await waitUntil(() => app.stderr().includes(`[loader] a save left open at the window's end was finished as ${saved}\n`), 'the save to be finished', { timeout: WAIT });
    assert.deepEqual(readdirSync(app.downloads), ['tressidor-log-202612170002.csv']);
    assert.equal(readFileSync(saved, 'utf8'), 'time;rpm\n0.0;800\n');
  } finally {
    await app.stop();
  }
});
