// Fault-code titles in Chromium: the page starts without the title lists and
// loads them when codes are first shown or reported; the maker ranges take Ford's
// wording only on a car the screen takes for a Ford. The demo van is the Ford; the
// other car is the same simulated van behind a stand-in serial bridge, answering
// with a Volkswagen's VIN.
import test from 'node:test';
import assert from 'node:assert/strict';
import { readFile } from 'node:fs/promises';
import { useBrowser, waitState } from '../support/browser.mjs';

const bed = useBrowser();

const LISTS = ['/js/dtc-generic.js', '/js/dtc-ford.js'];
// Each list as often as the page has asked for it since `from`.
const asked = (from) => LISTS.map((f) => bed.server.requests.slice(from).filter((r) => r === f).length);

const firstReadsDone = (page) => waitState(page, 'S.session && S.dtcs !== null && S.info !== null');
const scanDone = (page) => waitState(page, '!S.dtcBusy && !document.querySelector("#page .radar")');

// Code -> title of every card on show, once the cards are drawn.
async function cardTitles(page) {
  await page.waitForSelector('#page .dtc-title b');
  return Object.fromEntries(await page.$$eval('#page .dtc', (els) => els.map((e) =>
    [e.querySelector('.c').firstChild.textContent, e.querySelector('.dtc-title b').textContent])));
}

// Code -> title of every code line of a report: the title starts after the code
// (with its failure-type byte) padded to ten characters and one blank.
function reportTitles(text, titles) {
  const lines = text.split('\n').filter((l) => /^ {2}[PCBU][0-9A-F]{4}/.test(l));
  return Object.fromEntries(Object.keys(titles).map((code) => {
    const line = lines.find((l) => l.startsWith(`  ${code}`)) || '';
    return [code, line.slice(13, 13 + titles[code].length)];
  }));
}

const FORD = {
  P0401: 'EGR A flow insufficient detected',
  P2463: 'DPF restriction: soot build-up',
  P0299: 'Turbo underboost (not enough boost)',
  P1131: 'Lack of HO2S switch - sensor indicates lean',
  C0035: 'Right front wheel speed sensor supply',
  U3003: 'Battery voltage',
  B1318: 'Battery voltage low',
};

test('the demo van, a Ford: generic and Ford titles on the cards and in the report, the lists loaded once on first use', async () => {
  const from = bed.server.requests.length;
  const { page, problems } = await bed.open({ query: '?demo' });
  await firstReadsDone(page);
  assert.deepEqual(asked(from), [0, 0], 'the page starts without the title lists');
  // A Ford code in the engine's OBD list and one from the body module's scan.
  await page.evaluate(async () => {
    const { S } = await import('/js/frame.js');
    S.transport.car.stored.push('P1131');
    S.transport.car.modules['726'].push(['B1318', 0x00, 0x09]);
  });
  await page.click('#nav button[data-page="codes"]');
  await scanDone(page);
  assert.deepEqual(await cardTitles(page), FORD);

  const [download] = await Promise.all([page.waitForEvent('download'), page.click('#page .code-bar [data-act="report"]')]);
  assert.deepEqual(reportTitles(await readFile(await download.path(), 'utf8'), FORD), FORD);
  assert.deepEqual(asked(from), [1, 1]);
  assert.deepEqual(problems.list(), []);
  await page.close();
});

const VW_VIN = 'WVWZZZ1KZAW000001';
const OTHER = {
  P0301: 'Cylinder 1 misfire detected',
  P0420: 'Catalyst system efficiency below threshold bank 1',
  P1131: 'Manufacturer-specific code',
  P0299: 'Turbo underboost (not enough boost)',
};

// The simulated van behind the stand-in bridge with a Volkswagen's VIN and its own
// codes, connected through the serial port, its first reads done.
async function openVw({ before: extra } = {}) {
  const from = bed.server.requests.length;
  const opened = await bed.open({ bridge: true, before: extra });
  const { page } = opened;
  await page.evaluate(async (vin) => {
    const { DemoCar } = await import('/js/demo.js');
    const car = new DemoCar();
    const obd = car.obd.bind(car);
    const bytes = [...vin].map((c) => c.charCodeAt(0));
    car.obd = (b) => (b[0] === 0x09 && b[1] === 0x02 ? [['7E8', [0x49, 0x02, 0x01, ...bytes]]] : obd(b));
    car.stored = ['P0301', 'P0420', 'P1131'];
    car.permanent = [];
    window.__bridge.car = car;
  }, VW_VIN);
  await page.click('button.port[data-target="/dev/ttyUSB0"]');
  await firstReadsDone(page);
  assert.equal(await page.evaluate(async () => (await import('/js/codes.js')).scanMake()), 'obd');
  assert.deepEqual(asked(from), [0, 0], 'the page starts without the title lists');
  return { ...opened, from };
}

test('a Volkswagen: the report saved before the codes page was opened waits for the titles', async () => {
  const { page, problems, from } = await openVw();
  await page.click('#nav button[data-page="info"]');
  await page.click('#top-actions [data-act="report"]');
  await page.waitForSelector('#toasts .toast.ok');
  const saved = await page.evaluate(() => window.__bridge.saved.at(-1));
  assert.equal(saved.name, `tressidor-report-${VW_VIN}.txt`);
  assert.match(saved.contents, /\nVehicle: Volkswagen\n/);
  assert.deepEqual(reportTitles(saved.contents, OTHER), OTHER);
  assert.deepEqual(asked(from), [1, 1]);
  assert.deepEqual(problems.list(), []);
  await page.close();
});

test('a Volkswagen: the codes page waits for the titles, and a P1 code is Ford\'s once Ford is chosen', async () => {
  const { page, problems, from } = await openVw();
  // Engine only by the VIN: the first reads' codes show without a scan.
  await page.click('#nav button[data-page="codes"]');
  assert.deepEqual(await cardTitles(page), OTHER);
  assert.equal(await page.$('#page .radar'), null);

  await page.click('#page .scan-make [data-make="ford"]');
  await scanDone(page);
  const ford = await cardTitles(page);
  assert.deepEqual([ford.P1131, ford.P0420], ['Lack of HO2S switch - sensor indicates lean', OTHER.P0420]);
  assert.deepEqual(asked(from), [1, 1]);
  assert.deepEqual(problems.list(), []);
  await page.close();
});

test('the title lists fail to load: the codes still show, in the extra list\'s and the screen\'s own words', async () => {
  const { page, problems } = await openVw({ before: (p) => p.route(/\/js\/dtc-(generic|ford)\.js$/, (r) => r.abort()) });
  await page.click('#nav button[data-page="codes"]');
  assert.deepEqual(await cardTitles(page), {
    P0301: 'Standard code (description coming soon)',
    P0420: 'Standard code (description coming soon)',
    P1131: 'Manufacturer-specific code',
    P0299: 'Turbo underboost (not enough boost)',
  });
  // The lists were asked for and refused; nothing else went wrong.
  const failed = problems.list().map((p) => p.replace(/^request failed: \S*(\/js\/\S+) .*$/, '$1')).sort();
  assert.ok(failed.length >= 1 && failed.every((f) => LISTS.includes(f)), failed.join('\n'));
  await page.close();
});
