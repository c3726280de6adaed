// The real window driven through WebKitWebDriver (plain W3C WebDriver over HTTP): the page's
// bridge answers values and error sentences exactly as native.js expects them.
import test from 'node:test';
import assert from 'node:assert/strict';
import { chmodSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { startProgram, waitUntil } from '../support/program-driver.mjs';

test('page calls through the bridge answer like the dispatcher', async () => {
  const app = await startProgram();
  try {
    assert.equal(app.capabilities.browserName, 'Ferranox');
    assert.equal(await app.url(), 'zep://localhost/index.html');

    const cases = [
      { cmd: 'app_log', args: { msg: 'from the driver' }, out: { status: 'fulfilled', value: null } },
      { cmd: 'app_log', args: { msg: 42 },
        out: { status: 'rejected', reason: 'invalid args `msg` for command `app_log`: expected a string, found the number 42' } },
      { cmd: 'open_url', args: {}, out: { status: 'rejected', reason: 'command open_url missing required key url' } },
      { cmd: 'open_url', args: { url: 'ftp://example.com' }, out: { status: 'rejected', reason: 'Only secure links can be opened.' } },
      { cmd: 'App_log', args: { msg: 'x' }, out: { status: 'rejected', reason: 'Command App_log not allowed by ACL' } },
    ];
    const got = await app.run((list) => Promise.allSettled(list.map((c) => window.__ZEP__.invoke(c.cmd, c.args))), cases);
    for (const [i, c] of cases.entries()) assert.deepEqual(got[i], c.out, c.cmd);
    await app.stop();
    // The whole of the program's standard error, now that it has ended with its session.
    assert.match(app.stderr(), /^\[app\] from the driver$/m);
    assert.doesNotMatch(app.stderr(), /^\[app\] x$/m);
  } finally {
    await app.stop();
  }
});

// The loader opens links with xdg-open from PATH: a stand-in there notes the link and opens
// nothing.
test("the page's log and openUrl reach the loader, and a refused link is dropped quietly", async () => {
  const bin = mkdtempSync(join(tmpdir(), 'tressidor-opener-'));
  const noted = join(bin, 'opened');
  writeFileSync(join(bin, 'xdg-open'), `#!/bin/sh\nprintf '%s\\n' "$1" >> '${noted}'\n`);
  chmodSync(join(bin, 'xdg-open'), 0o755);
  const app = await startProgram({ env: { PATH: `${bin}:${process.env.PATH}` } });
  try {
    await app.run(async () => {
      const { log, openUrl } = await import('/js/native.js');
      log('from the page\nsecond line');
      openUrl('ftp://example.com');
      openUrl('https://example.com/billing');
    });
    await waitUntil(() => { try { return readFileSync(noted, 'utf8'); } catch { return null; } }, 'the opened link');
    assert.equal(readFileSync(noted, 'utf8'), 'https://example.com/billing\n');
    await app.stop();
    // One line per call; no unhandled rejection from the refused link reached the log.
    assert.match(app.stderr(), /^\[app\] from the page\\nsecond line$/m);
    assert.doesNotMatch(app.stderr(), /unhandled rejection/);
  } finally {
    await app.stop();
    rmSync(bin, { recursive: true, force: true });
  }
});
