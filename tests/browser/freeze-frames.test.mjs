// Freeze frames in Chromium through the stand-in bridge: a car whose engine (7E8) and gearbox
// (7E9) both hold a confirmed code, the gearbox answering first. Each computer stores frame 0
// with one of its codes; each code's card shows its own computer's frame, on the page and in
// the report, whether the frames were read in the background or by a scan.
import test from 'node:test';
import assert from 'node:assert/strict';
import { useBrowser, connectBridge, waitState, texts } from '../support/browser.mjs';

const bed = useBrowser();

// The car: no VIN (so no module scan), the demo van's answers but for the code lists and Mode 02.
//   engine 7E8: P0133 (frame 0) and P0401; gearbox 7E9: P0700 (frame 0)
//   frame PIDs: engine 04 05 0C 0D; gearbox 05 0D, with values of their own
async function twoComputers(page) {
  await page.evaluate(async () => {
    const { DemoCar } = await import('/js/demo.js');
    const car = new DemoCar();
    const b = window.__bridge;
    b.car = car;
    b.rules.push({ match: '^0902$', reply: 'NO DATA\r\r>' });
    car.stored = ['P0133', 'P0401'];
    car.pending = [];
    car.permanent = [];
    const FRAMES = {
      '7E9': { 0x02: [0x07, 0x00], 0x00: [0x08, 0x08, 0x00, 0x00], 0x05: [0x78], 0x0d: [0x3c] },
      '7E8': { 0x02: [0x01, 0x33], 0x00: [0x18, 0x18, 0x00, 0x00], 0x04: [0xb5], 0x05: [0x7e], 0x0c: [0x22, 0x88], 0x0d: [0x3d] },
    };
    const codes = car.codes.bind(car);
    car.codes = (sid, list) => (sid === 0x43 ? [['7E9', [0x43, 0x01, 0x07, 0x00]], ...codes(sid, list).filter(([ecu]) => ecu === '7E8')] : codes(sid, list));
    car.mode2 = (pid) => Object.entries(FRAMES).filter(([, f]) => f[pid]).map(([ecu, f]) => [ecu, [0x42, pid, 0x00, ...f[pid]]]);
  });
}

const snapshotOf = async (page, key) => {
  const head = `.dtc-head[data-key="${key}"]`;
  if (!(await page.$(`#page .dtc.open ${head}`))) await page.click(`#page ${head}`);
  await page.waitForSelector(`#page .dtc.open ${head}`);
  const body = `#page .dtc.open .dtc-cols > div:last-child`;
  const rows = await page.$$eval(`${body} .snapshot tr`, (trs) => trs.map((tr) => [...tr.children].map((td) => td.textContent)));
  return rows.length ? rows : (await texts(page, `${body} > p`))[0];
};

// What each card shows, read in the background (Fault codes opened) and again by Scan again.
const ENGINE = [['Engine load', '71.0 %'], ['Coolant temperature', '86.0 °C'], ['Engine speed', '2,210 rpm'], ['Vehicle speed', '37.9 mph']];
const GEARBOX = [['Coolant temperature', '80.0 °C'], ['Vehicle speed', '37.3 mph']];
const WANT = {
  'P0133@7E8': ENGINE,
  'P0700@7E9': GEARBOX,
  'P0401@7E8': 'This module saved its one snapshot with P0133.',
};

test('two computers with codes: each code\'s card shows its own computer\'s snapshot', async () => {
  const { page, problems } = await bed.open({ bridge: true });
  await twoComputers(page);
  await connectBridge(page);
  await page.click('#nav button[data-page="codes"]');
  await waitState(page, 'S.freeze !== null && !S.freezeBusy');
  for (const pass of ['read in the background', 'read by Scan again']) {
    for (const [key, want] of Object.entries(WANT)) assert.deepEqual(await snapshotOf(page, key), want, `${pass}: ${key}`);
    // The tag names the cards that have a snapshot.
    const tagged = await page.$$eval('#page .dtc', (els) => els.filter((e) => [...e.querySelectorAll('.tags .tag')].some((t) => t.textContent === 'Snapshot'))
      .map((e) => e.querySelector('.dtc-head').dataset.key));
    assert.deepEqual(tagged.sort(), ['P0133@7E8', 'P0700@7E9'], pass);
    await page.click('#top-actions [data-act="scan"]');
    await waitState(page, '!S.dtcBusy && !document.querySelector("#page .radar")');
  }

  // The report holds both frames, each with its computer.
  const report = await page.evaluate(async () => (await import('/js/vehicle.js')).reportText());
  const lines = report.split('\n');
  const block = (head) => {
    const i = lines.indexOf(head);
    assert.ok(i > 0, head);
    const out = [];
    for (let j = i + 1; j < lines.length && lines[j].startsWith('  '); j++) out.push(lines[j]);
    return out;
  };
  assert.deepEqual(block('Freeze frame (P0700, Transmission):'), ['  Coolant temperature: 80.0 °C', '  Vehicle speed: 37.3 mph']);
  assert.deepEqual(block('Freeze frame (P0133, Engine):'),
    ['  Engine load: 71.0 %', '  Coolant temperature: 86.0 °C', '  Engine speed: 2,210 rpm', '  Vehicle speed: 37.9 mph']);
  assert.deepEqual(problems.list(), []);
  await page.close();
});

// The snapshots read in the background fail once: no card says the car saved none; Scan again
// reads them.
test('a snapshot read that fails says so on every confirmed card, and Scan again reads it', async () => {
  const { page, problems } = await bed.open({ bridge: true });
  await twoComputers(page);
  await page.evaluate(() => window.__bridge.rules.unshift({ match: '^020200$', error: 'No reply from the adapter.', times: 1 }));
  await connectBridge(page);
  await page.click('#nav button[data-page="codes"]');
  await waitState(page, 'S.freezeTried && !S.freezeBusy');
  const failed = "Couldn't read the snapshot: No reply from the adapter. Press Scan again to try again.";
  for (const key of Object.keys(WANT)) assert.equal(await snapshotOf(page, key), failed, key);
  assert.ok(!(await page.evaluate(async () => (await import('/js/vehicle.js')).reportText())).includes('Freeze frame'));
  await page.click('#top-actions [data-act="scan"]');
  await waitState(page, '!S.dtcBusy && !document.querySelector("#page .radar")');
  for (const [key, want] of Object.entries(WANT)) assert.deepEqual(await snapshotOf(page, key), want, key);
  assert.deepEqual(problems.list(), []);
  await page.close();
});
