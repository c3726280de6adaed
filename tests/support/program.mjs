// Starts the real program (build/tressidor-diagnostics) with a home folder of its own
// and collects its standard-error lines. Needs a display: run under xvfb-run.
import { spawn } from 'node:child_process';
import { mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { fileURLToPath } from 'node:url';

export const PROGRAM = fileURLToPath(new URL('../../build/tressidor-diagnostics', import.meta.url));

export function startProgram({ env = {}, args = [] } = {}) {
  const home = mkdtempSync(join(tmpdir(), 'tressidor-program-'));
  // The page asks the account service at start-up: never the real one from a test.
  const fullEnv = { ...process.env, HOME: home, XDG_DATA_HOME: join(home, 'data'), ZEP_API_BASE: 'http://127.0.0.1:9', ...env };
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
  const exited = new Promise((resolve) => child.on('exit', (code, signal) => resolve(code ?? signal)));
  return {
    home,
    lines,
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
