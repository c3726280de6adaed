// The optional reads in Chromium through the stand-in bridge: a read whose failure only means
// "not answered" still ends the connection at once when the link itself is gone, with the
// failure's own sentence, not with whatever the next command meets afterwards.
import test from 'node:test';
import assert from 'node:assert/strict';
import { useBrowser, connectBridge, state, waitState, texts } from '../support/browser.mjs';

const bed = useBrowser();

const go = (page, id) => page.click(`#nav button[data-page="${id}"]`);
const fail = (page, match) => page.evaluate((m) => window.__bridge.rules.push({ match: m, error: 'I/O error' }), match);

// Each read: the command that fails, when its rule is put in (before connecting, or after the
// first reads), and how the user comes to the read.
const LINK_GONE = [
  { name: 'the first status read', match: '^0101$', before: true },
  { name: "the Readiness page's on-board tests (Mode 06)", match: '^0600$', async reach(page) { await go(page, 'readiness'); } },
  { name: "the code scan's snapshot", match: '^020200$', async reach(page) { await go(page, 'codes'); } },
];

for (const c of LINK_GONE) {
  test(`link gone during ${c.name}: back at Connect with "Lost the adapter: I/O error"`, async () => {
    const { page, problems } = await bed.open({ bridge: true });
    if (c.before) {
      // The connection may end before its Overview is seen: the failed command is waited on.
      await fail(page, c.match);
      await page.click('button.port[data-target="/dev/ttyUSB0"]');
    } else {
      await connectBridge(page);
      await fail(page, c.match);
      await c.reach(page);
    }
    await waitState(page, `window.__bridge.sent.some((cmd) => /${c.match}/.test(cmd))`);
    await page.waitForSelector('#title:text("Connect your vehicle")');
    await waitState(page, "document.querySelectorAll('#toasts .toast').length > 0");
    assert.deepEqual(await texts(page, '#toasts .toast > span'), ['Lost the adapter: I/O error']);
    assert.equal(await state(page, 'S.session'), null);
    assert.deepEqual(problems.list(), []);
    await page.close();
  });
}
