// scripts/start.sh on a machine without a display: it says so before it installs or
// builds anything, which would take minutes only to end in the same sentence.
import test from 'node:test';
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import { ROOT } from '../support/program-driver.mjs';

test('start.sh without a display says so first and does nothing else', () => {
  const env = { ...process.env };
  delete env.DISPLAY;
  delete env.WAYLAND_DISPLAY;
  const run = spawnSync('scripts/start.sh', [], { cwd: ROOT, env, encoding: 'utf8', timeout: 60000 });
  assert.equal(run.status, 1, run.stderr);
  assert.equal(run.stderr, 'Tressidor Diagnostics needs a graphical display, and none was found (DISPLAY and WAYLAND_DISPLAY are not set).\n'
    + 'To try it in a browser with the demo van instead: scripts/start.sh --preview\n');
  // The set-up and the build both speak on standard output: nothing came from either.
  assert.equal(run.stdout, '');
});
