// The real program driven through WebKitWebDriver (plain W3C WebDriver over HTTP),
// started with a home folder of its own and the environment given. Needs a display.
import { spawn } from 'node:child_process';
import { createServer } from 'node:net';
import { mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { PROGRAM } from './program.mjs';

const ELEMENT = 'element-6066-11e4-a52e-4f735466cecf';
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

async function freePort() {
  const server = createServer();
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  const { port } = server.address();
  await new Promise((resolve) => server.close(resolve));
  return port;
}

export async function startWindowSession({ env = {} } = {}) {
  const home = mkdtempSync(join(tmpdir(), 'tressidor-webdriver-'));
  const port = await freePort();
  const fullEnv = { ...process.env, HOME: home, XDG_DATA_HOME: join(home, 'data'), ...env };
  delete fullEnv.ZEP_TEST_START_URL;
  const driver = spawn('WebKitWebDriver', [`--port=${port}`], { env: fullEnv, stdio: ['ignore', 'ignore', 'pipe'] });
  let stderr = '';
  driver.stderr.setEncoding('utf8');
  driver.stderr.on('data', (c) => { stderr += c; });
  const exited = new Promise((resolve) => driver.on('exit', resolve));
  const base = `http://127.0.0.1:${port}`;

  async function request(method, path, body) {
    const res = await fetch(base + path, { method, headers: { 'Content-Type': 'application/json' }, body: body && JSON.stringify(body) });
    const { value } = await res.json();
    if (value && value.error) throw new Error(`${method} ${path}: ${value.error}: ${value.message}`);
    return value;
  }

  let session;
  const close = async () => {
    if (session) await request('DELETE', `/session/${session}`).catch(() => {});
    driver.kill('SIGTERM');
    await exited;
    rmSync(home, { recursive: true, force: true });
  };
  try {
    for (let i = 0; i < 200; i++) {
      try { await request('GET', '/status'); break; } catch { await sleep(50); }
    }
    const created = await request('POST', '/session', {
      capabilities: { alwaysMatch: { 'webkitgtk:browserOptions': { binary: PROGRAM, args: ['--automation'] } } },
    });
    session = created.sessionId;
  } catch (e) {
    await close();
    throw e;
  }
  const s = `/session/${session}`;
  const find = async (css) => (await request('POST', `${s}/element`, { using: 'css selector', value: css }))[ELEMENT];

  return {
    stderr: () => stderr,
    // Runs `script` (a function body; `arguments` are `args`) in the page and answers its value.
    run: (script, ...args) => request('POST', `${s}/execute/sync`, { script, args }),
    click: async (css) => request('POST', `${s}/element/${await find(css)}/click`, {}),
    type: async (css, text) => request('POST', `${s}/element/${await find(css)}/value`, { text }),
    text: async (css) => request('GET', `${s}/element/${await find(css)}/text`),
    // Polls until the page script answers a truthy value; answers that value.
    async until(script, what, timeoutMs = 20000) {
      const end = Date.now() + timeoutMs;
      for (;;) {
        const v = await request('POST', `${s}/execute/sync`, { script, args: [] }).catch(() => null);
        if (v) return v;
        if (Date.now() > end) throw new Error(`timed out waiting for ${what}`);
        await sleep(100);
      }
    },
    close,
  };
}
