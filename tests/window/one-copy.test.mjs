// One copy of the program per user session: a second start on the same session bus brings the
// first window forward and ends, and one whose first copy does not answer the bus ends too;
// where there is no session bus every start opens its window. A copy that starts on the same
// home folder from another session leaves the first copy's open save alone.
import test from 'node:test';
import assert from 'node:assert/strict';
import { spawn, execFileSync } from 'node:child_process';
import { readFileSync, readdirSync } from 'node:fs';
import { join } from 'node:path';
import { createInterface } from 'node:readline';
import { startProgram as startDriven, waitUntil, NO_SESSION_BUS } from '../support/program-driver.mjs';
import { startProgram } from '../support/program.mjs';

// A session bus of the test's own, ended with stop().
async function startBus() {
  const child = spawn('dbus-run-session', ['--', 'sh', '-c', 'echo "$DBUS_SESSION_BUS_ADDRESS"; exec cat'],
    { stdio: ['pipe', 'pipe', 'ignore'] });
  const address = await new Promise((resolve, reject) => {
    createInterface({ input: child.stdout }).once('line', resolve);
    child.once('exit', (code) => reject(new Error(`dbus-run-session ended (${code})`)));
  });
  const exited = new Promise((resolve) => child.once('exit', resolve));
  return { address: address.trim(), stop: () => { child.stdin.end(); return exited; } };
}

const xdotool = (...args) => execFileSync('xdotool', args, { encoding: 'utf8' }).trim();
const rootWindow = () => execFileSync('xwininfo', ['-root'], { encoding: 'utf8' }).match(/Window id: (0x[0-9a-f]+)/)[1];
const pageHasFocus = async () => document.hasFocus();
const pageLacksFocus = async () => !document.hasFocus();

test('a second start on the same session bus brings the first window forward and ends', async () => {
  const bus = await startBus();
  const env = { DBUS_SESSION_BUS_ADDRESS: bus.address };
  const first = await startDriven({ env });
  let second;
  try {
    // The keyboard goes elsewhere: the first window is behind whatever the user turned to.
    xdotool('windowfocus', '--sync', rootWindow());
    await first.until(pageLacksFocus, 'the first window to lose the focus');

    second = startProgram({ env });
    let code;
    second.exited.then((c) => { code = c; });
    await waitUntil(() => code !== undefined, 'the second start to end', { timeout: 60000 })
      .catch((e) => { throw new Error(`${e.message}; its output:\n${second.lines.join('\n')}`); });
    assert.equal(code, 0, `the second start ended with an error:\n${second.lines.join('\n')}`);
    assert.ok(second.lines.includes('[loader] Tressidor Diagnostics is already running; its window was brought forward'),
      second.lines.join('\n'));
    await first.until(pageHasFocus, 'the first window to come forward with the focus');
    // Still the one window of the session, and the page goes on.
    assert.equal((await first.run(async () => (await import('/js/native.js')).call('bundle_info'))).running, '1.7.0');
  } finally {
    await second?.stop();
    await first.stop();
    await bus.stop();
  }
});

test('without a session bus every start opens its own window', async () => {
  // Two at once, as parallel window tests start them: neither refuses the other. One has no bus
  // named at all (nor a runtime folder where one would be looked for), one names a bus that is
  // not there.
  const noBus = [{ DBUS_SESSION_BUS_ADDRESS: undefined, XDG_RUNTIME_DIR: undefined }, { DBUS_SESSION_BUS_ADDRESS: NO_SESSION_BUS }];
  const starts = noBus.map((env) => startDriven({ env }));
  const apps = await Promise.all(starts.map((p) => p.catch((e) => e)));
  try {
    for (const app of apps) {
      assert.ok(!(app instanceof Error), app.message);
      await waitUntil(async () => (await app.run(async () => (await import('/js/native.js')).call('bundle_info'))).loader === '0.2.0',
        'the page to reach the loader');
    }
  } finally {
    await Promise.all(apps.filter((a) => !(a instanceof Error)).map((a) => a.stop()));
  }
});

test('a first copy that does not answer the session bus: the second start says so and ends, opening no window', async () => {
  const bus = await startBus();
  const env = { DBUS_SESSION_BUS_ADDRESS: bus.address };
  const first = startProgram({ env });
  let second;
  try {
    // Set up, so it owns the application id on the bus; then it stops answering.
    await first.waitFor((l) => l.startsWith('[loader] 0.2.0 running app '), 'the first copy to set up', 60000);
    process.kill(first.pid, 'SIGSTOP');
    second = startProgram({ env });
    // The bus gives up on the stopped copy after its own time (25 s).
    let code;
    second.exited.then((c) => { code = c; });
    await waitUntil(() => code !== undefined, 'the second start to end', { timeout: 90000 })
      .catch((e) => { throw new Error(`${e.message}; its output:\n${second.lines.join('\n')}`); });
    assert.equal(code, 1, second.lines.join('\n'));
    assert.ok(second.lines.includes('[loader] Tressidor Diagnostics is already running but did not answer (Timeout was reached); '
      + 'ending, so that two copies never share its files'), second.lines.join('\n'));
    assert.ok(!second.lines.some((l) => l.startsWith('[loader] 0.2.0 running app ')), 'the second start set up a window');
  } finally {
    try { process.kill(first.pid, 'SIGCONT'); } catch { /* gone */ }
    await second?.stop();
    await first.stop();
    await bus.stop();
  }
});

test('a copy started on the same home from another session leaves the open save of the first to it', async () => {
  const first = await startDriven();
  const NAME = 'tressidor-log-202612170010.csv';
  let second;
  try {
    const token = await first.run(async (name) => {
      const begun = await window.__ZEP__.invoke('save_text', { name, contents: 'time;rpm\n0.0;800\n', more: true });
      return begun.part;
    }, NAME);
    const hidden = readdirSync(first.downloads);
    assert.equal(hidden.length, 1);
    assert.ok(hidden[0].startsWith(`.${NAME}.`), hidden[0]);

    // Another session (no bus of its own here) on the same home: its start names the leftovers
    // of copies that have ended, and only those.
    second = startProgram({ env: { HOME: first.home, XDG_DATA_HOME: join(first.home, 'data') } });
    await second.waitFor((l) => l.startsWith('[loader] 0.2.0 running app '), 'the second copy to set up', 60000);
    assert.ok(second.lines.includes(`[loader] a save that another copy of the program is writing was left to it: ${hidden[0]}`),
      second.lines.join('\n'));
    assert.deepEqual(readdirSync(first.downloads), hidden);
    await second.stop();

    const path = await first.run(async (name, part) => {
      await window.__ZEP__.invoke('save_text', { name, contents: '1.0;820\n', part, more: true });
      return window.__ZEP__.invoke('save_text', { name, contents: '2.0;840\n', part });
    }, NAME, token);
    assert.equal(path, join(first.downloads, NAME));
    assert.deepEqual(readdirSync(first.downloads), [NAME]);
    assert.deepEqual(readFileSync(path, 'utf8').split('\n'), ['time;rpm', '0.0;800', '1.0;820', '2.0;840', '']);
  } finally {
    await second?.stop();
    await first.stop();
  }
});
