// The Fault codes page in Chromium on the preview: the demo van (a Ford with
// codes in the engine, ABS and body modules), and a serial adapter through a
// stand-in bridge whose replies come from the same simulated van, for the
// failures of the link, the car and single modules.
import test from 'node:test';
import assert from 'node:assert/strict';
import { useBrowser, connectBridge, state, waitState, sentinel, sessionLog, text, texts } from '../support/browser.mjs';
import { SMALLEST, outside } from '../support/layout.mjs';

const bed = useBrowser({ permissions: ['clipboard-read', 'clipboard-write'] });

const toastTexts = (page) => texts(page, '#toasts .toast > span');
const bridgeSent = (page) => page.evaluate(() => window.__bridge.sent.slice());
const count = (list, cmd) => list.filter((c) => c === cmd).length;
// The three code lists' requests: a code read fails as a whole only when all three fail.
const CODE_LISTS = '^(03|07|0A)$';

const open = ({ bridge = false, query = '', before } = {}) => bed.open({ bridge, query, before });

// Connected, with the first reads done (the nav badge then counts the OBD codes).
async function connected(page, { bridge = false } = {}) {
  if (bridge) await connectBridge(page, { basics: false });
  await waitState(page, 'S.session && S.dtcs !== null && S.info !== null');
}

// Opens the Fault codes page (or presses Scan again) and waits for the scan to end.
async function scanned(page, how = '#nav button[data-page="codes"]') {
  await page.click(how);
  await waitState(page, '!S.dtcBusy && !document.querySelector("#page .radar")');
}

async function openDemoCodes() {
  const opened = await open({ query: '?demo' });
  await connected(opened.page);
  await scanned(opened.page);
  return opened;
}

// One row per card: code chip, title, tags.
const cards = (page) => page.$$eval('#page .dtc', (els) => els.map((e) => [
  e.querySelector('.c').textContent,
  e.querySelector('.dtc-title b').textContent,
  [...e.querySelectorAll('.tags > *')].map((t) => t.textContent),
]));

test('the demo van: one scan merges the OBD lists with the Ford module scan into one explained list', async () => {
  const { page, problems } = await open({ query: '?demo' });
  await connected(page);
  // The first reads alone: P0401 (stored and permanent), P2463, P0299.
  assert.equal(await text(page, '#nav button[data-page="codes"] .badge'), '3');

  await page.click('#nav button[data-page="codes"]');
  assert.equal(await text(page, '#page .scan-head'), 'Scanning your vehicle…');
  assert.deepEqual(await texts(page, '#page .scan-steps > span'),
    ['Confirmed codes', 'Pending codes', 'Permanent codes', 'All modules', 'Snapshot data', 'Warning light']);
  // Mid-way through the modules: the module on the adapter, a sized bar, Scan again disabled.
  const mid = await (await page.waitForFunction(() => {
    const fill = document.querySelector('#page .bar > div');
    return fill && fill.style.width && {
      line: document.querySelector('#page .scan-main .muted').textContent,
      width: fill.style.width,
      disabled: document.querySelector('#top-actions [data-act="scan"]').disabled,
    };
  })).jsonValue();
  const [, i] = /^Checking .+ · (\d+) of 22$/.exec(mid.line) || [];
  assert.ok(i, mid.line);
  assert.equal(mid.width, `${Math.round((Number(i) / 22) * 100)}%`);
  assert.equal(mid.disabled, true);
  await waitState(page, '!S.dtcBusy && !document.querySelector("#page .radar")');

  assert.equal(await text(page, '#page .scan-card .scan-head'), '3 confirmed faults need attention');
  assert.match(await text(page, '#page .scan-line'), /^Check engine light on · 8 modules answered · scanned at \d\d:\d\d$/);
  assert.equal(await page.$eval('#page .scan-card .ring', (e) => e.className), 'ring bad');
  assert.deepEqual(await texts(page, '#page .scan-make .seg button.on'), ['Ford']);
  assert.equal(await text(page, '#page .sec-title p'), '8 answered · 14 not fitted on this vehicle. Click one to see only its codes.');
  const tiles = await page.$$eval('#page .modtile', (els) => els.map((e) => [e.querySelector('.meta').textContent, e.querySelector('.st').textContent, e.className]));
  assert.deepEqual(tiles, [
    ['EnginePCM · 7E8', '3', 'card modtile bad'],
    ['ABS & stabilityABS · 768', '1', 'card modtile old'],
    ['AirbagsRCM · 73F', '', 'card modtile'],
    ['Instrument clusterIPC · 728', '', 'card modtile'],
    ['Body controlBCM · 72E', '1', 'card modtile bad'],
    ['Power steeringPSCM · 738', '', 'card modtile'],
    ['GatewayGWM · 71E', '', 'card modtile'],
    ['SYNC / infotainmentAPIM · 7D8', '', 'card modtile'],
  ]);
  assert.deepEqual(await texts(page, '#page .code-bar .seg button'), ['All 5', 'Confirmed 3', 'Pending 2', 'Permanent 1', 'History 1']);
  assert.deepEqual(await texts(page, '#page .mod-head'), [
    'EnginePCM · 7E83Clear this module',
    'ABS & stabilityABS · 7681Clear this module',
    'Body controlBCM · 72E1Clear this module',
  ]);
  // Titles: the generic list through polish, the extra list as it stands, and the screen's own words.
  assert.deepEqual(await cards(page), [
    ['P040100', 'EGR A flow insufficient detected', ['Confirmed', 'Permanent', 'Active now', 'EGR', 'Warning light', 'Snapshot']],
    ['P246300', 'DPF restriction: soot build-up', ['Confirmed', 'Pending', 'Active now', 'Diesel particulate filter', 'Warning light']],
    ['P029900', 'Turbo underboost (not enough boost)', ['Pending', 'Turbo / boost']],
    // Module codes without a known area draw no empty tag.
    ['C00351C', 'Right front wheel speed sensor supply', ['History', 'Circuit voltage out of range']],
    ['U300316', 'Battery voltage', ['Confirmed', 'Circuit voltage below threshold']],
  ]);
  assert.deepEqual(await page.$$eval('#page .tag', (els) => els.filter((e) => !e.textContent.trim()).length), 0);
  assert.deepEqual(await page.$$eval('#page .dtc .c', (els) => els.map((e) => e.className)), ['c stored', 'c stored', 'c pending', 'c history', 'c stored']);
  // The navigation badge now counts the module codes too, and says what it counts; Scan
  // again is back.
  assert.equal(await text(page, '#nav button[data-page="codes"] .badge'), '4');
  assert.equal(await page.$eval('#nav button[data-page="codes"] .badge', (e) => e.title), '4 confirmed or pending codes');
  assert.equal(await page.$eval('#top-actions [data-act="scan"]', (e) => e.disabled), false);

  // The first card opens by itself, with advice, the snapshot and the details.
  assert.deepEqual(await page.$$eval('#page .dtc.open .c', (els) => els.map((e) => e.textContent)), ['P040100']);
  assert.deepEqual(await texts(page, '#page .dtc.open .causes li'), [
    'Carbon build-up in the EGR valve or pipes (very common on diesels)', 'Sticking EGR valve',
    'Faulty EGR position sensor or wiring', 'EGR cooler fault',
  ]);
  assert.deepEqual(await page.$$eval('#page .dtc.open .snapshot td:first-child', (els) => els.map((e) => e.textContent)),
    ['Engine load', 'Coolant temperature', 'Intake manifold pressure', 'Engine speed', 'Vehicle speed']);
  assert.match(await text(page, '#page .dtc.open .snapshot tr:nth-child(4) td:last-child'), /^2,210 rpm$/);
  assert.deepEqual(await page.$$eval('#page .dtc.open .details tr', (els) => els.map((e) => [...e.cells].map((c) => c.textContent))), [
    ['Module', 'Engine 7E8'],
    ['System', 'Powertrain'],
    ['Code type', 'Standard (same meaning on every make)'],
    ['Fault type', '00: No further detail'],
    ['Status byte', 'AB'],
  ]);
  assert.deepEqual(await texts(page, '#page .legend > div'), [
    'Confirmed The car has seen this fault on more than one drive. Confirmed codes usually turn a warning light on.',
    'Pending Seen once so far. If it happens again on the next drive it becomes confirmed, so keep an eye on it.',
    'History Failed at some point since codes were last cleared, but not now. Often an old or intermittent fault.',
  ]);

  // One count per claim: the overview counts confirmed and pending codes as the tabs do, and
  // its warning-light sentence, the car's own count, says it counts emissions faults.
  await page.click('#nav button[data-page="overview"]');
  assert.deepEqual(await page.$$eval('.health .stat', (els) => els.map((e) => [e.querySelector('.l').textContent, e.querySelector('.v').textContent])),
    [['Confirmed codes', '3'], ['Pending codes', '2'], ['Monitors ready', '7/9']]);
  assert.equal(await text(page, '.health p'), '2 confirmed emissions faults reported by the car.');
  assert.deepEqual(problems.list(), []);
  await page.close();
});

test('tabs, module tiles, card toggling and copying a code', async () => {
  const { page, problems } = await openDemoCodes();
  const shownCodes = () => page.$$eval('#page .dtc .c', (els) => els.map((e) => e.firstChild.textContent));
  // The kind tabs count what they would show: with a module chosen, that module's codes.
  const ALL = ['All 5', 'Confirmed 3', 'Pending 2', 'Permanent 1', 'History 1'];
  const BODY = ['All 1', 'Confirmed 1', 'Pending 0', 'Permanent 0', 'History 0'];
  const ENGINE = ['All 3', 'Confirmed 2', 'Pending 2', 'Permanent 1', 'History 0'];
  const NONE = ['All 0', 'Confirmed 0', 'Pending 0', 'Permanent 0', 'History 0'];
  const STEPS = [
    ['the Pending tab', '[data-act="code-filter"][data-f="pending"]', ['P2463', 'P0299'], ALL],
    ['the History tab', '[data-act="code-filter"][data-f="history"]', ['C0035'], ALL],
    ['back to All', '[data-act="code-filter"][data-f="all"]', ['P0401', 'P2463', 'P0299', 'C0035', 'U3003'], ALL],
    ['the Body control tile', '.modtile[data-rx="72E"]', ['U3003'], BODY],
    ['the Engine tile', '.modtile[data-rx="7E8"]', ['P0401', 'P2463', 'P0299'], ENGINE],
    ['the Pending tab with the Engine chosen', '[data-act="code-filter"][data-f="pending"]', ['P2463', 'P0299'], ENGINE],
    ['back to All with the Engine chosen', '[data-act="code-filter"][data-f="all"]', ['P0401', 'P2463', 'P0299'], ENGINE],
    ['the Engine tile again', '.modtile[data-rx="7E8"]', ['P0401', 'P2463', 'P0299', 'C0035', 'U3003'], ALL],
    ['the Airbags tile', '.modtile[data-rx="73F"]', [], NONE],
    ['the filter chip', '.code-bar [data-act="mod-filter"][data-rx=""]', ['P0401', 'P2463', 'P0299', 'C0035', 'U3003'], ALL],
  ];
  for (const [name, sel, want, tabs] of STEPS) {
    await page.click(`#page ${sel}`);
    assert.deepEqual(await shownCodes(), want, name);
    assert.deepEqual(await texts(page, '#page .code-bar .seg button'), tabs, name);
    if (sel.includes('modtile') && want.length < 5) {
      assert.match(await page.$eval(`#page ${sel}`, (e) => e.className), /\bsel\b/, name);
      assert.equal(await text(page, '#page .code-bar .btn.ghost'), (await text(page, `#page ${sel} .meta b`)), name);
    }
    if (!want.length) assert.equal(await text(page, '#page .card.empty'), 'Nothing in this view', name);
  }
  assert.equal(await page.$('#page .modtile.sel'), null);

  // Toggling by keyboard: another card opens, the open one closes, the focus stays on the
  // header that was pressed and the page keeps its place.
  await page.setViewportSize({ width: 1000, height: 660 });
  const head = '#page .dtc-head[data-key="C0035@768"]';
  await page.$eval(head, (e) => e.scrollIntoView({ block: 'end' }));
  const place = await page.$eval('#page', (e) => e.scrollTop);
  assert.ok(place > 0);
  const onHead = () => page.evaluate((sel) => document.activeElement === document.querySelector(sel), head);
  await page.focus(head);
  await page.keyboard.press('Enter');
  assert.deepEqual(await page.$$eval('#page .dtc.open', (els) => els.map((e) => e.querySelector('.c').textContent)), ['C00351C']);
  assert.equal(await onHead(), true);
  assert.equal(await page.$eval('#page', (e) => e.scrollTop), place);
  assert.deepEqual(await page.$$eval('#page .dtc.open .details tr', (els) => els.map((e) => e.cells[0].textContent + ': ' + e.cells[1].textContent)), [
    'Module: ABS & stability 768', 'System: Chassis', 'Code type: Standard (same meaning on every make)',
    'Fault type: 1C: Circuit voltage out of range', 'Status byte: 20',
  ]);
  assert.equal(await text(page, '#page .dtc.open .dtc-body p'), "We haven't written causes for this code yet.");
  assert.equal(await text(page, '#page .dtc.open .dtc-cols > div:last-child p'), 'Snapshots are available for confirmed engine codes.');
  await page.keyboard.press('Enter');
  assert.equal(await page.$('#page .dtc.open'), null);
  assert.equal(await onHead(), true);

  await page.click('#page .dtc-head[data-key="U3003@72E"]');
  await page.click('#page .dtc.open [data-act="copy-code"]');
  await page.waitForSelector('#toasts .toast.ok');
  assert.deepEqual(await toastTexts(page), ['U3003-16 copied.']);
  assert.equal(await page.evaluate(() => navigator.clipboard.readText()), 'U3003-16');
  assert.equal(await text(page, '#page .dtc.open .dtc-body p'),
    "This is the maker's own code, so the exact wording needs their data. The module and fault type above usually point you in the right direction.");
  assert.deepEqual(problems.list(), []);
  await page.close();
});

test('a code in both lists takes the extra list\'s words; a failed clipboard write says so', async () => {
  const { page, problems } = await open({
    query: '?demo',
    before: (p) => p.addInitScript(() => {
      Object.defineProperty(navigator, 'clipboard', { value: { writeText: () => Promise.reject(new Error('denied')) } });
    }),
  });
  await connected(page);
  await state(page, 'S.transport.car.stored.push("P0234")');
  await scanned(page);
  const row = (await cards(page)).find((c) => c[0].startsWith('P0234'));
  assert.deepEqual(row, ['P023400', 'Turbo overboost', ['Confirmed', 'Active now', 'Turbo / boost', 'Warning light']]);
  await page.click('#page .dtc.open [data-act="copy-code"]');
  await page.waitForSelector('#toasts .toast.bad');
  assert.deepEqual(await toastTexts(page), ["Couldn't copy. Select the code and copy it instead."]);
  assert.deepEqual(problems.list(), []);
  await page.close();
});

// Clearing from the code bar or from one module's head: the dialog, the clears sent, the new
// scan that follows and what it finds.
const SNAPSHOT_LINE = 'The engine snapshot is erased and the readiness monitors reset, so the car needs normal driving to complete them again.';
const CLEARS = [
  {
    name: 'all codes: Mode 04 once, each other module with codes, then a new scan',
    button: '#page .code-bar [data-act="clear"]',
    heading: 'Clear all fault codes?',
    items: ['Erases codes in the engine and every module that has them.', 'Warning lights go off, and come back if the fault is still there.', SNAPSHOT_LINE],
    clears: ['04', 'ATSH760', '14FFFFFF', 'ATSH726', '14FFFFFF'],
    // Only the permanent code is left: nothing to clear, nothing in the badge.
    cards: [['P0401', 'EGR A flow insufficient detected', ['Permanent', 'EGR']]],
    async after(page) {
      assert.equal(await text(page, '#page .scan-card .scan-head'), 'Only older codes left');
      assert.equal(await page.$eval('#page .scan-card .ring', (e) => e.className), 'ring violet');
      assert.equal(await page.$eval('#page [data-act="clear"]', (e) => e.disabled), true);
      assert.equal(await page.$('#nav button[data-page="codes"] .badge'), null);
      assert.equal(await text(page, '#page .dtc.open .dtc-cols > div:last-child p'), 'Snapshots are available for confirmed engine codes.');
    },
  },
  {
    name: 'the engine module alone: Mode 04 and the engine module\'s own clear',
    button: '#page .mod-head [data-act="clear-module"][data-rx="7E8"]',
    heading: 'Clear Engine codes?',
    items: ['Erases the codes stored in the Engine module only.', 'Warning lights go off, and come back if the fault is still there.', SNAPSHOT_LINE],
    clears: ['04', 'ATSH7E0', '14FFFFFF'],
    codes: ['P0401', 'C00351C', 'U300316'],
    async after(page) {
      // Another module's dialog leaves out the engine's snapshot line.
      await page.click('#page .mod-head [data-act="clear-module"][data-rx="768"]');
      assert.equal(await text(page, '.modal h2'), 'Clear ABS & stability codes?');
      assert.deepEqual(await texts(page, '.modal li'), ['Erases the codes stored in the ABS & stability module only.', 'Warning lights go off, and come back if the fault is still there.']);
    },
  },
];

for (const c of CLEARS) {
  test(`clearing ${c.name}`, async () => {
    const { page, problems } = await openDemoCodes();
    // Cancel first: the dialog goes and nothing is cleared.
    const log = await sessionLog(page);
    await page.click(c.button);
    assert.equal(await text(page, '.modal h2'), c.heading);
    assert.equal(await text(page, '.modal p'), 'Do this after a repair, with the engine off and the ignition on.');
    assert.deepEqual(await texts(page, '.modal li'), c.items);
    await page.click('.modal [data-act="close-modal"]');
    assert.equal(await page.$('.modal'), null);
    await sentinel(page);
    assert.deepEqual(await log(), ['ATI']);

    await page.click(c.button);
    // The list before the clear stays on show until the new scan has ended.
    const before = await state(page, 'S.scannedAt');
    await page.click('.modal [data-act="confirm-clear"]');
    await page.waitForSelector('#toasts .toast.ok');
    assert.deepEqual(await toastTexts(page), ['Fault codes cleared. Scanning again…']);
    await waitState(page, `!S.dtcBusy && S.scannedAt > ${before} && !document.querySelector("#page .radar")`);
    const sent = (await log()).slice(1);
    const clears = sent.slice(0, sent.indexOf('03'));
    assert.deepEqual(clears.filter((cmd) => cmd === '04' || (cmd.startsWith('ATSH7') && cmd !== 'ATSH7DF') || cmd === '14FFFFFF'), c.clears);
    if (c.cards) assert.deepEqual(await cards(page), c.cards);
    if (c.codes) assert.deepEqual((await cards(page)).map((card) => card[0]), c.codes);
    await c.after(page);
    assert.deepEqual(problems.list(), []);
    await page.close();
  });
}

async function clearAll(page) {
  await page.click('#page .code-bar [data-act="clear"]');
  await page.click('.modal [data-act="confirm-clear"]');
}

// A kind tab that the next scan no longer offers gives way to All: the tab row marks All and
// the codes left are listed, not "Nothing in this view".
const EMPTIED_TABS = [
  {
    name: 'History, then Clear all codes',
    tab: 'history',
    change: clearAll,
    tabs: ['All 1', 'Confirmed 0', 'Permanent 1'],
    codes: ['P0401'],
  },
  {
    name: 'Pending, then Clear all codes',
    tab: 'pending',
    change: clearAll,
    tabs: ['All 1', 'Confirmed 0', 'Permanent 1'],
    codes: ['P0401'],
  },
  {
    name: 'History, then the scan switched to the engine alone',
    tab: 'history',
    change: (page) => page.click('#page [data-act="scan-make"][data-make="obd"]'),
    tabs: ['All 3', 'Confirmed 2', 'Pending 1', 'Permanent 1'],
    codes: ['P0401', 'P2463', 'P0299'],
  },
];

for (const c of EMPTIED_TABS) {
  test(`a tab the new scan drops falls back to All: ${c.name}`, async () => {
    const { page, problems } = await openDemoCodes();
    await page.click(`#page .code-bar [data-act="code-filter"][data-f="${c.tab}"]`);
    assert.equal(await page.$eval(`#page .code-bar [data-f="${c.tab}"]`, (e) => e.className), 'on');
    const before = await state(page, 'S.scannedAt');
    await c.change(page);
    await waitState(page, `!S.dtcBusy && S.scannedAt > ${before} && !document.querySelector("#page .radar")`);
    assert.deepEqual(await texts(page, '#page .code-bar .seg button'), c.tabs);
    assert.deepEqual(await texts(page, '#page .code-bar .seg button.on'), [c.tabs[0]]);
    assert.deepEqual((await cards(page)).map((card) => card[0]), c.codes);
    assert.equal(await page.$('#page .card.empty'), null);
    assert.deepEqual(problems.list(), []);
    await page.close();
  });
}

test('the make selector: "Engine only" scans in five steps and shows the OBD codes without modules', async () => {
  const { page, problems } = await openDemoCodes();
  await page.click('#page [data-act="scan-make"][data-make="obd"]');
  assert.deepEqual(await texts(page, '#page .scan-steps > span'),
    ['Confirmed codes', 'Pending codes', 'Permanent codes', 'Snapshot data', 'Warning light']);
  await waitState(page, '!S.dtcBusy && !document.querySelector("#page .radar")');
  assert.deepEqual(await texts(page, '#page .scan-make .seg button.on'), ['Engine only']);
  assert.equal(await page.$('#page .modgrid'), null);
  assert.equal(await page.$('#page .mod-head'), null);
  assert.match(await text(page, '#page .note'), /^Showing engine and gearbox codes\. A full scan of every module/);
  assert.match(await text(page, '#page .scan-line'), /^Check engine light on · 2 modules scanned · scanned at/);
  // Without module results the tag also names the computer.
  assert.deepEqual(await cards(page), [
    ['P0401', 'EGR A flow insufficient detected', ['Confirmed', 'Permanent', 'EGR · Engine', 'Snapshot']],
    ['P2463', 'DPF restriction: soot build-up', ['Confirmed', 'Diesel particulate filter · Engine']],
    ['P0299', 'Turbo underboost (not enough boost)', ['Pending', 'Turbo / boost · Engine']],
  ]);
  // Back to Ford: the full scan again.
  await page.click('#page [data-act="scan-make"][data-make="ford"]');
  assert.equal((await texts(page, '#page .scan-steps > span')).length, 6);
  await waitState(page, '!S.dtcBusy && !document.querySelector("#page .radar")');
  assert.equal((await texts(page, '#page .modtile')).length, 8);
  assert.deepEqual(problems.list(), []);
  await page.close();
});

test('a car of no known make shows the first reads at once and reads its snapshot once', async () => {
  const { page, problems } = await open({ bridge: true });
  await page.evaluate(() => window.__bridge.rules.push({ match: '^0902$', reply: 'NO DATA\r\r>' }, { match: '^020200$', hold: true, times: 1 }));
  await connected(page, { bridge: true });
  await page.click('#nav button[data-page="codes"]');
  await page.waitForSelector('#page .dtc.open');
  assert.equal(await page.$('#page .radar'), null);
  assert.equal(await text(page, '#page .dtc.open .dtc-cols > div:last-child p'), 'Loading snapshot…');
  await page.waitForFunction(() => window.__bridge.held.length === 1);
  await page.evaluate(() => window.__bridge.held.splice(0).forEach((h) => h.release(null, window.__bridge.car.respond('020200'))));
  await page.waitForSelector('#page .dtc.open .snapshot');
  assert.equal((await texts(page, '#page .dtc.open .snapshot tr')).length, 5);
  await page.click('#page .dtc-head[data-key="P2463@7E8"]');
  await page.click('#page .dtc-head[data-key="P0401@7E8"]');
  const sent = await bridgeSent(page);
  assert.equal(count(sent, '020200'), 1);
  assert.equal(count(sent, '03'), 1);
  assert.deepEqual(problems.list(), []);
  await page.close();
});

// No scan starts by itself: the sentinel is the only command after the failed scan.
async function nothingMore(page) {
  const mark = (await bridgeSent(page)).length;
  await sentinel(page);
  assert.deepEqual((await bridgeSent(page)).slice(mark), ['ATI']);
  assert.equal(await state(page, 'S.dtcBusy'), false);
}

// Failures met by a scan or a clear, one fresh connection each. `rules` are installed
// after the first reads, just before the page is opened.
const FAILURES = [
  {
    name: 'the adapter goes away during the code read: back to Connect',
    rules: [{ match: '^03$', error: 'The adapter closed the connection.' }],
    async check(page) {
      await page.waitForSelector('#title:text("Connect your vehicle")');
      assert.deepEqual(await toastTexts(page), ['Lost the adapter: The adapter closed the connection.']);
      assert.equal(await state(page, 'S.session'), null);
    },
  },
  {
    name: 'the car stops answering the code read: live reading pauses, the first lists stay, no scan by itself',
    rules: [{ match: CODE_LISTS, error: 'No reply from the adapter.' }],
    async check(page) {
      await waitState(page, '!S.dtcBusy && !document.querySelector("#page .radar")');
      assert.deepEqual(await toastTexts(page), ["Lost contact with the car (No reply from the adapter). Press Resume when it's ready."]);
      assert.equal(await state(page, 'S.paused'), true);
      assert.deepEqual((await cards(page)).map((c) => c[0]), ['P0401', 'P2463', 'P0299']);
      assert.equal(await page.$('#page .modgrid'), null);
      await nothingMore(page);
    },
  },
  {
    name: 'the module scan fails as a whole: a note, the OBD codes, no grid, no scan by itself',
    rules: [{ match: '^ATSH7E1$', error: 'No reply from the adapter.' }],
    async check(page) {
      await waitState(page, '!S.dtcBusy && !document.querySelector("#page .radar")');
      assert.equal(await text(page, '#page .note'), 'No reply from the adapter.');
      assert.equal(await page.$('#page .modgrid'), null);
      assert.deepEqual((await cards(page)).map((c) => c[0]), ['P0401', 'P2463', 'P0299']);
      assert.deepEqual(await toastTexts(page), []);
      // The adapter is put back to its OBD settings after the failure.
      const sent = await bridgeSent(page);
      const at = sent.lastIndexOf('ATSH7E1');
      assert.deepEqual(sent.slice(at + 1, at + 3), ['ATCRA', 'ATSH7DF']);
      await nothingMore(page);
    },
  },
  {
    name: 'a module refuses the code read: its tile carries the module\'s message',
    rules: [],
    async setup(page) {
      await page.evaluate(() => {
        const car = window.__bridge.car;
        const uds = car.uds.bind(car);
        car.uds = (mode, rest) => (car.header === '737' && mode === 0x19 ? [['73F', [0x7f, 0x19, 0x33]]] : uds(mode, rest));
      });
    },
    async check(page) {
      await waitState(page, '!S.dtcBusy && !document.querySelector("#page .radar")');
      assert.equal(await page.$eval('#page .modtile[data-rx="73F"] .tag', (e) => e.title), 'The module needs a security unlock to read codes.');
      assert.equal(await page.$('#page .modtile[data-rx="768"] .tag'), null);
    },
  },
  {
    name: 'a module answers "response pending" and then nothing: fitted, with its failed read on its tile',
    rules: [],
    async setup(page) {
      await page.evaluate(() => {
        const car = window.__bridge.car;
        const uds = car.uds.bind(car);
        let asked = 0;
        car.uds = (mode, rest) => (car.header === '733' && mode === 0x19 ? (asked++ ? [] : [['73B', [0x7f, 0x19, 0x78]]]) : uds(mode, rest));
      });
    },
    async check(page) {
      await waitState(page, '!S.dtcBusy && !document.querySelector("#page .radar")');
      assert.equal(await text(page, '#page .sec-title p'), '9 answered · 13 not fitted on this vehicle. Click one to see only its codes.');
      assert.equal(await page.$eval('#page .modtile[data-rx="73B"] .meta', (e) => e.textContent), 'Climate controlHVAC · 73B');
      assert.equal(await page.$eval('#page .modtile[data-rx="73B"] .tag', (e) => e.title), 'The module answered with error 78.');
    },
  },
  // Mode 04 refused, or not answered at all: each says what the car did.
  ...[
    ['refuses Mode 04', '7E8 03 7F 04 22 AA AA AA AA\r\r>', 'The car refused to clear the codes. Turn the engine off (ignition on) and try again.'],
    ['does not answer Mode 04', 'NO DATA\r\r>', "The car didn't answer the request to clear the codes. Check the ignition is on (engine off) and try again."],
  ].map(([what, reply, message]) => ({
    name: `the car ${what}: the module clears are still made and the first error is shown`,
    rules: [],
    async after(page) {
      await waitState(page, '!S.dtcBusy && !document.querySelector("#page .radar")');
      await page.evaluate((r) => window.__bridge.rules.push({ match: '^04$', reply: r }), reply);
      const before = (await bridgeSent(page)).length;
      await state(page, 'window.__scannedBefore = S.scannedAt');
      await page.click('#page .code-bar [data-act="clear"]');
      await page.click('.modal [data-act="confirm-clear"]');
      await page.waitForSelector('#toasts .toast.bad');
      assert.deepEqual(await toastTexts(page), [`Some codes weren't cleared: ${message}`]);
      const sent = (await bridgeSent(page)).slice(before);
      assert.equal(count(sent, '14FFFFFF'), 2);
    },
    async check(page) {
      // The new scan follows: the module codes are gone, the engine's remain.
      await waitState(page, '!S.dtcBusy && !document.querySelector("#page .radar") && S.modules && S.scannedAt > window.__scannedBefore');
      assert.deepEqual((await cards(page)).map((c) => c[0]), ['P040100', 'P246300', 'P029900']);
    },
  })),
  {
    // A snapshot that could not be read is not one the car didn't save.
    name: 'the freeze-frame read fails: no snapshot, and the card says it could not be read',
    rules: [{ match: '^0202', error: 'No reply from the adapter.' }],
    async check(page) {
      await waitState(page, '!S.dtcBusy && !document.querySelector("#page .radar")');
      assert.equal(await state(page, 'S.freeze'), null);
      assert.ok((await cards(page)).every((c) => !c[2].includes('Snapshot')));
      assert.equal(await text(page, '#page .dtc.open .dtc-cols > div:last-child p'),
        "Couldn't read the snapshot: No reply from the adapter. Press Scan again to try again.");
    },
  },
];

for (const c of FAILURES) {
  test(`failure: ${c.name}`, async () => {
    const { page, problems } = await open({ bridge: true });
    await connected(page, { bridge: true });
    if (c.setup) await c.setup(page);
    await page.evaluate((rules) => window.__bridge.rules.push(...rules), c.rules);
    await page.click('#nav button[data-page="codes"]');
    if (c.after) await c.after(page);
    await c.check(page);
    assert.deepEqual(problems.list(), []);
    await page.close();
  });
}

// Holding back the scan after a failed code read belongs to that connection alone: with the
// first reads' lists kept, or with the codes not read at all.
const NEXT_CONNECTION = [
  ['the scan alone failed', false],
  ['the first reads and the scan failed: not read', true],
];

for (const [name, first] of NEXT_CONNECTION) {
  test(`after a failed code read and a disconnect, the next connection scans the modules again: ${name}`, async () => {
    const { page, problems } = await open({ bridge: true });
    if (first) {
      // The next connection's first read fails as well: its page still scans by itself.
      await page.evaluate((m) => window.__bridge.rules.push({ match: m, error: 'No reply from the adapter.', times: 9 }), CODE_LISTS);
      await connectBridge(page, { basics: false });
      await waitState(page, 'S.firstReads.dtcs && S.info !== null');
      await page.click('#nav button[data-page="codes"]');
      await page.waitForSelector('#page .card.empty.warn');
    } else {
      await connected(page, { bridge: true });
      await page.evaluate((m) => window.__bridge.rules.push({ match: m, error: 'No reply from the adapter.', times: 3 }), CODE_LISTS);
      await scanned(page);
    }
    assert.equal(await state(page, 'S.modules'), null);

    await page.click('#conn-card [data-act="disconnect"]');
    await page.waitForSelector('#title:text("Connect your vehicle")');
    await connectBridge(page, { basics: false });
    await waitState(page, 'S.firstReads.dtcs && S.info !== null');
    const mark = (await bridgeSent(page)).length;
    await scanned(page);
    await page.waitForSelector('#page .modgrid');
    assert.equal(await state(page, 'S.modules && S.modules.length'), 22);
    assert.equal(count((await bridgeSent(page)).slice(mark), '1902AF'), 22);
    assert.equal(await text(page, '#page .sec-title p'), '8 answered · 14 not fitted on this vehicle. Click one to see only its codes.');
    assert.deepEqual(problems.list(), []);
    await page.close();
  });
}

// The merge and the page, drawn from hand-made scan results on a session-shaped
// object that reads nothing; the first entry's card is open. `modules` rows are [make, rx, codes]; every other
// module of the make's table is absent.
const fordP0420 = { dtcs: { stored: [{ code: 'P0420', ecu: '7E8' }], pending: [], permanent: [] }, modules: [['ford', 0x7E8, [['P0420', 0x00, 0x08]]]] };
const MERGES = [
  {
    name: 'a code from both the OBD read and the engine module is one entry with the kinds of both',
    s: fordP0420,
    want: { keys: ['P0420@7E8'], badge: '1', heads: ['EnginePCM · 7E81Clear this module'], head: '1 confirmed fault needs attention', tabs: ['All 1', 'Confirmed 1'] },
  },
  {
    name: 'pending and permanent counts in the badge and under both tabs; permanent alone in neither',
    s: { dtcs: { stored: [], pending: [{ code: 'P0128', ecu: '7E8' }], permanent: [{ code: 'P0128', ecu: '7E8' }, { code: 'P0455', ecu: '7E8' }] } },
    want: { keys: ['P0128@7E8', 'P0455@7E8'], badge: '1', head: '1 pending code to watch', tabs: ['All 2', 'Confirmed 0', 'Pending 1', 'Permanent 2'], clear: false },
  },
  {
    name: 'a module code with status 0x80 has no kind, shows under All only and sorts first in its module',
    s: { dtcs: { stored: [], pending: [], permanent: [] }, modules: [['ford', 0x768, [['C0040', 0x11, 0x08], ['C0035', 0x1c, 0x80]]]] },
    want: {
      keys: ['C0035@768', 'C0040@768'], badge: '1', tabs: ['All 2', 'Confirmed 1'],
      // No area is known for these chassis codes: no empty tag in its place.
      tags: [['Circuit voltage out of range', 'Warning light'], ['Confirmed', 'Circuit short to ground']],
    },
  },
  {
    name: 'two confirmed codes; the BMW engine (612) and the OBD engine (7E8) stay apart',
    s: { dtcs: { stored: [{ code: 'P0420', ecu: '7E8' }], pending: [], permanent: [] }, modules: [['bmw', 0x612, [['480A12', null, 0x2f]]]], make: 'bmw' },
    want: {
      keys: ['480A12@612', 'P0420@7E8'], head: '2 confirmed faults need attention',
      heads: ['EngineDME/DDE · 6121Clear this module', 'EngineStandard OBD · 7E81'],
      titles: ['BMW fault code', 'Catalyst system efficiency below threshold bank 1'],
      details: ['Module: Engine 612', 'System: BMW module', 'Code type: Manufacturer-specific', 'Status byte: 2F'],
      para: "This is BMW's own code number. BMW's wording isn't publicly available, but the module tells you where the fault is.",
      copy: '480A12',
    },
  },
  {
    name: 'a Ford module code with failure type 0: chip 00, no fault-type tag, the details row, copied with -00',
    s: { dtcs: { stored: [], pending: [], permanent: [] }, modules: [['ford', 0x72E, [['B1318', 0x00, 0x09]]]] },
    want: {
      keys: ['B1318@72E'], chips: ['B131800'], tags: [['Confirmed', 'Active now']],
      details: ['Module: Body control 72E', 'System: Body', 'Code type: Manufacturer-specific', 'Fault type: 00: No further detail', 'Status byte: 09'],
      copy: 'B1318-00', titles: ['Battery voltage low'],
    },
  },
  {
    name: 'a History tab chosen with no history code left gives way to All: All marked, the code listed',
    s: { ...fordP0420, codeFilter: 'history' },
    want: { keys: ['P0420@7E8'], tabs: ['All 1', 'Confirmed 1'], on: ['All 1'], chips: ['P042000'], empty: null },
  },
  {
    name: 'a Confirmed tab with nothing confirmed is still offered and stays marked: nothing in this view',
    s: { dtcs: { stored: [], pending: [], permanent: [{ code: 'P0455', ecu: '7E8' }] }, codeFilter: 'stored' },
    want: { keys: ['P0455@7E8'], tabs: ['All 1', 'Confirmed 0', 'Permanent 1'], on: ['Confirmed 0'], empty: 'Nothing in this view' },
  },
];

test('merging and drawing the code list, case by case', async () => {
  const { page, problems } = await open();
  for (const { name, s, want } of MERGES) {
    const got = await page.evaluate(async (s) => {
      const { S, render } = await import('/js/frame.js');
      const { FORD, BMW } = await import('/js/uds.js');
      const { mergedCodes, titlesLoaded } = await import('/js/codes.js');
      const table = s.make === 'bmw' ? BMW : FORD;
      const rows = new Map((s.modules || []).map(([, rx, codes]) => [rx, codes]));
      Object.assign(S, {
        session: { protocolName: 'CAN 11-bit 500k', ident: '', voltage: null, ecus: ['7E8'], supported: new Set(), readPids: async () => new Map(), readVoltage: async () => null, readFreezeFrame: async () => null },
        conn: { kind: 'serial', target: '', label: 'OBDLink SX', baud: null },
        info: null, status: null, freeze: null, freezeTried: true, modFilter: null, moduleError: null,
        scanMake: s.modules ? s.make || 'ford' : 'obd', modulesMake: s.modules ? s.make || 'ford' : null,
        codeFilter: s.codeFilter, dtcs: s.dtcs,
        modules: s.modules ? table.map((m) => (rows.has(m.rx)
          ? { ...m, present: true, codes: rows.get(m.rx).map(([code, ftb, status]) => ({ code, ftb, status })) }
          : { ...m, present: false, codes: [] })) : null,
        page: 'codes',
      });
      S.openCode = mergedCodes()[0].key;
      await titlesLoaded();
      render();
      const all = (sel, f = (e) => e.textContent.trim()) => [...document.querySelectorAll(sel)].map(f);
      return {
        keys: mergedCodes().map((c) => c.key),
        badge: document.querySelector('#nav [data-page="codes"] .badge')?.textContent ?? null,
        heads: all('#page .mod-head'),
        head: document.querySelector('#page .scan-head').textContent,
        tabs: all('#page .code-bar .seg button'),
        on: all('#page .code-bar .seg button.on'),
        clear: document.querySelector('#page [data-act="clear"]').disabled,
        tags: all('#page .dtc .tags', (e) => [...e.children].map((t) => t.textContent)),
        chips: all('#page .dtc .c'),
        titles: all('#page .dtc-title > b'),
        details: all('#page .dtc.open .details tr', (e) => `${e.cells[0].textContent}: ${e.cells[1].textContent}`),
        para: document.querySelector('#page .dtc.open .dtc-body p')?.textContent ?? null,
        copy: document.querySelector('#page .dtc.open [data-act="copy-code"]')?.dataset.code ?? null,
        empty: document.querySelector('#page .card.empty b')?.textContent ?? null,
      };
    }, s);
    for (const [k, v] of Object.entries(want)) assert.deepEqual(got[k], v, `${name}: ${k}`);
  }
  assert.deepEqual(problems.list(), []);
  await page.close();
});

// The VIN the stand-in bridge's car reports from now on.
const reportVin = (page, vin) => page.evaluate((v) => {
  const car = window.__bridge.car;
  car.mode9Own ||= car.mode9.bind(car);
  car.mode9 = (pid) => (pid === 0x02 ? [['7E8', [0x49, 0x02, 0x01, ...[...v].map((ch) => ch.charCodeAt(0))]]] : car.mode9Own(pid));
}, vin);

async function reconnect(page) {
  await page.click('#conn-card [data-act="disconnect"]');
  await page.waitForSelector('#title:text("Connect your vehicle")');
  await connected(page, { bridge: true });
}

// A make picked by hand and a kind tab belong to the car and the connection they were
// picked on: another car starts from its own VIN's make and the All tab.
test('a new connection starts its scan afresh: the make of its own VIN, the All tab', async () => {
  const { page, problems } = await open({ bridge: true });
  await connected(page, { bridge: true });
  await scanned(page);
  assert.deepEqual(await texts(page, '#page .scan-make .seg button.on'), ['Ford']);
  await page.click('#page [data-act="scan-make"][data-make="obd"]');
  await waitState(page, '!S.dtcBusy && !document.querySelector("#page .radar")');
  await page.click('#page .code-bar [data-act="code-filter"][data-f="pending"]');
  assert.deepEqual(await texts(page, '#page .code-bar .seg button.on'), ['Pending 1']);

  const CARS = [
    ['another Ford: the full Ford scan, All marked', 'WF0XXXTTGXKA00002', 'Ford', '8 answered · 14 not fitted on this vehicle. Click one to see only its codes.', 'All 5'],
    ['the first van again: the make picked for it', 'WF0XXXTTGXKA00001', 'Engine only', null, 'All 3'],
  ];
  for (const [name, vin, make, grid, tab] of CARS) {
    await reportVin(page, vin);
    await reconnect(page);
    await scanned(page);
    assert.deepEqual(await texts(page, '#page .scan-make .seg button.on'), [make], name);
    assert.equal(await page.$eval('#page', (e) => e.querySelector('.sec-title p')?.textContent ?? null), grid, name);
    assert.deepEqual(await texts(page, '#page .code-bar .seg button.on'), [tab], name);
  }
  assert.deepEqual(problems.list(), []);
  await page.close();
});

// The gearbox keeps quiet at the connection's first request but lists a code of its own.
test('the engine-only scan counts the computers that answered the code reads', async () => {
  const { page, problems } = await open({ bridge: true });
  await page.evaluate(async () => {
    const { DemoCar } = await import('/js/demo.js');
    const car = new DemoCar();
    car.ecus = () => (car.header === '7DF' || car.header === '7E0' ? [['7E8', car.engine]] : []);
    const own = car.codes.bind(car);
    car.codes = (sid, list) => (sid === 0x43 ? [own(sid, list)[0], ['7E9', [sid, 1, ...car.codeBytes('P0700')]]] : own(sid, list));
    window.__bridge.car = car;
    window.__bridge.rules.push({ match: '^0902$', reply: 'NO DATA\r\r>' });
  });
  await connected(page, { bridge: true });
  assert.deepEqual(await state(page, 'S.session.ecus'), ['7E8']);
  await scanned(page);
  await page.waitForSelector('#page .scan-line');
  assert.match(await text(page, '#page .scan-line'), /^Check engine light on · 2 modules scanned · scanned at \d\d:\d\d$/);
  assert.deepEqual((await cards(page)).map((c) => c[0]), ['P0401', 'P2463', 'P0700', 'P0299']);
  assert.deepEqual(problems.list(), []);
  await page.close();
});

// The report as saved from the Vehicle info page, line by line.
async function reportLines(page) {
  const n = await page.evaluate(() => window.__bridge.saved.length);
  await page.click('#nav button[data-page="info"]');
  await page.click('#top-actions [data-act="report"]');
  await page.waitForFunction((k) => window.__bridge.saved.length > k, n);
  return (await page.evaluate(() => window.__bridge.saved.at(-1).contents)).split('\n');
}

const healthStats = (page) => page.$$eval('.health .stat', (els) => els.map((e) => [e.querySelector('.l').textContent, e.querySelector('.v').textContent]));
const CAN_ERROR = "The car's network didn't respond as expected. Check the adapter is pushed fully into the socket.";
const failCodeRead = (page) => page.evaluate((m) => window.__bridge.rules.push({ match: m, reply: 'CAN ERROR\r\r>' }), CODE_LISTS);
const answerCodeRead = (page) => page.evaluate((m) => { window.__bridge.rules = window.__bridge.rules.filter((r) => r.match !== m); }, CODE_LISTS);

// A code read that failed where no list was held: after a clear (whatever the clear said),
// after a change of make, on a new connection's first scan. Each ends "not read" with the
// reason, on the page, on the Overview and in the report, until Scan again answers.
const NOT_READ = [
  {
    name: 'after Clear all codes',
    async run(page) {
      await scanned(page);
      await failCodeRead(page);
      await clearAll(page);
      await page.waitForSelector('#toasts .toast.ok');
    },
    toast: 'Fault codes cleared. Scanning again…',
    // The clear turned the light off, and the light was read again after it.
    mil: false,
  },
  {
    name: "after a clear that says some codes weren't cleared",
    async run(page) {
      await scanned(page);
      await failCodeRead(page);
      await page.evaluate(() => window.__bridge.rules.push({ match: '^04$', reply: '7E8 03 7F 04 22 AA AA AA AA\r\r>' }));
      await clearAll(page);
      await page.waitForSelector('#toasts .toast.bad');
    },
    toast: "Some codes weren't cleared: The car refused to clear the codes. Turn the engine off (ignition on) and try again.",
  },
  {
    name: 'after the scan is switched to the engine alone',
    async run(page) {
      await scanned(page);
      await failCodeRead(page);
      await page.click('#page [data-act="scan-make"][data-make="obd"]');
    },
  },
  {
    name: "on a new connection's first scan, its first read failed too",
    async run(page) {
      await scanned(page);
      await failCodeRead(page);
      await page.click('#conn-card [data-act="disconnect"]');
      await page.waitForSelector('#title:text("Connect your vehicle")');
      await connectBridge(page, { basics: false });
      await waitState(page, 'S.firstReads.dtcs && S.info !== null');
      // Before the page has scanned, the Overview already says what the first read gave.
      assert.deepEqual(await healthStats(page), [['Confirmed codes', 'Not read'], ['Pending codes', 'Not read'], ['Monitors ready', '7/9']]);
      await page.click('#nav button[data-page="codes"]');
    },
  },
];

for (const c of NOT_READ) {
  test(`a failed code read is "not read", never "no fault codes": ${c.name}`, async () => {
    const { page, problems } = await open({ bridge: true });
    await connected(page, { bridge: true });
    await c.run(page);
    await page.waitForSelector('#page .card.empty.warn');
    await waitState(page, '!S.dtcBusy');
    assert.equal(await text(page, '#page .scan-head'), "Couldn't read the fault codes");
    assert.equal(await page.$eval('#page .scan-card .ring', (e) => e.className), 'ring warn');
    // The warn style as drawn: the ring and the card's icon in amber, not the all-clear green.
    const [ring, mark, amber] = await page.evaluate(() => {
      const probe = document.body.appendChild(document.createElement('span'));
      probe.style.color = 'var(--amber)';
      const colour = (sel) => getComputedStyle(document.querySelector(sel)).color;
      const got = [colour('#page .scan-card .ring'), colour('#page .card.empty .i'), getComputedStyle(probe).color];
      probe.remove();
      return got;
    });
    assert.deepEqual([ring, mark], [amber, amber]);
    const mil = c.mil ?? true;
    // Nothing was scanned, so no module count and no scan time.
    assert.equal(await text(page, '#page .scan-line'), `Check engine light ${mil ? 'on' : 'off'}`);
    assert.deepEqual(await texts(page, '#page .card.empty > *'), ['', 'Fault codes not read', CAN_ERROR, 'Scan again']);
    assert.equal(await page.$('#page .dtc'), null);
    assert.equal(await page.$('#nav button[data-page="codes"] .badge'), null);
    if (c.toast) assert.ok((await toastTexts(page)).includes(c.toast), c.toast);

    await page.click('#nav button[data-page="overview"]');
    assert.deepEqual([await text(page, '.health b'), await text(page, '.health p')], mil
      ? ['Check engine light is on', '2 confirmed emissions faults reported by the car.']
      : ['No warning light', "Warning light is off, but the fault codes couldn't be read."]);
    assert.notEqual(await page.$eval('.health .ring', (e) => e.className), 'ring ok');
    assert.deepEqual((await healthStats(page)).slice(0, 2), [['Confirmed codes', 'Not read'], ['Pending codes', 'Not read']]);
    // The words stand whole in their boxes, also in the smallest window.
    await page.setViewportSize(SMALLEST);
    assert.deepEqual(await outside(page, '.health .stat .v', { within: '.stat' }), []);
    const lines = await reportLines(page);
    assert.ok(lines.includes(`Fault codes: not read (${CAN_ERROR})`), lines.join('\n'));
    assert.ok(!lines.some((l) => l.startsWith('Fault codes: none')));

    // No scan by itself; Scan again on the page reads the codes once the car answers.
    await page.click('#nav button[data-page="codes"]');
    await nothingMore(page);
    await answerCodeRead(page);
    await page.click('#page .card.empty [data-act="scan"]');
    await page.waitForSelector('#page .dtc');
    await waitState(page, '!S.dtcBusy');
    assert.match(await text(page, '#page .scan-line'), / · scanned at \d\d:\d\d$/);
    assert.ok((await cards(page)).length > 0);
    assert.deepEqual(problems.list(), []);
    await page.close();
  });
}

// Until the clear has been sent the list stays on show, its buttons waiting. Once it has gone
// through, the list from before it is nobody's answer: from then until the new read answers, the
// page, the Overview and a report saved then say the codes are being read again, never the old
// list, and never the light read after the clear beside it.
test('a clear shows it is under way; once it has gone through, the codes are being read again until the new read answers', async () => {
  const { page, problems } = await open({ bridge: true });
  await connected(page, { bridge: true });
  await scanned(page);
  const held = (n) => page.waitForFunction((k) => window.__bridge.held.length === k, n);
  const releaseFromCar = () => page.evaluate(() => window.__bridge.held.splice(0).forEach((h) => h.release(null, window.__bridge.car.respond(h.cmd))));
  const disabled = (sel) => page.$$eval(sel, (els) => els.map((e) => e.disabled));
  const report = () => page.evaluate(async () => (await import('/js/vehicle.js')).reportText().split('\n'));

  // Held in turn: the clear itself, then the warning light read again after it.
  await page.evaluate(() => window.__bridge.rules.push({ match: '^04$', hold: true, times: 1 }, { match: '^0101$', hold: true, times: 1 }));
  await clearAll(page);
  await held(1);
  assert.deepEqual((await cards(page)).map((c) => c[0]), ['P040100', 'P246300', 'P029900', 'C00351C', 'U300316']);
  assert.equal(await text(page, '#page .code-bar [data-act="clear"]'), 'Clearing…');
  assert.deepEqual(await disabled('#page .code-bar [data-act="clear"]'), [true]);
  assert.deepEqual(await disabled('#page .mod-head [data-act="clear-module"]'), [true, true, true]);
  assert.deepEqual(await disabled('#top-actions [data-act="scan"]'), [true]);
  assert.deepEqual(await disabled('#page .scan-make button'), [true, true, true]);
  await releaseFromCar();

  // The clear has gone through; the light is being read again, then the codes.
  await held(1);
  assert.deepEqual(await page.$$('#page .dtc'), []);
  assert.ok(await page.$('#page .radar'), 'the codes page says they are being read');
  await page.evaluate(() => window.__bridge.rules.push({ match: '^03$', hold: true, times: 1 }));
  await releaseFromCar();
  await held(1);
  assert.ok(await page.$('#page .radar'), 'the codes page says they are being read');
  await page.click('#nav button[data-page="overview"]');
  assert.deepEqual((await healthStats(page)).slice(0, 2), [['Confirmed codes', 'Reading…'], ['Pending codes', 'Reading…']]);
  assert.deepEqual([await text(page, '.health b'), await text(page, '.health p')], ['No warning light', 'Warning light is off. Reading the fault codes again…']);
  assert.equal(await page.$('#nav button[data-page="codes"] .badge'), null);
  const during = await report();
  assert.ok(during.includes('Check engine light: off'), during.join('\n'));
  assert.ok(during.includes('Fault codes: being read again after the clear'), during.join('\n'));
  assert.ok(!during.some((l) => /P0401|P2463|P0299/.test(l)), during.join('\n'));

  await releaseFromCar();
  await waitState(page, '!S.dtcBusy');
  assert.deepEqual((await healthStats(page)).slice(0, 2), [['Confirmed codes', '0'], ['Pending codes', '0']]);
  const after = await report();
  assert.ok(after.some((l) => l.startsWith('Fault codes: 1 ')), after.join('\n'));
  await page.click('#nav button[data-page="codes"]');
  assert.deepEqual((await cards(page)).map((c) => c[0]), ['P0401']);
  assert.deepEqual(await disabled('#top-actions [data-act="scan"]'), [false]);
  assert.deepEqual(problems.list(), []);
  await page.close();
});

const TEXT_OBD_ONLY = 'Showing engine and gearbox codes. A full scan of every module (ABS, airbags, body and more) is available for Ford and BMW: pick one above if this is one.';

// The engine computer's warning-light bytes (PID 01), with no code listed but the pending ones given.
const LIGHTS = [
  {
    name: 'the light on, the car counting 2 confirmed faults',
    status: [0x82, 0x0f, 0xeb, 0x42],
    head: 'Warning light on, but the car listed no codes', ring: 'ring warn',
    card: ['', 'The car counts 2 confirmed faults behind its warning light, but listed none.', 'Another module, or a permanent code, may hold them.', 'Save reportClear all codes'],
    light: 'Check engine light: ON (the car counts 2 confirmed faults)',
  },
  {
    name: 'the light on without a count',
    status: [0x80, 0x0f, 0xeb, 0x42],
    head: 'Warning light on, but the car listed no codes', ring: 'ring warn',
    card: ['', 'The car reports its warning light on, but listed no codes.', 'Another module, or a permanent code, may hold them.', 'Save reportClear all codes'],
    light: 'Check engine light: ON (the car counts 0 confirmed faults)',
  },
  {
    name: 'the light off',
    status: [0x00, 0x0f, 0xeb, 0x42],
    head: 'No fault codes', ring: 'ring ok',
    card: ['', 'Nothing to report', 'None of the modules that answered are reporting a fault.'],
    light: 'Check engine light: off',
  },
  {
    // Fewer confirmed codes listed than counted: the codes that are listed, and a note.
    name: 'the light on, the car counting 2 confirmed faults, a pending code listed',
    status: [0x82, 0x0f, 0xeb, 0x42], pending: ['P0299'],
    head: '1 pending code to watch', ring: 'ring warn',
    note: 'The car counts 2 confirmed faults behind its warning light, but listed 0. Another module, or a permanent code, may hold the others.',
    light: 'Check engine light: ON (the car counts 2 confirmed faults)', codes: 'Fault codes: 1',
  },
];

for (const c of LIGHTS) {
  test(`no confirmed code listed, ${c.name}: the head, the card and the report`, async () => {
    const { page, problems } = await open({ bridge: true });
    await page.evaluate(async ([status, pending]) => {
      const { DemoCar } = await import('/js/demo.js');
      const car = new DemoCar();
      car.stored = [];
      car.pending = pending;
      car.permanent = [];
      car.status = (ecu) => (ecu === '7E8' ? status : [0, 0, 0, 0]);
      window.__bridge.car = car;
      window.__bridge.rules.push({ match: '^0902$', reply: 'NO DATA\r\r>' });
    }, [c.status, c.pending || []]);
    await connected(page, { bridge: true });
    await page.click('#nav button[data-page="codes"]');
    await page.waitForSelector('#page .scan-card .scan-head');
    assert.equal(await text(page, '#page .scan-head'), c.head);
    assert.equal(await page.$eval('#page .scan-card .ring', (e) => e.className), c.ring);
    assert.deepEqual(await texts(page, '#page .card.empty > *'), c.card || []);
    assert.deepEqual(await texts(page, '#page .note'), [...(c.note ? [c.note] : []), TEXT_OBD_ONLY]);
    assert.equal(await page.$eval('#page [data-act="clear"]', (e) => e.disabled).catch(() => null), c.ring === 'ring ok' ? null : false);
    const lines = await reportLines(page);
    assert.ok(lines.includes(c.light), lines.join('\n'));
    assert.ok(lines.includes(c.codes || 'Fault codes: none'), lines.join('\n'));
    assert.deepEqual(problems.list(), []);
    await page.close();
  });
}

// After a clear, what it reset is read again: the distance since the clear on the Overview
// (gone when the car does not answer it, never the old one) and the on-board tests.
const SINCE_CLEAR = [
  ['answered: the new distance', null, ['Since codes cleared 0 miles']],
  ['not answered: no distance', { match: '^0131$', reply: 'NO DATA\r\r>' }, []],
];

for (const [name, rule, chips] of SINCE_CLEAR) {
  test(`after a clear, "Since codes cleared" is read again: ${name}`, async () => {
    const { page, problems } = await open({ bridge: true });
    await page.evaluate(async () => {
      const { DemoCar } = await import('/js/demo.js');
      const car = new DemoCar();
      // 2140 km until the codes are cleared, 0 after.
      car.engine[0x31] = () => (car.stored.length ? [0x08, 0x5c] : [0x00, 0x00]);
      window.__bridge.car = car;
    });
    await connected(page, { bridge: true });
    const since = () => page.$$eval('.vh .chip', (els) => els.map((e) => e.textContent).filter((t) => t.startsWith('Since codes cleared')));
    assert.deepEqual(await since(), ['Since codes cleared 1,330 miles']);
    await page.click('#nav button[data-page="readiness"]');
    await waitState(page, 'Array.isArray(S.monitors)');
    await scanned(page);
    if (rule) await page.evaluate((r) => window.__bridge.rules.push(r), rule);
    const before = await state(page, 'S.scannedAt');
    await clearAll(page);
    await waitState(page, `!S.dtcBusy && S.scannedAt > ${before}`);
    await page.click('#nav button[data-page="overview"]');
    assert.deepEqual(await since(), chips);
    const asked = count(await bridgeSent(page), '0600');
    await page.click('#nav button[data-page="readiness"]');
    await waitState(page, 'Array.isArray(S.monitors)');
    assert.equal(count(await bridgeSent(page), '0600'), asked + 1);
    assert.deepEqual(problems.list(), []);
    await page.close();
  });
}

// The rescan after a clear reads the warning light again: when that read fails, the light is
// not read (the Overview and the report say so), never a car that does not report it.
test('after a clear, a warning-light read of the rescan that fails is "not read"', async () => {
  const { page, problems } = await open({ bridge: true });
  await connected(page, { bridge: true });
  await scanned(page);
  // The clear's own read of the light answers; the rescan's fails.
  await page.evaluate(() => window.__bridge.rules.push({ match: '^03$', hold: true, times: 1 }));
  await clearAll(page);
  await waitState(page, 'window.__bridge.held.length === 1');
  await page.evaluate(() => {
    window.__bridge.rules.push({ match: '^0101$', error: 'No reply from the adapter.' });
    window.__bridge.held.splice(0).forEach((h) => h.release(null, window.__bridge.car.respond('03')));
  });
  await waitState(page, '!S.dtcBusy && !S.clearing');
  await page.click('#nav button[data-page="overview"]');
  assert.deepEqual([await text(page, '.health b'), await text(page, '.health p')],
    ["Warning light couldn't be read", 'No reply from the adapter. Open Readiness to try again.']);
  assert.ok((await reportLines(page)).includes('Check engine light: not read'));
  assert.deepEqual(problems.list(), []);
  await page.close();
});
