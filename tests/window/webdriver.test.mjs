// The real window driven through WebKitWebDriver (plain W3C WebDriver over HTTP): the page's
// bridge answers values and error sentences exactly as native.js expects them.
import test from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { createServer } from 'node:net';
import { mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join, dirname } from 'node:path';
import { fileURLToPath } from 'node:url';

const root = join(dirname(fileURLToPath(import.meta.url)), '..', '..');
const program = join(root, 'build', 'tressidor-diagnostics');

async function freePort() {
  const server = createServer();
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  const { port } = server.address();
  await new Promise((resolve) => server.close(resolve));
  return port;
}

test('page calls through the bridge answer like the dispatcher', async () => {
  const home = mkdtempSync(join(tmpdir(), 'tressidor-webdriver-'));
  const port = await freePort();
  const env = { ...process.env, HOME: home, XDG_DATA_HOME: join(home, 'data') };
  delete env.ZEP_TEST_START_URL;
  const driver = spawn('WebKitWebDriver', [`--port=${port}`], { env, stdio: ['ignore', 'ignore', 'pipe'] });
  let stderr = '';
  driver.stderr.setEncoding('utf8');
  driver.stderr.on('data', (c) => { stderr += c; });
  const exited = new Promise((resolve) => driver.on('exit', resolve));
  // The program inherits the driver's standard error: its end means the program has gone too.
  const stderrEnded = new Promise((resolve) => driver.stderr.on('close', resolve));
  const base = `http://127.0.0.1:${port}`;
  const request = async (method, path, body) => {
    const res = await fetch(base + path, {
      method, headers: { 'Content-Type': 'application/json' }, body: body && JSON.stringify(body),
    });
    return (await res.json()).value;
  };
  let session;
  try {
    for (let i = 0; i < 200; i++) {
      try { await request('GET', '/status'); break; } catch { await new Promise((r) => setTimeout(r, 50)); }
    }
    const created = await request('POST', '/session', {
      capabilities: { alwaysMatch: { 'webkitgtk:browserOptions': { binary: program, args: ['--automation'] } } },
    });
    session = created.sessionId;
    assert.ok(session, JSON.stringify(created));
    assert.equal(created.capabilities.browserName, 'Ferranox');
    assert.equal(await request('GET', `/session/${session}/url`), 'zep://localhost/index.html');

    const cases = [
      { cmd: 'app_log', args: { msg: 'from the driver' }, out: { status: 'fulfilled', value: null } },
      { cmd: 'app_log', args: { msg: 42 },
        out: { status: 'rejected', reason: 'invalid args `msg` for command `app_log`: expected a string, found the number 42' } },
      { cmd: 'open_url', args: {}, out: { status: 'rejected', reason: 'command open_url missing required key url' } },
      { cmd: 'open_url', args: { url: 'ftp://example.com' }, out: { status: 'rejected', reason: 'Only secure links can be opened.' } },
      { cmd: 'App_log', args: { msg: 'x' }, out: { status: 'rejected', reason: 'Command App_log not allowed by ACL' } },
    ];
    const got = await request('POST', `/session/${session}/execute/async`, {
      script: `const [cases, done] = arguments;
        Promise.allSettled(cases.map((c) => window.__ZEP__.invoke(c.cmd, c.args))).then(done);`,
      args: [cases],
    });
    for (const [i, c] of cases.entries()) assert.deepEqual(got[i], c.out, c.cmd);
    assert.match(stderr, /^\[app\] from the driver$/m);
    assert.doesNotMatch(stderr, /^\[app\] x$/m);
  } finally {
    if (session) await request('DELETE', `/session/${session}`).catch(() => {});
    driver.kill('SIGTERM');
    await exited;
    await stderrEnded;
    rmSync(home, { recursive: true, force: true });
  }
});
