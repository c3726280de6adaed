// The web application as a browser preview: serves web/ on 127.0.0.1 with the loader's own
// content-security policy, so the preview is held to what the window allows. A page opened
// as a file stays blank (browsers load no script modules from file: addresses).
//
//   node tools/preview.mjs [port]     (default 8080; 0 picks a free one)
import http from 'node:http';
import { readFileSync } from 'node:fs';
import { readFile } from 'node:fs/promises';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const ROOT = fileURLToPath(new URL('..', import.meta.url));
const WEB = path.join(ROOT, 'web');

// The policy is the loader's own, from the file its build embeds.
const POLICY = readFileSync(path.join(ROOT, 'src/main/content_security_policy.txt'), 'utf8').trim();

const TYPES = {
  '.html': 'text/html; charset=utf-8',
  '.css': 'text/css; charset=utf-8',
  '.js': 'text/javascript; charset=utf-8',
  '.json': 'application/json',
  '.png': 'image/png',
  '.woff': 'font/woff',
};

function startPreview(port) {
  const server = http.createServer(async (req, res) => {
    const headers = { 'Content-Security-Policy': POLICY, 'Cache-Control': 'no-store' };
    let file;
    try {
      const urlPath = decodeURIComponent(new URL(req.url, 'http://preview').pathname);
      file = path.resolve(WEB, urlPath === '/' ? 'index.html' : '.' + urlPath);
    } catch {
      res.writeHead(400, headers).end();
      return;
    }
    if (!file.startsWith(WEB + path.sep)) {
      res.writeHead(403, headers).end();
      return;
    }
    try {
      const body = await readFile(file);
      res.writeHead(200, { ...headers, 'Content-Type': TYPES[path.extname(file)] || 'application/octet-stream' }).end(body);
    } catch {
      res.writeHead(404, { ...headers, 'Content-Type': 'text/plain' }).end('not found');
    }
  });
  return new Promise((resolve, reject) => {
    server.once('error', reject);
    server.listen(port, '127.0.0.1', () => resolve(server));
  });
}

const arg = process.argv[2] ?? '8080';
const port = Number(arg);
if (!/^\d+$/.test(arg) || port > 65535) {
  console.error(`"${arg}" isn't a port number.`);
  process.exit(2);
}
startPreview(port).then((server) => {
  const url = `http://127.0.0.1:${server.address().port}/`;
  console.log(`Preview at ${url} (${url}?demo starts the demo van). Press Ctrl+C to stop.`);
}, (e) => {
  console.error(e.code === 'EADDRINUSE' ? `Port ${port} is in use; give another: node tools/preview.mjs ${port + 1}` : e.message);
  process.exit(1);
});
