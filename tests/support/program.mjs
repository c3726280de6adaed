// Starts the real program (build/tressidor-diagnostics) by itself, without a driver, with a home
// folder of its own, and collects its standard-error lines. Needs a display: run under xvfb-run
// (`display: false` starts it without one). For tests of start-up and of the window as drawn;
// a test that drives the page uses program-driver.mjs.
import { spawn } from 'node:child_process';
import { mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { PROGRAM, CLOSED_PORT_URL, NO_SESSION_BUS } from './program-driver.mjs';

export { PROGRAM };

export function startProgram({ env = {}, args = [], display = true } = {}) {
  const home = mkdtempSync(join(tmpdir(), 'tressidor-program-'));
  // The page asks the account service at start-up and the updater its server: never the real
  // ones from a test.
  const fullEnv = {
    ...process.env, HOME: home, XDG_DATA_HOME: join(home, 'data'),
    ZEP_API_BASE: CLOSED_PORT_URL, ZEP_UPDATE_URL: CLOSED_PORT_URL,
  };
  delete fullEnv.ZEP_BUILT_IN;
  // Each start a session of its own unless the test brings a bus (see program-driver.mjs).
  fullEnv.DBUS_SESSION_BUS_ADDRESS = NO_SESSION_BUS;
  Object.assign(fullEnv, env);
  if (!display) { delete fullEnv.DISPLAY; delete fullEnv.WAYLAND_DISPLAY; }
  const child = spawn(PROGRAM, args, { env: fullEnv, stdio: ['ignore', 'ignore', 'pipe'] });
  const lines = [];
  const waiters = new Set();
  let rest = '';
  child.stderr.setEncoding('utf8');
  child.stderr.on('data', (chunk) => {
    const parts = (rest + chunk).split('\n');
    rest = parts.pop();
    for (const line of parts) {
      lines.push(line);
      for (const w of waiters) if (w.match(line)) { waiters.delete(w); w.resolve(line); }
    }
  });
  // Every line is in once the pipe has closed as well.
  const closed = new Promise((resolve) => child.stderr.on('close', resolve));
  const exited = new Promise((resolve) => child.on('exit', (code, signal) => resolve(code ?? signal))).then(async (code) => {
    await closed;
    if (rest) lines.push(rest);
    return code;
  });
  return {
    home,
    pid: child.pid,
    lines,
    // Resolves with the exit status once the program has ended and all its lines are in.
    exited,
    // Resolves with the first line that `match` accepts; rejects if the program ends
    // first or no such line comes within `timeoutMs`.
    waitFor(match, what, timeoutMs = 30000) {
      const found = lines.find(match);
      if (found) return Promise.resolve(found);
      return new Promise((resolve, reject) => {
        const fail = (why) => { waiters.delete(w); reject(new Error(`${why} before ${what}; its output:\n${lines.join('\n')}`)); };
        const timer = setTimeout(() => fail(`no line in ${timeoutMs} ms`), timeoutMs);
        const w = { match, resolve: (l) => { clearTimeout(timer); resolve(l); } };
        waiters.add(w);
        exited.then(() => { clearTimeout(timer); if (waiters.has(w)) fail('the program ended'); });
      });
    },
    async stop() {
      if (child.exitCode === null && child.signalCode === null) child.kill('SIGTERM');
      await exited;
      rmSync(home, { recursive: true, force: true });
    },
  };
}
