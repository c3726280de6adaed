// The health report and the adapter log saved by the real program into Downloads,
// driven through WebKitWebDriver (run under xvfb-run): next free names, and the
// system's error when Downloads is missing.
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
const REPORT = 'tressidor-report-WF0XXXTTGXKA00001.txt';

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

// In the page: wait for `ready`, click through `clicks` (selectors), then answer the
// text of the newest toast once a new one shows.
function pageScript(clicks) {
  const done = arguments[arguments.length - 1];
  const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
  (async () => {
    const { S } = await import('/js/frame.js');
    for (let i = 0; !(S.session && S.info && S.dtcs); i++) {
      if (i > 400) throw new Error('the demo van did not connect');
      await sleep(50);
    }
    const before = document.querySelectorAll('#toasts .toast').length;
    for (const sel of clicks) {
      const el = document.querySelector(sel);
      if (!el) throw new Error(`no ${sel}`);
      el.click();
    }
    for (let i = 0; document.querySelectorAll('#toasts .toast').length === before; i++) {
      if (i > 400) throw new Error('no toast');
      await sleep(25);
    }
    const t = [...document.querySelectorAll('#toasts .toast')].at(-1);
    return { kind: t.className, text: t.textContent };
  })().then(done, (e) => done({ failure: String(e) }));
}

test('the report and the adapter log land in Downloads under free names; a missing Downloads is reported', async () => {
  const home = mkdtempSync(join(tmpdir(), 'tressidor-saving-'));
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
    await webdriver(base, 'POST', `${s}/url`, { url: 'zep://localhost/index.html?demo' });
    const run = async (clicks) => {
      const out = await webdriver(base, 'POST', `${s}/execute/async`, { script: `(${pageScript})(...arguments)`, args: [clicks] });
      assert.equal(out.failure, undefined, out.failure);
      return out;
    };
    const report = ['#nav button[data-page="info"]', '#top-actions [data-act="report"]'];
    assert.deepEqual(await run(report), { kind: 'toast ok', text: `Report saved to ${join(downloads, REPORT)}` });
    assert.deepEqual(await run(report), { kind: 'toast ok', text: `Report saved to ${join(downloads, REPORT.replace('.txt', ' (2).txt'))}` });
    const text = readFileSync(join(downloads, REPORT), 'utf8');
    assert.match(text, /^Tressidor Diagnostics report\nCreated \d\d\/\d\d\/\d{4}, \d\d:\d\d:\d\d\n\nVehicle: Ford\nVIN: WF0XXXTTGXKA00001\n/);
    assert.ok(!text.endsWith('\n'));

    const log = ['#nav button[data-page="settings"]', '[data-act="save-log"]'];
    const saved = await run(log);
    assert.equal(saved.kind, 'toast ok');
    const name = readdirSync(downloads).find((f) => f.startsWith('tressidor-adapter-log-'));
    assert.match(name, /^tressidor-adapter-log-\d+\.txt$/);
    assert.equal(saved.text, `Log saved to ${join(downloads, name)}`);
    assert.match(readFileSync(join(downloads, name), 'utf8'), /^> AT/);

    rmSync(downloads, { recursive: true });
    for (const clicks of [report, log]) {
      const failed = await run(clicks);
      assert.equal(failed.kind, 'toast bad');
      assert.match(failed.text, /\(os error 2\)$/);
    }
    assert.deepEqual(readdirSync(home).includes('Downloads'), false);
  } finally {
    if (session) await webdriver(base, 'DELETE', `/session/${session}`).catch(() => {});
    driver.kill('SIGTERM');
    rmSync(home, { recursive: true, force: true });
  }
});
