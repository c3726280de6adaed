// The Readiness and Vehicle info pages and the health report in Chromium, served
// with the loader's content-security policy: the demo van through ?demo, and demo
// cars with other answers for the cases the van does not show.
import test from 'node:test';
import assert from 'node:assert/strict';
import { readFile } from 'node:fs/promises';
import { useBrowser, waitState, sentinel, texts } from '../support/browser.mjs';
import { readState } from '../support/frame.mjs';
import { SMALLEST, outside, sideways } from '../support/layout.mjs';

const bed = useBrowser();

const VIN = 'WF0XXXTTGXKA00001';
const FTB0 = 'No further detail'; // the failure-type text of byte 00, which the report leaves out

const ODO_KM = 118642;
const miles = `${Math.round(ODO_KM * 0.621371).toLocaleString('en-GB')} miles`;

// The demo van connected through the page's own start-up, its first reads done.
async function openDemo() {
  const { page, problems } = await bed.open({ query: '?demo' });
  await waitState(page, "S.page === 'overview' && S.info !== null && S.dtcs !== null");
  return { page, problems };
}

// A demo car with other answers, connected as the page would: `car` says what differs.
//   status: four PID 01 bytes of the engine computer, or null for no answer at all
//   m6: Mode 06 records (nine bytes each), [] for none; m6b: those of a second engine computer, 7E9
//   names: the ECU names (Mode 09) by computer, in place of the van's
//   noVin, noCodes: the car reports no VIN / no fault codes
//   readCodes: the first code read has been made
//   fail: adapter_send fails on 0101 with this text (a failing Refresh)
//   prefs: the unit choices stored before the page starts
async function openCar(car) {
  const { page, problems } = await bed.open({ prefs: car.prefs });
  await page.evaluate(async (o) => {
    const f = await import('/js/frame.js');
    const { DemoCar, DemoTransport } = await import('/js/demo.js');
    const { Session } = await import('/js/elm.js');
    const c = new DemoCar();
    const obd = c.obd.bind(c);
    c.obd = (b) => {
      if (b[0] === 0x01 && b[1] === 0x01 && o.status === null) return [];
      if (b[0] === 0x09 && b[1] === 0x02 && o.noVin) return [];
      if (b[0] === 0x09 && b[1] === 0x0a && o.names) {
        return Object.entries(o.names).map(([ecu, n]) => [ecu, [0x49, 0x0a, 0x01, ...[...n.padEnd(20, '\0')].map((ch) => ch.charCodeAt(0))]]);
      }
      return obd(b);
    };
    if (o.status) c.status = (ecu) => (ecu === '7E8' ? o.status : [0, 0, 0, 0]);
    if (o.m6) {
      // Each computer with records answers: support bitmaps over the MIDs of its records, page
      // by page, and its records of a MID.
      const computers = Object.entries({ '7E8': o.m6, '7E9': o.m6b || [] }).filter(([, recs]) => recs.length);
      c.mode6 = (mid) => (mid === undefined ? [] : computers.flatMap(([ecu, recs]) => {
        const mids = [...new Set(recs.map((r) => r[0]))];
        if (mid % 0x20 === 0) {
          const bits = [0, 0, 0, 0];
          for (const m of mids) if (m > mid && m <= mid + 0x20) bits[(m - mid - 1) >> 3] |= 0x80 >> ((m - mid - 1) & 7);
          if (mids.some((m) => m > mid + 0x20)) bits[3] |= 1;
          return [[ecu, [0x46, mid, ...bits]]];
        }
        const mine = recs.filter((r) => r[0] === mid);
        return mine.length ? [[ecu, [0x46, ...mine.flat()]]] : [];
      }));
    }
    if (o.noCodes) c.stored = c.pending = c.permanent = [];
    const t = new DemoTransport(c);
    const send = t.send.bind(t);
    t.send = (cmd, ms) => (cmd === '0101' && window.failStatus ? Promise.reject(new Error(window.failStatus)) : send(cmd, ms));
    const s = new Session(t);
    await s.init();
    f.S.session = s;
    f.S.transport = t;
    f.S.conn = { kind: 'demo', target: '', label: 'Demo van', baud: null };
    f.S.status = await s.readStatus();
    f.S.info = await s.readVehicleInfo();
    if (o.readCodes) f.S.dtcs = await s.readDtcs();
    f.S.firstReads = { status: true, info: true, dtcs: !!o.readCodes };
    window.failStatus = o.fail || null;
    f.S.page = 'readiness';
    f.render();
  }, car);
  return { page, problems };
}

const go = (page, id) => page.click(`#nav button[data-page="${id}"]`);
const sent = (page, cmd) => page.evaluate(async (c) => (await import('/js/frame.js')).S.session.log.filter((e) => e.cmd === c).length, cmd);
// Each cell as drawn: a line under its first one (the computer under a test) after a line feed.
const rows = (page, sel) => page.$$eval(`${sel} tr`, (trs) => trs.map((tr) => [...tr.children].map((td) => td.innerText.trim())));
// The results are in when their section has its badge or its note of no results.
const results = (page) => page.waitForSelector('.sec-title .badge, .sec-title + .note');

async function saveReport(page) {
  const [download] = await Promise.all([page.waitForEvent('download'), page.click('#top-actions [data-act="report"]')]);
  const name = download.suggestedFilename();
  await page.waitForSelector('.toast.ok');
  assert.deepEqual(await texts(page, '#toasts .toast'), [`Report saved to ${name}`]);
  return { name, text: await readFile(await download.path(), 'utf8') };
}

test('the demo van: readiness monitors, on-board tests with their units, read once until Refresh', async () => {
  const { page, problems } = await openDemo();
  await go(page, 'readiness');
  assert.deepEqual(await texts(page, '#top-actions [data-act="readiness"]'), ['Refresh']);
  assert.deepEqual(await texts(page, '.banner h2'), ['2 of 9 monitors not ready']);
  assert.equal(await page.$eval('.banner .ring', (e) => e.className), 'ring warn');
  assert.deepEqual(await texts(page, '.banner .badge'), ['Diesel engine', 'Warning light on']);
  const mons = await page.$$eval('.monitors .mon', (els) => els.map((e) => [e.className, e.querySelector('b').textContent, e.querySelector('b + *').textContent]));
  assert.deepEqual(mons, [
    ['mon done', 'Misfire', 'Complete · always running'],
    ['mon done', 'Fuel system', 'Complete · always running'],
    ['mon done', 'Components', 'Complete · always running'],
    ['mon done', 'NMHC catalyst', 'Complete'],
    ['mon todo', 'NOx / SCR system', 'Not complete yet'],
    ['mon done', 'Boost pressure', 'Complete'],
    ['mon done', 'Exhaust gas sensor', 'Complete'],
    ['mon todo', 'Particulate filter (DPF)', 'Not complete yet'],
    ['mon done', 'EGR / VVT system', 'Complete'],
  ]);

  await results(page);
  // The closing note is drawn as every other note: the box with its icon, then the words.
  assert.deepEqual(await page.$eval('#page > :last-child', (e) => [e.className, ...[...e.children].map((c) => `${c.tagName.toLowerCase()}.${c.getAttribute('class') || ''}`), e.textContent]),
    ['note mt', 'svg.i', 'span.', "Monitors are the car's own tests of its emissions equipment. Only the ones this car supports are shown."]);
  assert.deepEqual(await texts(page, '.sec-title .badge'), ['All within limits']);
  assert.deepEqual(await texts(page, '.grid.g2 .card h2'), ['Oxygen sensor, bank 1 sensor 1', 'Oxygen sensor, bank 2 sensor 1', 'Catalyst, bank 1', 'EGR / VVT monitor']);
  assert.deepEqual(await rows(page, '.grid.g2 .card:nth-child(1) tbody'), [
    ['Test 0x01', '0.7 V', '0.1–1 V', 'Pass'],
    ['Test 0x07', '45 ms', '0–100 ms', 'Pass'],
  ]);
  // A scaled result without a unit.
  assert.deepEqual(await rows(page, '.grid.g2 .card:nth-child(3) tbody'), [['Test 0x80', '70', '0–100', 'Pass']]);
  assert.deepEqual(await rows(page, '.grid.g2 .card:nth-child(4) tbody'), [['Test 0x01', '0.56 V', '0.2–1.5 V', 'Pass']]);
  assert.deepEqual(await texts(page, '.grid.g2 .card:nth-child(1) th'), ['Test', 'Value', 'Range', '']);
  assert.equal(await sent(page, '0600'), 1);

  await go(page, 'info');
  await go(page, 'readiness');
  await results(page);
  await sentinel(page);
  assert.equal(await sent(page, '0600'), 1);
  const before = await sent(page, '0101');
  await page.click('#top-actions [data-act="readiness"]');
  await waitState(page, 'S.monitors !== null');
  assert.equal(await sent(page, '0600'), 2);
  assert.equal(await sent(page, '0101'), before + 1);
  assert.deepEqual(problems.list(), []);
  await page.close();
});

test('the demo van: vehicle information with the VIN decoded, calibration ids and ECU names', async () => {
  const { page, problems } = await openDemo();
  await go(page, 'info');
  assert.deepEqual(await texts(page, '#top-actions [data-act="report"]'), ['Save report']);
  assert.deepEqual(await texts(page, '.vin-big'), [VIN]);
  const [vin, conn] = await page.$$eval('.grid.g2:first-child > .card', (cards) => cards.map((c) => [...c.querySelectorAll('tr')].map((tr) => [...tr.children].map((td) => td.textContent.trim()))));
  assert.deepEqual(vin, [
    ['Manufacturer', 'Ford'],
    ['Built in', 'Germany'],
    ['Model year', 'Not encoded by this maker'],
    ['Fuel', 'Diesel'],
    ['Odometer (engine computer)', miles],
  ]);
  const live = await page.evaluate(async () => (await import('/js/frame.js')).S.session.livePids().length);
  assert.deepEqual(conn.map(([k]) => k), ['Adapter', 'Connected by', 'Protocol', 'Battery voltage', 'Readings supported']);
  assert.deepEqual([conn[0][1], conn[1][1], conn[2][1], conn[4][1]], ['ELM327 v2.3', 'Demo', 'CAN 11-bit 500k', `${live} live readings`]);
  assert.match(conn[3][1], /^(\d+\.\d V|–)$/);
  assert.deepEqual(await texts(page, '.sec-title h2'), ['Control modules']);
  const mods = await page.$$eval('.sec-title + .grid .card', (cards) => cards.map((c) => [
    c.querySelector('h2').textContent, c.querySelector('p').textContent,
    ...[...c.querySelectorAll('tr')].map((tr) => tr.children[1].textContent)]));
  assert.deepEqual(mods, [
    ['ECM-EngineControl', 'Address 7E8', 'KK31-12A650-DB', '6B1EC20F'],
    ['TCM-TransmissionCtrl', 'Address 7E9', 'JK21-14C337-AC', '–'],
  ]);

  // The units follow the settings.
  await go(page, 'settings');
  await page.click('.seg button[data-v="kmh"]');
  await go(page, 'info');
  assert.deepEqual((await rows(page, '.grid.g2:first-child > .card:first-child')).at(-1), ['Odometer (engine computer)', `${ODO_KM.toLocaleString('en-GB')} km`]);
  assert.deepEqual(problems.list(), []);
  await page.close();
});

// Every distance the demo van shows, in the unit chosen: the overview's facts, the live
// tiles (the DPF regeneration text among them), the vehicle info, the health report and a
// recording's CSV. Nowhere does the other unit appear.
const DISTANCE_PIDS = [0x21, 0x31, 0xa6, 0x8b];
const UNIT_CASES = [
  {
    speed: 'mph',
    want: ['Odometer 73,721 miles', 'Since codes cleared 1,330 miles', 'Average distance between: 302 miles', 'Odometer: 73,721 miles'],
    tiles: { 0x21: '114miles', 0x31: '1,330miles', 0xa6: '73,721miles' },
    foreign: /\d\s*km\b(?!\/h)/,
  },
  {
    speed: 'kmh',
    want: ['Odometer 118,642 km', 'Since codes cleared 2,140 km', 'Average distance between: 486 km', 'Odometer: 118,642 km'],
    tiles: { 0x21: '184km', 0x31: '2,140km', 0xa6: '118,642km' },
    foreign: /\bmiles?\b|\bmph\b/,
  },
];

for (const c of UNIT_CASES) {
  test(`distances follow the unit choice everywhere: ${c.speed}`, async () => {
    const { page, problems } = await bed.open({ query: '?demo', prefs: { speed: c.speed, selected: DISTANCE_PIDS } });
    await waitState(page, "S.page === 'overview' && S.info !== null && S.dtcs !== null && S.odo !== null");
    const seen = [await page.$eval('#page', (e) => e.innerText)];
    await go(page, 'live');
    await waitState(page, `${JSON.stringify(DISTANCE_PIDS)}.every((p) => S.values.has(p)) && !document.querySelector('#live-main [data-tile] .txt')?.textContent.startsWith('Waiting')`);
    await page.waitForFunction(() => [...document.querySelectorAll('#live-main [data-tile] .v')].every((e) => e.textContent !== '–'));
    const tiles = await page.$$eval('#live-main [data-tile] .v', (els) => Object.fromEntries(els.map((e) => [e.closest('[data-tile]').dataset.tile, e.textContent])));
    assert.deepEqual(tiles, Object.fromEntries(Object.entries(c.tiles).map(([p, t]) => [String(p), t])));
    seen.push(await page.$eval('#page', (e) => e.innerText));
    await go(page, 'info');
    seen.push(await page.$eval('#page', (e) => e.innerText));
    seen.push(await page.evaluate(async (pids) => {
      const { S } = await import('/js/frame.js');
      const { reportText } = await import('/js/vehicle.js');
      const { csvText } = await import('/js/recording.js');
      const now = Date.now();
      return [reportText(), csvText({ start: now, rows: [[now, new Map(S.values)]], pids })].join('\n');
    }, DISTANCE_PIDS));
    const all = seen.join('\n');
    for (const w of c.want) assert.ok(all.replace(/\n/g, ' ').includes(w), w);
    assert.equal(c.foreign.exec(all)?.[0] ?? null, null);
    assert.deepEqual(problems.list(), []);
    await page.close();
  });
}

test('the demo van: the health report after a full scan, saved as a download', async () => {
  const { page, problems } = await openDemo();
  await go(page, 'codes');
  await waitState(page, '!S.dtcBusy && S.modules !== null && S.freeze !== null');
  await go(page, 'info');
  const { name, text } = await saveReport(page);
  assert.equal(name, `tressidor-report-${VIN}.txt`);
  assert.ok(!text.endsWith('\n') && !text.startsWith('\ufeff'));
  const lines = text.split('\n');
  assert.deepEqual(lines.slice(0, 1), ['Tressidor Diagnostics report']);
  assert.match(lines[1], /^Created \d\d\/\d\d\/\d{4}, \d\d:\d\d:\d\d$/);
  assert.deepEqual(lines.slice(2, 10), [
    '', 'Vehicle: Ford', `VIN: ${VIN}`, `Odometer: ${miles}`, 'Protocol: CAN 11-bit 500k', 'Adapter: ELM327 v2.3', '',
    'Check engine light: ON (the car counts 2 confirmed faults)',
  ]);
  const { modules } = await readState(page, ['modules']);
  const present = modules.filter((m) => m.present).length;
  const block = (head) => {
    const i = lines.indexOf(head);
    assert.ok(i > 0, head);
    const out = [];
    for (let j = i + 1; j < lines.length && lines[j].startsWith('  '); j++) out.push(lines[j]);
    return out;
  };
  const codeHead = lines.find((l) => l.startsWith('Fault codes: '));
  assert.match(codeHead, new RegExp(`^Fault codes: \\d+ \\(${present} modules answered\\)$`));
  const codes = block(codeHead);
  assert.equal(codes.length, Number(codeHead.match(/\d+/)[0]));
  // The engine's codes come from the OBD reads and the module scan alike: one line each, byte 00 without a bracket.
  const p0401 = codes.find((l) => l.startsWith('  P0401'));
  assert.match(p0401, /^ {2}P0401-00 {3}\S.* {2}\[Confirmed, Permanent\] {2}\S/);
  assert.ok(!p0401.includes(`(${FTB0})`));
  assert.match(codes.find((l) => l.startsWith('  C0035')), /^ {2}C0035-1C {3}\S.* \(.+\) {2}\[.+\] {2}\S/);
  assert.deepEqual(block('Readiness monitors:').slice(3, 5), ['  Complete      NMHC catalyst', '  Not complete  NOx / SCR system']);
  const freeze = block('Freeze frame (P0401):');
  assert.equal(freeze.length, 5);
  for (const l of freeze) assert.match(l, /^ {2}\S[^:]*: \S+ \S*$/);
  assert.deepEqual(lines.slice(-2), ['Calibration ID (Engine): KK31-12A650-DB', 'Calibration ID (Transmission): JK21-14C337-AC']);
  assert.ok(!/CVN|6B1EC20F|ECM-EngineControl|Test 0x/.test(text));
  assert.deepEqual(problems.list(), []);
  await page.close();
});

// Petrol cars and other answers; each case: the car, the banner and badges, the test-result section.
const READINESS = [
  {
    name: 'a petrol car with five monitors, two not complete, and a raw test result outside its limits',
    car: { status: [0x00, 0x07, 0x21, 0x21], m6: [[0x01, 0x01, 0x42, 0x01, 0x2c, 0x00, 0x64, 0x00, 0xc8], [0x01, 0x02, 0x42, 0x00, 0x96, 0x00, 0x64, 0x00, 0xc8]] },
    ring: 'ring warn', head: '2 of 5 monitors not ready', badges: ['Petrol engine', 'Warning light off'],
    section: ['1 outside limits'],
    rows: [['Test 0x01', '300', '100–200', 'Outside'], ['Test 0x02', '150', '100–200', 'Pass']],
  },
  {
    name: 'every monitor complete, the light on; the misfire monitor with a card per cylinder',
    car: {
      status: [0x81, 0x07, 0x01, 0x00],
      m6: [[0x01, 0x05, 0x01, 0x30, 0x39, 0x00, 0x00, 0xff, 0xff], [0xa2, 0x0b, 0x24, 0x00, 0x05, 0x00, 0x00, 0x00, 0x20], [0xa3, 0x0c, 0x24, 0x00, 0x07, 0x00, 0x00, 0x00, 0x20]],
    },
    ring: 'ring ok', head: 'All monitors ready', badges: ['Petrol engine', 'Warning light on'],
    section: ['All within limits'], cards: ['Oxygen sensor, bank 1 sensor 1', 'Misfire, cylinder 1', 'Misfire, cylinder 2'],
    rows: [['Test 0x05', '12,345', '0–65,535', 'Pass'], ['Test 0x0B', '5 counts', '0–32 counts', 'Pass'], ['Test 0x0C', '7 counts', '0–32 counts', 'Pass']],
  },
  {
    // An engine with a computer per cylinder bank: both run the catalyst test 0x80. Each result
    // names its computer as the Vehicle info page does: its Mode 09 name, else its address's.
    name: 'test results from two engine computers, each with its computer',
    car: {
      status: [0x00, 0x07, 0x01, 0x00],
      m6: [[0x01, 0x01, 0x0b, 0x02, 0xbc, 0x00, 0x64, 0x03, 0xe8], [0x21, 0x80, 0x03, 0x1b, 0x58, 0x00, 0x00, 0x27, 0x10]],
      m6b: [[0x21, 0x80, 0x03, 0x2e, 0xe0, 0x00, 0x00, 0x27, 0x10]],
      names: { '7E9': 'ECM2-EngineControl' },
    },
    ring: 'ring ok', head: 'All monitors ready', badges: ['Petrol engine', 'Warning light off'],
    section: ['1 outside limits'], cards: ['Oxygen sensor, bank 1 sensor 1', 'Catalyst, bank 1'],
    rows: [
      ['Test 0x01\nEngine · 7E8', '0.7 V', '0.1–1 V', 'Pass'],
      ['Test 0x80\nEngine · 7E8', '70', '0–100', 'Pass'],
      ['Test 0x80\nECM2-EngineControl · 7E9', '120', '0–100', 'Outside'],
    ],
  },
  {
    name: 'a car that answers with no monitor bits and no Mode 06 results',
    car: { status: [0x00, 0x00, 0x00, 0x00], m6: [] },
    ring: 'ring warn', head: 'No monitors reported', badges: ['Petrol engine', 'Warning light off'],
    note: "This car didn't report any detailed test results (Mode 06). Many diesels keep these to themselves.",
  },
];

for (const c of READINESS) {
  test(`readiness: ${c.name}`, async () => {
    const { page, problems } = await openCar(c.car);
    assert.deepEqual(await texts(page, '.banner h2'), [c.head]);
    assert.equal(await page.$eval('.banner .ring', (e) => e.className), c.ring);
    assert.deepEqual(await texts(page, '.banner .badge'), c.badges);
    await results(page);
    if (c.note) {
      assert.deepEqual(await texts(page, '.sec-title'), ['Test results']);
      assert.deepEqual(await texts(page, '.sec-title + .note'), [c.note]);
      // Nothing found is not asked again until Refresh.
      await go(page, 'info');
      await go(page, 'readiness');
      await results(page);
      await sentinel(page);
      assert.equal(await sent(page, '0600'), 1);
    } else {
      assert.deepEqual(await texts(page, '.sec-title .badge'), c.section);
      if (c.cards) assert.deepEqual(await texts(page, '.grid.g2 .card h2'), c.cards);
      assert.deepEqual(await texts(page, '.grid.g2 .card:first-child th'), ['Test', 'Value', 'Range', '']);
      assert.deepEqual(await rows(page, '.grid.g2 tbody'), c.rows);
      // In the smallest window every table stays inside its card.
      await page.setViewportSize(SMALLEST);
      assert.deepEqual(await outside(page, '.grid.g2 .card table', { within: '.card', scrolled: true }), []);
      assert.deepEqual(await sideways(page), []);
    }
    assert.deepEqual(problems.list(), []);
    await page.close();
  });
}

// On-board test results in the units chosen, as every other screen shows them: a car's
// pressure, length, small pressure and temperature results drawn in metric units, then, after
// °F, psi and mph are chosen in Settings, in those, from the same one Mode 06 read. The value
// and both limits are converted alike; the verdict is the car's own.
const UNIT_RESULTS = [
  [0x31, 0x01, 0x17, 0x07, 0x47, 0x00, 0x00, 0x27, 0x10], // 1863 steps of 0.01 kPa, limits 0 and 10000
  [0x31, 0x02, 0x32, 0x02, 0x27, 0x00, 0x00, 0x03, 0xe8], // 551 steps of length, limits 0 and 1000
  [0x39, 0x01, 0xfe, 0xfe, 0x0c, 0xf8, 0x30, 0x00, 0x00], // -500 steps of 0.25 Pa, limits -2000 and 0
  [0xb0, 0x01, 0x96, 0xfe, 0x0c, 0xff, 0x9c, 0x04, 0xb0], // -500 steps of 0.1 °C, limits -100 and 1200
];
const UNIT_VIEWS = [
  {
    setting: 'metric', clicks: [],
    rows: [
      ['Test 0x01', '18.63 kPa', '0–100 kPa', 'Pass'],
      ['Test 0x02', '0.4269 mm', '0–0.7747 mm', 'Pass'],
      ['Test 0x01', '-0.125 kPa', '-0.5–0 kPa', 'Pass'],
      ['Test 0x01', '-50 °C', '-10–120 °C', 'Outside'],
    ],
  },
  {
    setting: '°F, psi and mph', clicks: [['temp', 'F'], ['pressure', 'psi'], ['speed', 'mph']],
    rows: [
      ['Test 0x01', '2.702 psi', '0–14.5 psi', 'Pass'],
      ['Test 0x02', '0.01681 in', '0–0.0305 in', 'Pass'],
      ['Test 0x01', '-0.01813 psi', '-0.07252–0 psi', 'Pass'],
      ['Test 0x01', '-58 °F', '14–248 °F', 'Outside'],
    ],
  },
];

test('readiness: the test results follow the unit choice', async () => {
  const { page, problems } = await openCar({
    status: [0x00, 0x07, 0x01, 0x00], m6: UNIT_RESULTS, prefs: { speed: 'kmh', temp: 'C', pressure: 'kPa' },
  });
  for (const view of UNIT_VIEWS) {
    if (view.clicks.length) {
      await go(page, 'settings');
      for (const [k, v] of view.clicks) await page.click(`.seg button[data-k="${k}"][data-v="${v}"]`);
      await go(page, 'readiness');
    }
    await results(page);
    assert.deepEqual(await texts(page, '.grid.g2 .card h2'), ['EGR / VVT monitor', 'Evaporative system', 'Particulate filter'], view.setting);
    assert.deepEqual(await texts(page, '.sec-title .badge'), ['1 outside limits'], view.setting);
    assert.deepEqual(await rows(page, '.grid.g2 tbody'), view.rows, view.setting);
  }
  await sentinel(page);
  assert.equal(await sent(page, '0600'), 1);
  assert.deepEqual(problems.list(), []);
  await page.close();
});

test('readiness: no status read gives "No readiness data" and no Mode 06 read', async () => {
  const { page, problems } = await openCar({ status: null });
  assert.deepEqual(await texts(page, '#page .empty b'), ['No readiness data']);
  assert.deepEqual(await texts(page, '#page .empty span'), ["This car didn't report its monitors. Press Refresh to try again."]);
  await sentinel(page);
  assert.equal(await sent(page, '0600'), 0);
  assert.deepEqual(problems.list(), []);
  await page.close();
});

// A Refresh whose status read fails: a lost adapter disconnects, anything else pauses, and the
// page says the monitors couldn't be read, not the last status as if this read had given it.
const REFRESH_FAILS = [
  ['The adapter closed the connection.', 'connect', 'Lost the adapter: The adapter closed the connection.'],
  ['No reply from the adapter.', 'readiness', "Lost contact with the car (No reply from the adapter). Press Resume when it's ready."],
];

for (const [error, pageAfter, toastText] of REFRESH_FAILS) {
  test(`readiness: a Refresh failing with "${error}"`, async () => {
    const { page, problems } = await openCar({ fail: error });
    const head = await texts(page, '.banner h2');
    await page.click('#top-actions [data-act="readiness"]');
    await page.waitForSelector('.toast.bad');
    assert.equal((await texts(page, '#toasts .toast span'))[0], toastText);
    assert.equal((await readState(page, ['page'])).page, pageAfter);
    if (pageAfter === 'readiness') {
      assert.deepEqual(await texts(page, '.banner h2'), []);
      assert.deepEqual(await texts(page, '#page .empty b'), ["Couldn't read the readiness monitors"]);
      // It says when the refresh failed, as well as why.
      const [line] = await texts(page, '#page .empty span');
      assert.match(line, /^The refresh at \d\d:\d\d failed: /);
      assert.equal(line.replace(/^The refresh at \d\d:\d\d failed: /, ''), `${error} Press Refresh to try again.`);
      assert.equal((await readState(page, ['paused'])).paused, true);
      // The card's own Refresh reads it again.
      await page.evaluate(() => { window.failStatus = null; });
      await page.click('#page .empty [data-act="readiness"]');
      await page.waitForSelector('.banner');
      assert.deepEqual(await texts(page, '.banner h2'), head);
    }
    assert.deepEqual(problems.list(), []);
    await page.close();
  });
}

test('the report without a VIN, before any code read (not read) and after one that found nothing', async () => {
  const { page, problems } = await openCar({ noVin: true, noCodes: true });
  await go(page, 'info');
  assert.deepEqual(await texts(page, '.vin-big'), ['Not reported']);
  assert.deepEqual((await rows(page, '.grid.g2:first-child > .card:first-child')).slice(0, 3), [
    ['Manufacturer', 'Unknown'], ['Built in', 'Unknown'], ['Model year', 'Not encoded by this maker'],
  ]);
  await page.clock.setFixedTime(new Date(2025, 2, 14, 9, 5, 7));
  let report = await saveReport(page);
  assert.equal(report.name, 'tressidor-report-vehicle.txt');
  assert.ok(report.text.startsWith('Tressidor Diagnostics report\nCreated 14/03/2025, 09:05:07\n\nVehicle: Unknown\nVIN: not reported\n'));
  // Codes not read yet are not "none".
  assert.ok(report.text.includes('\nCheck engine light: off\n\nFault codes: not read\n\nReadiness monitors:\n'));
  await page.evaluate(async () => {
    const { S } = await import('/js/frame.js');
    S.dtcs = await S.session.readDtcs();
  });
  await page.evaluate(() => document.querySelector('#toasts').replaceChildren());
  report = await saveReport(page);
  assert.ok(report.text.includes('\nCheck engine light: off\n\nFault codes: none\n\nReadiness monitors:\n'));
  assert.deepEqual(problems.list(), []);
  await page.close();
});

test('the report lists failure-type bytes: a known one with its text, 00 without, an unknown one by number', async () => {
  const { page, problems } = await openCar({ noCodes: true });
  const text = await page.evaluate(async () => {
    const { S } = await import('/js/frame.js');
    const { reportText } = await import('/js/vehicle.js');
    const { FORD } = await import('/js/uds.js');
    const row = (short) => FORD.find((m) => m.short === short);
    S.dtcs = { stored: [], pending: [], permanent: [] };
    S.modules = [
      { ...row('PCM'), present: true, codes: [{ code: 'P0420', ftb: 0x13, status: 0x08 }, { code: 'P0171', ftb: 0x00, status: 0x08 }] },
      { ...row('BCM'), present: true, codes: [{ code: 'B1234', ftb: 0x7e, status: 0x04 }] },
      { ...row('ABS'), present: false, codes: [] },
    ];
    return reportText();
  });
  const head = text.split('\n').find((l) => l.startsWith('Fault codes'));
  assert.equal(head, 'Fault codes: 3 (2 modules answered)');
  const codes = text.split('\n').filter((l) => /^ {2}[PB]\d/.test(l));
  assert.equal(codes.length, 3);
  assert.match(codes[0], /^ {2}P0420-13 {3}\S.* \(Circuit open\) {2}\[Confirmed\] {2}Engine$/);
  assert.match(codes[1], /^ {2}P0171-00 {3}\S.* {2}\[Confirmed\] {2}Engine$/);
  assert.ok(!codes[1].includes(`(${FTB0})`));
  assert.match(codes[2], /^ {2}B1234-7E {3}\S.* \(type 7E\) {2}\[Pending\] {2}Body control$/);
  assert.deepEqual(problems.list(), []);
  await page.close();
});

const NUMBERS = [
  [12345, '12,345'], [-1200, '-1,200'], [0.000305, '0.000305'], [3.14159, '3.142'],
  [0.12345, '0.1235'], [2.5, '2.5'], [1234.56, '1235'], ['n/a', 'n/a'],
];

test('fmtNum: integers grouped, other numbers to four significant digits, anything else unchanged', async () => {
  const { page, problems } = await bed.open();
  const got = await page.evaluate(async (list) => {
    const { fmtNum } = await import('/js/vehicle.js');
    return list.map(([n]) => fmtNum(n));
  }, NUMBERS);
  assert.deepEqual(got, NUMBERS.map(([, text]) => text));
  assert.deepEqual(problems.list(), []);
  await page.close();
});
