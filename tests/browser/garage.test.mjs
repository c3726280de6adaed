// The Garage page against a loopback account service: sign-in gate, loading, adding
// by plate, the active vehicle, removing, and the failures on the way.
import test from 'node:test';
import assert from 'node:assert/strict';
import { useBrowser, text, texts, toasts } from '../support/browser.mjs';
import { stored, goTo, signIn, calls, gate } from '../support/account-bed.mjs';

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

  // The dialog closed during a look-up opens again with its result.
  const hold = gate();
  bed.service.next('POST', '/v1/vehicles/lookup', async (r) => {
    await hold.wait;
    return { status: 200, body: { vehicle: { registration: 'KM19XYZ', make: 'VOLKSWAGEN', model: 'GOLF GTE', yearOfManufacture: 2019, fuelType: '' } } };
  });
  await page.fill('#add-reg', 'km19 xyz');
  await page.click('[data-act="add-lookup"]');
  await page.waitForSelector('#add-reg:disabled');
  await page.click('.overlay', { position: { x: 5, y: 5 } });
  assert.equal(await page.$('.modal'), null);
  hold.open();
  await page.waitForSelector('.modal .found');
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
  await page.waitForFunction(() => [...document.querySelectorAll('.toast.bad')].some((t) => t.textContent.includes('read-only')));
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
  const hold = gate();
  bed.service.next('GET', '/v1/sync', async () => { await hold.wait; return { status: 200, body: {} }; });
  await goTo(page, 'garage');
  assert.equal(await text(page, '#page .card'), 'Loading your garage…');
  hold.open();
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
