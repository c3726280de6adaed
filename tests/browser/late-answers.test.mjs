// Replies that do not answer their own request, in Chromium through the stand-in bridge: a late
// answer of another request, the adapter's STOPPED and its "?". Each read that got one is a
// failed read ("not read", never a value, a list, a status or "not reported"), on the page, the
// Overview and the saved report, and it fails alone: the other modules of a scan are read, and
// live reading goes on with the other readings. A car that answers no code request has no list
// of none.
import test from 'node:test';
import assert from 'node:assert/strict';
import { useBrowser, connectBridge, state, waitState, text, texts } from '../support/browser.mjs';
import { SMALLEST, outside } from '../support/layout.mjs';

const bed = useBrowser();

const OTHER = 'The answer that came back was for another request, so it was not used. Try again.';
const BROKE_OFF = 'The adapter broke off before the car answered. Try again.';
const NO_CODE_ANSWER = "The car didn't answer the request for its fault codes. Check the ignition is on, then press Scan again.";

// The three wrong replies: another request's answer (the distance since the clear, PID 31, or
// for a module the vehicle speed), STOPPED and "?".
const WRONG = [
  { kind: "another request's answer", reply: '7E8 04 41 31 00 32 AA AA AA\r\r>', module: '7E8 03 41 0D 3C AA AA AA AA\r\r>', sentence: OTHER },
  { kind: 'STOPPED', reply: 'STOPPED\r\r>', module: 'STOPPED\r\r>', sentence: BROKE_OFF },
  { kind: '?', reply: '?\r\r>', module: '?\r\r>', sentence: BROKE_OFF },
];

const go = (page, id) => page.click(`#nav button[data-page="${id}"]`);
const push = (page, ...rules) => page.evaluate((r) => window.__bridge.rules.push(...r), rules);
const report = (page) => page.evaluate(async () => {
  await (await import('/js/codes.js')).titlesLoaded();
  return (await import('/js/vehicle.js')).reportText().split('\n');
});
const healthStats = (page) => page.$$eval('.health .stat', (els) => els.map((e) => [e.querySelector('.l').textContent, e.querySelector('.v').textContent]));
const toastTexts = (page) => texts(page, '#toasts .toast > span');
const scanAgain = (page) => page.click('#top-actions [data-act="scan"]');
const scanEnded = (page) => waitState(page, '!S.dtcBusy && !document.querySelector("#page .radar")');

// Connected with `rules` in place from the start, the first reads ended.
async function firstReads(rules) {
  const opened = await bed.open({ bridge: true });
  await push(opened.page, ...rules);
  await connectBridge(opened.page, { basics: false });
  await waitState(opened.page, 'S.firstReads.dtcs');
  return opened;
}

// Connected and the Fault codes page scanned with the car's own answers; then `rules`.
async function scanned(rules) {
  const opened = await bed.open({ bridge: true });
  await connectBridge(opened.page);
  await go(opened.page, 'codes');
  await scanEnded(opened.page);
  await push(opened.page, ...rules);
  return opened;
}

// Each read that takes a wrong reply: how it is brought about, and what then shows.
const READS = [
  {
    name: 'the first status read',
    rules: (w) => [{ match: '^0101$', reply: w.reply }],
    async check(page, w) {
      assert.deepEqual([await text(page, '.health b'), await text(page, '.health p')],
        ["Warning light couldn't be read", `${w.sentence} Open Readiness to try again.`]);
      assert.ok((await report(page)).includes('Check engine light: not read'));
    },
  },
  {
    // The confirmed list alone is not read: the pending and permanent lists show.
    name: "the first code read's confirmed list",
    rules: (w) => [{ match: '^03$', reply: w.reply }],
    async check(page, w) {
      assert.equal(await state(page, 'S.dtcs.failed.stored'), w.sentence);
      assert.deepEqual((await healthStats(page)).slice(0, 2), [['Confirmed codes', 'Not read'], ['Pending codes', '1']]);
      const lines = await report(page);
      assert.ok(lines.includes(`Confirmed codes: not read (${w.sentence})`), lines.join('\n'));
      assert.ok(!lines.some((l) => l.startsWith('  P2463')), lines.join('\n'));
    },
  },
  {
    name: 'the vehicle information (Mode 09)',
    rules: (w) => [{ match: '^0902$', reply: w.reply }],
    async check(page, w) {
      assert.equal(await state(page, 'S.readFailed.info'), w.sentence);
      assert.equal(await text(page, '.vh .mono'), "VIN couldn't be read");
      assert.ok((await report(page)).includes('VIN: not read'));
    },
  },
  {
    name: 'a clear',
    scanned: true,
    rules: (w) => [{ match: '^04$', reply: w.reply }],
    async check(page, w) {
      await page.click('#page .code-bar [data-act="clear"]');
      await page.click('.modal [data-act="confirm-clear"]');
      await page.waitForSelector('#toasts .toast.bad');
      assert.ok((await toastTexts(page)).includes(`Some codes weren't cleared: ${w.sentence}`));
    },
  },
  {
    name: 'the freeze frame',
    scanned: true,
    rules: (w) => [{ match: '^020200$', reply: w.reply }],
    async check(page, w) {
      await scanAgain(page);
      await scanEnded(page);
      assert.deepEqual(await state(page, '[S.freeze, S.freezeError]'), [null, w.sentence]);
      assert.ok(!(await report(page)).some((l) => l.startsWith('Freeze frame')));
    },
  },
  {
    name: 'the on-board tests (Mode 06)',
    rules: (w) => [{ match: '^0600$', reply: w.reply }],
    async check(page, w) {
      await go(page, 'readiness');
      await page.waitForSelector('.sec-title + .note');
      assert.deepEqual(await texts(page, '.sec-title + .note'),
        [`Couldn't read the detailed test results (Mode 06): ${w.sentence} Press Refresh to try again.`]);
    },
  },
  {
    name: "a module's code read (UDS 19)",
    scanned: true,
    rules: (w) => [{ match: '^1902AF$', reply: w.module, times: 1 }],
    check: (page, w) => moduleNotRead(page, w.sentence),
  },
  {
    name: "a module's older code read (KWP 18)",
    scanned: true,
    rules: (w) => [{ match: '^1902AF$', reply: '7E8 03 7F 19 11 AA AA AA AA\r\r>', times: 1 }, { match: '^1802FF00$', reply: w.module, times: 1 }],
    check: (page, w) => moduleNotRead(page, w.sentence),
  },
  {
    name: 'a live read of six PIDs',
    rules: () => [],
    live: (w) => [{ match: '^01([0-9A-F]{2}){2,}$', reply: w.reply, times: 1 }],
  },
  {
    name: 'a live read of one PID',
    rules: () => [],
    multiOk: false,
    live: (w) => [{ match: '^01(0[2-9A-F]|[1-9A-F][0-9A-F])$', reply: w.reply, times: 1 }],
  },
];

// The scan again: the engine module, the first asked, is not read with the sentence, and the scan
// went on to every other module, as the grid says.
async function moduleNotRead(page, sentence) {
  await scanAgain(page);
  await scanEnded(page);
  assert.deepEqual(await state(page, '[S.moduleError, S.modules[0].name, S.modules[0].notRead, S.modules[0].error, S.modules.filter((m) => m.present).length]'),
    [null, 'Engine', true, sentence, 7]);
  assert.equal(await text(page, '#page .sec-title p'), '7 answered · 1 not read · 14 not fitted on this vehicle. Click one to see only its codes.');
}

for (const r of READS) {
  test(`a wrong reply to ${r.name} is a read that failed`, async (t) => {
    for (const w of WRONG) {
      await t.test(w.kind, async () => {
        const { page, problems } = r.scanned ? await scanned(r.rules(w)) : await firstReads(r.rules(w));
        if (r.live) {
          // The loop on the Overview meets the wrong reply: no value of it is kept, the request's
          // own readings are asked again alone, and the loop goes on without a pause.
          await waitState(page, 'S.values.size > 0');
          await page.evaluate(async (multi) => { (await import('/js/frame.js')).S.session.multiOk = multi; }, r.multiOk ?? true);
          await push(page, ...r.live(w));
          await waitState(page, 'window.__bridge.rules.every((rule) => rule.times === undefined || rule.times === 0)');
          const met = await state(page, 'window.__bridge.sent.length');
          await waitState(page, `window.__bridge.sent.length > ${met} + 20`);
          assert.deepEqual(await state(page, '[S.paused, S.values.has(0x31)]'), [false, false]);
          assert.deepEqual(await toastTexts(page), []);
        } else {
          await r.check(page, w);
        }
        assert.deepEqual(problems.list(), []);
        await page.close();
      });
    }
  });
}

test('a UDS refusal of another service is no answer of the module', async () => {
  const { page, problems } = await scanned([{ match: '^1902AF$', reply: '7E8 03 7F 22 31 AA AA AA AA\r\r>', times: 1 }]);
  await moduleNotRead(page, OTHER);
  assert.deepEqual(problems.list(), []);
  await page.close();
});

// Every answer one command late, as when each takes longer than its time-out: the clear, the
// status and the distance read after it and the new scan all fail; nothing of the car's earlier
// answers becomes a list or a status. Once the car answers in time, Scan again shows its own.
test('a car that answers one command late: nothing shown is another request\'s answer', async () => {
  const { page, problems } = await scanned([]);
  await page.evaluate(() => { window.__bridge.late = true; });
  await page.click('#page .code-bar [data-act="clear"]');
  await page.click('.modal [data-act="confirm-clear"]');
  await page.waitForSelector('#page .card.empty.warn');
  await scanEnded(page);
  assert.ok((await toastTexts(page)).includes(`Some codes weren't cleared: ${OTHER}`));
  assert.equal(await text(page, '#page .scan-head'), "Couldn't read the fault codes");
  assert.deepEqual(await state(page, '[S.dtcs, S.status, S.sinceClear, S.readFailed.status]'), [null, null, null, OTHER]);
  const lines = await report(page);
  assert.ok(lines.includes(`Fault codes: not read (${OTHER})`), lines.join('\n'));
  assert.ok(lines.includes('Check engine light: not read'), lines.join('\n'));
  await go(page, 'overview');
  assert.deepEqual((await healthStats(page)).slice(0, 2), [['Confirmed codes', 'Not read'], ['Pending codes', 'Not read']]);

  await page.evaluate(() => { window.__bridge.late = false; });
  await go(page, 'codes');
  await page.click('#page .card.empty [data-act="scan"]');
  await scanEnded(page);
  const own = await page.evaluate(() => { const c = window.__bridge.car; return [c.stored, c.pending, c.permanent]; });
  const lists = await state(page, '["stored", "pending", "permanent"].map((k) => S.dtcs[k].map((x) => x.code))');
  assert.deepEqual(lists, own);
  assert.deepEqual(problems.list(), []);
  await page.close();
});

// A car that answers no code request has given no list: the page says it didn't answer (warn,
// Scan again), the Overview and the report "not read (no answer)". One list that no computer
// answered is "not supported", never 0.
test('a car that answers NO DATA to every code request has no list of none', async () => {
  const { page, problems } = await firstReads(['^03$', '^07$', '^0A$'].map((match) => ({ match, reply: 'NO DATA\r\r>' })));
  assert.deepEqual((await healthStats(page)).slice(0, 2), [['Confirmed codes', 'Not read (no answer)'], ['Pending codes', 'Not read (no answer)']]);
  await page.setViewportSize(SMALLEST);
  assert.deepEqual(await outside(page, '.health .stat .v', { within: '.stat' }), []);
  assert.ok((await report(page)).includes('Fault codes: not read (no answer)'));
  await go(page, 'codes');
  await page.waitForSelector('#page .card.empty.warn');
  assert.equal(await text(page, '#page .scan-head'), "The car didn't answer the code request");
  assert.equal(await page.$eval('#page .scan-card .ring', (e) => e.className), 'ring warn');
  assert.deepEqual(await texts(page, '#page .card.empty > *'), ['', 'Fault codes not read', NO_CODE_ANSWER, 'Scan again']);
  // Scan again asks again, and the car still has no answer; live reading was never paused.
  await page.click('#page .card.empty [data-act="scan"]');
  await scanEnded(page);
  assert.equal(await text(page, '#page .scan-head'), "The car didn't answer the code request");
  assert.ok((await report(page)).includes('Fault codes: not read (no answer)'));
  assert.equal(await state(page, 'S.paused'), false);
  assert.deepEqual(problems.list(), []);
  await page.close();
});

const ONE_LIST = [
  { name: 'permanent codes (an older car)', match: '^0A$', note: 'permanent codes', stats: [['Confirmed codes', '2'], ['Pending codes', '1']] },
  { name: 'confirmed codes', match: '^03$', note: 'confirmed codes', stats: [['Confirmed codes', 'Not supported'], ['Pending codes', '1']] },
];

for (const c of ONE_LIST) {
  test(`one code list that no computer answers is not supported, never none: ${c.name}`, async () => {
    const { page, problems } = await firstReads([{ match: c.match, reply: 'NO DATA\r\r>' }]);
    assert.deepEqual((await healthStats(page)).slice(0, 2), c.stats);
    assert.ok((await report(page)).includes(`Not supported by this car: ${c.note} (no answer)`));
    await page.evaluate(async () => { (await import('/js/frame.js')).S.scanMake = 'obd'; });
    await go(page, 'codes');
    await scanEnded(page);
    assert.ok((await texts(page, '#page .note')).includes(`Not supported by this car: ${c.note} (no computer answered that request).`));
    assert.deepEqual(problems.list(), []);
    await page.close();
  });
}
