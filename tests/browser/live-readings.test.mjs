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

// What the picker draws, top to bottom: each group heading and reading with whether it has a
// box on screen (the attribute alone is not what the user sees).
const pickerRows = (page) => page.$$eval('.picker .scroll > *', (els) => els.map((e) => ({
  grp: e.classList.contains('grp'),
  name: e.classList.contains('grp') ? e.textContent : e.dataset.name,
  drawn: e.checkVisibility() && e.getClientRects().length > 0,
})));

// The rows a search for `q` should leave drawn: the readings whose name holds it, and the
// headings with one of those under them.
function expectedRows(rows, q) {
  const want = rows.map((r) => ({ ...r, drawn: r.grp ? false : r.name.includes(q.toLowerCase()) }));
  let head = null;
  for (const r of want) {
    if (r.grp) head = r;
    else if (r.drawn && head) head.drawn = true;
  }
  return want;
}

test('the picker\'s search leaves only the matching readings and their headings on screen, also when drawn again', async () => {
  const { page, problems } = await bed.open({ query: '?demo' });
  await waitState(page, 'S.session && S.dtcs !== null && S.info !== null');
  await page.click('#nav button[data-page="live"]');
  const all = await pickerRows(page);
  assert.ok(all.length > 20 && all.every((r) => r.drawn));
  for (const q of ['odo', 'DPF', 'temp', 'zzz', '']) {
    await page.fill('#search', '');
    await page.locator('#search').pressSequentially(q);
    const want = expectedRows(all, q);
    assert.deepEqual(await pickerRows(page), want, `typed "${q}"`);
    // A full redraw keeps the search text and what it leaves on screen.
    await page.click('[data-act="preset"][data-preset="Essentials"]');
    assert.equal(await page.$eval('#search', (e) => e.value), q);
    assert.deepEqual(await pickerRows(page), want, `"${q}" drawn again`);
  }
  // The cases above saw a search that hides whole groups and one that keeps some of them.
  const some = expectedRows(all, 'odo');
  assert.ok(some.some((r) => r.grp && r.drawn) && some.some((r) => r.grp && !r.drawn));
  assert.deepEqual(problems.list(), []);
  await page.close();
});

// What the dials, the Overview's tiles and the Live data tiles show, as text.
const readings = (page) => page.$$eval('[data-gauge] .v, [data-mini] .v, [data-tile] .v', (els) => els.map((e) => e.textContent));
const allDashes = `[...document.querySelectorAll('[data-gauge] .v, [data-mini] .v, [data-tile] .v')].every((e) => e.textContent.startsWith('–'))`;

// The car goes quiet while the loop runs: the loop pauses on the failed read, and every reading
// goes to "–" once its last answer is too old, with no answer arriving to repaint it. On both
// pages (the Overview's dials and tiles, the Live data tiles and graph).
const QUIET = [
  { name: 'CAN ERROR', rule: { match: '^01', reply: 'CAN ERROR\r\r>' } },
  { name: 'no reply', rule: { match: '^01', error: 'No reply from the adapter.' } },
];

for (const c of QUIET) {
  for (const where of ['overview', 'live']) {
    test(`readings of a car that goes quiet (${c.name}) show "–", not their last value: ${where}`, async () => {
      const { page, problems } = await connected([0x0c, 0x0d]);
      await connectSerial(page);
      if (where === 'live') {
        await page.click('#nav button[data-page="live"]');
        await page.click('[data-tile="12"]');
        await page.waitForSelector('#chart-head');
      }
      await waitState(page, `[...document.querySelectorAll('[data-gauge="12"] .v, [data-tile="12"] .v')].some((e) => /\\d/.test(e.textContent))`);
      await page.evaluate((rule) => window.__bridge.rules.push(rule), c.rule);
      await waitState(page, 'S.paused');
      await waitState(page, allDashes);
      if (where === 'live') await page.waitForSelector('#chart-head .big:text("–")');
      assert.ok((await readings(page)).length > 0);
      assert.deepEqual(problems.list(), []);
      await page.close();
    });
  }
}

// A lost contact lets the readings go stale; after Resume the user's own Pause keeps the last
// values on show, however old they grow.
test('the user\'s Pause keeps the last readings; a lost contact does not', async () => {
  const { page, problems } = await connected([0x0c, 0x0d]);
  await connectSerial(page);
  await page.click('#nav button[data-page="live"]');
  const numbers = `[...document.querySelectorAll('[data-tile] .v')].every((e) => /\\d/.test(e.textContent))`;
  await waitState(page, numbers);
  // Every live request meets the error line until the loop pauses: one reading's odd reply alone
  // would leave only that reading unanswered.
  await page.evaluate(() => window.__bridge.rules.push({ match: '^01', reply: 'CAN ERROR\r\r>' }));
  await waitState(page, 'S.paused');
  await page.evaluate(() => { window.__bridge.rules = []; });
  await waitState(page, allDashes);
  await page.click('.toolbar [data-act="pause"]');
  await waitState(page, numbers);
  await page.click('.toolbar [data-act="pause"]');
  await waitState(page, '!S.loop');
  // The last answers made old, as if the pause had lasted a minute.
  await state(page, `(() => { for (const k of S.heardAt.keys()) { S.heardAt.set(k, S.heardAt.get(k) - 60000); S.askedAt.set(k, S.askedAt.get(k) - 60000); } return true; })()`);
  await page.evaluate(async () => (await import('/js/live.js')).paint());
  const kept = await readings(page);
  assert.ok(kept.every((t) => /\d/.test(t)), kept.join(' | '));
  assert.deepEqual(problems.list(), []);
  await page.close();
});
