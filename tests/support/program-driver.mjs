// The real program driven through WebKitGTK's WebDriver (Debian's webkit2gtk-driver),
// with the pseudo-terminal ELM327 simulator beside it. Needs a display: run under
// xvfb-run, or pass { xvfb: true } to start the driver under its own xvfb-run.
import { spawn } from 'node:child_process';
import { createServer } from 'node:net';
import { existsSync, mkdtempSync, mkdirSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join, dirname } from 'node:path';
import { fileURLToPath } from 'node:url';
import { createInterface } from 'node:readline';

export const ROOT = join(dirname(fileURLToPath(import.meta.url)), '..', '..');
export const PROGRAM = join(ROOT, 'build', 'tressidor-diagnostics');
export const ELM_SIM = [join(ROOT, 'build', 'tests', 'cpp', 'elm-sim'), join(ROOT, 'build', 'elm-sim')].find(existsSync);

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

function freePort() {
  return new Promise((resolve) => {
    const s = createServer().listen(0, '127.0.0.1', () => {
      const { port } = s.address();
      s.close(() => resolve(port));
    });
  });
}

// Starts elm-sim; resolves with { path, stop }.
export async function startElmSim() {
  if (!ELM_SIM) throw new Error('elm-sim is not built');
  const child = spawn(ELM_SIM, [], { stdio: ['ignore', 'pipe', 'inherit'] });
  const line = await new Promise((resolve, reject) => {
    const rl = createInterface({ input: child.stdout });
    rl.once('line', resolve);
    child.once('exit', (code) => reject(new Error(`elm-sim exited (${code})`)));
  });
  return {
    path: line.trim(),
    stop: () => new Promise((resolve) => {
      if (child.exitCode !== null) return resolve();
      child.once('exit', resolve);
      child.kill('SIGTERM');
    }),
  };
}

// Starts the program under WebKitWebDriver in a fresh home; resolves with a small client.
export async function startProgram({ xvfb = false, program = PROGRAM, env: extraEnv = {} } = {}) {
  const home = mkdtempSync(join(tmpdir(), 'tressidor-window-'));
  mkdirSync(join(home, 'Downloads'));
  const env = { ...process.env, HOME: home, XDG_DATA_HOME: join(home, 'data') };
  delete env.ZEP_BUILT_IN;
  Object.assign(env, extraEnv);
  const port = await freePort();
  const cmd = xvfb ? 'xvfb-run' : 'WebKitWebDriver';
  const args = xvfb ? ['-a', '-s', '-screen 0 1600x1000x24', 'WebKitWebDriver', `--port=${port}`] : [`--port=${port}`];
  const driver = spawn(cmd, args, { env, stdio: 'ignore', detached: xvfb });
  const base = `http://127.0.0.1:${port}`;

  async function wd(method, path, body) {
    const res = await fetch(base + path, { method, headers: { 'Content-Type': 'application/json' }, body: body && JSON.stringify(body) });
    const json = await res.json();
    if (!res.ok) throw new Error(`${method} ${path}: ${JSON.stringify(json.value || json)}`);
    return json.value;
  }

  let session;
  const stop = async () => {
    if (session) await wd('DELETE', `/session/${session}`).catch(() => {});
    try { process.kill(xvfb ? -driver.pid : driver.pid, 'SIGTERM'); } catch { /* already gone */ }
    rmSync(home, { recursive: true, force: true });
  };
  try {
    for (let i = 0; ; i++) {
      try { await wd('GET', '/status'); break; } catch (e) {
        if (i > 300) throw e;
        await sleep(50);
      }
    }
    // A busy machine sometimes fails the first start of the browsing context; one retry.
    const create = () => wd('POST', '/session', {
      capabilities: { alwaysMatch: { 'webkitgtk:browserOptions': { binary: program, args: ['--automation'] } } },
    });
    session = (await create().catch(async () => { await sleep(500); return create(); })).sessionId;
  } catch (e) {
    await stop();
    throw e;
  }
  const s = `/session/${session}`;
  const ELEMENT = 'element-6066-11e4-a52e-4f735466cecf';
  const client = {
    home,
    stop,
    url: () => wd('GET', `${s}/url`),
    // Runs an async function's source in the page with the given arguments.
    run: (fn, ...args) => wd('POST', `${s}/execute/async`, {
      script: `const done = arguments[arguments.length - 1]; (${fn})(...Array.from(arguments).slice(0, -1)).then((v) => done({ v }), (e) => done({ e: String(e) }));`,
      args,
    }).then((r) => { if (r.e) throw new Error(r.e); return r.v; }),
    find: async (css) => (await wd('POST', `${s}/element`, { using: 'css selector', value: css }))[ELEMENT],
    click: async (css) => wd('POST', `${s}/element/${await client.find(css)}/click`, {}),
    // The DOM's text: WebKit's rendered-text rule drops text cut with an ellipsis.
    text: async (css) => {
      const t = await wd('POST', `${s}/execute/sync`, { script: 'const e = document.querySelector(arguments[0]); return e ? e.textContent : null;', args: [css] });
      if (t === null) throw new Error(`no element ${css}`);
      return t;
    },
    async waitFor(css, { text, timeout = 20000 } = {}) {
      const end = Date.now() + timeout;
      for (;;) {
        try {
          const t = await client.text(css);
          if (text === undefined || (text instanceof RegExp ? text.test(t) : t.includes(text))) return t;
        } catch { /* not there yet */ }
        if (Date.now() > end) throw new Error(`timed out waiting for ${css}${text ? ` with ${text}` : ''}`);
        await sleep(100);
      }
    },
  };
  for (let i = 0; (await client.url()) !== 'zep://localhost/index.html'; i++) {
    if (i > 300) { await stop(); throw new Error('the built-in page did not load'); }
    await sleep(50);
  }
  await client.waitFor('#nav button');
  return client;
}
