// apiRequest from the real page in the real program (run under xvfb-run): every request goes
// through the loader to the service named by ZEP_API_BASE, here a loopback server.
import test from 'node:test';
import assert from 'node:assert/strict';
import http from 'node:http';
import { startProgram, waitUntil } from '../support/program-driver.mjs';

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

test('the page reaches the service through api_request', async () => {
  const service = await startService();
  const app = await startProgram({ env: { ZEP_API_BASE: service.base } });
  try {
    // The page tries to register its device at start-up (this service gives it no token, so
    // that is all it sends); let that pass before the cases.
    await waitUntil(() => service.seen.some((r) => r.path === '/v1/devices'), 'the device registration');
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
    // Each case as the page sees it: the resolved answer or the rejection.
    const out = await app.run(async (list) => {
      const m = await import('/js/native.js');
      const got = [];
      for (const [method, path, opts] of list) {
        try { got.push({ native: m.isNative, ...(await m.apiRequest(method, path, opts ?? undefined)) }); } catch (e) {
          got.push({ rejected: String(e) });
        }
      }
      return got;
    }, cases.map(([args]) => args));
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
    await app.stop();
    await service.close();
  }
});
