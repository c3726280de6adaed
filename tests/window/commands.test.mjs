// adapter_ports and save_text called from the real page in the real program, driven through
// WebKitWebDriver (run under xvfb-run).
import test from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { createServer } from 'node:net';
import { mkdtempSync, mkdirSync, readFileSync, readdirSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join, dirname } from 'node:path';
import { fileURLToPath } from 'node:url';

const root = join(dirname(fileURLToPath(import.meta.url)), '..', '..');
const program = join(root, 'build', 'tressidor-diagnostics');

function freePort() {
  return new Promise((resolve) => {
    const s = createServer().listen(0, '127.0.0.1', () => { const { port } = s.address(); s.close(() => resolve(port)); });
  });
}

async function webdriver(base, method, path, body) {
  const res = await fetch(base + path, {
    method, headers: { 'Content-Type': 'application/json' }, body: body && JSON.stringify(body),
  });
  const json = await res.json();
  if (!res.ok) throw new Error(`${method} ${path}: ${JSON.stringify(json)}`);
  return json.value;
}

// What the page sees when it lists ports and saves files through its bridge.
function pageScript() {
  const done = arguments[arguments.length - 1];
  (async () => {
    const m = await import('/js/native.js');
    const out = { native: m.isNative };
    out.ports = await m.call('adapter_ports');
    out.saved = await m.saveText('tressidor-report-vehicle.txt', 'VIN;x\r\nré 🚗\n');
    out.again = await m.saveText('tressidor-report-vehicle.txt', '');
    for (const [key, args] of [['refused', { name: 'a/b.txt', contents: 'x' }], ['missing', { name: 'x.txt' }]]) {
      try { await m.call('save_text', args); } catch (e) { out[key] = String(e); }
    }
    return out;
  })().then(done, (e) => done({ failure: String(e) }));
}

test('the page lists ports and saves files through the bridge', async () => {
  const home = mkdtempSync(join(tmpdir(), 'tressidor-commands-'));
  const downloads = join(home, 'Downloads');
  mkdirSync(downloads);
  const env = { ...process.env, HOME: home, XDG_DATA_HOME: join(home, 'data') };
  delete env.ZEP_BUILT_IN;
  const port = await freePort();
  const driver = spawn('WebKitWebDriver', [`--port=${port}`], { env, stdio: 'ignore' });
  const base = `http://127.0.0.1:${port}`;
  let session;
  try {
    for (let i = 0; ; i++) {
      try { await webdriver(base, 'GET', '/status'); break; } catch (e) {
        if (i > 200) throw e;
        await new Promise((r) => setTimeout(r, 50));
      }
    }
    session = (await webdriver(base, 'POST', '/session', {
      capabilities: { alwaysMatch: { 'webkitgtk:browserOptions': { binary: program, args: ['--automation'] } } },
    })).sessionId;
    const s = `/session/${session}`;
    for (let i = 0; (await webdriver(base, 'GET', `${s}/url`)) !== 'zep://localhost/index.html'; i++) {
      if (i > 200) throw new Error('the built-in page did not load');
      await new Promise((r) => setTimeout(r, 50));
    }
    const out = await webdriver(base, 'POST', `${s}/execute/async`, { script: `(${pageScript})(...arguments)`, args: [] });
    assert.equal(out.failure, undefined, out.failure);
    assert.equal(out.native, true);
    assert.ok(Array.isArray(out.ports));
    for (const p of out.ports) assert.deepEqual(Object.keys(p), ['name', 'label', 'kind', 'likely']);
    assert.equal(out.saved, join(downloads, 'tressidor-report-vehicle.txt'));
    assert.equal(out.again, join(downloads, 'tressidor-report-vehicle (2).txt'));
    assert.equal(out.refused, 'Invalid file name.');
    assert.equal(out.missing, 'command save_text missing required key contents');
    assert.deepEqual(readdirSync(downloads).sort(), ['tressidor-report-vehicle (2).txt', 'tressidor-report-vehicle.txt']);
    assert.equal(readFileSync(out.saved, 'utf8'), 'VIN;x\r\nré 🚗\n');
    assert.equal(readFileSync(out.again, 'utf8'), '');
  } finally {
    if (session) await webdriver(base, 'DELETE', `/session/${session}`).catch(() => {});
    driver.kill('SIGTERM');
    rmSync(home, { recursive: true, force: true });
  }
});
