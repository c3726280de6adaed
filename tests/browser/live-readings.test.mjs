// Live readings in Chromium through the stand-in bridge, from cars with awkward
// habits: the overview's dials from a car that answers several PIDs with NO DATA,
// the header's rate when nothing decodes and while paused, and each reading's history.
import test from 'node:test';
import assert from 'node:assert/strict';
import { useBrowser, connectBridge, state, waitState } from '../support/browser.mjs';

const bed = useBrowser();

// Opens the page on the bridge with the live selection `selected`; connectSerial then
// connects the serial adapter and waits for the overview.
const connected = (selected = null) => bed.open({ bridge: true, prefs: { selected } });
const connectSerial = (page) => connectBridge(page, { basics: false });

const rate = (page) => page.$eval('[data-hz]', (e) => e.textContent);

test('a car that answers several PIDs with NO DATA fills the overview from PIDs asked alone', async () => {
  const { page, problems } = await connected();
  // Two or more PIDs in one Mode 01 request get NO DATA; each PID alone answers.
  await page.evaluate(() => window.__bridge.rules.push({ match: '^01([0-9A-F]{2}){2,}$', reply: 'NO DATA\r\r>' }));
  await connectSerial(page);
  await waitState(page, `[...document.querySelectorAll('[data-gauge] .v, [data-mini] .v')].every((e) => !e.textContent.startsWith('–'))`);
  await waitState(page, 'S.info !== null && S.odo !== null');
  const facts = await state(page, '({ fuel: S.fuelType, odo: S.odo, since: S.sinceClear, multi: S.session.multiOk })');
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
  await state(page, 'S.hist.set(0x0c, Array.from({ length: 899 }, (_, i) => [i + 1, 800])) && true');
  await waitState(page, 'S.hist.get(0x0c).filter(([t]) => t > 899).length >= 3');
  const seen = await state(page, `(() => {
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
  })()`);
  // With k new samples the first k - 1 old ones are gone, so the oldest left is sample k.
  assert.equal(seen.length, 900);
  assert.equal(seen.oldestLeft, seen.newSamples);
  assert.deepEqual([seen.boostIsNaN, seen.regen, seen.boostHistory, seen.regenHistory], [true, true, null, null]);
  assert.deepEqual(problems.list(), []);
  await page.close();
});
