// apiRequest in a plain browser: straight to the service at the stored base URL or the default
// one, every status resolved, only a failed fetch rejected.
import test from 'node:test';
import assert from 'node:assert/strict';
import http from 'node:http';
import { readFile } from 'node:fs/promises';
import { launchBrowser } from '../support/browser.mjs';

const JS = new URL('../../web/js/', import.meta.url);

// The page and a stand-in service on one loopback origin; the service records each request.
async function startSite() {
  const seen = [];
  const answers = {
    '/v1/me': [200, '{"user":{"email":"a@b.c"}}'],
    '/v1/missing': [404, '<h1>Not found</h1>'],
    '/v1/broken': [500, '{"error":"boom"}'],
    '/v1/empty': [204, ''],
    '/v1/null': [200, 'null'],
    '/v1/list': [200, '[1,2]'],
  };
  const server = http.createServer(async (req, res) => {
    const url = new URL(req.url, 'http://x');
    if (url.pathname === '/') return res.writeHead(200, { 'Content-Type': 'text/html' }).end('<!doctype html><title>t</title>');
    if (url.pathname.startsWith('/js/')) {
      const body = await readFile(new URL(url.pathname.slice(4), JS));
      return res.writeHead(200, { 'Content-Type': 'text/javascript' }).end(body);
    }
    let body = '';
    for await (const chunk of req) body += chunk;
    seen.push({ method: req.method, path: req.url, headers: req.headers, body });
    const [status, text] = answers[url.pathname] || [200, '{"echo":true}'];
    res.writeHead(status, { 'Content-Type': 'application/json' }).end(text);
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  return {
    base: `http://127.0.0.1:${server.address().port}`,
    seen,
    close: () => new Promise((resolve) => { server.closeAllConnections(); server.close(resolve); }),
  };
}

const request = (page, args) =>
  page.evaluate(async ([method, path, opts]) => {
    const m = await import('/js/native.js');
    try {
      return { native: m.isNative, ...(await m.apiRequest(method, path, opts ?? undefined)) };
    } catch (e) {
      return { rejected: e instanceof Error ? e.name : typeof e };
    }
  }, args);

test('apiRequest in a plain browser', async (t) => {
  const site = await startSite();
  const browser = await launchBrowser();
  try {
    const page = await browser.context.newPage();
    await page.goto(site.base + '/');
    await page.evaluate((base) => localStorage.setItem('fx.apiBase', base), site.base);

    await t.test('every status resolves with the body as data', async () => {
      const cases = [
        ['/v1/me', 200, { user: { email: 'a@b.c' } }],
        ['/v1/missing', 404, {}],
        ['/v1/broken', 500, { error: 'boom' }],
        ['/v1/empty', 204, {}],
        ['/v1/null', 200, null],
        ['/v1/list', 200, [1, 2]],
      ];
      for (const [path, status, data] of cases) {
        assert.deepEqual(await request(page, ['GET', path]), { native: false, status, data }, path);
      }
    });

    await t.test('headers and body as sent', async () => {
      const cases = [
        ['token and body', ['POST', '/v1/ai', { token: 'tok', body: { q: 'é' } }], 'Bearer tok', '{"q":"é"}'],
        ['no options', ['POST', '/v1/devices'], undefined, ''],
        ['empty token and zero body', ['PUT', '/v1/sync/vehicles', { token: '', body: 0 }], undefined, ''],
        ['false body', ['POST', '/v1/auth/logout', { body: false }], undefined, ''],
        ['method passes unchanged', ['delete', '/v1/x?a=1', { token: 't' }], 'Bearer t', ''],
      ];
      for (const [name, args, authorization, body] of cases) {
        const before = site.seen.length;
        assert.deepEqual(await request(page, args), { native: false, status: 200, data: { echo: true } }, name);
        assert.equal(site.seen.length, before + 1, name);
        const got = site.seen.at(-1);
        assert.equal(got.method, args[0].toUpperCase(), name);
        assert.equal(got.path, args[1], name);
        assert.equal(got.headers['content-type'], 'application/json', name);
        assert.equal(got.headers.authorization, authorization, name);
        assert.equal(got.body, body, name);
      }
    });

    await t.test('the default base URL when no override is stored', async () => {
      await page.evaluate(() => localStorage.removeItem('fx.apiBase'));
      let asked;
      await page.route('https://api.ferranox.com/**', (route) => {
        asked = route.request().url();
        return route.fulfill({ status: 401, contentType: 'application/json', headers: { 'Access-Control-Allow-Origin': '*' },
          body: '{"error":"unauthorized"}' });
      });
      assert.deepEqual(await request(page, ['GET', '/v1/me']), { native: false, status: 401, data: { error: 'unauthorized' } });
      assert.equal(asked, 'https://api.ferranox.com/v1/me');
    });

    await t.test('a failed fetch rejects with the browser error', async () => {
      await site.close();
      await page.evaluate((base) => localStorage.setItem('fx.apiBase', base), site.base);
      assert.deepEqual(await request(page, ['GET', '/v1/me']), { rejected: 'TypeError' });
    });
  } finally {
    await browser.close();
    await site.close().catch(() => {});
  }
});
