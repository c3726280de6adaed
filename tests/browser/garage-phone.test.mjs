// The Garage page while the phone app changes the shared list between two reads of ours:
// which entry a remove takes, where the active mark goes, and what the page and the
// Assistant say when the active vehicle is gone.
import test from 'node:test';
import assert from 'node:assert/strict';
import { useBrowser, text, texts, waitState } from '../support/browser.mjs';
import { vehicleName } from '../../web/js/vehicles.js';
import { stored, goTo, signIn, calls, watchToasts } from '../support/account-bed.mjs';

const bed = useBrowser({ account: true });

// Entries the phone app wrote without an id (one with an id of null), and one with an id.
const OLD_VAN = { nickname: 'Old van', registration: 'OV51 VAN', fuel: 'Diesel', mileage: 84512, notes: '' };
const TRAILER = { id: null, nickname: 'Trailer', registration: 'TR11 LER', mileage: 0 };
const PICKUP = { id: 'pickup-1', nickname: 'Pick-up', registration: 'PU19 UPS', mileage: 30100 };
const VAN_DRIVEN = { ...OLD_VAN, mileage: 84600 };

const GONE = 'bad: Your active vehicle is no longer in your garage.';
const notRemoved = (name) => `bad: ${name} was not removed: your garage changed on another device. Check it and try again.`;

const cardNames = (page) => texts(page, '.vcard .vcard-top > div > b');
const card = (n) => `.vcard:nth-child(${n})`;
const toastLog = (page) => page.evaluate(() => window.__toastLog.slice());
const onService = (email) => bed.service.state.users.get(email).sync.vehicles.data;

async function openGarage(email) {
  const { page, problems } = await bed.open();
  await signIn(bed, page, email);
  await goTo(page, 'garage');
  await page.waitForSelector('.garage-bar');
  const toastSeen = await watchToasts(page);
  return { page, problems, toastSeen };
}

// The garage on the service set to `list` and read again, with no vehicle marked active.
async function showGarage(page, email, list) {
  const active = await page.$('.vcard.active [data-act="set-active"]');
  if (active) await active.click();
  bed.service.state.users.get(email).sync = { vehicles: { data: structuredClone(list) } };
  await page.click('[data-act="garage-refresh"]');
  await waitState(page, 'S.garage !== null && !S.garageBusy');
  assert.deepEqual(await cardNames(page), list.map(vehicleName));
}

async function removeCard(page, n) {
  await page.click(`${card(n)} [data-act="remove-vehicle"]`);
  await page.click('.modal [data-act="confirm-remove"]');
}

// Each: the list on show, the card the user removes (counted from 1) after the phone app's
// change, what the page says, and the list left on the service.
const REMOVES = [
  {
    what: 'an entry without an id whose mileage the phone app changed',
    list: [PICKUP, OLD_VAN, TRAILER], phone: (l) => { l[1].mileage = 84600; }, remove: 2,
    said: 'ok: Vehicle removed.', left: [PICKUP, TRAILER],
  },
  {
    what: 'an entry whose id is null, after the phone app changed the one before it',
    list: [OLD_VAN, TRAILER], phone: (l) => { l[0].mileage = 84600; }, remove: 2,
    said: 'ok: Vehicle removed.', left: [VAN_DRIVEN],
  },
  {
    what: 'an entry without an id that the phone app removed',
    list: [PICKUP, OLD_VAN, TRAILER], phone: (l) => { l.splice(1, 1); }, remove: 2,
    said: notRemoved('Old van'), left: [PICKUP, TRAILER],
  },
  {
    what: 'an entry with an id that the phone app removed',
    list: [PICKUP, OLD_VAN], phone: (l) => { l.splice(0, 1); }, remove: 1,
    said: notRemoved('Pick-up'), left: [OLD_VAN],
  },
  {
    // Which of the two the phone app took cannot be told: the one left may be the one kept.
    what: 'the second of two identical entries, one of them removed on the phone',
    list: [OLD_VAN, OLD_VAN, TRAILER], phone: (l) => { l.splice(0, 1); }, remove: 2,
    said: notRemoved('Old van'), left: [OLD_VAN, TRAILER],
  },
];

test('a remove after the phone app changed the list takes the entry meant, or writes nothing and says so', async () => {
  const email = 'phone-remove@example.com';
  const { page, problems } = await openGarage(email);
  for (const c of REMOVES) {
    await showGarage(page, email, c.list);
    bed.service.phone(email, c.phone);
    const seen = (await toastLog(page)).length;
    const mark = bed.service.requests.length;
    await removeCard(page, c.remove);
    await page.waitForFunction((n) => window.__toastLog.length > n, seen);
    assert.deepEqual((await toastLog(page)).slice(seen), [c.said], c.what);
    assert.deepEqual(onService(email), c.left, c.what);
    const wrote = calls(bed.service, mark).includes('PUT /v1/sync/vehicles');
    assert.equal(wrote, c.said.startsWith('ok'), `${c.what}: written only when something was removed`);
    // The page shows the list as it now stands on the service.
    assert.deepEqual(await cardNames(page), c.left.map(vehicleName), c.what);
  }
  assert.deepEqual(problems.list(), []);
  await page.close();
});

// Each: the list on show, the card made active, the phone app's change, what the user does
// next (a refresh, or the removal of another card), and the active vehicle after it (none
// when it is gone, which the page says).
const ACTIVE = [
  {
    what: 'a new mileage of the active entry without an id, then a refresh',
    list: [PICKUP, OLD_VAN], active: 2, phone: (l) => { l[1].mileage = 84600; }, then: 'refresh', after: 2, miles: '84,600 miles',
  },
  {
    what: 'an identical entry before the active one removed, then a refresh',
    list: [OLD_VAN, OLD_VAN, PICKUP], active: 2, phone: (l) => { l.splice(0, 1); }, then: 'refresh', after: 1, miles: '84,512 miles',
  },
  {
    what: 'a new mileage of the active entry, then another card removed here',
    list: [PICKUP, OLD_VAN, TRAILER], active: 2, phone: (l) => { l[1].mileage = 84600; }, then: 3, after: 2, miles: '84,600 miles',
  },
  {
    what: 'the active entry without an id removed on the phone, then a refresh',
    list: [PICKUP, OLD_VAN], active: 2, phone: (l) => { l.splice(1, 1); }, then: 'refresh', after: null,
  },
  {
    what: 'the active entry with an id removed on the phone, then a refresh',
    list: [PICKUP, OLD_VAN], active: 1, phone: (l) => { l.splice(0, 1); }, then: 'refresh', after: null,
  },
  {
    what: 'the active entry removed on the phone, then another card removed here',
    list: [PICKUP, OLD_VAN, TRAILER], active: 2, phone: (l) => { l.splice(1, 1); }, then: 3, after: null,
  },
];

test('the active mark follows its vehicle through the phone app\'s changes; a vehicle really gone is said, here and in the Assistant', async () => {
  const email = 'phone-active@example.com';
  const { page, problems, toastSeen } = await openGarage(email);
  for (const c of ACTIVE) {
    await showGarage(page, email, c.list);
    await page.click(`${card(c.active)} [data-act="set-active"]`);
    await page.waitForSelector(`${card(c.active)}.active`);
    bed.service.phone(email, c.phone);
    const seen = (await toastLog(page)).length;
    if (c.then === 'refresh') {
      await page.click('[data-act="garage-refresh"]');
      await waitState(page, 'S.garage !== null && !S.garageBusy');
    } else {
      await removeCard(page, c.then);
      await toastSeen('ok', 'Vehicle removed.');
    }
    if (c.after === null) {
      await toastSeen('bad', GONE.slice(5));
      assert.equal(await page.$('.vcard.active'), null, c.what);
      assert.equal(await stored(page, 'fx.activeVehicle'), null, c.what);
    } else {
      assert.ok(!(await toastLog(page)).slice(seen).includes(GONE), `${c.what}: nothing is said gone`);
      const marks = await page.$$eval('.vcard', (els) => els.map((e) => e.classList.contains('active')));
      assert.deepEqual(marks, marks.map((m, i) => i + 1 === c.after), c.what);
      assert.equal(await stored(page, 'fx.activeVehicle'), await page.getAttribute(`${card(c.after)} [data-act="set-active"]`, 'data-id'), c.what);
    }

    // The Assistant's line and what goes with a question.
    await goTo(page, 'assistant');
    if (c.after === null) {
      assert.equal(await text(page, '.asst-head .pill'), 'Pick a vehicle', c.what);
    } else {
      assert.equal(await text(page, '.asst-head .pill.on'), 'Old van', c.what);
      assert.equal(await text(page, '#subtitle'), 'Answers tailored to Old van.', c.what);
      await page.fill('#chat-input', 'Is it due a service?');
      await page.press('#chat-input', 'Enter');
      await page.waitForSelector('#chat-input:not(:disabled)');
      const asked = bed.service.requests.filter((r) => r.path === '/v1/ai').at(-1).body.contents;
      assert.ok(asked[0].parts[0].text.endsWith(` The user's vehicle is a Old van, Diesel, ${c.miles}.`), c.what);
      await page.click('[data-act="chat-clear"]');
    }
    await goTo(page, 'garage');
    await page.waitForSelector('.garage-bar');
  }
  assert.deepEqual(problems.list(), []);
  await page.close();
});

// The mark an earlier version stored for an entry without an id: a hash of all its fields and
// the count of alike entries before it.
function fnv(s) {
  let h = 0x811c9dc5;
  for (let i = 0; i < s.length; i += 1) h = Math.imul(h ^ s.charCodeAt(i), 0x01000193) >>> 0;
  return h.toString(16);
}
function earlierMark(list, at) {
  const h = fnv(JSON.stringify(list[at]));
  return `no-id:${h}:${list.slice(0, at).filter((v) => fnv(JSON.stringify(v)) === h).length}`;
}

const TWINS = [PICKUP, OLD_VAN, OLD_VAN];
const STORED_MARKS = [
  { what: 'an earlier mark of an entry unchanged since', mark: earlierMark(TWINS, 2), list: TWINS, after: 3 },
  { what: 'an earlier mark of an entry whose mileage changed since', mark: earlierMark(TWINS, 2), list: [PICKUP, OLD_VAN, VAN_DRIVEN], after: null },
  { what: 'an earlier mark that names nothing', mark: 'no-id:', list: TWINS, after: null },
  { what: 'an id no entry has', mark: 'sold-van', list: TWINS, after: null },
  { what: 'a mark of the entry\'s plate', mark: 'plate:1:OV51VAN', list: [PICKUP, OLD_VAN, VAN_DRIVEN], after: 3 },
];

test('a stored active mark finds its vehicle at the first read of the garage, or is dropped and said gone', async () => {
  for (const c of STORED_MARKS) {
    const email = `stored-mark-${STORED_MARKS.indexOf(c)}@example.com`;
    const { page, problems } = await bed.open({ storage: { 'fx.activeVehicle': c.mark } });
    await signIn(bed, page, email);
    bed.service.state.users.get(email).sync = { vehicles: { data: structuredClone(c.list) } };
    const toastSeen = await watchToasts(page);
    await goTo(page, 'garage');
    await waitState(page, 'S.garage !== null && !S.garageBusy');
    if (c.after === null) {
      await toastSeen('bad', GONE.slice(5));
      assert.equal(await page.$('.vcard.active'), null, c.what);
      assert.equal(await stored(page, 'fx.activeVehicle'), null, c.what);
    } else {
      assert.ok(!(await toastLog(page)).includes(GONE), c.what);
      assert.equal(await text(page, '.vcard.active .vcard-top b'), 'Old van', c.what);
      assert.ok(await page.$(`${card(c.after)}.active`), c.what);
      // Stored again as the page names the entry now.
      assert.equal(await stored(page, 'fx.activeVehicle'), await page.getAttribute('.vcard.active [data-act="set-active"]', 'data-id'), c.what);
    }
    assert.deepEqual(problems.list(), [], c.what);
    await page.close();
  }
});
