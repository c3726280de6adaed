// The Garage page against a loopback account service: sign-in gate, loading, adding
// by plate, the active vehicle, removing, and the failures on the way.
import test from 'node:test';
import assert from 'node:assert/strict';
import { useBrowser, restart, state, text, texts, toasts, waitState, waitUntil } from '../support/browser.mjs';
import { PLATES } from '../support/ferranox-service.mjs';
import { vehicleName } from '../../web/js/vehicles.js';
import { stored, goTo, signIn, calls, holdNext, watchToasts } from '../support/account-bed.mjs';
import { SMALLEST, longWord, sideways, outside, tallest, focused, cutOff } from '../support/layout.mjs';

const bed = useBrowser({ account: true });

const cardNames = (page) => texts(page, '.vcard .vcard-top > div > b');

// A vehicle as the phone app writes it, with fields this application does not know.
const PHONE_VAN = {
  id: 'phone-1', nickname: '  ', registration: 'LR68 KVM', vin: '', make: 'Ford', model: 'Transit',
  year: '2018', engine: '', fuel: 'Diesel', drivetrain: 'FWD', transmission: 'Manual', mileage: 120400,
  mileageUpdated: '2026-01-02T10:00:00.000Z', notes: 'Roof rack', createdAt: '2025-05-01T09:00:00.000Z',
  serviceRecords: [{ date: '2025-11-01', note: 'Oil' }], reminders: [], replacedParts: [], faultHistory: [],
  colourTag: 'blue',
};

async function openSignedIn(email, vehicles, storedKeys = {}) {
  const { page, problems } = await bed.open({ storage: storedKeys });
  await signIn(bed, page, email);
  if (vehicles) bed.service.state.users.get(email).sync = { vehicles: { data: vehicles, updatedAt: 'x' }, chats: { data: [] } };
  return { page, problems };
}

async function lookUp(page, plate) {
  await page.fill('#add-reg', plate);
  await page.click('[data-act="add-lookup"]');
  await page.waitForSelector('[data-act="add-lookup"]:not(:disabled)');
}

test('signed out: the garage asks for a sign-in and loads nothing', async () => {
  const { page, problems } = await bed.open();
  const mark = bed.service.requests.length;
  await goTo(page, 'garage');
  assert.equal(await text(page, '.card.empty b'), 'Sign in to see your garage');
  await page.click('[data-act="go"][data-page="account"]');
  assert.equal(await text(page, '#title'), 'Account');
  assert.ok(!calls(bed.service, mark).includes('GET /v1/sync'));
  assert.deepEqual(problems.list(), []);
  await page.close();
});

test('adding by plate: look-up errors, the result, the new record, duplicates and the active mark', async () => {
  const email = 'add@example.com';
  const { page, problems } = await openSignedIn(email, [PHONE_VAN]);
  await goTo(page, 'garage');
  await page.waitForSelector('.garage-bar');
  assert.equal(await text(page, '.garage-bar .badge'), '1 vehicle');
  assert.deepEqual(await cardNames(page), ['2018 Ford Transit']);
  assert.deepEqual(await texts(page, '.vcard .chip'), ['Diesel', '120,400 mi']);
  assert.equal(await text(page, '.vcard .plate'), 'LR68 KVM');

  await page.click('[data-act="add-open"]');
  const mark = bed.service.requests.length;
  await page.click('[data-act="add-lookup"]');
  assert.equal(await text(page, '.modal .err'), 'Enter a number plate.');
  assert.deepEqual(calls(bed.service, mark), []);
  await lookUp(page, 'ZZ99 ZZZ');
  assert.equal(await text(page, '.modal .err'), "We couldn't find that number plate.");
  assert.equal(await page.$('[data-act="add-confirm"]'), null);

  // The dialog closed during a look-up stays closed when the answer comes.
  const golf = { status: 200, body: { vehicle: { registration: 'KM19XYZ', make: 'VOLKSWAGEN', model: 'GOLF GTE', yearOfManufacture: 2019, fuelType: '' } } };
  const release = holdNext(bed.service, 'POST', '/v1/vehicles/lookup', golf);
  await page.fill('#add-reg', 'km19 xyz');
  await page.click('[data-act="add-lookup"]');
  await page.waitForSelector('#add-reg:disabled');
  await page.click('.overlay', { position: { x: 5, y: 5 } });
  assert.equal(await page.$('.modal'), null);
  release();
  await waitState(page, '!S.addBusy');
  assert.equal(await page.$('.modal'), null);

  // Opened again, it is a new dialog: a Volkswagen's result, with no fuel type.
  bed.service.next('POST', '/v1/vehicles/lookup', golf);
  await page.click('[data-act="add-open"]');
  assert.equal(await page.$eval('#add-reg', (e) => e.value), '');
  await lookUp(page, 'km19 xyz');
  assert.equal(await text(page, '.found b'), '2019 Volkswagen Golf Gte');
  assert.deepEqual(await texts(page, '.found .chip'), ['Unknown', 'KM19XYZ']);

  await lookUp(page, ' ab12 cde ');
  assert.deepEqual(bed.service.requests.at(-1).body, { registration: 'ab12 cde' });
  assert.equal(await text(page, '.found b'), '2019 Ford Transit Custom');
  assert.deepEqual(await texts(page, '.found .chip'), ['Diesel', '1995cc', 'WHITE', 'AB12CDE']);

  // A vehicle added on the phone meanwhile is kept: the list is re-read before writing.
  const fromPhone = { ...PHONE_VAN, id: 'phone-2', registration: 'YX21ABC', nickname: 'Wife\'s car' };
  bed.service.state.users.get(email).sync.vehicles.data.push(fromPhone);
  const before = bed.service.requests.length;
  await page.click('[data-act="add-confirm"]');
  await page.waitForSelector('.modal', { state: 'detached' });
  assert.deepEqual(calls(bed.service, before), ['GET /v1/sync', 'PUT /v1/sync/vehicles']);
  const written = bed.service.requests.at(-1).body.data;
  assert.deepEqual(written.slice(0, 2), [PHONE_VAN, fromPhone]);
  const added = written[2];
  assert.equal(written.length, 3);
  assert.deepEqual([added.registration, added.make, added.model, added.year, added.engine, added.fuel, added.mileage, added.vin],
    ['AB12CDE', 'Ford', 'Transit Custom', '2019', '1995cc', 'Diesel', 84512, 'WF0XXXTTGXKA12345']);
  assert.ok((await toasts(page)).includes('2019 Ford Transit Custom added to your garage.'));
  assert.equal(await stored(page, 'fx.activeVehicle'), added.id);
  assert.deepEqual(await cardNames(page), ['2018 Ford Transit', "Wife's car", '2019 Ford Transit Custom']);
  assert.equal(await text(page, '.vcard.active .vcard-top b'), '2019 Ford Transit Custom');
  assert.equal(await text(page, '.vcard.active .badge.ok'), 'Active');
  assert.equal(await text(page, '.garage-bar .badge'), '3 vehicles');

  // The same plate with other spacing and case: nothing written, that vehicle made active.
  for (const plate of ['lr68kvm', 'LR68KVM']) {
    await page.click('[data-act="add-open"]');
    bed.service.next('POST', '/v1/vehicles/lookup', { status: 200, body: { vehicle: { registration: '', make: 'FORD' } } });
    await lookUp(page, plate);
    const at = bed.service.requests.length;
    await page.click('[data-act="add-confirm"]');
    await page.waitForSelector('.modal', { state: 'detached' });
    assert.deepEqual(calls(bed.service, at), ['GET /v1/sync']);
    assert.ok((await toasts(page)).includes('That vehicle is already in your garage.'));
    assert.equal(await stored(page, 'fx.activeVehicle'), 'phone-1', plate);
  }

  // Set as active moves the mark; Active vehicle clears it.
  await page.click('.vcard [data-act="set-active"][data-id="phone-2"]');
  assert.equal(await text(page, '.vcard.active .vcard-top b'), "Wife's car");
  assert.equal(await stored(page, 'fx.activeVehicle'), 'phone-2');
  await page.click('.vcard [data-act="set-active"][data-id="phone-2"]');
  assert.equal(await page.$('.vcard.active'), null);
  assert.equal(await stored(page, 'fx.activeVehicle'), null);
  assert.deepEqual(problems.list(), []);
  await page.close();
});

test('removing: the dialog, the fresh list written back, the active vehicle forgotten', async () => {
  const email = 'remove@example.com';
  const other = { id: 'keep', registration: '', nickname: '', year: '', make: '', model: '', mileage: 0 };
  const { page, problems } = await openSignedIn(email, [PHONE_VAN, other], { 'fx.activeVehicle': 'phone-1' });
  const toastSeen = await watchToasts(page);
  await goTo(page, 'garage');
  await page.waitForSelector('.garage-bar');
  assert.deepEqual(await cardNames(page), ['2018 Ford Transit', 'Vehicle']);
  assert.deepEqual(await texts(page, '.vcard:not(.active) .plate, .vcard:not(.active) .faint'), ['—', 'No details']);

  await page.click('[data-act="remove-vehicle"][data-id="phone-1"]');
  assert.equal(await text(page, '.modal h2'), 'Remove 2018 Ford Transit?');
  await page.click('.modal [data-act="close-modal"]');
  assert.equal(await page.$('.modal'), null);

  // A write that fails leaves the garage as it was.
  bed.service.next('PUT', '/v1/sync/vehicles', { status: 500, body: { error: 'Sync is read-only right now.' } });
  await page.click('[data-act="remove-vehicle"][data-id="phone-1"]');
  await page.click('[data-act="confirm-remove"]');
  await toastSeen('bad', 'Sync is read-only right now.');
  assert.deepEqual(await cardNames(page), ['2018 Ford Transit', 'Vehicle']);
  assert.equal(await stored(page, 'fx.activeVehicle'), 'phone-1');

  await page.click('[data-act="remove-vehicle"][data-id="phone-1"]');
  await page.click('[data-act="confirm-remove"]');
  await page.waitForFunction(() => document.querySelectorAll('.vcard').length === 1);
  assert.deepEqual(bed.service.state.users.get(email).sync.vehicles.data, [other]);
  assert.ok((await toasts(page)).includes('Vehicle removed.'));
  assert.equal(await stored(page, 'fx.activeVehicle'), null);
  assert.deepEqual(problems.list(), []);
  await page.close();
});

test('loading: an empty garage, a failed refresh keeps the list with a note', async () => {
  const email = 'load@example.com';
  const { page, problems } = await openSignedIn(email);
  const release = holdNext(bed.service, 'GET', '/v1/sync', { status: 200, body: {} });
  await goTo(page, 'garage');
  assert.equal(await text(page, '#page .card'), 'Loading your garage…');
  release();
  await page.waitForSelector('.garage-bar');
  assert.equal(await text(page, '.garage-bar .badge'), '0 vehicles');
  assert.equal(await text(page, '.card.empty b'), 'No vehicles yet');

  bed.service.state.users.get(email).sync = { vehicles: { data: [PHONE_VAN] } };
  await page.click('[data-act="garage-refresh"]');
  await page.waitForSelector('.vcard');
  bed.service.next('GET', '/v1/sync', { status: 503, text: 'Service Unavailable' });
  await page.click('[data-act="garage-refresh"]');
  await page.waitForSelector('.note');
  assert.equal(await text(page, '.note'), 'Something went wrong. Please try again.');
  assert.deepEqual(await cardNames(page), ['2018 Ford Transit']);

  // A failed read while adding shows in the dialog and changes nothing.
  await page.click('[data-act="add-open"]');
  await lookUp(page, 'AB12CDE');
  bed.service.next('GET', '/v1/sync', { status: 500, body: { error: 'Sync is unavailable.' } });
  await page.click('[data-act="add-confirm"]');
  await page.waitForSelector('.modal .err');
  assert.equal(await text(page, '.modal .err'), 'Sync is unavailable.');
  assert.ok(await page.$('[data-act="add-confirm"]:not(:disabled)'), 'Add to garage can be tried again');
  assert.deepEqual(await cardNames(page), ['2018 Ford Transit']);
  assert.deepEqual(problems.list(), []);
  await page.close();
});

// Answers to GET /v1/sync that are not a whole sync document. Writing the list back after any of
// them would replace the user's garage on every device with what little was read.
const UNREADABLE_SYNC = [
  { status: 200, text: '' },
  { status: 200, body: { vehicles: { data: [PHONE_VAN] } }, cut: true },
  { status: 204, text: '' },
  { status: 200, text: '<html>captive portal</html>' },
  { status: 200, body: [] },
  { status: 200, body: { vehicles: { data: 'none' } } },
  { status: 200, body: { vehicles: [PHONE_VAN] } },
];
const GARAGE_UNREADABLE = "Couldn't read your garage from Ferranox. Please try again.";
const notSync = (problems) => problems.list().filter((p) => !p.includes('/v1/sync'));

test('a garage read that is empty, cut or not the sync document shows an error and writes nothing', async () => {
  const email = 'whole@example.com';
  const { page, problems } = await openSignedIn(email, [PHONE_VAN]);
  const toastSeen = await watchToasts(page);
  // The first read: the note alone, no "No vehicles yet" and no count.
  bed.service.next('GET', '/v1/sync', UNREADABLE_SYNC[0]);
  await goTo(page, 'garage');
  await page.waitForSelector('.note');
  assert.equal(await text(page, '.note'), GARAGE_UNREADABLE);
  assert.equal(await page.$('.card.empty'), null);
  assert.equal(await page.$('.garage-bar .badge'), null);
  await page.click('[data-act="garage-refresh"]');
  await page.waitForSelector('.vcard');
  assert.equal(await page.$('.note'), null);

  const puts = () => bed.service.requests.filter((r) => r.method === 'PUT').length;
  for (const reply of UNREADABLE_SYNC) {
    const what = JSON.stringify(reply).slice(0, 60);
    const before = puts();
    // Refresh keeps the list it had, with the note.
    bed.service.next('GET', '/v1/sync', reply);
    await page.click('[data-act="garage-refresh"]');
    await waitState(page, 'S.garage !== null && !S.garageBusy');
    assert.equal(await text(page, '.note'), GARAGE_UNREADABLE, what);
    assert.deepEqual(await cardNames(page), ['2018 Ford Transit']);
    // Adding: the error in the dialog, nothing written.
    await page.click('[data-act="add-open"]');
    await lookUp(page, 'AB12CDE');
    bed.service.next('GET', '/v1/sync', reply);
    await page.click('[data-act="add-confirm"]');
    await page.waitForSelector('.modal .err');
    assert.equal(await text(page, '.modal .err'), GARAGE_UNREADABLE, what);
    await page.click('.modal [data-act="close-modal"]');
    // Removing: a toast, nothing written.
    bed.service.next('GET', '/v1/sync', reply);
    await page.click('[data-act="remove-vehicle"][data-id="phone-1"]');
    await page.click('[data-act="confirm-remove"]');
    await toastSeen('bad', GARAGE_UNREADABLE);
    assert.equal(puts(), before, `no write after ${what}`);
    assert.deepEqual(bed.service.state.users.get(email).sync.vehicles.data, [PHONE_VAN]);
  }
  // `{}` is a garage never synced: adding writes the one new vehicle.
  bed.service.state.users.get(email).sync = {};
  await page.click('[data-act="add-open"]');
  await lookUp(page, 'AB12CDE');
  await page.click('[data-act="add-confirm"]');
  await toastSeen('ok', '2019 Ford Transit Custom added to your garage.');
  assert.deepEqual(bed.service.state.users.get(email).sync.vehicles.data.map((v) => v.registration), ['AB12CDE']);
  assert.deepEqual(notSync(problems), []);
  await page.close();
});

// An answer for one account held at the service until that account has signed out and another
// has signed in: when it comes, it reaches neither the new account's page nor its storage.
const LATE_ANSWERS = [
  {
    what: 'a garage read',
    method: 'GET',
    path: '/v1/sync',
    answer: { status: 200, body: { vehicles: { data: [PHONE_VAN] } } },
    ask: (page) => goTo(page, 'garage'),
    // The dropped answer lets the new account's own read go out.
    async settled(page) {
      await goTo(page, 'garage');
      await page.waitForSelector('.vcard');
      assert.deepEqual(await texts(page, '.vcard .plate'), ['BB11BBB']);
    },
  },
  {
    what: 'an assistant reply',
    method: 'POST',
    path: '/v1/ai',
    answer: { status: 200, body: { text: 'The LR68 KVM is due its service.' } },
    async ask(page) {
      await goTo(page, 'assistant');
      await page.fill('#chat-input', 'Is the LR68 KVM due a service?');
      await page.press('#chat-input', 'Enter');
    },
    async settled(page) {
      await waitState(page, '!S.chatBusy');
      await goTo(page, 'assistant');
      assert.ok(await page.$('.chat-empty'));
    },
  },
];

for (const c of LATE_ANSWERS) {
  test(`${c.what} for the account before a sign-out and a sign-in as another reaches nothing of the new one`, async () => {
    const a = 'held@example.com';
    const b = 'next@example.com';
    const { page, problems } = await openSignedIn(a, [PHONE_VAN], { 'fx.activeVehicle': 'phone-1' });
    const release = holdNext(bed.service, c.method, c.path, c.answer);
    const mark = bed.service.requests.length;
    await c.ask(page);
    await waitUntil(() => calls(bed.service, mark).includes(`${c.method} ${c.path}`), `${c.what} at the service`);

    await goTo(page, 'account');
    await page.click('[data-act="signout"]');
    await page.waitForSelector('#auth-email');
    await signIn(bed, page, b);
    bed.service.state.users.get(b).sync = { vehicles: { data: [{ ...PHONE_VAN, id: 'b-1', registration: 'BB11BBB' }] } };
    release();
    await c.settled(page);

    assert.equal(await state(page, 'JSON.stringify([S.garage, S.chat]).includes("LR68")'), false);
    assert.equal(await state(page, 'S.chat.length'), 0);
    assert.equal(await stored(page, 'fx.chat'), '[]');
    assert.equal(await stored(page, 'fx.activeVehicle'), null);
    assert.ok(!(await text(page, '#page')).includes('LR68'), 'nothing of the first account on the page');
    assert.deepEqual(problems.list(), []);
    await page.close();
  });
}

// A garage change under way when the user signs out: what the service confirmed is reported
// as done, what it did not is reported as not done, and no dialog comes back over the sign-in
// form; the page and storage of the signed-out device keep nothing of the account.
const SIGNED_OUT_DURING = [
  {
    what: 'an add whose write the service confirms',
    start: (page, email) => heldAdd(page, 'nn17 hhh', applyWrite(email), 'PUT', '/v1/sync/vehicles'),
    said: 'ok: 2017 Ford Fiesta added to your garage.',
    left: ['LR68 KVM', 'YX21ABC', 'NN17HHH'],
  },
  {
    what: 'an add whose read answers after the sign-out',
    start: (page, email) => heldAdd(page, 'nn17 jjj', passThrough(email)),
    said: 'bad: 2017 Ford Fiesta was not added to your garage: Your account changed while this was under way. Please try again.',
    left: ['LR68 KVM', 'YX21ABC'],
  },
  {
    what: 'a remove whose write the service confirms',
    async start(page, email) {
      const mark = bed.service.requests.length;
      const release = holdNext(bed.service, 'PUT', '/v1/sync/vehicles', applyWrite(email));
      await page.click('[data-act="remove-vehicle"][data-id="phone-2"]');
      await page.click('[data-act="confirm-remove"]');
      await waitUntil(() => calls(bed.service, mark).includes('PUT /v1/sync/vehicles'), 'the remove at the service');
      return release;
    },
    said: 'ok: Vehicle removed.',
    left: ['LR68 KVM'],
  },
];

for (const c of SIGNED_OUT_DURING) {
  test(`signed out during ${c.what}: said as it was, and no dialog comes back`, async () => {
    const email = 'out-during@example.com';
    const { page, problems } = await openSignedIn(email, [PHONE_VAN, WIFES_CAR], { 'fx.activeVehicle': 'phone-1' });
    await goTo(page, 'garage');
    await page.waitForSelector('.vcard.active');
    const release = await c.start(page, email);
    if (await page.$('.modal')) {
      await page.keyboard.press('Escape');
      await page.waitForSelector('.modal', { state: 'detached' });
    }
    await goTo(page, 'account');
    await page.click('[data-act="signout"]');
    await page.waitForSelector('#auth-email');
    const toastLog = () => page.evaluate(() => window.__toastLog.slice());
    await watchToasts(page);
    release();
    await page.waitForFunction(() => window.__toastLog.length > 0);
    assert.deepEqual(await toastLog(), [c.said]);
    assert.equal(await page.$('.modal'), null, 'no dialog over the sign-in form');
    assert.ok(await page.$('#auth-email:not(:disabled)'));
    assert.deepEqual(bed.service.state.users.get(email).sync.vehicles.data.map((v) => v.registration), c.left);
    assert.equal(await stored(page, 'fx.activeVehicle'), null);
    await goTo(page, 'garage');
    assert.equal(await text(page, '.card.empty b'), 'Sign in to see your garage');
    assert.deepEqual(problems.list(), []);
    await page.close();
  });
}

// Entries the phone app wrote without an id: two alike and one whose id is null.
const OLD_VAN = { nickname: 'Old van', registration: 'OV51VAN', mileage: 0, notes: '' };
const TRAILER = { id: null, nickname: 'Trailer', registration: '', mileage: 0 };

test('cards of vehicles without an id: made active, removed and found as duplicates, the entries written back as read', async () => {
  const email = 'no-id@example.com';
  const { page, problems } = await openSignedIn(email, [PHONE_VAN, OLD_VAN, { ...OLD_VAN }, TRAILER]);
  const toastSeen = await watchToasts(page);
  const marks = () => page.$$eval('.vcard', (els) => els.map((e) => e.classList.contains('active')));
  const card = (n) => `.vcard:nth-child(${n})`;
  const onService = () => bed.service.state.users.get(email).sync.vehicles.data;
  await goTo(page, 'garage');
  await page.waitForSelector('.vcard');
  assert.deepEqual(await cardNames(page), ['2018 Ford Transit', 'Old van', 'Old van', 'Trailer']);

  // Set as active marks that card alone, the assistant names it, and a fresh read keeps it.
  await page.click(`${card(3)} [data-act="set-active"]`);
  assert.deepEqual(await marks(), [false, false, true, false]);
  assert.equal(await text(page, `${card(3)} [data-act="set-active"]`), 'Active vehicle');
  await goTo(page, 'assistant');
  assert.equal(await text(page, '.asst-head .pill.on'), 'Old van');
  await goTo(page, 'garage');
  await page.click('[data-act="garage-refresh"]');
  await page.waitForSelector('.vcard.active');
  assert.deepEqual(await marks(), [false, false, true, false]);

  // Removed one by one: exactly that entry goes, the others are written back untouched.
  await page.click(`${card(4)} [data-act="remove-vehicle"]`);
  assert.equal(await text(page, '.modal h2'), 'Remove Trailer?');
  await page.click('[data-act="confirm-remove"]');
  await toastSeen('ok', 'Vehicle removed.');
  assert.deepEqual(onService(), [PHONE_VAN, OLD_VAN, OLD_VAN]);
  assert.deepEqual(await marks(), [false, false, true]);
  await page.click(`${card(2)} [data-act="remove-vehicle"]`);
  await page.click('[data-act="confirm-remove"]');
  await toastSeen('ok', 'Vehicle removed.');
  assert.deepEqual(onService(), [PHONE_VAN, OLD_VAN]);
  assert.deepEqual(await cardNames(page), ['2018 Ford Transit', 'Old van']);

  // Its plate added again: nothing written, and that card is the active one.
  await page.click(`${card(1)} [data-act="set-active"]`);
  await page.click('[data-act="add-open"]');
  bed.service.next('POST', '/v1/vehicles/lookup', { status: 200, body: { vehicle: { registration: 'OV51 VAN', make: 'FORD' } } });
  await lookUp(page, 'ov51van');
  await page.click('[data-act="add-confirm"]');
  await toastSeen('ok', 'That vehicle is already in your garage.');
  await page.waitForSelector('.modal', { state: 'detached' });
  assert.deepEqual(await marks(), [false, true]);
  assert.deepEqual(onService(), [PHONE_VAN, OLD_VAN]);
  assert.deepEqual(problems.list(), []);
  await page.close();
});

test('signing out or in as another user forgets the garage, the active vehicle and the chat', async () => {
  const a = 'first@example.com';
  const b = 'second@example.com';
  const { page, problems } = await openSignedIn(a, [PHONE_VAN]);
  bed.service.state.users.set(b, { password: 'correct horse', sync: { vehicles: { data: [{ ...PHONE_VAN, id: 'b-1', registration: 'BB11BBB' }] } } });
  const holdFor = async () => {
    await goTo(page, 'garage');
    await page.click('[data-act="set-active"][data-id="phone-1"]');
    await goTo(page, 'assistant');
    await page.fill('#chat-input', 'Is it due a service?');
    await page.press('#chat-input', 'Enter');
    await page.waitForSelector('.bubble.bot:not(:has(.typing))');
    assert.equal(await stored(page, 'fx.activeVehicle'), 'phone-1');
  };
  const forgotten = async (what) => {
    await waitState(page, 'S.garage === null && S.activeVid === null && S.chat.length === 0');
    assert.equal(await stored(page, 'fx.activeVehicle'), null, what);
    assert.equal(await stored(page, 'fx.chat'), '[]', what);
  };
  await holdFor();

  // The same user after a restart keeps them.
  await restart(page);
  await waitState(page, 'S.account && S.account.user && S.chat.length === 2');
  await goTo(page, 'garage');
  await page.waitForSelector('.vcard.active');
  assert.equal(await stored(page, 'fx.activeVehicle'), 'phone-1');

  // Signed out: gone, and the assistant starts afresh.
  await goTo(page, 'account');
  await page.click('[data-act="signout"]');
  await page.waitForSelector('#auth-email');
  await forgotten('signed out');
  await goTo(page, 'assistant');
  assert.ok(await page.$('.chat-empty'));

  // Back as the same user: the garage is read again; signed in on the service as another
  // user (linked from elsewhere), the next account load forgets what was held.
  await signIn(bed, page, a);
  bed.service.state.users.get(a).sync = { vehicles: { data: [PHONE_VAN] } };
  await holdFor();
  const token = await stored(page, 'fx.token');
  bed.service.state.devices.get(token).user = b;
  await page.evaluate(async () => (await import('/js/account.js')).loadAccount());
  await forgotten('another user');
  await goTo(page, 'garage');
  await page.waitForSelector('.vcard');
  assert.deepEqual(await texts(page, '.vcard .plate'), ['BB11BBB']);

  // The holder is kept across starts: after a restart whose account load failed, a sign-in as
  // another user still forgets the previous user's chat and active vehicle.
  // (Signed out on the service meanwhile, so that the next check, asked again when the Account
  // page opens, shows the sign-in form.)
  await page.click('[data-act="set-active"][data-id="b-1"]');
  bed.service.state.devices.get(token).user = null;
  bed.service.next('GET', '/v1/me', { status: 503, body: {} });
  await restart(page);
  await waitState(page, 'S.accountErr !== ""');
  assert.equal(await stored(page, 'fx.activeVehicle'), 'b-1');
  await signIn(bed, page, a);
  await forgotten('a sign-in as another user');
  assert.deepEqual(problems.list(), []);
  await page.close();
});

test('Enter in the plate field looks the plate up, and Enter again adds the result', async () => {
  const email = 'enter@example.com';
  const { page, problems } = await openSignedIn(email, []);
  await page.setViewportSize(SMALLEST);
  await goTo(page, 'garage');
  await page.waitForSelector('.garage-bar');
  await page.click('[data-act="add-open"]');
  for (const [plate, sent, shown] of [
    ['', null, 'Enter a number plate.'],
    ['  zz99 zzz ', 'zz99 zzz', "We couldn't find that number plate."],
  ]) {
    const mark = bed.service.requests.length;
    await page.fill('#add-reg', plate);
    await page.press('#add-reg', 'Enter');
    await page.waitForSelector('.modal .err');
    assert.equal(await text(page, '.modal .err'), shown, JSON.stringify(plate));
    assert.deepEqual(bed.service.requests.slice(mark).map((r) => r.body), sent === null ? [] : [{ registration: sent }]);
    assert.equal(await focused(page), '#add-reg', 'after an error the plate can be typed again');
  }
  // Held: Enter again while the look-up runs, twice (a user who presses it twice, or holds
  // it), sends nothing more and leaves the dialog open for its result.
  const release = holdNext(bed.service, 'POST', '/v1/vehicles/lookup', { status: 200, body: { vehicle: PLATES.AB12CDE } });
  const mark = bed.service.requests.length;
  await page.fill('#add-reg', 'ab12 cde');
  await page.press('#add-reg', 'Enter');
  await page.waitForSelector('#add-reg:disabled');
  await page.keyboard.press('Enter');
  await page.keyboard.press('Enter');
  assert.ok(await page.$('.modal #add-reg'), 'the dialog is still open');
  assert.deepEqual(await page.$eval('#add-reg', (e) => [e.value, e.disabled]), ['ab12 cde', true], 'the plate waits for its look-up');
  release();
  await page.waitForSelector('.modal .found');
  assert.deepEqual(calls(bed.service, mark), ['POST /v1/vehicles/lookup']);
  assert.equal(await text(page, '.found b'), '2019 Ford Transit Custom');
  assert.equal(await focused(page), '[data-act="add-confirm"]');
  await page.keyboard.press('Enter');
  await page.waitForSelector('.vcard.active');
  assert.deepEqual(await cardNames(page), ['2019 Ford Transit Custom']);

  // Escape during a look-up closes the dialog, and the answer does not bring it back.
  const releaseEscaped = holdNext(bed.service, 'POST', '/v1/vehicles/lookup', { status: 200, body: { vehicle: PLATES.AB12CDE } });
  await page.click('[data-act="add-open"]');
  await page.fill('#add-reg', 'ab12 cde');
  await page.press('#add-reg', 'Enter');
  await page.waitForSelector('#add-reg:disabled');
  await page.keyboard.press('Escape');
  await page.waitForSelector('.modal', { state: 'detached' });
  releaseEscaped();
  await waitState(page, '!S.addBusy');
  assert.equal(await page.$('.modal'), null);
  assert.deepEqual(problems.list(), []);
  await page.close();
});

// A look-up result without a registration of its own: the plate as typed is the one added.
const FIESTA = { registration: '', make: 'FORD', model: 'FIESTA', yearOfManufacture: 2017 };
const SYNC_DOWN = { status: 500, body: { error: 'Sync is unavailable.' } };
// The service's own answer, given when a held request is let go.
const passThrough = (email) => () => ({ status: 200, body: bed.service.state.users.get(email).sync });
const compactPlate = (p) => p.toUpperCase().replace(/\s+/g, '');

// Opens the add dialog, looks `plate` up and presses "Add to garage", whose call `method path`
// (its read of the garage, or its write) is answered with `answer` once the function this
// resolves with is called.
async function heldAdd(page, plate, answer, method = 'GET', path = '/v1/sync') {
  await page.click('[data-act="add-open"]');
  bed.service.next('POST', '/v1/vehicles/lookup', { status: 200, body: { vehicle: FIESTA } });
  await lookUp(page, plate);
  const mark = bed.service.requests.length;
  const release = holdNext(bed.service, method, path, answer);
  await page.click('[data-act="add-confirm"]');
  await waitUntil(() => calls(bed.service, mark).includes(`${method} ${path}`), 'the add at the service');
  return release;
}

// What the user opens after closing the dialog of an add that waits on the service: each opens
// it and resolves with `untouched`, which checks that it is as the user left it (the add's
// answer having come), and `close`.
const OPENED_SINCE = {
  nothing: async () => ({ untouched: async () => {}, close: async () => {} }),
  'a new add dialog with its look-up under way': async (page) => {
    const release = holdNext(bed.service, 'POST', '/v1/vehicles/lookup', { status: 200, body: { vehicle: PLATES.KM19XYZ } });
    await page.click('[data-act="add-open"]');
    const mark = bed.service.requests.length;
    await page.fill('#add-reg', 'km19 xyz');
    await page.press('#add-reg', 'Enter');
    await page.waitForSelector('#add-reg:disabled');
    return {
      async untouched() {
        assert.deepEqual(await page.$eval('#add-reg', (e) => [e.value, e.disabled]), ['km19 xyz', true]);
        assert.equal(await state(page, 'S.addBusy'), true, 'its look-up is still under way');
        assert.equal(await page.$('.modal .err, .modal .found'), null);
        // A user who presses Enter again sends nothing more.
        await page.keyboard.press('Enter');
        release();
        await page.waitForSelector('.modal .found');
        assert.equal(await text(page, '.found b'), '2019 Volkswagen Golf Gte');
        assert.deepEqual(calls(bed.service, mark).filter((c) => c.includes('lookup')), ['POST /v1/vehicles/lookup']);
      },
      close: () => page.click('.modal [data-act="close-modal"]'),
    };
  },
  'the remove dialog': async (page) => {
    await page.click('[data-act="remove-vehicle"][data-id="phone-1"]');
    return {
      async untouched() {
        assert.equal(await text(page, '.modal h2'), 'Remove 2018 Ford Transit?');
        assert.ok(await page.$('.modal [data-act="confirm-remove"]'));
      },
      close: () => page.click('.modal [data-act="close-modal"]'),
    };
  },
};

// The new add dialog's plate is typed into S.addReg too: an add that took it for its own would
// write KM19XYZ.
const LATE_ADDS = [
  { since: 'a new add dialog with its look-up under way', fails: true, plate: 'nn17 aaa' },
  { since: 'the remove dialog', fails: true, plate: 'nn17 bbb' },
  { since: 'nothing', fails: true, plate: 'nn17 ccc' },
  { since: 'a new add dialog with its look-up under way', fails: false, plate: 'nn17 ddd' },
  { since: 'the remove dialog', fails: false, plate: 'nn17 eee' },
  { since: 'nothing', fails: false, plate: 'nn17 fff' },
];

test('a slow add reaches only its own dialog: closed or replaced, its failure is said in a toast', async () => {
  const email = 'late-add@example.com';
  const { page, problems } = await openSignedIn(email, [PHONE_VAN]);
  await goTo(page, 'garage');
  await page.waitForSelector('.garage-bar');
  const toastLog = () => page.evaluate(() => window.__toastLog.slice());
  await watchToasts(page);
  for (const c of LATE_ADDS) {
    const what = `${c.fails ? 'a failure' : 'a success'} with ${c.since} open`;
    const release = await heldAdd(page, c.plate, c.fails ? SYNC_DOWN : passThrough(email));
    await page.keyboard.press('Escape');
    await page.waitForSelector('.modal', { state: 'detached' });
    const since = await OPENED_SINCE[c.since](page);
    const names = await cardNames(page);
    const seen = (await toastLog()).length;
    const mark = bed.service.requests.length;
    release();
    // The answer has come once it has said something.
    await page.waitForFunction((n) => window.__toastLog.length > n, seen);
    const said = (await toastLog()).slice(seen);
    if (c.fails) {
      assert.ok(!calls(bed.service, mark).includes('PUT /v1/sync/vehicles'), what);
      assert.deepEqual(await cardNames(page), names, what);
      // A dialog the user closed never comes back by itself.
      assert.deepEqual(said, ['bad: 2017 Ford Fiesta was not added to your garage: Sync is unavailable.'], what);
      if (c.since === 'nothing') assert.equal(await page.$('.modal'), null, what);
    } else {
      // The toast comes with the list and the cards drawn from it.
      assert.deepEqual(said, ['ok: 2017 Ford Fiesta added to your garage.'], what);
      const added = bed.service.state.users.get(email).sync.vehicles.data.at(-1);
      assert.equal(added.registration, compactPlate(c.plate), `${what}: the plate of its own dialog`);
      assert.equal(await stored(page, 'fx.activeVehicle'), added.id, what);
      assert.deepEqual(await cardNames(page), [...names, '2017 Ford Fiesta'], what);
      if (c.since === 'nothing') assert.equal(await page.$('.modal'), null, what);
    }
    await since.untouched();
    await since.close();
    await page.waitForSelector('.modal', { state: 'detached' });
  }
  assert.deepEqual(problems.list(), []);
  await page.close();
});

// A refresh pressed while an add or a remove waits on its write: the refresh's answer, read or
// failed before that write, lacks the change, and the page keeps the list it wrote. (The write is
// held, not the read: Chromium holds a second read of one address behind the first.)
const applyWrite = (email) => (r) => {
  bed.service.state.users.get(email).sync.vehicles = { data: r.body.data };
  return { status: 200, body: { ok: true } };
};
const WAITING = {
  add: async (page, email) => {
    const release = await heldAdd(page, 'nn17 ggg', applyWrite(email), 'PUT', '/v1/sync/vehicles');
    await page.keyboard.press('Escape');
    await page.waitForSelector('.modal', { state: 'detached' });
    return release;
  },
  remove: async (page, email) => {
    const mark = bed.service.requests.length;
    const release = holdNext(bed.service, 'PUT', '/v1/sync/vehicles', applyWrite(email));
    await page.click('[data-act="remove-vehicle"][data-id="phone-2"]');
    await page.click('[data-act="confirm-remove"]');
    await waitUntil(() => calls(bed.service, mark).includes('PUT /v1/sync/vehicles'), 'the remove at the service');
    return release;
  },
};
const WIFES_CAR = { ...PHONE_VAN, id: 'phone-2', registration: 'YX21ABC', nickname: "Wife's car" };
const BEFORE = { status: 200, body: { vehicles: { data: [PHONE_VAN, WIFES_CAR] } } };
const REFRESH_OVERTAKEN = [
  { waiting: 'add', refresh: BEFORE, after: ['2018 Ford Transit', "Wife's car", '2017 Ford Fiesta'] },
  { waiting: 'add', refresh: SYNC_DOWN, after: ['2018 Ford Transit', "Wife's car", '2017 Ford Fiesta'] },
  { waiting: 'remove', refresh: BEFORE, after: ['2018 Ford Transit'] },
  { waiting: 'remove', refresh: SYNC_DOWN, after: ['2018 Ford Transit'] },
];

test('a refresh overtaken by an add or a remove does not bring back the list from before it', async () => {
  const email = 'overtaken@example.com';
  const { page, problems } = await openSignedIn(email);
  await goTo(page, 'garage');
  await page.waitForSelector('.garage-bar');
  for (const c of REFRESH_OVERTAKEN) {
    const what = `${c.waiting}, the refresh answering ${c.refresh.status}`;
    bed.service.state.users.get(email).sync = { vehicles: { data: [PHONE_VAN, WIFES_CAR] } };
    await page.click('[data-act="garage-refresh"]');
    await waitState(page, 'S.garage !== null && S.garage.length === 2 && !S.garageBusy');
    const releaseChange = await WAITING[c.waiting](page, email);
    const mark = bed.service.requests.length;
    const releaseRefresh = holdNext(bed.service, 'GET', '/v1/sync', c.refresh);
    await page.click('[data-act="garage-refresh"]');
    await waitUntil(() => calls(bed.service, mark).includes('GET /v1/sync'), 'the refresh at the service');
    releaseChange();
    await page.waitForFunction((n) => document.querySelectorAll('.vcard').length === n, c.after.length);
    releaseRefresh();
    await waitState(page, '!S.garageBusy');
    assert.deepEqual(await cardNames(page), c.after, what);
    assert.equal(bed.service.state.users.get(email).sync.vehicles.data.length, c.after.length, what);
  }
  assert.deepEqual(problems.list(), []);
  await page.close();
});

// Each change writes the whole list it read: a second change pressed while the first waits on
// its write must read the list after that write, or it writes the first one's vehicle back.
const BACK_TO_BACK = [
  { name: 'two removes', second: 'remove', after: [] },
  { name: 'a remove, then an add', second: 'add', after: ['2018 Ford Transit', '2017 Ford Fiesta'] },
];

for (const c of BACK_TO_BACK) {
  test(`${c.name} pressed one after the other both hold`, async () => {
    const email = `back-to-back-${c.second}@example.com`;
    const { page, problems } = await openSignedIn(email, [PHONE_VAN, WIFES_CAR]);
    await goTo(page, 'garage');
    await page.waitForSelector('.garage-bar');
    // The first removes the wife's car and waits on its write.
    const release = await WAITING.remove(page, email);
    const mark = bed.service.requests.length;
    if (c.second === 'remove') {
      await page.click('[data-act="remove-vehicle"][data-id="phone-1"]');
      await page.click('[data-act="confirm-remove"]');
    } else {
      await page.click('[data-act="add-open"]');
      bed.service.next('POST', '/v1/vehicles/lookup', { status: 200, body: { vehicle: FIESTA } });
      await lookUp(page, 'nn17 ggg');
      await page.click('.modal [data-act="add-confirm"]');
    }
    release();
    await page.waitForFunction((n) => document.querySelectorAll('.vcard').length === n && !document.querySelector('.modal'), c.after.length);
    await waitUntil(() => calls(bed.service, mark).filter((x) => x === 'PUT /v1/sync/vehicles').length === 1, 'the second write');
    assert.deepEqual(await cardNames(page), c.after);
    assert.deepEqual(bed.service.state.users.get(email).sync.vehicles.data.map(vehicleName), c.after);
    assert.deepEqual(problems.list(), []);
    await page.close();
  });
}

test('names and plates of several hundred characters stay inside their cards, toasts and dialogs at 1000 x 660', async () => {
  const email = 'long@example.com';
  const name = longWord(500, 'Ford Transit Custom Limited ');
  const vehicles = [
    { ...PHONE_VAN, id: 'long-plate', registration: longWord(400, 'AB12CDE') },
    { ...PHONE_VAN, id: 'long-name', nickname: longWord(400, 'N'), registration: 'LR68 KVM', fuel: longWord(300, 'Diesel'), engine: longWord(300, 'cc') },
    { ...PHONE_VAN, id: 'long-words', nickname: name, registration: longWord(300, 'K M ') },
  ];
  const { page, problems } = await openSignedIn(email, vehicles, { 'fx.activeVehicle': 'long-name' });
  await page.setViewportSize(SMALLEST);
  const toastSeen = await watchToasts(page);
  await goTo(page, 'garage');
  await page.waitForSelector('.vcard');
  assert.deepEqual(await outside(page, '.vcard', { within: '.vcard', scrolled: true }), []);
  assert.deepEqual(await sideways(page), []);
  assert.equal(await page.getAttribute('.vcard .plate', 'title'), vehicles[0].registration, 'a cut plate can still be read whole');

  // A look-up answered with a long make, model and registration: the result and the toast.
  const long = { ...PLATES.AB12CDE, registration: longWord(400, 'XY'), make: longWord(300, 'FORD'), model: longWord(300, 'TRANSIT ') };
  bed.service.next('POST', '/v1/vehicles/lookup', { status: 200, body: { vehicle: long } });
  await page.click('[data-act="add-open"]');
  await lookUp(page, 'XY');
  assert.deepEqual(await outside(page, '.modal', { within: '.modal' }), []);
  assert.deepEqual(await sideways(page), []);
  await page.click('[data-act="add-confirm"]');
  await page.waitForSelector('.modal', { state: 'detached' });
  await page.waitForSelector('.toast');
  assert.deepEqual(await outside(page, '.toast', { within: '.toast' }), []);
  assert.ok(await tallest(page, '.toast') < SMALLEST.height / 4, 'the toast covers a small part of the window');
  // Only the service's name is cut, its tooltip holding it whole; the page's own words show.
  assert.deepEqual(await cutOff(page, '.toast'), []);
  const added = await page.$eval('#toasts .toast:last-child > span', (e) => ({ text: e.textContent, name: e.querySelector('[title]')?.title ?? '' }));
  assert.match(added.text, /… added to your garage\.$/);
  assert.ok(added.name.length > 300 && added.name.startsWith(added.text.split('…')[0]), added.name);

  // The remove dialog names the vehicle; a long error from the service in a note and a toast.
  await page.click('[data-act="remove-vehicle"][data-id="long-words"]');
  assert.deepEqual(await outside(page, '.modal', { within: '.modal' }), []);
  bed.service.next('PUT', '/v1/sync/vehicles', { status: 500, body: { error: longWord(400, 'E') } });
  await page.click('[data-act="confirm-remove"]');
  await toastSeen('bad', `${longWord(119, 'E')}…`);
  assert.equal(await page.getAttribute('#toasts .toast.bad:last-child > span > [title]', 'title'), longWord(400, 'E'));
  bed.service.next('GET', '/v1/sync', { status: 500, body: { error: longWord(400, 'F') } });
  await page.click('[data-act="garage-refresh"]');
  await page.waitForSelector('.note');
  assert.deepEqual(await outside(page, '.note', { within: '.note', scrolled: true }), []);
  assert.deepEqual(await outside(page, '.toast', { within: '.toast' }), []);
  assert.deepEqual(await outside(page, '.vcard', { within: '.vcard', scrolled: true }), []);
  assert.deepEqual(await sideways(page), []);
  assert.deepEqual(problems.list(), []);
  await page.close();
});

// Each vehicle's card at the smallest window, as each in turn is the active one: its plate
// shows whole (the box holds its text and stands inside the card), and a long name is what
// gives way, cut with its whole text in its tooltip.
test('at 1000 x 660 the active vehicle keeps its plate whole and a long name gives way', async () => {
  const email = 'plates@example.com';
  const vehicles = [
    { ...PHONE_VAN, id: 'new-van', year: '2024', model: 'Transit Custom', registration: 'NEW1VAN' },
    { ...PHONE_VAN, id: 'long-name', nickname: 'Ford Transit Custom Limited Edition with the roof rack', registration: 'LR68 KVM' },
    { ...PHONE_VAN, id: 'short', nickname: 'Van', registration: 'AB12 CDE' },
  ];
  const { page, problems } = await openSignedIn(email, vehicles);
  await page.setViewportSize(SMALLEST);
  await goTo(page, 'garage');
  await page.waitForSelector('.vcard');
  for (const active of vehicles) {
    await page.click(`.vcard [data-act="set-active"][data-id="${active.id}"]`);
    await page.waitForSelector(`.vcard.active [data-id="${active.id}"]`);
    const cards = await page.$$eval('.vcard', (els) => els.map((card) => {
      const box = card.getBoundingClientRect();
      const plate = card.querySelector('.plate');
      const name = card.querySelector('.vcard-top b');
      const p = plate.getBoundingClientRect();
      return {
        plate: plate.textContent,
        plateHeld: plate.scrollWidth <= plate.clientWidth,
        plateInside: p.left >= box.left - 0.5 && p.right <= box.right + 0.5,
        name: name.textContent,
        nameCut: name.scrollWidth > name.clientWidth,
        tooltip: name.title,
      };
    }));
    for (const c of cards) {
      const what = `${c.plate} with ${active.id} active`;
      assert.ok(c.plateHeld && c.plateInside, `${what}: the plate shows whole inside its card`);
      if (c.nameCut) assert.equal(c.tooltip, c.name, `${what}: a cut name is whole in its tooltip`);
    }
    assert.deepEqual(await cutOff(page, '.vcard .plate, .vcard .badge'), [], active.id);
    assert.deepEqual(await outside(page, '.vcard', { within: '.vcard' }), [], active.id);
    assert.ok(cards.find((c) => c.name === vehicles[1].nickname).nameCut, 'the long name is the one cut');
  }
  assert.deepEqual(problems.list(), []);
  await page.close();
});
