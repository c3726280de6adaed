import test from 'node:test';
import assert from 'node:assert/strict';
import { titleCase, makeName, fuelRaw, latestMileage, lookupYear, buildVehicle, vehicleName, vehicleFacts, samePlate } from '../../web/js/vehicles.js';

test('makes and models read as names', () => {
  for (const [fn, input, want] of [
    [makeName, 'BMW', 'BMW'],
    [makeName, 'MG', 'MG'],
    [makeName, 'VOLKSWAGEN', 'Volkswagen'],
    [makeName, '  ford  ', 'Ford'],
    [makeName, undefined, ''],
    [titleCase, 'MERCEDES-BENZ', 'Mercedes-Benz'],
    [titleCase, 'FOCUS ST-LINE X', 'Focus St-Line X'],
    [titleCase, 'GOLF_GTE 2DR', 'Golf_gte 2dr'],
    [titleCase, null, ''],
  ]) assert.equal(fn(input), want, `${fn.name}(${input})`);
});

test('fuelRaw tests the fuel words in order', () => {
  for (const [fuelType, want] of [
    ['DIESEL', 'Diesel'],
    ['HYBRID ELECTRIC', 'Hybrid'],
    ['ELECTRICITY', 'Electric'],
    ['PETROL/GAS', 'Petrol'],
    ['GAS BI-FUEL', 'LPG'],
    ['LPG', 'LPG'],
    ['', 'Unknown'],
    [undefined, 'Unknown'],
  ]) assert.equal(fuelRaw({ fuelType }), want, String(fuelType));
});

test('latestMileage takes the first MOT test that has a reading', () => {
  for (const [motTests, want] of [
    [[{ odometerValue: '' }, { odometerValue: '84,512' }, { odometerValue: '80000' }], 84512],
    [[{}, { odometerValue: 61234 }], 61234],
    [[{ odometerValue: 'unreadable' }, { odometerValue: '1000' }], 0],
    [[], 0],
    [undefined, 0],
  ]) assert.equal(latestMileage({ motTests }), want, JSON.stringify(motTests));
});

test('the year comes from the first date field that is set, and only as four digits', () => {
  for (const [r, year, display] of [
    [{ manufactureDate: '2018-06-01', yearOfManufacture: 2019 }, '2018', '2018'],
    [{ yearOfManufacture: 2019, registrationDate: '2020-01-01' }, '2019', '2019'],
    [{ registrationDate: '2021-09-01' }, '2021', '2021'],
    [{ manufactureDate: '06/2018' }, '', '06/2'],
    [{}, '', ''],
  ]) {
    assert.equal(lookupYear(r), display, JSON.stringify(r));
    assert.equal(buildVehicle('X1', r).year, year, JSON.stringify(r));
  }
});

test('buildVehicle writes the phone app record from a look-up', () => {
  const r = {
    registration: 'ab12 cde', make: 'FORD', model: 'TRANSIT CUSTOM', yearOfManufacture: 2019, engineSize: 1995,
    fuelType: 'DIESEL', vin: 'WF0XXX', motTests: [{ odometerValue: '84,512' }],
  };
  const v = buildVehicle('AB12 CDE', r);
  assert.deepEqual(Object.keys(v), ['id', 'nickname', 'registration', 'vin', 'make', 'model', 'year', 'engine', 'fuel',
    'drivetrain', 'transmission', 'mileage', 'mileageUpdated', 'notes', 'createdAt', 'serviceRecords', 'reminders',
    'replacedParts', 'faultHistory']);
  const { id, mileageUpdated, createdAt, ...rest } = v;
  assert.deepEqual(rest, {
    nickname: '', registration: 'AB12CDE', vin: 'WF0XXX', make: 'Ford', model: 'Transit Custom', year: '2019',
    engine: '1995cc', fuel: 'Diesel', drivetrain: '', transmission: '', mileage: 84512, notes: '',
    serviceRecords: [], reminders: [], replacedParts: [], faultHistory: [],
  });
  assert.match(mileageUpdated, /^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z$/);
  assert.equal(createdAt, mileageUpdated);
  assert.notEqual(buildVehicle('AB12 CDE', r).id, id);
  // Without a registration in the answer, the plate as typed; no engine size, no engine.
  const bare = buildVehicle(' kx 70\tabc ', { engineSize: 0 });
  assert.deepEqual([bare.registration, bare.engine, bare.vin, bare.make, bare.fuel, bare.mileage], ['KX70ABC', '', '', '', 'Unknown', 0]);
});

test('vehicleName and the facts shown for a vehicle', () => {
  for (const [v, name] of [
    [{ nickname: ' The van ', year: '2019', model: 'Transit' }, 'The van'],
    [{ nickname: '   ', year: '2019', make: '', model: 'Transit' }, '2019 Transit'],
    [{ registration: 'AB12CDE' }, 'AB12CDE'],
    [{}, 'Vehicle'],
  ]) assert.equal(vehicleName(v), name, JSON.stringify(v));
  assert.deepEqual(vehicleFacts({ fuel: 'Diesel', engine: '1995cc', mileage: 84512 }).map((f) => f.text), ['Diesel', '1995cc', '84,512']);
  assert.deepEqual(vehicleFacts({ fuel: 'Unknown', engine: '', mileage: 0 }), []);
  assert.ok(samePlate('ab12 cde', 'AB12CDE'));
  assert.ok(!samePlate('AB12CDF', 'AB12CDE'));
});
