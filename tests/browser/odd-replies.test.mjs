// What the page shows and writes when one request meets an odd reply, in Chromium through the
// stand-in bridge: one reading's odd reply leaves that reading unanswered and live reading goes
// on; a reply cut off at its time-out or a message that lost frames is a read that failed, never
// a list, a VIN or a value; each information type and each code list is a read of its own; after
// a clear the codes from before it are nobody's; a failed scan says so beside the list it leaves;
// one slow module is that module not read; the adapter log holds the commands that got no answer.
import test from 'node:test';
import assert from 'node:assert/strict';
import { useBrowser, connectBridge, state, waitState, text, texts } from '../support/browser.mjs';

const bed = useBrowser();

const CUT = 'Only part of the answer came before the time ran out, so it was not used. Try again.';
const NO_REPLY = 'No reply from the adapter.';
const DATA_ERROR = "The car's answer was damaged on the way, so it was not used. Try again.";
const DEMO_VIN = 'WF0XXXTTGXKA00001';
const HHMM = /\d\d:\d\d/.source;

const go = (page, id) => page.click(`#nav button[data-page="${id}"]`);
const push = (page, ...rules) => page.evaluate((r) => window.__bridge.rules.push(...r), rules);
const drop = (page, match) => page.evaluate((m) => { window.__bridge.rules = window.__bridge.rules.filter((r) => r.match !== m); }, match);
const sentCount = (page, re) => page.evaluate((r) => window.__bridge.sent.filter((c) => new RegExp(r).test(c)).length, re);
const report = (page) => page.evaluate(async () => {
  await (await import('/js/codes.js')).titlesLoaded();
  return (await import('/js/vehicle.js')).reportText().split('\n');
});
const healthStats = (page) => page.$$eval('.health .stat', (els) => els.map((e) => [e.querySelector('.l').textContent, e.querySelector('.v').textContent]));
const chips = (page) => page.$$eval('.vh .chip', (els) => els.map((e) => e.textContent));
const scanEnded = (page) => waitState(page, '!S.dtcBusy && !document.querySelector("#page .radar")');
// A Mode 01 request that asks for `pid` (two hex digits), alone or among others.
const asking = (pid) => `^01([0-9A-F]{2})*${pid}([0-9A-F]{2})*$`;

// Connected with `rules` in place from the start, the first reads ended.
async function firstReads(rules, options = {}) {
  const opened = await bed.open({ bridge: true, ...options });
  await push(opened.page, ...rules);
  await connectBridge(opened.page, { basics: false });
  await waitState(opened.page, 'S.firstReads.dtcs');
  return opened;
}

// One reading that a car answers oddly, on the page that reads it: that reading shows "–", the
// others their values, and live reading goes on without a pause or a toast.
const ONE_READING = [
  {
    name: 'the odometer answered by another service (61 A6) on Live data',
    prefs: { selected: [0x0c, 0x0d, 0xa6] },
    page: 'live',
    rule: { match: asking('A6'), reply: '7EA 06 61 A6 00 00 EA 5D\r\r>' },
    odd: '[data-tile="166"] .v',
    answered: ['[data-tile="12"] .v', '[data-tile="13"] .v'],
  },
  {
    name: 'road speed answered DATA ERROR on the Overview',
    page: 'overview',
    rule: { match: asking('0D'), reply: 'DATA ERROR\r\r>' },
    odd: '[data-gauge="13"] .v',
    answered: ['[data-gauge="12"] .v', '[data-gauge="5"] .v'],
  },
];

for (const c of ONE_READING) {
  test(`one reading's odd reply leaves that reading alone unanswered: ${c.name}`, async () => {
    const { page, problems } = await firstReads([c.rule], { prefs: c.prefs });
    await go(page, c.page);
    // The odd reply met again and again, the other readings read all the while.
    await waitState(page, `window.__bridge.sent.filter((cmd) => new RegExp(${JSON.stringify(c.rule.match)}).test(cmd)).length >= 4`);
    const at = await sentCount(page, '^01');
    await waitState(page, `window.__bridge.sent.filter((cmd) => cmd.startsWith('01')).length > ${at} + 10`);
    assert.deepEqual(await state(page, '[S.paused, S.loop]'), [false, true]);
    assert.deepEqual(await texts(page, '#toasts .toast'), []);
    assert.match(await text(page, c.odd), /^–/);
    for (const sel of c.answered) assert.match(await text(page, sel), /\d/, sel);
    assert.deepEqual(problems.list(), []);
    await page.close();
  });
}

// The emulator's car: the three first PIDs asked together get NO DATA, the odometer alone an
// answer of service 61. The fuel type and the distance since the clear are the car's all the same.
test('the first reads keep the fuel type and the distance since the clear when the odometer answers oddly', async () => {
  const { page, problems } = await firstReads([
    { match: '^0151A631$', reply: 'NO DATA\r\r>' },
    { match: '^01A6$', reply: '7EA 06 61 A6 00 00 EA 5D\r\r>' },
  ]);
  await waitState(page, 'S.fuelType !== null');
  assert.deepEqual(await state(page, '[S.fuelType, S.odo, S.sinceClear]'), [4, null, 2140]);
  const shown = await chips(page);
  assert.ok(shown.includes('Fuel Diesel'), shown.join(' | '));
  assert.ok(shown.some((t) => t.startsWith('Since codes cleared')), shown.join(' | '));
  assert.ok(!shown.some((t) => t.startsWith('Odometer')), shown.join(' | '));
  await go(page, 'info');
  const rows = await page.$$eval('.vin-big ~ table tr', (trs) => Object.fromEntries(trs.map((tr) => [tr.cells[0].textContent, tr.cells[1].textContent])));
  assert.equal(rows.Fuel, 'Diesel');
  assert.deepEqual(problems.list(), []);
  await page.close();
});

// Every code list's answer cut at its time-out: the gearbox's line came, the engine's and the
// prompt after the time ran out. Handed over without its prompt (as the loader did) or as the
// loader's own sentence for it, it is no list: "not read" on every page and in the report.
const CODE_LISTS = '^(03|07|0A)$';
const CUT_CODES = [
  { name: 'the part that came, without its prompt', rule: { match: CODE_LISTS, reply: '7E9 04 43 01 07 00 AA AA AA\r' } },
  { name: "the loader's sentence for a reply cut off", rule: { match: CODE_LISTS, error: CUT } },
];

for (const c of CUT_CODES) {
  test(`a code read whose every list is cut off at its time-out is not read: ${c.name}`, async () => {
    const { page, problems } = await firstReads([c.rule]);
    assert.equal(await state(page, 'S.dtcs'), null);
    assert.deepEqual((await healthStats(page)).slice(0, 2), [['Confirmed codes', 'Not read'], ['Pending codes', 'Not read']]);
    assert.ok((await report(page)).includes('Fault codes: not read'));
    // Opened, the page reads them again, and meets the same.
    await go(page, 'codes');
    await scanEnded(page);
    await page.waitForSelector('#page .card.empty.warn');
    assert.equal(await state(page, 'S.dtcError'), CUT);
    const lines = await report(page);
    assert.ok(lines.includes(`Fault codes: not read (${CUT})`), lines.join('\n'));
    assert.ok(!lines.some((l) => l.includes('P0700')), lines.join('\n'));
    assert.equal(await text(page, '#page .scan-head'), "Couldn't read the fault codes");
    assert.deepEqual(await page.$$('#page .dtc'), []);
    // The adapter log keeps the part that came, and that it was no answer.
    const entry = await state(page, 'S.session.log.find((e) => e.cmd === "03")');
    assert.equal(entry.failed, CUT);
    assert.deepEqual(problems.list(), []);
    await page.close();
  });
}

// One of the three code lists answered oddly: that list is not read, with its reason, on the
// Overview, the Fault codes page and in the report; the codes of the other two show, and the scan
// is no failed scan. The demo van's lists: confirmed P0401 and P2463, pending P0299, permanent P0401.
const ONE_LIST = [
  {
    name: 'the pending list answered DATA ERROR',
    rule: { match: '^07$', reply: 'DATA ERROR\r\r>' },
    label: 'Pending',
    sentence: DATA_ERROR,
    codes: ['P0401', 'P2463'],
    stats: [['Confirmed codes', '2'], ['Pending codes', 'Not read']],
  },
  {
    name: 'the confirmed list cut off at its time-out',
    rule: { match: '^03$', error: CUT },
    label: 'Confirmed',
    sentence: CUT,
    codes: ['P0299', 'P0401'],
    stats: [['Confirmed codes', 'Not read'], ['Pending codes', '1']],
  },
];

for (const c of ONE_LIST) {
  test(`one code list's odd reply leaves that list alone not read: ${c.name}`, async () => {
    const { page, problems } = await firstReads([c.rule]);
    const unread = `${c.label} codes: not read (${c.sentence})`;
    assert.deepEqual((await healthStats(page)).slice(0, 2), c.stats);
    assert.ok((await report(page)).includes(unread));
    // Engine only, so that no module's list stands in for the one not read.
    await page.evaluate(async () => { (await import('/js/frame.js')).S.scanMake = 'obd'; });
    await go(page, 'codes');
    await scanEnded(page);
    await page.waitForSelector('#page .dtc');
    const shown = await page.$$eval('#page .dtc .c', (els) => els.map((e) => e.textContent));
    assert.deepEqual(shown.sort(), c.codes);
    const what = `${c.label.toLowerCase()} codes (${c.sentence.replace(/\.$/, '')})`;
    assert.deepEqual(await texts(page, '#page .note.warn'), [`Not read: ${what}. Press Scan again to try again.`]);
    assert.deepEqual(await state(page, '[S.dtcError, S.scanFailed]'), [null, null]);
    const lines = await report(page);
    assert.ok(lines.includes(unread), lines.join('\n'));
    for (const code of c.codes) assert.ok(lines.some((l) => l.startsWith(`  ${code}`)), lines.join('\n'));
    assert.ok(!lines.some((l) => l.includes('failed')), lines.join('\n'));
    assert.deepEqual(problems.list(), []);
    await page.close();
  });
}

// A Scan again whose code read fails keeps the list it had, under its own time, and says beside
// it when the later scan failed and why, until a scan answers; the report says the same.
test('a failed Scan again says so beside the list it leaves, until a scan answers', async () => {
  const { page, problems } = await firstReads([]);
  await go(page, 'codes');
  await scanEnded(page);
  const before = await page.$$eval('#page .dtc .c', (els) => els.map((e) => e.textContent));
  await push(page, { match: CODE_LISTS, error: NO_REPLY });
  await page.click('#top-actions [data-act="scan"]');
  await scanEnded(page);
  await page.waitForSelector('#page .note.warn');
  const note = new RegExp(`^The scan at ${HHMM} failed: No reply from the adapter\\. The codes below are from the scan at ${HHMM}\\.$`);
  assert.match(await text(page, '#page .note.warn'), note);
  assert.deepEqual(await page.$$eval('#page .dtc .c', (els) => els.map((e) => e.textContent)), before);
  const lines = await report(page);
  assert.ok(lines.some((l) => new RegExp(`^The scan at ${HHMM} failed: No reply from the adapter\\. These codes are from the scan at ${HHMM}\\.$`).test(l)), lines.join('\n'));

  await drop(page, CODE_LISTS);
  await page.click('#top-actions [data-act="scan"]');
  await scanEnded(page);
  assert.deepEqual(await page.$$('#page .note.warn'), []);
  assert.ok(!(await report(page)).some((l) => l.includes('failed')));
  assert.deepEqual(problems.list(), []);
  await page.close();
});

// The VIN's first frame alone, which the page's own parser marks short: "couldn't be read", never
// "not reported", and read again when Vehicle info is opened.
test('a VIN that lost its later frames is not read, and is read again on Vehicle info', async () => {
  const { page, problems } = await firstReads([{ match: '^0902$', reply: '7E8 10 14 49 02 01 57 46 30\r\r>', times: 1 }]);
  assert.equal(await text(page, '.vh .mono'), "VIN couldn't be read");
  assert.ok((await report(page)).includes('VIN: not read'));
  await go(page, 'info');
  await page.waitForSelector(`.vin-big:text("${DEMO_VIN}")`);
  assert.equal(await sentCount(page, '^0902$'), 2);
  await go(page, 'overview');
  assert.match(await text(page, '.vh .mono'), new RegExp(`^${DEMO_VIN}`));
  assert.deepEqual(problems.list(), []);
  await page.close();
});

// The calibration ids past their time-out right after the VIN: the VIN stays, with its make and
// the module scan it picks; only the calibration ids are "not read", and only they are read again.
test('calibration ids that time out after the VIN leave the VIN, its make and its module scan', async () => {
  const { page, problems } = await firstReads([{ match: '^0904$', error: NO_REPLY, times: 2 }]);
  assert.match(await text(page, '.vh .mono'), new RegExp(`^${DEMO_VIN}`));
  assert.equal(await text(page, '.vh .make'), 'Ford');
  assert.equal(await state(page, 'S.readFailed.info'), null);
  assert.ok((await report(page)).includes(`Calibration IDs: not read (${NO_REPLY})`));
  const mark = await page.evaluate(() => window.__bridge.sent.length);
  await go(page, 'info');
  await waitState(page, `window.__bridge.sent.slice(${mark}).includes('0904') && !S.infoBusy`);
  assert.deepEqual(await page.evaluate((m) => window.__bridge.sent.slice(m).filter((c) => c.startsWith('09')), mark), ['0904']);
  assert.equal(await text(page, '.vin-big'), DEMO_VIN);
  assert.deepEqual(await texts(page, '.sec-title + .note'), ['Not read: calibration IDs (No reply from the adapter). They are read again when you next open this page.']);
  const cal = await page.$$eval('.grid.g2:last-child .card', (cs) => cs.map((c) => c.querySelector('tr td:last-child').textContent));
  assert.ok(cal.length && cal.every((t) => t === 'Not read'), cal.join(' | '));
  // The make the VIN gives picks the Ford module scan.
  await go(page, 'codes');
  await scanEnded(page);
  assert.deepEqual(await texts(page, '#page .scan-make .seg button.on'), ['Ford']);
  assert.ok(await page.$('#page .modgrid'));
  // The next visit reads them again, and now they come.
  await go(page, 'info');
  await waitState(page, '!S.infoBusy && S.info.calIds.length > 0');
  assert.deepEqual(await texts(page, '.sec-title + .note'), []);
  assert.ok(!(await report(page)).some((l) => l.startsWith('Calibration IDs: not read')));
  assert.deepEqual(problems.list(), []);
  await page.close();
});

// One module slower than its read's time: that module is not read, with its reason, and the scan
// goes on to the next; the grid and the report count it apart.
test('a module that does not answer in time is not read, and the Ford scan goes on', async () => {
  const { page, problems } = await firstReads([]);
  await page.evaluate((late) => {
    const car = window.__bridge.car;
    const respond = car.respond.bind(car);
    car.respond = (cmd) => {
      if (car.header === '726' && cmd === '1902AF') throw late;
      return respond(cmd);
    };
  }, NO_REPLY);
  await go(page, 'codes');
  await scanEnded(page);
  assert.equal(await state(page, 'S.moduleError'), null);
  assert.equal(await text(page, '#page .sec-title p'), '7 answered · 1 not read · 14 not fitted on this vehicle. Click one to see only its codes.');
  const tile = await page.$eval('#page .modtile[title]', (e) => [e.querySelector('b').textContent, e.querySelector('small').textContent, e.title]);
  assert.deepEqual(tile, ['Body control', 'BCM · 72E · not read', "Body control didn't answer in time, so its codes were not read. Try the scan again."]);
  // The modules after it were read.
  assert.ok(await page.$('#page .modtile[data-rx="768"]'));
  const lines = await report(page);
  assert.ok(lines.some((l) => /^Fault codes: \d+ \(7 modules answered, 1 not read\)$/.test(l)), lines.join('\n'));
  assert.deepEqual(problems.list(), []);
  await page.close();
});

// The same slow module on a van whose every other list is empty: the codes shown are not all the
// van holds, so neither the Fault codes page, the Overview nor the report says there are none.
test('a module not read beside lists of none is no "No fault codes"', async () => {
  const { page, problems } = await bed.open({ bridge: true });
  await page.evaluate(async (late) => {
    const car = new (await import('/js/demo.js')).DemoCar();
    window.__bridge.car = car;
    Object.assign(car, { stored: [], pending: [], permanent: [] });
    for (const h of Object.keys(car.modules)) car.modules[h] = [];
    const respond = car.respond.bind(car);
    car.respond = (cmd) => {
      if (car.header === '726' && cmd === '1902AF') throw late;
      return respond(cmd);
    };
  }, NO_REPLY);
  await connectBridge(page, { basics: false });
  await waitState(page, 'S.firstReads.dtcs');
  await go(page, 'codes');
  await scanEnded(page);
  assert.equal(await text(page, '#page .sec-title p'), '7 answered · 1 not read · 14 not fitted on this vehicle. Click one to see only its codes.');
  assert.equal(await text(page, '#page .scan-head'), "Some fault codes couldn't be read");
  assert.deepEqual(await texts(page, '#page .card.empty b'), ['No codes in the lists that were read']);
  await go(page, 'overview');
  assert.equal(await text(page, '.health p'), "Warning light is off, but some fault codes couldn't be read.");
  const lines = await report(page);
  assert.ok(lines.includes('Fault codes: none in the lists read (7 modules answered, 1 not read)'), lines.join('\n'));
  assert.deepEqual(problems.list(), []);
  await page.close();
});

// A command that got no answer is in the adapter log with the reason, on the page and in the file.
test('the adapter log holds the commands that got no answer', async () => {
  const { page, problems } = await firstReads([{ match: '^0101$', error: NO_REPLY, times: 1 }]);
  await go(page, 'settings');
  const n = await page.evaluate(() => window.__bridge.saved.length);
  await page.click('[data-act="save-log"]');
  await page.waitForFunction((k) => window.__bridge.saved.length > k, n);
  const saved = await page.evaluate(() => window.__bridge.saved.at(-1).contents);
  assert.ok(saved.includes(`> 0101\nno answer (${NO_REPLY})`), saved.slice(0, 2000));
  assert.deepEqual(problems.list(), []);
  await page.close();
});

// Disconnect draws the Connect page at once, whatever the close waits for; a connect that follows
// opens the adapter only once the close has ended.
test('Disconnect shows the Connect page at once, and the next open waits for the close', async () => {
  const { page, problems } = await bed.open({ bridge: true });
  await connectBridge(page);
  await page.evaluate(() => { window.__bridge.holdClose = true; });
  await page.click('#conn-card [data-act="disconnect"]');
  await page.waitForSelector('#title:text("Connect your vehicle")');
  assert.deepEqual(await page.evaluate(() => window.__bridge.held.map((h) => h.cmd)), ['adapter_close']);
  await page.evaluate(() => { window.__bridge.holdClose = false; });
  await page.click('button.port[data-target="/dev/ttyUSB0"]');
  await page.waitForSelector('.modal .connect-steps');
  // An open not held back would have been asked in the same turn as the dialog was drawn.
  const opens = () => page.evaluate(() => window.__bridge.calls.filter((c) => c === 'adapter_open').length);
  assert.equal(await opens(), 1);
  await page.evaluate(() => window.__bridge.held.splice(0).forEach((h) => h.release()));
  await page.waitForSelector('#title:text("Overview")');
  assert.equal(await opens(), 2);
  assert.deepEqual(problems.list(), []);
  await page.close();
});

// What one connection holds starts afresh at the next: the make of its module scan, and the marks
// of a snapshot read and an on-board test read under way at the disconnect. Each row brings its
// field about on the first connection; on the next one, `mark` is checked at once, and `next`
// checks the page, given a function that ends the last connection's reads still under way.
const FRESH = [
  {
    name: 'the make of the last module scan',
    mark: ['S.modulesMake', null],
    async first(page) {
      await go(page, 'codes');
      await scanEnded(page);
      assert.equal(await state(page, 'S.modulesMake'), 'ford');
    },
    async next(page, endOld) {
      // A maker's own code is no Ford code on a car whose scan has not said so.
      const title = () => page.evaluate(async () => (await import('/js/codes.js')).codeTitle({ code: 'P1FFF', kinds: [] }));
      assert.equal(await title(), 'Manufacturer-specific code');
      await endOld();
      assert.equal(await title(), 'Manufacturer-specific code');
    },
  },
  {
    name: 'a snapshot read under way',
    mark: ['S.freezeBusy', false],
    async first(page) {
      await page.evaluate(async () => { (await import('/js/frame.js')).S.scanMake = 'obd'; });
      await push(page, { match: '^020200$', hold: true, times: 1 });
      await go(page, 'codes');
      await waitState(page, 'S.freezeBusy && window.__bridge.held.length === 1');
    },
    async next(page, endOld) {
      // The new connection's own snapshot read, under way as the old one ends: it is still loading.
      await push(page, { match: '^020200$', hold: true, times: 1 });
      await go(page, 'codes');
      await waitState(page, 'S.freezeBusy && window.__bridge.held.length === 1');
      await endOld();
      assert.equal(await state(page, 'S.freezeBusy'), true);
      assert.ok((await texts(page, '#page .dtc.open p')).includes('Loading snapshot…'));
      await page.evaluate(() => window.__bridge.held.splice(0).forEach((h) => h.release(null, window.__bridge.car.respond(h.cmd))));
      await waitState(page, '!S.freezeBusy && S.freeze !== null');
      await page.waitForSelector('#page .dtc.open .snapshot');
      assert.ok(!(await texts(page, '#page .dtc.open p')).includes('Loading snapshot…'));
    },
  },
  {
    name: 'an on-board test read under way',
    mark: ['S.monBusy', false],
    async first(page) {
      await push(page, { match: '^0600$', hold: true, times: 1 });
      await go(page, 'readiness');
      await waitState(page, 'S.monBusy && window.__bridge.held.length === 1');
    },
    async next(page, endOld) {
      await go(page, 'readiness');
      await page.waitForSelector('.sec-title .badge');
      assert.deepEqual(await state(page, '[S.monBusy, S.monitors.length > 0]'), [false, true]);
      await endOld();
      assert.deepEqual(await state(page, '[S.monBusy, S.monitors.length > 0]'), [false, true]);
    },
  },
];

for (const c of FRESH) {
  test(`a new connection starts without the last one's ${c.name}`, async () => {
    const { page, problems } = await firstReads([]);
    await c.first(page);
    await page.evaluate(async () => { window.__oldSession = (await import('/js/frame.js')).S.session; });
    await page.click('#conn-card [data-act="disconnect"]');
    await page.waitForSelector('#title:text("Connect your vehicle")');
    await page.evaluate(() => { window.__oldHeld = window.__bridge.held.splice(0); });
    await connectBridge(page);
    assert.equal(await state(page, c.mark[0]), c.mark[1]);
    // The old reads, ended now, leave nothing in the new connection either.
    await c.next(page, async () => {
      // Each old read fails at its first request and sends nothing more: once the old session's
      // queue has run and one turn of the event loop has passed, every part of it has ended.
      await page.evaluate(async () => {
        window.__oldHeld.forEach((h) => h.release('No reply from the adapter.'));
        await window.__oldSession.queue;
        await new Promise((resolve) => setTimeout(resolve, 0));
      });
    });
    assert.deepEqual(problems.list(), []);
    await page.close();
  });
}

// A reading that sits out its quiet turns on every cycle asks the car nothing then, and such a
// cycle adds no row to the recording.
test('a cycle that asked the car nothing adds no row to the recording', async () => {
  const { page, problems } = await firstReads([{ match: '^010C$', reply: 'NO DATA\r\r>' }], { prefs: { selected: [0x0c] } });
  await go(page, 'live');
  await page.click('[data-act="record"]');
  await waitState(page, 'S.rec');
  const at = await sentCount(page, '^010C$');
  await waitState(page, `window.__bridge.sent.filter((c) => c === '010C').length >= ${at} + 6`);
  const [rows, asked] = await page.evaluate(async (from) => {
    const { S } = await import('/js/frame.js');
    const { recordedRows } = await import('/js/recording.js');
    return [recordedRows(S.rec), window.__bridge.sent.filter((c) => c === '010C').length - from];
  }, at);
  // One row per cycle that asked, and one more for a cycle under way as it was counted.
  assert.ok(rows <= asked + 1, `${rows} rows for ${asked} requests`);
  assert.deepEqual(problems.list(), []);
  await page.close();
});

// The stand-in answers as the loader does: it keeps its link after exactly the failures that the
// page counts as kept, the cut reply's among them, and ends it after any other.
test('the stand-in bridge keeps its link after the same failures as the page', async () => {
  const { LINK_KEPT } = await import('../../web/js/native.js');
  const { page, problems } = await bed.open({ bridge: true });
  for (const sentence of [...LINK_KEPT, 'I/O error', 'The adapter closed the connection.']) {
    const ended = await page.evaluate(async (m) => {
      const b = window.__bridge;
      b.ended = false;
      b.rules.unshift({ match: '^ATI$', error: m, times: 1 });
      await window.__ZEP__.invoke('adapter_send', { cmd: 'ATI', timeoutMs: 100 }).catch(() => {});
      return b.ended;
    }, sentence);
    assert.equal(ended, !LINK_KEPT.includes(sentence), sentence);
  }
  assert.deepEqual(problems.list(), []);
  await page.close();
});
