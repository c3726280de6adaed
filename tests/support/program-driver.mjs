// The real program driven through WebKitGTK's WebDriver (Debian's webkit2gtk-driver), and the
// pseudo-terminal ELM327 simulator to connect it to. Every window test that drives the page
// starts the program here, and only here.
//
// A window test (run under xvfb-run; a tool without a display passes { xvfb: true }):
//
//   import { startProgram } from '../support/program-driver.mjs';
//
//   test('...', async () => {
//     const app = await startProgram({ env: { ZEP_API_BASE: service.url } });
//     try {
//       await app.click('#nav button[data-page="settings"]');
//       await app.waitFor('#title', { text: 'Settings' });
//       const info = await app.run(async () => (await import('/js/native.js')).call('bundle_info'));
//     } finally {
//       await app.stop();
//     }
//   });
//
// startProgram resolves once the built-in page has drawn its navigation, in a home folder of the
// program's own (with an empty Downloads) and with the account service and the update server
// pointed at a closed loopback port unless `env` names them. `prepareHome(home)`, when given,
// runs before the program starts (to write files into the home folder or take Downloads away).
// A start that fails rejects with why: the driver's answer and the program's standard error. It
// is never tried a second time.
//
// The client: home, downloads, capabilities (the session's), stderr() (the program's standard
// error so far), url(), go(url), run(fn, ...args) (an async function's source run in the page;
// its value, or its rejection as an Error), click(css), type(css, text), text(css) (the DOM's
// text), waitFor(css, { text, timeout }), until(fn, what, { args, timeout }) (until the page
// function answers a truthy value), stop(). startDemo(app) opens the built-in page with the demo
// van and waits for its first reads.
import { spawn } from 'node:child_process';
import { createServer } from 'node:net';
import { existsSync, mkdtempSync, mkdirSync, readFileSync, readdirSync, readlinkSync, realpathSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join, dirname } from 'node:path';
import { fileURLToPath } from 'node:url';
import { createInterface } from 'node:readline';
import { waitUntil } from './wait.mjs';

export { waitUntil };

export const ROOT = join(dirname(fileURLToPath(import.meta.url)), '..', '..');
export const PROGRAM = join(ROOT, 'build', 'tressidor-diagnostics');
// The program built with the test bundle-signing key, for tests that publish bundles.
export const TEST_KEY_PROGRAM = join(ROOT, 'build', 'tests', 'tressidor-diagnostics-test-key');
export const ELM_SIM = [join(ROOT, 'build', 'tests', 'cpp', 'elm-sim'), join(ROOT, 'build', 'elm-sim')].find(existsSync);
// A loopback port where nothing listens: what the program asks instead of a real service.
export const CLOSED_PORT_URL = 'http://127.0.0.1:9';
// A session-bus address where no bus listens.
export const NO_SESSION_BUS = 'unix:path=/nonexistent/no-session-bus';

const ELEMENT = 'element-6066-11e4-a52e-4f735466cecf';
const START_PAGE = 'zep://localhost/index.html';
// How long a wait on the page may take before the test fails: long, as a loaded machine is slow.
const WAIT = 60000;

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
  if (!ELM_SIM) throw new Error('elm-sim is not built (scripts/build.sh builds it)');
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

// Opens the built-in page with the demo van and waits for its first reads.
export async function startDemo(app) {
  await app.go('zep://localhost/index.html?demo');
  await app.until(async () => {
    const { S } = await import('/js/frame.js');
    return !!(S.session && S.info && S.dtcs);
  }, 'the demo van and its first reads');
}

export async function startProgram({ xvfb = false, program = PROGRAM, env: extraEnv = {}, prepareHome } = {}) {
  if (!existsSync(program)) throw new Error(`${program} is not built (scripts/build.sh builds it)`);
  const home = mkdtempSync(join(tmpdir(), 'tressidor-window-'));
  const downloads = join(home, 'Downloads');
  mkdirSync(downloads);
  if (prepareHome) prepareHome(home);
  const env = {
    ...process.env, HOME: home, XDG_DATA_HOME: join(home, 'data'),
    ZEP_API_BASE: CLOSED_PORT_URL, ZEP_UPDATE_URL: CLOSED_PORT_URL,
  };
  delete env.ZEP_BUILT_IN;
  delete env.ZEP_TEST_START_URL;
  // No session bus unless the test brings one: one copy of the program runs per session, and
  // tests start many at once, each a session of its own.
  env.DBUS_SESSION_BUS_ADDRESS = NO_SESSION_BUS;
  Object.assign(env, extraEnv);
  const port = await freePort();
  const cmd = xvfb ? 'xvfb-run' : 'WebKitWebDriver';
  const args = xvfb ? ['-a', '-s', '-screen 0 1600x1000x24', 'WebKitWebDriver', `--port=${port}`] : [`--port=${port}`];
  const driver = spawn(cmd, args, { env, stdio: ['ignore', 'ignore', 'pipe'], detached: xvfb });
  // The program inherits the driver's standard error, so this is the program's too; its end
  // means the program has gone as well.
  let stderr = '';
  driver.stderr.setEncoding('utf8');
  driver.stderr.on('data', (c) => { stderr += c; });
  const stderrClosed = new Promise((resolve) => driver.stderr.on('close', resolve));
  let exitCode = null;
  const exited = new Promise((resolve) => driver.on('exit', (code, signal) => { exitCode = code ?? signal; resolve(); }));
  const base = `http://127.0.0.1:${port}`;

  async function wd(method, path, body) {
    const res = await fetch(base + path, { method, headers: { 'Content-Type': 'application/json' }, body: body && JSON.stringify(body) });
    const json = await res.json();
    const v = json.value;
    if (!res.ok || (v && v.error)) throw new Error(`${method} ${path}: ${v && v.error ? `${v.error}: ${v.message}` : JSON.stringify(json)}`);
    return v;
  }

  let session = null;
  let stopped = null;
  const stop = () => (stopped ||= (async () => {
    if (session) await wd('DELETE', `/session/${session}`).catch(() => {});
    try { process.kill(xvfb ? -driver.pid : driver.pid, 'SIGTERM'); } catch { /* already gone */ }
    await exited;
    rmSync(home, { recursive: true, force: true });
    // The program ends with its session; one that outlives it is a fault of its own.
    let timer;
    const gone = await Promise.race([stderrClosed.then(() => true), new Promise((r) => { timer = setTimeout(r, 20000, false); })]);
    clearTimeout(timer);
    if (!gone) throw new Error(`the program outlived its automation session; its standard error:\n${stderr}`);
  })());

  let capabilities;
  try {
    // The driver answers /status once it listens.
    await waitUntil(async () => {
      if (exitCode !== null) throw new Error(`WebKitWebDriver ended (${exitCode}) before it listened`);
      return wd('GET', '/status').then(() => true, () => false);
    }, 'WebKitWebDriver to listen', { timeout: 30000 });
    const created = await wd('POST', '/session', {
      capabilities: { alwaysMatch: { 'webkitgtk:browserOptions': { binary: program, args: ['--automation'] } } },
    });
    session = created.sessionId;
    capabilities = created.capabilities;
  } catch (e) {
    await stop();
    throw new Error(`the program did not start: ${e.message}\nits standard error:\n${stderr}`);
  }

  const s = `/session/${session}`;
  const client = {
    home,
    downloads,
    capabilities,
    stop,
    stderr: () => stderr,
    url: () => wd('GET', `${s}/url`),
    go: (url) => wd('POST', `${s}/url`, { url }),
    run: (fn, ...fnArgs) => wd('POST', `${s}/execute/async`, {
      script: `const done = arguments[arguments.length - 1]; (${fn})(...Array.from(arguments).slice(0, -1)).then((v) => done({ v }), (e) => done({ e: String(e) }));`,
      args: fnArgs,
    }).then((r) => { if (r.e) throw new Error(r.e); return r.v; }),
    find: async (css) => (await wd('POST', `${s}/element`, { using: 'css selector', value: css }))[ELEMENT],
    click: async (css) => wd('POST', `${s}/element/${await client.find(css)}/click`, {}),
    type: async (css, text) => wd('POST', `${s}/element/${await client.find(css)}/value`, { text }),
    // The DOM's text: WebKit's rendered-text rule drops text cut with an ellipsis.
    text: async (css) => {
      const t = await wd('POST', `${s}/execute/sync`, { script: 'const e = document.querySelector(arguments[0]); return e ? e.textContent : null;', args: [css] });
      if (t === null) throw new Error(`no element ${css}`);
      return t;
    },
    // Resolves with the element's text once it is there (and holds `text`, when given).
    waitFor: async (css, { text, timeout } = {}) => (await withOutput(waitUntil(async () => {
      const t = await client.text(css).catch(() => null);
      if (t === null) return null;
      return (text === undefined || (text instanceof RegExp ? text.test(t) : t.includes(text))) && { t };
    }, `${css}${text ? ` with ${text}` : ''}`, { timeout: timeout ?? WAIT, every: 100 }))).t,
    until: (fn, what, { args = [], timeout } = {}) => withOutput(waitUntil(() => client.run(fn, ...args), what, { timeout: timeout ?? WAIT, every: 100 })),
  };
  // A wait that fails says what the program wrote meanwhile.
  const withOutput = (p) => p.catch((e) => { throw new Error(`${e.message}; the program's standard error:\n${stderr}`); });
  try {
    await waitUntil(async () => (await client.url()) === START_PAGE, 'the built-in page to load');
    await client.waitFor('#nav button');
  } catch (e) {
    await stop();
    throw new Error(`${e.message}\nits standard error:\n${stderr}`);
  }
  return client;
}

// The program that runs with this home folder (started by the driver, so not its child): its
// process id, or undefined.
export function programPid(home, program = PROGRAM) {
  const exe = realpathSync(program);
  for (const name of readdirSync('/proc')) {
    if (!/^\d+$/.test(name)) continue;
    try {
      if (readlinkSync(`/proc/${name}/exe`) !== exe) continue;
      if (readFileSync(`/proc/${name}/environ`, 'latin1').split('\0').includes(`HOME=${home}`)) return Number(name);
    } catch { /* gone, or not ours to read */ }
  }
  return undefined;
}
