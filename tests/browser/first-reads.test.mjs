// The single reads a user sees as facts of the car (the warning light and readiness monitors,
// the VIN, the on-board test results) in Chromium through the stand-in bridge: a read under
// way says so, a read that failed (a time-out, an adapter error) says it couldn't be read and
// is made again at the next visit, and only a car that answered it has none is "not reported".
import test from 'node:test';
import assert from 'node:assert/strict';
import { useBrowser, connectBridge, waitState, text, texts } from '../support/browser.mjs';

const bed = useBrowser();

const go = (page, id) => page.click(`#nav button[data-page="${id}"]`);
const sentCount = (page, cmd) => page.evaluate((c) => window.__bridge.sent.filter((x) => x === c).length, cmd);
const report = (page) => page.evaluate(async () => (await import('/js/vehicle.js')).reportText().split('\n'));
const results = (page) => page.waitForSelector('.sec-title .badge, .sec-title + .note');

async function opened(rules) {
  const { page, problems } = await bed.open({ bridge: true });
  await page.evaluate((r) => window.__bridge.rules.push(...r), rules);
  await connectBridge(page, { basics: false });
  await waitState(page, 'S.firstReads.dtcs');
  return { page, problems };
}

test('the Readiness page says "Checking…" until the first status read has ended', async () => {
  const { page, problems } = await bed.open({ bridge: true });
  await page.evaluate(() => window.__bridge.rules.push({ match: '^0101$', hold: true, times: 1 }));
  await connectBridge(page, { basics: false });
  await waitState(page, 'window.__bridge.held.length === 1');
  await go(page, 'readiness');
  assert.deepEqual(await texts(page, '#page .empty b'), ['Checking…']);
  assert.ok(await page.$eval('#page .empty .spin', (e) => e.checkVisibility()));
  // The Overview says the same, not "not reported".
  await go(page, 'overview');
  assert.equal(await text(page, '.health b'), 'Checking…');
  await go(page, 'readiness');
  await page.evaluate(() => window.__bridge.held.splice(0).forEach((h) => h.release(null, window.__bridge.car.respond('0101'))));
  await page.waitForSelector('.banner');
  assert.deepEqual(await texts(page, '.banner h2'), ['2 of 9 monitors not ready']);
  assert.deepEqual(problems.list(), []);
  await page.close();
});

// The status read, failed two ways or answered with none: the Readiness page, the Overview's
// health card and the report; a failed read is made again when Readiness is next opened.
const STATUS = [
  {
    name: 'a time-out',
    rule: { match: '^0101$', error: 'No reply from the adapter.', times: 1 },
    head: "Couldn't read the readiness monitors", line: 'No reply from the adapter. Press Refresh to try again.',
    health: ["Warning light couldn't be read", 'No reply from the adapter. Open Readiness to try again.'],
    light: 'Check engine light: not read', again: true,
  },
  {
    name: 'an adapter error',
    rule: { match: '^0101$', reply: 'CAN ERROR\r\r>', times: 1 },
    head: "Couldn't read the readiness monitors",
    line: "The car's network didn't respond as expected. Check the adapter is pushed fully into the socket. Press Refresh to try again.",
    health: ["Warning light couldn't be read",
      "The car's network didn't respond as expected. Check the adapter is pushed fully into the socket. Open Readiness to try again."],
    light: 'Check engine light: not read', again: true,
  },
  {
    name: 'the car has none (NO DATA)',
    rule: { match: '^0101$', reply: 'NO DATA\r\r>' },
    head: 'No readiness data', line: "This car didn't report its monitors. Press Refresh to try again.",
    health: ['Warning light not reported', "The car didn't report its warning light, but there are codes worth a look."],
    light: 'Check engine light: not reported', again: false,
  },
];

for (const c of STATUS) {
  test(`the first status read: ${c.name}`, async () => {
    const { page, problems } = await opened([c.rule]);
    assert.deepEqual([await text(page, '.health b'), await text(page, '.health p')], c.health);
    assert.ok((await report(page)).includes(c.light));
    const before = await sentCount(page, '0101');
    await go(page, 'readiness');
    if (c.again) {
      // Opened again after the failure: read again, and this time answered.
      await page.waitForSelector('.banner');
      assert.equal(await sentCount(page, '0101'), before + 1);
      assert.deepEqual(await texts(page, '.banner h2'), ['2 of 9 monitors not ready']);
      await go(page, 'overview');
      assert.equal(await text(page, '.health b'), 'Check engine light is on');
      assert.ok((await report(page)).some((l) => /^Check engine light: ON \(the car counts \d+ confirmed faults?\)$/.test(l)));
    } else {
      assert.deepEqual(await texts(page, '#page .empty b'), [c.head]);
      assert.deepEqual(await texts(page, '#page .empty span'), [c.line]);
      assert.equal(await sentCount(page, '0101'), before);
    }
    assert.deepEqual(problems.list(), []);
    await page.close();
  });
}

test('a status read that fails at the visit too: the page says so, with Refresh', async () => {
  const { page, problems } = await opened([{ match: '^0101$', error: 'No reply from the adapter.', times: 2 }]);
  await go(page, 'readiness');
  await waitState(page, '!S.statusBusy');
  assert.deepEqual(await texts(page, '#page .empty b'), ["Couldn't read the readiness monitors"]);
  assert.deepEqual(await texts(page, '#page .empty span'), ['No reply from the adapter. Press Refresh to try again.']);
  // In the warn style, not the plain "nothing here" one.
  assert.equal(await page.$eval('#page .empty svg', (e) => getComputedStyle(e).color), 'rgb(245, 177, 76)');
  assert.deepEqual(await texts(page, '#page .empty [data-act="readiness"]'), ['Refresh']);
  await page.click('#page .empty [data-act="readiness"]');
  await page.waitForSelector('.banner');
  assert.deepEqual(await texts(page, '.banner h2'), ['2 of 9 monitors not ready']);
  assert.deepEqual(problems.list(), []);
  await page.close();
});

// The VIN: failed (a time-out) or answered with none. The visit to Vehicle info reads a failed
// one again; here that read fails too, and the visit after it succeeds.
const VIN = [
  {
    name: 'a time-out, twice',
    rule: { match: '^0902$', error: 'No reply from the adapter.', times: 2 },
    overview: "VIN couldn't be read", big: "Couldn't be read",
    note: ['The VIN couldn\'t be read: No reply from the adapter. It is read again when you next open this page.'],
    report: 'VIN: not read', again: true,
  },
  {
    name: 'the car has none (NO DATA)',
    rule: { match: '^0902$', reply: 'NO DATA\r\r>' },
    overview: 'VIN not reported by this car', big: 'Not reported', note: [], report: 'VIN: not reported', again: false,
  },
];

for (const c of VIN) {
  test(`the VIN read: ${c.name}`, async () => {
    const { page, problems } = await opened([c.rule]);
    assert.equal(await text(page, '.vh .mono'), c.overview);
    assert.ok((await report(page)).includes(c.report));
    const before = await sentCount(page, '0902');
    await go(page, 'info');
    await waitState(page, '!S.infoBusy');
    await page.waitForSelector(`.vin-big:text("${c.big}")`);
    assert.deepEqual(await texts(page, '.vin-big + p'), c.note);
    assert.equal(await sentCount(page, '0902'), before + (c.again ? 1 : 0));
    await go(page, 'overview');
    await go(page, 'info');
    if (c.again) {
      await page.waitForSelector('.vin-big:text("WF0XXXTTGXKA00001")');
      assert.deepEqual(await texts(page, '.vin-big + p'), []);
      assert.ok((await report(page)).includes('VIN: WF0XXXTTGXKA00001'));
    } else {
      assert.equal(await sentCount(page, '0902'), before);
    }
    assert.deepEqual(problems.list(), []);
    await page.close();
  });
}

test('Mode 06 that fails says so, and is read again at the next visit', async () => {
  const { page, problems } = await opened([{ match: '^0600$', error: 'No reply from the adapter.', times: 1 }]);
  await go(page, 'readiness');
  await results(page);
  assert.deepEqual(await texts(page, '.sec-title + .note'),
    ["Couldn't read the detailed test results (Mode 06): No reply from the adapter. Press Refresh to try again."]);
  await go(page, 'info');
  await go(page, 'readiness');
  await page.waitForSelector('.sec-title .badge');
  assert.deepEqual(await texts(page, '.sec-title .badge'), ['All within limits']);
  assert.equal(await sentCount(page, '0600'), 2);
  assert.deepEqual(problems.list(), []);
  await page.close();
});
