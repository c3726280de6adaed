// Live readings in Chromium through the stand-in bridge, from cars with awkward
// habits: the overview's dials from a car that answers several PIDs with NO DATA,
// the header's rate when nothing decodes and while paused, and each reading's history.
import test, { before, after } from 'node:test';
import assert from 'node:assert/strict';
import { startWebServer } from '../support/web-server.mjs';
import { launchBrowser, openPage } from '../support/browser.mjs';
import { installBridge } from '../support/fake-bridge.mjs';

let server;
let browser;
before(async () => {
  server = await startWebServer();
  browser = await launchBrowser();
});
after(async () => {
  await browser?.close();
  await server?.close();
});

// Opens the page on the bridge with the live selection `selected`, connects the
// serial adapter and waits for the overview; window.__S is the page's state.
async function connected(selected = null) {
  const { page, problems } = await openPage(browser.context, server.url, {
    before: async (p) => {
      await installBridge(p);
      await p.addInitScript((sel) => localStorage.setItem('zep.prefs', JSON.stringify({ selected: sel })), selected);
    },
  });
  await page.evaluate(async () => { window.__S = (await import('/js/frame.js')).S; });
  return { page, problems };
}

async function connectSerial(page) {
  await page.click('button.port[data-target="/dev/ttyUSB0"]');
  await page.waitForSelector('#title:text("Overview")');
}

const until = (page, fn, arg) => page.waitForFunction(fn, arg, { polling: 50, timeout: 20000 });
const rate = (page) => page.$eval('[data-hz]', (e) => e.textContent);

test('a car that answers several PIDs with NO DATA fills the overview from PIDs asked alone', async () => {
  const { page, problems } = await connected();
  // Two or more PIDs in one Mode 01 request get NO DATA; each PID alone answers.
  await page.evaluate(() => window.__bridge.rules.push({ match: '^01([0-9A-F]{2}){2,}$', reply: 'NO DATA\r\r>' }));
  await connectSerial(page);
  await until(page, () => [...document.querySelectorAll('[data-gauge] .v, [data-mini] .v')].every((e) => !e.textContent.startsWith('–')));
  await until(page, () => window.__S.info !== null && window.__S.odo !== null);
  const facts = await page.evaluate(() => ({ fuel: window.__S.fuelType, odo: window.__S.odo, since: window.__S.sinceClear, multi: window.__S.session.multiOk }));
  assert.deepEqual(facts, { fuel: 4, odo: 118642, since: 2140, multi: false });
  await page.waitForSelector('[data-hz]:text("updates/s")');
  assert.deepEqual(problems.list(), []);
  await page.close();
});

test('the header counts readings: "No readings" while nothing decodes, "Paused" while paused', async () => {
  const { page, problems } = await connected([0x0c, 0x0d]);
  await connectSerial(page);
  await page.waitForSelector('[data-hz]:text("updates/s")');
  // The car keeps answering every request, but with nothing in it.
  await page.evaluate(() => window.__bridge.rules.push({ match: '^01', reply: 'NO DATA\r\r>' }));
  await page.waitForSelector('[data-hz]:text("No readings")');
  await page.click('#nav button[data-page="live"]');
  assert.equal(await rate(page), 'No readings');
  await page.click('[data-act="pause"]');
  assert.equal(await rate(page), 'Paused');
  await page.click('[data-act="pause"]');
  assert.equal(await rate(page), 'No readings');
  assert.deepEqual(problems.list(), []);
  await page.close();
});

test('a history keeps its newest 900 samples; readings without a number add none', async () => {
  const { page, problems } = await connected([0x0c, 0x70, 0x8b]);
  await page.evaluate(async () => {
    // Boost pressure that reports none of its parts: a reading whose value is NaN.
    const { DemoCar } = await import('/js/demo.js');
    window.__bridge.car = new DemoCar();
    window.__bridge.car.engine[0x70] = () => new Array(10).fill(0);
  });
  await connectSerial(page);
  await page.click('#nav button[data-page="live"]');
  // 899 samples from long ago, then the loop's own.
  await page.evaluate(() => window.__S.hist.set(0x0c, Array.from({ length: 899 }, (_, i) => [i + 1, 800])));
  await until(page, () => window.__S.hist.get(0x0c).filter(([t]) => t > 899).length >= 3);
  const seen = await page.evaluate(() => {
    const S = window.__S;
    const h = S.hist.get(0x0c);
    const boost = S.values.get(0x70);
    return {
      length: h.length,
      oldestLeft: h[0][0],
      newSamples: h.filter(([t]) => t > 899).length,
      boostIsNaN: !!boost && Number.isNaN(boost.value),
      regen: S.values.get(0x8b)?.text.startsWith('Regenerating now: '),
      boostHistory: S.hist.get(0x70) ?? null,
      regenHistory: S.hist.get(0x8b) ?? null,
    };
  });
  // With k new samples the first k - 1 old ones are gone, so the oldest left is sample k.
  assert.equal(seen.length, 900);
  assert.equal(seen.oldestLeft, seen.newSamples);
  assert.deepEqual([seen.boostIsNaN, seen.regen, seen.boostHistory, seen.regenHistory], [true, true, null, null]);
  assert.deepEqual(problems.list(), []);
  await page.close();
});
