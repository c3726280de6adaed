// apiRequest from the real page in the real program (run under xvfb-run): every request goes
// through the loader to the service named by ZEP_API_BASE, here a loopback server.
import test from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import http from 'node:http';
import { createServer } from 'node:net';
import { mkdtempSync, rmSync } from 'node:fs';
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

async function startService() {
  const seen = [];
  const answers = {
    '/v1/me': [200, '{"user":{"email":"a@b.c"}}'],
    '/v1/missing': [404, '<h1>Not found</h1>'],
    '/v1/empty': [204, ''],
  };
  const server = http.createServer(async (req, res) => {
    let body = '';
    for await (const chunk of req) body += chunk;
    seen.push({ method: req.method, path: req.url, headers: req.headers, body });
    const [status, text] = answers[new URL(req.url, 'http://x').pathname] || [200, '{"echo":true}'];
    res.writeHead(status).end(text);
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  return {
    base: `http://127.0.0.1:${server.address().port}`,
    seen,
    close: () => new Promise((resolve) => { server.closeAllConnections(); server.close(resolve); }),
  };
}

// Each case as the page sees it: the resolved answer or the rejection.
function pageScript(cases) {
  const done = arguments[arguments.length - 1];
  (async () => {
    const m = await import('/js/native.js');
    const out = [];
    for (const [method, path, opts] of cases) {
      try { out.push({ native: m.isNative, ...(await m.apiRequest(method, path, opts ?? undefined)) }); } catch (e) {
        out.push({ rejected: String(e) });
      }
    }
    return out;
  })().then(done, (e) => done([{ failure: String(e) }]));
}

test('the page reaches the service through api_request', async () => {
  const service = await startService();
  const home = mkdtempSync(join(tmpdir(), 'tressidor-api-'));
  const env = { ...process.env, HOME: home, XDG_DATA_HOME: join(home, 'data'), ZEP_API_BASE: service.base };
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
    // The page registers its device at start-up; let that pass before the cases.
    for (let i = 0; !service.seen.some((r) => r.path === '/v1/devices'); i++) {
      if (i > 200) throw new Error('the page did not register its device');
      await new Promise((r) => setTimeout(r, 50));
    }
    service.seen.length = 0;
    const cases = [
      [['get', '/v1/me', { token: 'tok' }], { native: true, status: 200, data: { user: { email: 'a@b.c' } } }],
      [['POST', '/v1/ai', { body: { q: 'é 🚗' } }], { native: true, status: 200, data: { echo: true } }],
      [['POST', '/v1/devices', { body: 0, token: '' }], { native: true, status: 200, data: { echo: true } }],
      [['GET', '/v1/missing'], { native: true, status: 404, data: {} }],
      [['GET', '/v1/empty'], { native: true, status: 204, data: {} }],
      [['GET', 'v1/me'], { rejected: 'Invalid request path.' }],
      [['PATCH', '/v1/me'], { rejected: 'Invalid request method.' }],
    ];
    const out = await webdriver(base, 'POST', `${s}/execute/async`, {
      script: `(${pageScript})(...arguments)`, args: [cases.map(([args]) => args)],
    });
    for (const [i, [args, want]] of cases.entries()) assert.deepEqual(out[i], want, args.join(' '));

    // Only the cases that passed the loader's checks reached the service, as sent.
    assert.deepEqual(service.seen.map((r) => `${r.method} ${r.path}`),
      ['GET /v1/me', 'POST /v1/ai', 'POST /v1/devices', 'GET /v1/missing', 'GET /v1/empty']);
    const [me, ai, devices] = service.seen;
    assert.equal(me.headers.authorization, 'Bearer tok');
    assert.equal(me.headers['user-agent'], 'FerranoxDesktop/0.2.0');
    assert.equal(me.headers['content-type'], undefined);
    assert.equal(ai.headers['content-type'], 'application/json');
    assert.equal(ai.body, '{"q":"é 🚗"}');
    assert.equal(devices.headers.authorization, undefined);
    assert.equal(devices.body, '');
  } finally {
    if (session) await webdriver(base, 'DELETE', `/session/${session}`).catch(() => {});
    driver.kill('SIGTERM');
    await service.close();
    rmSync(home, { recursive: true, force: true });
  }
});
