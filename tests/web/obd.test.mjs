import test from 'node:test';
import assert from 'node:assert/strict';
import { Session } from '../../web/js/elm.js';
import { PIDS, CATEGORIES, FUEL_TYPES, decodePid, splitMulti, convert, fmt, bitmapPids } from '../../web/js/obd.js';
import { ScriptedAdapter } from './scripted-adapter.mjs';

const b = (s) => s.split(' ').filter(Boolean).map((x) => parseInt(x, 16));
const near = (a, e) => Math.abs(a - e) < 1e-9;

// Every row with a hand-made reply of its J1979 data length: [PID, data, value or parts].
const ROWS = [
  [0x04, 'FF', 100], [0x05, '7B', 83], [0x06, '80', 0], [0x07, '00', -100], [0x08, 'FF', 99.21875], [0x09, '40', -50],
  [0x0a, '64', 300], [0x0b, '65', 101], [0x0c, '1A F8', 1726], [0x0d, '3C', 60], [0x0e, '90', 8], [0x0f, '46', 30],
  [0x10, '01 F4', 5], [0x11, '33', 20], [0x1f, '01 2C', 300], [0x21, '00 B8', 184], [0x22, '03 E8', 79], [0x23, '0C 80', 32000],
  [0x2c, '66', 40], [0x2d, 'C0', 50], [0x2e, '00', 0], [0x2f, '9E', 15800 / 255], [0x30, '25', 37], [0x31, '08 5C', 2140],
  [0x33, '65', 101], [0x3c, '11 94', 410], [0x3d, '01 90', 0], [0x3e, '00 00', -40], [0x3f, '27 10', 960],
  [0x42, '37 6E', 14.19], [0x43, '00 FF', 100], [0x44, '80 00', 1], [0x45, '80', 12800 / 255], [0x46, '5C', 52],
  [0x47, '00', 0], [0x49, 'FF', 100], [0x4a, '33', 20], [0x4c, '66', 40], [0x4d, '01 38', 312], [0x4e, '11 3F', 4415],
  [0x51, '04', 4], [0x52, '33', 20], [0x59, '0F A0', 40000], [0x5a, 'FF', 100], [0x5b, '80', 12800 / 255], [0x5c, '7B', 83],
  [0x5d, '69 00', 0], [0x5e, '00 C8', 10], [0x61, 'AF', 50], [0x62, '7D', 0], [0x63, '01 81', 385],
  [0x6b, '0F 5A 50 46 3C', { 'B1 S1': 50, 'B1 S2': 40, 'B2 S1': 30, 'B2 S2': 20 }],
  [0x70, '0F 0C 80 19 00 06 40 0C 80 08', { Actual: 200, Wanted: 100, 'Actual B': 100, 'Wanted B': 50 }],
  [0x73, '03 27 10 4E 20', { 'Bank 1': 100, 'Bank 2': 200 }],
  [0x7a, '07 FF 9C 28 3C 27 10', { Difference: -1, Inlet: 103, Outlet: 100 }],
  [0x7b, '01 00 64 00 00 00 00', { Difference: 1 }],
  [0x7c, '0F 11 94 10 68 01 90 00 00', { Inlet: 410, Outlet: 380, 'Inlet B2': 0, 'Outlet B2': -40 }],
  [0x8b, '73 03 7A 01 9C 01 E6', 'Regenerating now: Yes · Type: Active · Regen trigger level: 48% · Average time between: 412 min · Average distance between: 486 km'],
  [0x9d, '01 F4 12 34', 10], [0x9e, '03 E8', 200], [0xa4, '02 30 00 00', 3], [0xa6, '00 12 1A 74', 118642],
];

test('PIDS: every row, its data length and its decoder, against hand-made replies', async (t) => {
  assert.deepEqual([...PIDS.keys()], ROWS.map(([pid]) => pid));
  for (const [pid, hexData, want] of ROWS) {
    await t.test(`PID ${pid.toString(16).toUpperCase()}`, () => {
      const data = b(hexData);
      const row = PIDS.get(pid);
      assert.equal(row.len, data.length, 'data length');
      assert.ok(Object.hasOwn(CATEGORIES, row.cat));
      assert.match(row.unit, /^(%|C|kPa|kPa_s|rpm|kmh|deg|g\/s|s|km|min|V|Nm|L\/h|kg\/h|)$/);
      const v = decodePid(pid, data);
      if (typeof want === 'number') assert.ok(near(v.value, want), `${v.value} != ${want}`);
      else if (typeof want === 'string') assert.equal(v.text, want);
      else { assert.deepEqual(v.parts, want); assert.equal(v.value, Object.values(want)[0]); }
      assert.equal(decodePid(pid, data.slice(0, -1)), null, 'one byte short');
      assert.deepEqual(decodePid(pid, [...data, 0x55]), v, 'bytes beyond the length are ignored');
      // One wrong length would shift the PID after it in a multi-PID reply.
      assert.deepEqual([...splitMulti([0x41, pid, ...data, 0x20, 0x80, 0, 0, 1])], [[pid, data], [0x20, [0x80, 0, 0, 1]]]);
    });
  }
});

test('decodePid edge cases', () => {
  const cases = [
    [0x0c, '1A F8', { value: 1726, text: undefined }],
    [0x0c, '1A', null],
    [0x05, '7B', { value: 83, text: undefined }],
    [0x99, '01', null],
    [0x0c, '', null],
    [0x51, '04', { value: 4, text: 'Diesel' }],
    [0x51, '1F', { value: 31, text: 'Type 31' }],
    [0x51, '16', { value: 22, text: 'Hybrid regenerative' }],
    [0xa4, '02 30 00 00', { value: 3, text: undefined }],
    [0xa4, '00 30 00 00', null],
    [0x70, '03 0C 80 19 00 00 00 00 00 08', { value: 200, parts: { Actual: 200, Wanted: 100 } }],
    [0x70, '00 0C 80 19 00 00 00 00 00 08', { value: NaN, parts: {} }],
    [0x70, '03 0C 80 19 00 00 00 00 00', null],
    [0x8b, '00 03 7A 01 9C 01 E6', { parts: {}, text: 'No data' }],
    [0x8b, '01 00 00 00 00 00 00', { parts: { 'Regenerating now': 'No' }, text: 'Regenerating now: No' }],
    [0x8b, '02 00 00 00 00 00 00', { parts: { Type: 'Passive' }, text: 'Type: Passive' }],
  ];
  for (const [pid, data, want] of cases) assert.deepEqual(decodePid(pid, b(data)), want, `${pid} ${data}`);
  assert.equal(decodePid(0x0c, undefined), null);
  assert.equal(FUEL_TYPES[0], 'Not available');
  assert.deepEqual(Object.keys(CATEGORIES), ['engine', 'fuel', 'air', 'exhaust', 'diesel', 'vehicle', 'electrical', 'status']);
});

test('splitMulti', () => {
  const cases = [
    ['41 0C 1A F8 0D 3C', undefined, [[0x0c, '1A F8'], [0x0d, '3C']]],
    ['41 0C 1A F8 99 01', undefined, [[0x0c, '1A F8']]],
    ['41 00 BE 3F A8 13', undefined, [[0x00, 'BE 3F A8 13']]],
    ['41 0C 1A', undefined, []],
    ['7F 01 12', undefined, []],
    ['41 0C 1A F8 0C 1B 00', undefined, [[0x0c, '1B 00']]],
    ['41 70 03 0C 80 19 00 00 00 00 00 08 7A 07 00 3C 28 78 28 3C', undefined, [[0x70, '03 0C 80 19 00 00 00 00 00 08'], [0x7a, '07 00 3C 28 78 28 3C']]],
    ['41 20 80 00 00 01 0D 3C', undefined, [[0x20, '80 00 00 01'], [0x0d, '3C']]],
    ['42 0C 1A F8', 0x42, [[0x0c, '1A F8']]],
    ['42 0C 1A F8', undefined, []],
    ['', undefined, []],
  ];
  for (const [data, sid, want] of cases) {
    const got = splitMulti(b(data), sid);
    assert.ok(got instanceof Map);
    assert.deepEqual([...got], want.map(([p, d]) => [p, b(d)]), data);
  }
});

test('convert', () => {
  const mph = { speed: 'mph', temp: 'F', pressure: 'psi' };
  const cases = [
    [100, 'C', { temp: 'F' }, 212, '°F'],
    [100, 'C', { temp: 'C' }, 100, '°C'],
    [250, 'kPa', { pressure: 'bar' }, 2.5, 'bar'],
    [100, 'kPa', mph, 14.5038, 'psi'],
    [250, 'kPa', { pressure: 'kPa' }, 250, 'kPa'],
    [1.5, 'kPa_s', { pressure: 'bar' }, 15, 'mbar'],
    [10, 'kPa_s', mph, 1.45038, 'psi'],
    [1.5, 'kPa_s', {}, 1.5, 'kPa'],
    [50, 'km', { speed: 'mph' }, 31.06855, 'miles'],
    [50, 'km', { speed: 'kmh' }, 50, 'km'],
    [100, 'kmh', mph, 62.1371, 'mph'],
    [100, 'kmh', {}, 100, 'km/h'],
    [25.4, 'mm', mph, 1, 'in'],
    [25.4, 'mm', { speed: 'kmh' }, 25.4, 'mm'],
    [12, 'deg', mph, 12, '°'],
    [2210, 'rpm', mph, 2210, 'rpm'],
    [4, '', mph, 4, ''],
    [10, 'L/h', undefined, 10, 'L/h'],
  ];
  for (const [value, unit, units, v, u] of cases) {
    const got = convert(value, unit, units);
    assert.ok(near(got.value, v), `${value} ${unit}: ${got.value}`);
    assert.equal(got.unit, u);
  }
  assert.deepEqual(convert(NaN, 'C', { temp: 'F' }), { value: NaN, unit: 'C' });
  assert.deepEqual(convert('x', 'kmh', { speed: 'mph' }), { value: 'x', unit: 'kmh' });
  assert.deepEqual(convert(undefined, 'km', {}), { value: undefined, unit: 'km' });
});

test('fmt', () => {
  const cases = [
    [2210, 'rpm', '2,210'], [12.64, 'V', '12.6'], [0.704, 'V', '0.7'], [1.256, 'bar', '1.26'], [1, 'bar', '1.0'],
    [45, '%', '45.0'], [104.6, '°C', '105'], [1234567, 'km', '1,234,567'], [undefined, '%', '–'], [NaN, 'V', '–'],
    ['12', 'V', '–'], [null, 'rpm', '–'], [0.25, '', '0.25'], [9.999, 'V', '10.0'], [99.96, '%', '100.0'],
    [-40, '°C', '-40.0'], [-1234.5, 'km', '-1,235'], [0.05, '%', '0.1'], [2.5, 'rpm', '3'], [-2.5, 'rpm', '-3'],
    [-0.04, '%', '0.0'], [-0.001, 'V', '0.0'], [-0.4, 'rpm', '0'], [-0, 'kPa', '0.0'], [-0.04, '°C', '0.0'], [-120.3, '°C', '-120'],
  ];
  for (const [value, unit, want] of cases) assert.equal(fmt(value, unit), want, `${value} ${unit}`);
});

test('livePids', () => {
  const s = new Session(new ScriptedAdapter());
  s.supported = new Set([0x01, 0x04, 0x05, 0x20, 0x0c, 0x99, 0x02, 0x40, 0x8b]);
  assert.deepEqual(s.livePids(), [0x04, 0x05, 0x0c, 0x8b]);
});

test('bitmapPids', () => {
  assert.deepEqual(bitmapPids(0x00, b('BE 3F A8 13')), [1, 3, 4, 5, 6, 7, 0x0b, 0x0c, 0x0d, 0x0e, 0x0f, 0x10, 0x11, 0x13, 0x15, 0x1c, 0x1f, 0x20]);
  assert.deepEqual(bitmapPids(0x20, b('80 00 00 01')), [0x21, 0x40]);
  assert.deepEqual(bitmapPids(0xa0, b('04')), [0xa6]);
  assert.deepEqual(bitmapPids(0x40, []), []);
});

// A CAN car: 7E8 answers the first six PIDs in two frames, the gearbox 7E9 also answers 0D.
const SIX = '010C0D05041011';
const SIX_REPLY = '7E8 10 0F 41 0C 1A F8 0D 3C\r7E9 03 41 0D 3D AA AA AA AA\r7E8 21 05 7B 04 FF 10 01 F4\r7E8 22 11 33 AA AA AA AA AA\r\r>';
const PIDS8 = [0x0c, 0x0d, 0x05, 0x04, 0x10, 0x11, 0x0b, 0x0f];
const VALUES8 = [[0x0c, 1726], [0x0d, 60], [0x05, 83], [0x04, 100], [0x10, 5], [0x11, 20], [0x0b, 101], [0x0f, 30]];
const SINGLE_CAN = { '010C': '7E8 04 41 0C 1A F8 AA AA AA\r\r>', '010D': '7E8 03 41 0D 3C AA AA AA AA\r7E9 03 41 0D 3D AA AA AA AA\r\r>', '0105': '7E8 03 41 05 7B AA AA AA AA\r\r>', '0104': '7E8 03 41 04 FF AA AA AA AA\r\r>', '0110': '7E8 04 41 10 01 F4 AA AA AA\r\r>', '0111': '7E8 03 41 11 33 AA AA AA AA\r\r>', '010B': '7E8 03 41 0B 65 AA AA AA AA\r\r>', '010F': '7E8 03 41 0F 46 AA AA AA AA\r\r>' };
const values = (m) => [...m].map(([pid, v]) => [pid, v.value]);

test('readPids', async (t) => {
  // [name, proto, script, pids, requests, values, multiOk after, error]
  const cases = [
    ['eight PIDs on CAN: two requests', '6', { [SIX]: SIX_REPLY, '010B0F': '7E8 05 41 0B 65 0F 46 AA AA\r\r>' }, PIDS8, [SIX, '010B0F'], VALUES8, true],
    ['eight PIDs on protocol 3: eight requests', '3', { '010C': '48 6B 10 41 0C 1A F8 C5\r\r>', '010D': '48 6B 10 41 0D 3C C5\r\r>', '0105': '48 6B 10 41 05 7B C5\r\r>', '0104': '48 6B 10 41 04 FF C5\r\r>', '0110': '48 6B 10 41 10 01 F4 C5\r\r>', '0111': '48 6B 10 41 11 33 C5\r\r>', '010B': '48 6B 10 41 0B 65 C5\r\r>', '010F': '48 6B 10 41 0F 46 C5\r\r>' }, PIDS8,
      ['010C', '010D', '0105', '0104', '0110', '0111', '010B', '010F'], VALUES8, true],
    ['a refusal turns multi-PID off and the same call completes', '6', { [SIX]: '7E8 03 7F 01 12 AA AA AA AA\r\r>', ...SINGLE_CAN }, PIDS8,
      [SIX, '010C', '010D', '0105', '0104', '0110', '0111', '010B', '010F'], VALUES8, false],
    // A request that fails leaves its own PIDs unanswered and no other; those of a group that
    // failed by its reply are asked alone, and grouping stays on.
    ['an error line to the second group: the first group\'s PIDs are kept', '6', { [SIX]: SIX_REPLY, '010B0F': 'CAN ERROR\r\r>' }, PIDS8,
      [SIX, '010B0F', '010B', '010F'], VALUES8.slice(0, 6), true],
    ['no answer in time to the first group: the second is read, its PIDs not asked alone', '6', { [SIX]: new Error('No reply from the adapter.'), '010B0F': '7E8 05 41 0B 65 0F 46 AA AA\r\r>' }, PIDS8,
      [SIX, '010B0F'], VALUES8.slice(6), true],
    ['a read in which nothing answered and a request failed fails with that failure', '6', { [SIX]: new Error('No reply from the adapter.') }, PIDS8,
      [SIX, '010B0F', '010B', '010F'], null, true, 'No reply from the adapter.'],
    ['NO DATA to a group: its PIDs are asked alone, and multi-PID stays on when they answer in no form', '6', { [SIX]: SIX_REPLY, '010B0F': 'NO DATA\r\r>' }, PIDS8, [SIX, '010B0F', '010B', '010F'], VALUES8.slice(0, 6), true],
    ['two ECUs answering one PID: the first message counts', '6', { '010D': '7E9 03 41 0D 3D AA AA AA AA\r7E8 03 41 0D 3C AA AA AA AA\r\r>' }, [0x0d], ['010D'], [[0x0d, 61]], true],
    ['PIDs without a row are never asked for', '6', { '010C': SINGLE_CAN['010C'] }, [0x99, 0x0c, 0x00], ['010C'], [[0x0c, 1726]], true],
    // A value the request did not ask for may be a late answer's: it is not this read's.
    ['a PID the reply carries unasked is not taken', '6', { '010D': '7E8 06 41 0D 3C 0C 1A F8 AA\r\r>' }, [0x0d], ['010D'], [[0x0d, 60]], true],
    ['an ECU-less protocol reads one PID a request', null, { '010C': SINGLE_CAN['010C'], '010D': SINGLE_CAN['010D'] }, [0x0c, 0x0d], ['010C', '010D'], [[0x0c, 1726], [0x0d, 60]], true],
  ];
  for (const [name, proto, script, pids, requests, want, multiOk, error] of cases) {
    await t.test(name, async () => {
      const a = new ScriptedAdapter(script, 'NO DATA\r\r>');
      const s = new Session(a);
      s.proto = proto;
      if (error) await assert.rejects(s.readPids(pids), { message: error });
      else assert.deepEqual(values(await s.readPids(pids)), want);
      assert.deepEqual(a.commands, requests);
      assert.ok(a.sent.every(([, ms]) => ms === 2500));
      assert.equal(s.multiOk, multiOk);
    });
  }
  await t.test('after the fall-back the session stays on one PID a request', async () => {
    const a = new ScriptedAdapter({ [SIX]: '7E8 03 7F 01 12 AA AA AA AA\r\r>', ...SINGLE_CAN }, 'NO DATA\r\r>');
    const s = new Session(a);
    s.proto = '6';
    await s.readPids(PIDS8);
    a.sent.length = 0;
    assert.deepEqual(values(await s.readPids([0x0c, 0x0d])), [[0x0c, 1726], [0x0d, 60]]);
    assert.deepEqual(a.commands, ['010C', '010D']);
  });
});
