// The Session against cars with the habits of real ECUs (tests/web/fake-car.mjs):
// what the user gets from each form of answer, the live values and what they cost
// in requests, the VIN, the calibration ids and the verification numbers.
import test from 'node:test';
import assert from 'node:assert/strict';
import { Session } from '../../web/js/elm.js';
import { FakeCar } from './fake-car.mjs';

// An engine ECU and the values its bytes stand for.
const ENGINE = { 0x0c: [0x1a, 0xf8], 0x0d: [0x3c], 0x05: [0x7b], 0x04: [0xff], 0x10: [0x01, 0xf4], 0x11: [0x33], 0x0b: [0x65], 0x0f: [0x46] };
const PIDS8 = [0x0c, 0x0d, 0x05, 0x04, 0x10, 0x11, 0x0b, 0x0f];
const VALUES = { 0x0c: 1726, 0x0d: 60, 0x05: 83, 0x04: 100, 0x10: 5, 0x11: 20, 0x0b: 101, 0x0f: 30 };
const SIX = '010C0D05041011';
const SINGLES = PIDS8.map((p) => '01' + p.toString(16).toUpperCase().padStart(2, '0'));

async function connect(options) {
  const car = new FakeCar({ ecus: { [options.proto === '3' ? '10' : '7E8']: ENGINE }, ...options });
  const s = new Session(car);
  await s.init();
  return { car, s };
}

// One read: the values it gave, by PID, and the Mode 01 requests it cost.
async function read(car, s, pids) {
  const before = car.requests.length;
  const got = await s.readPids(pids);
  return { values: Object.fromEntries([...got].map(([pid, v]) => [pid, v.value])), requests: car.requests.slice(before) };
}

const without = (...pids) => Object.fromEntries(Object.entries(VALUES).filter(([p]) => !pids.includes(Number(p))));

test('live values from each form of answer, and the requests they cost', async (t) => {
  const fallBack = [SIX, ...SINGLES.slice(0, 6)];
  // [name, car, values of every read, requests of the first read, of the second, multi-PID still on]
  const cases = [
    ['six PIDs a request, multi-frame answers padded with AA', {}, VALUES, [SIX, '010B0F'], [SIX, '010B0F'], true],
    ['six PIDs a request, frames cut to their length', { pad: null }, VALUES, [SIX, '010B0F'], [SIX, '010B0F'], true],
    ['six PIDs a request, padded with 55', { pad: 0x55 }, VALUES, [SIX, '010B0F'], [SIX, '010B0F'], true],
    ['NO DATA to several PIDs while each answers alone', { multi: 'nodata' }, VALUES, [...fallBack, '010B', '010F'], SINGLES, false],
    ['a refusal (7F 01 12) of several PIDs', { multi: 'refuse' }, VALUES, [...fallBack, '010B', '010F'], SINGLES, false],
    ['only the first PID of a request answered', { multi: 'first' }, VALUES, [SIX, ...SINGLES.slice(1)], SINGLES, false],
    ['only the PIDs that fit one frame answered', { multi: 'oneFrame' }, VALUES, [SIX, ...SINGLES.slice(2)], SINGLES, false],
    // A message that lost frames gives no PID, not even those in the frame that came.
    ['a multi-frame answer cut to its first frame', { multi: 'firstFrame' }, VALUES, [SIX, ...SINGLES], SINGLES, false],
    ['a listed PID that never answers sits out the next read', { silent: [0x05] }, without(0x05), [SIX, '0105', '010B0F'], ['010C0D0410110B', '010F'], true],
    ['a car that answers nothing costs nothing on the next read', { silent: PIDS8 }, {}, [SIX, ...SINGLES.slice(0, 6), '010B0F', '010B', '010F'], [], true],
    ['ISO 9141-2: one PID a request', { proto: '3' }, VALUES, SINGLES, SINGLES, true],
    ['ISO 9141-2: a listed PID that never answers sits out the next read', { proto: '3', silent: [0x05] }, without(0x05), SINGLES, SINGLES.filter((c) => c !== '0105'), true],
  ];
  for (const [name, options, values, first, second, multiOk] of cases) {
    await t.test(name, async () => {
      const { car, s } = await connect(options);
      const one = await read(car, s, PIDS8);
      assert.deepEqual(one.values, values);
      assert.deepEqual(one.requests, first);
      const two = await read(car, s, PIDS8);
      assert.deepEqual(two.values, values);
      assert.deepEqual(two.requests, second);
      assert.equal(s.multiOk, multiOk);
    });
  }
});

test('a car that takes six PIDs a request keeps one request per cycle of six', async () => {
  const { car, s } = await connect({});
  const six = PIDS8.slice(0, 6);
  for (let cycle = 0; cycle < 20; cycle++) {
    const { values, requests } = await read(car, s, six);
    assert.deepEqual(requests, [SIX], `cycle ${cycle}`);
    assert.deepEqual(values, Object.fromEntries(six.map((p) => [p, VALUES[p]])));
  }
});

test('a PID that answers in no form is rarely asked again, and is heard once it answers', async () => {
  const { car, s } = await connect({ silent: [0x05] });
  let asked = 0;
  for (let cycle = 0; cycle < 100; cycle++) {
    const { values, requests } = await read(car, s, PIDS8);
    assert.deepEqual(values, without(0x05));
    if (requests.includes('0105')) asked++;
    assert.ok(requests.length <= 3, `cycle ${cycle}: ${requests}`);
  }
  assert.ok(asked <= 8, `asked alone in ${asked} of 100 cycles`);
  car.silent.clear();
  let cycles = 0;
  while (!(await read(car, s, PIDS8)).values[0x05]) assert.ok(++cycles <= 33, 'the PID is asked again within 33 cycles');
  assert.deepEqual((await read(car, s, PIDS8)).requests, [SIX, '010B0F']);
});

// Whether any of the requests asks for the PID.
const asks = (requests, pid) => requests.some((r) => r.slice(2).match(/../g).includes(pid));

test('a PID heard again starts its back-off afresh when it falls silent once more', async () => {
  const { car, s } = await connect({ silent: [0x05] });
  // Long silent: it now sits out the longest stretch.
  for (let cycle = 0; cycle < 100; cycle++) await read(car, s, PIDS8);
  car.silent.clear();
  let cycles = 0;
  while (!(await read(car, s, PIDS8)).values[0x05]) assert.ok(++cycles <= 33, 'the PID is asked again within 33 cycles');
  car.silent.add(0x05);
  // Asked and silent, then out for one read only, then asked again.
  const seen = [];
  for (let cycle = 0; cycle < 3; cycle++) seen.push(asks((await read(car, s, PIDS8)).requests, '05'));
  assert.deepEqual(seen, [true, false, true]);
});

test('the first reads of a car that answers several PIDs with NO DATA', async () => {
  // The fuel type, odometer and distance since clearing are read together after connecting.
  const ecus = { '7E8': { ...ENGINE, 0x31: [0x08, 0x5c], 0x51: [0x04], 0xa6: [0x00, 0x12, 0x1a, 0x74] } };
  const { car, s } = await connect({ ecus, multi: 'nodata' });
  const { values, requests } = await read(car, s, [0x51, 0xa6, 0x31]);
  assert.deepEqual(values, { 0x51: 4, 0xa6: 118642, 0x31: 2140 });
  assert.deepEqual(requests, ['0151A631', '0151', '01A6', '0131']);
  assert.equal(s.multiOk, false);
});

const VIN = 'WF0XXXTTGXKA00001';
const CVN = [0x6b, 0x1e, 0xc2, 0x0f];

test('vehicle information with and without the count byte', async (t) => {
  const one = { vin: VIN, calIds: ['KK31-12A650-DB'], cvns: [CVN], names: ['ECM-EngineControl'] };
  const two = { calIds: ['KK31-12A650-DB', 'KK31-14C204-AB'], cvns: [CVN, [0x01, 0x23, 0x45, 0x67]] };
  const seen = (ecu, i) => ({
    vin: i.vin ?? null,
    calIds: (i.calIds ?? []).map((value) => ({ ecu, value })),
    cvns: (i.cvns ?? []).map((c) => ({ ecu, value: c.map((b) => b.toString(16).toUpperCase().padStart(2, '0')).join('') })),
    ecuNames: (i.names ?? []).map((value) => ({ ecu, value })),
  });
  // [name, car, what the user sees]
  const cases = [
    ['CAN, with count bytes', { info: { '7E8': one } }, seen('7E8', one)],
    ['CAN, without count bytes', { info: { '7E8': one }, count: false }, seen('7E8', one)],
    ['CAN, without count bytes, frames cut to their length', { info: { '7E8': one }, count: false, pad: null }, seen('7E8', one)],
    ['CAN, two ids and two numbers, with count bytes', { info: { '7E8': two } }, seen('7E8', two)],
    // A first verification number that begins 01 looks like a count; the length says it is not.
    ['CAN, two ids and two numbers, without count bytes', { info: { '7E8': two }, count: false }, seen('7E8', two)],
    ['CAN, one number beginning 01, without count byte', { info: { '7E8': { cvns: [[0x01, 0x23, 0x45, 0x67]] } }, count: false }, seen('7E8', { cvns: [[0x01, 0x23, 0x45, 0x67]] })],
    ['ISO 9141-2, four bytes a frame', { proto: '3', info: { 10: one } }, seen('10', one)],
  ];
  for (const [name, options, want] of cases) {
    await t.test(name, async () => {
      const { s } = await connect(options);
      assert.deepEqual(await s.readVehicleInfo(), want);
    });
  }
});
