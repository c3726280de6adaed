// A static server for web/ on loopback that answers like the loader: the same
// content-security policy on every file, so a test sees what the window would block.
import http from 'node:http';
import { readFileSync } from 'node:fs';
import { readFile } from 'node:fs/promises';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

export const WEB_ROOT = fileURLToPath(new URL('../../web/', import.meta.url));

// The loader's own policy, from the file its build embeds.
export const POLICY = readFileSync(new URL('../../src/main/content_security_policy.txt', import.meta.url), 'utf8').trim();

const TYPES = {
  '.html': 'text/html; charset=utf-8',
  '.css': 'text/css; charset=utf-8',
  '.js': 'text/javascript; charset=utf-8',
  '.mjs': 'text/javascript; charset=utf-8',
  '.json': 'application/json',
  '.png': 'image/png',
  '.svg': 'image/svg+xml',
  '.woff': 'font/woff',
  '.woff2': 'font/woff2',
  '.txt': 'text/plain; charset=utf-8',
};

// Starts the server; resolves with { url, requests, close }. `requests` lists the
// paths asked for, in order, so a test can tell which files the page loaded.
// `connect` adds origins to connect-src: the page as a browser preview, which asks a
// (test) account service directly where the loader would carry the request.
export async function startWebServer({ root = WEB_ROOT, connect = [] } = {}) {
  const policy = POLICY.replace('connect-src', ['connect-src', ...connect].join(' '));
  const requests = [];
  const server = http.createServer(async (req, res) => {
    const urlPath = decodeURIComponent(new URL(req.url, 'http://x').pathname);
    requests.push(urlPath);
    const rel = urlPath === '/' ? 'index.html' : urlPath.slice(1);
    const file = path.resolve(root, rel);
    const headers = { 'Content-Security-Policy': policy, 'Cache-Control': 'no-store' };
    if (!file.startsWith(path.resolve(root) + path.sep)) {
      res.writeHead(403, headers).end();
      return;
    }
    try {
      const body = await readFile(file);
      res.writeHead(200, { ...headers, 'Content-Type': TYPES[path.extname(file)] || 'application/octet-stream' });
      res.end(body);
    } catch {
      res.writeHead(404, { ...headers, 'Content-Type': 'text/plain' }).end('not found');
    }
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  const { port } = server.address();
  return {
    url: `http://127.0.0.1:${port}/`,
    requests,
    close: () => new Promise((resolve) => { server.closeAllConnections(); server.close(resolve); }),
  };
}
