// The real program in a real window (run under xvfb-run): start-up line, the page's bridge, and
// the refusal of any page at another origin.
import test from 'node:test';
import assert from 'node:assert/strict';
import { createServer } from 'node:http';
import { mkdtempSync, writeFileSync, existsSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { startProgram } from '../support/program.mjs';

test('starts on the built-in bundle and the page logs through the bridge', async () => {
  const app = startProgram();
  try {
    const first = await app.waitFor((l) => l.startsWith('[loader] '), 'the start-up line');
    assert.equal(first, '[loader] 0.2.0 running app 1.7.0 (built in)');
    await app.waitFor((l) => l.startsWith('[app] '), "the page's first app_log line");
    assert.ok(existsSync(join(app.home, 'data', 'com.tressidor.diagnostics', 'bundles')));
  } finally {
    await app.stop();
  }
});

test('a page at another origin gets no command, and navigation away from the app is refused', async () => {
  const requests = [];
  let report;
  const gotReport = new Promise((resolve) => { report = resolve; });
  const page = `<!doctype html><script>
(async () => {
  const out = { bridge: typeof window.__ZEP__ };
  try {
    out.answer = await window.webkit.messageHandlers.zep.postMessage(
      JSON.stringify({ key: 'guessed', cmd: 'app_log', args: { msg: 'foreign page' } }));
  } catch (e) { out.failure = String(e); }
  await fetch('/report', { method: 'POST', body: JSON.stringify(out) });
  location.href = '/second';
})();
</script>`;
  const server = createServer((req, res) => {
    requests.push(req.url);
    if (req.url === '/report') {
      let body = '';
      req.on('data', (c) => { body += c; });
      req.on('end', () => { res.end('ok'); report(JSON.parse(body)); });
      return;
    }
    res.setHeader('Content-Type', 'text/html');
    res.end(page);
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  const origin = `http://127.0.0.1:${server.address().port}`;
  const app = startProgram({ env: { ZEP_TEST_START_URL: `${origin}/` } });
  try {
    const out = await gotReport;
    assert.equal(out.bridge, 'undefined', 'the page API is not injected into a foreign page');
    assert.deepEqual(JSON.parse(out.answer), { error: 'Command app_log not allowed by ACL' });
    await app.waitFor((l) => l === `[loader] refused navigation to ${origin}/second`, 'the refused navigation');
    assert.ok(!requests.includes('/second'));
    assert.ok(!app.lines.some((l) => l.startsWith('[app] ')), app.lines.join('\n'));
  } finally {
    await app.stop();
    server.close();
  }
});

test('a bundle store that cannot be made still opens the window, on the built-in bundle', async () => {
  const blocked = mkdtempSync(join(tmpdir(), 'tressidor-blocked-'));
  writeFileSync(join(blocked, 'data'), 'a file where the data folder should be');
  const app = startProgram({ env: { XDG_DATA_HOME: join(blocked, 'data') } });
  try {
    await app.waitFor((l) => l === '[app] app 1.7.0 started (built in)', 'the page in the window');
    assert.deepEqual(app.lines.filter((l) => l.startsWith('[loader] ')).slice(0, 2), [
      "[loader] the bundle store can't be made (Not a directory); starting the built-in bundle, updates are off until it can be",
      '[loader] 0.2.0 running app 1.7.0 (built in)',
    ]);
    assert.ok(!app.lines.some((l) => l.startsWith('Failed to setup app')));
  } finally {
    await app.stop();
    rmSync(blocked, { recursive: true, force: true });
  }
});

test('a missing display ends the program with one sentence and its status', async () => {
  // Without a display the application cannot be built, which ends with the loader's fatal
  // message and status 101.
  const app = startProgram({ display: false });
  const code = await app.exited;
  assert.equal(code, 101);
  assert.equal(app.lines.at(-1), 'error while running Tressidor Diagnostics: no graphical display could be opened (is DISPLAY or WAYLAND_DISPLAY set?)');
  assert.ok(!app.lines.some((l) => l.startsWith('[app] ')));
  await app.stop();
});
