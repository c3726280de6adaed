// A hostile page script in the real window: a call nested far too deep for the bridge to copy,
// and a fetch to the bridge's old http form, which the policy now blocks. Run under xvfb-run.
import test, { before, after } from 'node:test';
import assert from 'node:assert/strict';
import { startProgram } from '../support/program-driver.mjs';

let app;
before(async () => { app = await startProgram(); });
after(async () => { await app?.stop(); });

const bundleInfo = () => app.run(async () => (await import('/js/native.js')).call('bundle_info'));

test('calls nested 100,000 and 1,000 deep are refused, and the program answers the next call', async () => {
  const answers = await app.run(async () => {
    const deep = '['.repeat(100000) + ']'.repeat(100000);
    // Straight to the message handler, without the run's key, as any script of the page can.
    const raw = await window.webkit.messageHandlers.zep.postMessage(`{"cmd":"app_log","args":{"msg":${deep}}}`);
    // And through the page API, key and all, as deep as the page's own JSON writer goes.
    let msg = [];
    for (let i = 0; i < 1000; i++) msg = [msg];
    const keyed = await window.__ZEP__.invoke('app_log', { msg }).then(() => 'answered', String);
    return { raw, keyed };
  });
  assert.deepEqual(JSON.parse(answers.raw), { error: "The page's call is nested too deeply to read." });
  assert.equal(answers.keyed, "The page's call is nested too deeply to read.");
  assert.equal((await bundleInfo()).loader, '0.2.0');
});

test('the policy blocks a fetch to http://ipc.localhost/', async () => {
  const seen = await app.run(async () => {
    const blocked = [];
    const sentinel = 'https://example.invalid/sentinel';
    const done = new Promise((resolve) => {
      document.addEventListener('securitypolicyviolation', (e) => {
        blocked.push(`${e.violatedDirective} ${e.blockedURI}`);
        if (e.blockedURI.startsWith(sentinel)) resolve();
      });
    });
    const outcome = await fetch('http://ipc.localhost/probe').then(() => 'fetched', () => 'refused');
    // Blocked under any policy of this page; its report comes after the one above, if any.
    await fetch(sentinel).catch(() => {});
    await done;
    return { outcome, blocked };
  });
  assert.equal(seen.outcome, 'refused');
  assert.deepEqual(seen.blocked.map((b) => b.replace(/^connect-src /, '')), [
    'http://ipc.localhost/probe',
    'https://example.invalid/sentinel',
  ]);
  assert.ok(seen.blocked.every((b) => b.startsWith('connect-src ')), seen.blocked.join('\n'));
});
