// The figures of the header and the navigation, in Chromium at the window's smallest size,
// through the stand-in bridge: the mode pill's rate and the Fault codes badge say what is
// true now, not what was true on an earlier page or for an adapter that has gone.
import test from 'node:test';
import assert from 'node:assert/strict';
import { useBrowser, connectBridge, state, waitState, texts } from '../support/browser.mjs';
import { SMALLEST } from '../support/layout.mjs';

const bed = useBrowser();

async function openSmall() {
  const opened = await bed.open({ bridge: true });
  await opened.page.setViewportSize(SMALLEST);
  return opened;
}

const pill = async (page) => (await texts(page, '#top-actions .pill')).join('|');
const measured = (page) => page.waitForSelector('#top-actions [data-hz]:text("updates/s")');

test('on a page that reads nothing the mode pill drops the rate, and a new rate is measured afresh', async () => {
  const { page, problems } = await openSmall();
  await connectBridge(page);
  for (const id of ['settings', 'info', 'assistant']) {
    await page.click('#nav button[data-page="overview"]');
    await measured(page);
    await page.click(`#nav button[data-page="${id}"]`);
    await waitState(page, '!S.loop');
    assert.equal(await pill(page), 'LiveConnected', id);
    assert.ok(await page.isVisible('#top-actions .pill'), id);
  }
  // Back on the overview, with the loop's first read held at the adapter: no rate has been
  // measured yet, so the pill does not bring back the one from before.
  await page.evaluate(() => window.__bridge.rules.unshift({ match: '^01', hold: true }));
  await page.click('#nav button[data-page="overview"]');
  await page.waitForFunction(() => window.__bridge.held.length > 0);
  assert.equal(await pill(page), 'LiveConnected');
  await page.evaluate(() => {
    window.__bridge.rules.shift();
    for (const h of window.__bridge.held.splice(0)) h.release(null, window.__bridge.car.respond(h.cmd));
  });
  await measured(page);
  assert.deepEqual(problems.list(), []);
  await page.close();
});

test('after the adapter is lost the greyed-out Fault codes entry has no badge and the header no pill', async () => {
  const { page, problems } = await openSmall();
  await connectBridge(page);
  assert.deepEqual(await texts(page, '#nav button[data-page="codes"] .badge'), ['3']);
  await page.evaluate(() => window.__bridge.rules.push({ match: '^01', error: 'The adapter closed the connection.', times: 1 }));
  await page.waitForSelector('#title:text("Connect your vehicle")');
  assert.equal(await state(page, 'S.session'), null);
  assert.equal(await page.$eval('#nav button[data-page="codes"]', (e) => e.disabled), true);
  assert.deepEqual(await texts(page, '#nav button[data-page="codes"] .badge'), []);
  assert.equal(await page.$eval('#top-actions', (e) => e.innerHTML), '');
  // The next car's codes are counted once they are read.
  await connectBridge(page);
  assert.deepEqual(await texts(page, '#nav button[data-page="codes"] .badge'), ['3']);
  assert.deepEqual(problems.list(), []);
  await page.close();
});
