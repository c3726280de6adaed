// The page's own messages show whole in their toasts, in Chromium through the stand-in bridge:
// the pause toast after each of the adapter's two longest error lines, beside its Resume
// button, at the smallest window and at the usual one.
import test from 'node:test';
import assert from 'node:assert/strict';
import { useBrowser, connectBridge, text, waitState } from '../support/browser.mjs';
import { SMALLEST, cutOff, outside } from '../support/layout.mjs';

const bed = useBrowser();

const LINES = [
  ['BUS INIT: ...ERROR', "The adapter couldn't start talking to the car. Turn the ignition off and on, then try again."],
  ['CAN ERROR', "The car's network didn't respond as expected. Check the adapter is pushed fully into the socket."],
];

const NEWEST = '#toasts .toast:last-child';

for (const size of [SMALLEST, { width: 1320, height: 840 }]) {
  test(`at ${size.width} x ${size.height} the pause toast shows all its text beside its Resume button`, async () => {
    const { page, problems } = await bed.open({ bridge: true });
    await page.setViewportSize(size);
    await connectBridge(page);
    for (const [line, sentence] of LINES) {
      // The polling loop's next live read meets the error line; the read after Resume does not.
      await page.evaluate((l) => window.__bridge.rules.push({ match: '^01', reply: `${l}\r\r>`, times: 1 }), line);
      const want = `Lost contact with the car (${sentence}). Press Resume when it's ready.`;
      await page.waitForFunction((w) => document.querySelector('#toasts .toast:last-child > span')?.textContent === w, want);
      assert.equal(await text(page, `${NEWEST} > span`), want);
      assert.deepEqual(await cutOff(page, NEWEST), [], line);
      assert.deepEqual(await outside(page, NEWEST, { within: '.toast' }), [], line);
      const beside = await page.$eval(NEWEST, (t) => {
        const s = t.querySelector(':scope > span').getBoundingClientRect();
        const b = t.querySelector('[data-act="resume"]').getBoundingClientRect();
        return b.left >= s.right - 0.5 && b.top < s.bottom && b.bottom > s.top;
      });
      assert.ok(beside, `${line}: the button stands beside the text`);
      await page.click(`${NEWEST} [data-act="resume"]`);
      await waitState(page, '!S.paused');
    }
    assert.deepEqual(problems.list(), []);
    await page.close();
  });
}
