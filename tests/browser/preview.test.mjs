// The browser preview as the README gives it: `scripts/start.sh --preview` serves web/ on
// loopback with the loader's content-security policy, and `?demo` starts the demo van.
import test, { before, after } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import http from 'node:http';
import { createInterface } from 'node:readline';
import { fileURLToPath } from 'node:url';
import { useBrowser, openPage, waitState } from '../support/browser.mjs';
// The loader's own policy, read from the file its build embeds.
import { POLICY } from '../support/web-server.mjs';

const ROOT = fileURLToPath(new URL('../../', import.meta.url));

const bed = useBrowser();
let preview;
let url;
before(async () => {
  // Port 0: the tool takes a free one and prints the address to open.
  // The set-up it runs first may speak before the preview's own line.
  preview = spawn('scripts/start.sh', ['--preview', '0'], { cwd: ROOT, stdio: ['ignore', 'pipe', 'inherit'] });
  const line = await new Promise((resolve, reject) => {
    const lines = createInterface({ input: preview.stdout });
    lines.on('line', (l) => { if (l.startsWith('Preview at ')) resolve(l); });
    preview.once('exit', (code) => reject(new Error(`scripts/start.sh --preview ended (${code})`)));
  });
  url = /^Preview at (http:\/\/127\.0\.0\.1:\d+\/) /.exec(line)?.[1];
  assert.ok(url, line);
});
after(() => preview?.kill());

test('the preview serves every file with the loader\'s policy, and nothing outside web/', async () => {
  for (const path of ['', 'index.html', 'app.css', 'js/app.js', 'fonts/inter-Regular.woff']) {
    const res = await fetch(url + path);
    assert.equal(res.status, 200, path);
    assert.equal(res.headers.get('content-security-policy'), POLICY, path);
  }
  // Sent as they stand, without the client's own clean-up of dots.
  const status = (path) => new Promise((resolve, reject) => {
    http.get(url + '/', { path }, (res) => { res.resume(); resolve(res.statusCode); }).on('error', reject);
  });
  for (const path of ['/../README.md', '/js/..%2f..%2fsrc/main/app_config.h', '/%2e%2e/%2e%2e/README.md']) {
    assert.ok([403, 404].includes(await status(path)), path);
  }
});

test('the preview with ?demo starts the demo van, with no policy violation and no page error', async () => {
  const { page, problems } = await openPage(bed.browser.context, `${url}?demo`);
  await waitState(page, 'S.session && S.conn.kind === "demo" && S.page === "overview"');
  assert.equal(await page.$eval('#title', (e) => e.textContent), 'Overview');
  assert.deepEqual(problems.list(), []);
  await page.close();
});
