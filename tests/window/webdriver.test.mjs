// The real window driven through WebKitWebDriver (plain W3C WebDriver over HTTP): the page's
// bridge answers values and error sentences exactly as native.js expects them.
import test from 'node:test';
import assert from 'node:assert/strict';
import { startProgram } from '../support/program-driver.mjs';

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
