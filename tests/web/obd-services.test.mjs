import test from 'node:test';
import assert from 'node:assert/strict';
import { Session } from '../../web/js/elm.js';
import { ScriptedAdapter } from './scripted-adapter.mjs';
import {
  dtcFromBytes, parseDtcs, describeCodeKind, parseStatus, joinMode9, parseVin,
  parseStrings, parseCvns, parseMonitors, scaleMonitor,
} from '../../web/js/obd.js';

const b = (s) => s.split(' ').filter(Boolean).map((x) => parseInt(x, 16));
const bytesOf = (text) => [...text].map((c) => c.charCodeAt(0));
const VIN = 'WF0XXXTTGXKA00001';
const REFUSED = 'The car refused to clear the codes. Turn the engine off (ignition on) and try again.';
const NO_CLEAR_ANSWER = "The car didn't answer the request to clear the codes. Check the ignition is on (engine off) and try again.";
const CAN_ERROR = "The car's network didn't respond as expected. Check the adapter is pushed fully into the socket.";

// Script entries are the reply lines an adapter prints for a command (echo on)
// or an Error to reject with; anything else is answered "NO DATA".
function session(script, proto = '6') {
  const replies = Object.fromEntries(Object.entries(script).map(([cmd, lines]) => [cmd,
    lines instanceof Error ? lines : [cmd, ...lines].join('\r') + '\r\r>']));
  const t = new ScriptedAdapter(replies, 'NO DATA\r\r>');
  const s = new Session(t);
  s.proto = proto;
  return { s, sent: t.sent };
}

test('fault codes from bytes and from one message', () => {
  const cases = [
    ['01 33', 'P0133'], ['44 01', 'C0401'], ['81 23', 'B0123'], ['C1 00', 'U0100'], ['F0 03', 'U3003'], ['24 63', 'P2463'],
  ];
  for (const [bytes, code] of cases) assert.equal(dtcFromBytes(...b(bytes)), code, bytes);

  const lists = [
    ['CAN: count byte, then pairs', '43 02 04 01 24 63', true, ['P0401', 'P2463']],
    ['CAN: no codes', '43 00', true, []],
    ['protocol 3: pairs from the second byte, 00 00 skipped', '43 04 01 00 00 00 00', false, ['P0401']],
    ['a last single byte is ignored', '47 02 99 01', false, ['P0299']],
  ];
  for (const [name, data, isCan, codes] of lists) assert.deepEqual(parseDtcs(b(data), isCan), codes, name);
});

test('kind of a code', () => {
  const PT = 'Powertrain';
  const cases = [
    ['P0401', PT, true, 'Emission controls'],
    ['P1234', PT, false, 'Fuel & air metering'],
    ['P2463', PT, true, 'Emission controls'],
    ['P3400', PT, true, 'Emission controls'],
    ['P3F00', PT, true, null],
    ['P3300', PT, false, 'Ignition & misfire'],
    ['P0D00', PT, true, null],
    ['U0100', 'Network', true, null],
    ['C0035', 'Chassis', true, null],
    ['B0001', 'Body', true, null],
    // Second character 2 is generic on powertrain codes only; B3, C3 and U3 are reserved.
    ['B2A00', 'Body', false, null],
    ['C2100', 'Chassis', false, null],
    ['U2100', 'Network', false, null],
    ['U3003', 'Network', false, null],
    ['C3400', 'Chassis', false, null],
    ['X0100', 'Unknown', true, null],
  ];
  for (const [code, system, generic, area] of cases) {
    assert.deepEqual(describeCodeKind(code), { system, generic, area }, code);
  }
});

test('readiness status of 82 0F EB 42', () => {
  const m = (name, complete, continuous = false) => ({ name, continuous, complete });
  assert.deepEqual(parseStatus(b('82 0F EB 42')), {
    mil: true,
    dtcCount: 2,
    diesel: true,
    monitors: [
      m('Misfire', true, true), m('Fuel system', true, true), m('Components', true, true),
      m('NMHC catalyst', true), m('NOx / SCR system', false), m('Boost pressure', true),
      m('Exhaust gas sensor', true), m('Particulate filter (DPF)', false), m('EGR / VVT system', true),
    ],
  });
  const spark = parseStatus(b('00 07 65 04'));
  assert.equal(spark.diesel, false);
  assert.deepEqual(spark.monitors.filter((x) => !x.continuous).map((x) => [x.name, x.complete]),
    [['Catalyst', true], ['Evaporative system', false], ['Oxygen sensor', true], ['Oxygen sensor heater', true]]);
});

test('Mode 09 payloads: VIN, calibration ids and verification numbers', () => {
  const canVin = [[0x49, 0x02, 0x01, ...bytesOf(VIN)]];
  const payload = [0, 0, 0, ...bytesOf(VIN)];
  const olderVin = [0, 1, 2, 3, 4].map((i) => [0x49, 0x02, i + 1, ...payload.slice(i * 4, i * 4 + 4)]);
  assert.equal(parseVin(joinMode9(canVin, true)), VIN);
  assert.equal(parseVin(joinMode9(olderVin, false)), VIN);
  assert.deepEqual(joinMode9([], true), []);
  assert.equal(parseVin(bytesOf(VIN.slice(1))), null);
  assert.equal(parseVin(bytesOf(` x${VIN}\n`)), VIN);

  const cal = [...bytesOf('KK31-12A650-DB'), 0, 0];
  assert.deepEqual(parseStrings([...cal, ...new Array(16).fill(0), 0x41], 16), ['KK31-12A650-DB']);
  assert.deepEqual(parseStrings(bytesOf('TCM-TransmissionCtrl'), 20), ['TCM-TransmissionCtrl']);
  assert.deepEqual(parseCvns(b('6B 1E C2 0F 00 00 00 00 12')), ['6B1EC20F', '00000000']);
});

test('on-board test records and their scaling', () => {
  assert.deepEqual(parseMonitors(b('46 01 01 0B 02 BC 00 64 03 E8 00 00 0B 00 01 00 00 00 02 01 07 10 00 2D 00 00 00 64 01 02')), [
    { mid: 1, tid: 1, uas: 0x0B, value: 700, min: 100, max: 1000 },
    { mid: 1, tid: 7, uas: 0x10, value: 45, min: 0, max: 100 },
  ]);

  const rec = (mid, tid, uas, value, min, max) => ({ mid, tid, uas, value, min, max });
  // [record, name, unit, value, min, max, pass, raw]
  const cases = [
    [rec(0x01, 0x01, 0x0B, 700, 100, 1000), 'Oxygen sensor, bank 1 sensor 1', 'V', 0.7, 0.1, 1, true, false],
    [rec(0x01, 0x01, 0x42, 700, 100, 1000), 'Oxygen sensor, bank 1 sensor 1', '', 700, 100, 1000, true, true],
    [rec(0x01, 0x02, 0x7F, 700, 100, 1000), 'Oxygen sensor, bank 1 sensor 1', '', 700, 100, 1000, true, true],
    [rec(0x05, 0x07, 0x10, 0, 0, 0), 'Oxygen sensor, bank 2 sensor 1', 'ms', 0, 0, 0, true, false],
    [rec(0x85, 0x01, 0x01, 5, 0, 4), 'Monitor 0x85', '', 5, 0, 4, false, false],
    [rec(0x21, 0x80, 0x03, 7000, 0, 10000), 'Catalyst, bank 1', '', 70, 0, 100, true, false],
    [rec(0x24, 0x80, 0x0D, 256, 0, 512), 'Catalyst, bank 4', 'mA', 1, 0, 2, true, false],
    [rec(0x39, 0x01, 0x0E, 1500, 0, 2000), 'Evaporative system', 'A', 1.5, 0, 2, true, false],
    [rec(0x41, 0x01, 0x0F, 250, 100, 300), 'Oxygen sensor heater, bank 1 sensor 1', 'A', 2.5, 1, 3, true, false],
    [rec(0x48, 0x01, 0x13, 470, 0, 400), 'Oxygen sensor heater, bank 2 sensor 4', 'mΩ', 470, 0, 400, false, false],
    [rec(0xB0, 0x01, 0x16, 1234, 0, 2000), 'Particulate filter', '°C', 83.4, -40, 160, true, false],
    [rec(0x31, 0x01, 0x19, 1000, 0, 1000), 'EGR / VVT monitor', 'kPa', 79, 0, 79, true, false],
    [rec(0x25, 0x01, 0x07, 3001, 0, 4000), 'Monitor 0x25', 'rpm', 750.25, 0, 1000, true, false],
    // The ids 0x81 to 0xFE are signed: an evaporative leak test in Pa inside its negative
    // limits (-125 Pa, limits -500 and 0, in kPa when no units are chosen), a temperature
    // below its lower limit, an id without a scaling as signed raw numbers, and both ends of
    // the signed range.
    [rec(0x39, 0x01, 0xFE, 0xFE0C, 0xF830, 0x0000), 'Evaporative system', 'kPa', -0.125, -0.5, 0, true, false],
    [rec(0xB0, 0x02, 0x96, 0xFF6A, 0xFF9C, 0x04B0), 'Particulate filter', '°C', -15, -10, 120, false, false],
    [rec(0x31, 0x02, 0x88, 0xFFFE, 0xFFF6, 0x000A), 'EGR / VVT monitor', '', -2, -10, 10, true, true],
    [rec(0x21, 0x81, 0x81, 0x8000, 0x8000, 0x7FFF), 'Catalyst, bank 1', '', -32768, -32768, 32767, true, false],
    [rec(0x21, 0x82, 0xFE, 0xFFFF, 0x0000, 0x0004), 'Catalyst, bank 1', 'kPa', -0.00025, 0, 0.001, false, false],
    // Unsigned ids keep their high numbers, on either side of the signed range too.
    [rec(0x21, 0x83, 0x0E, 0xC350, 0x0000, 0xEA60), 'Catalyst, bank 1', 'A', 50, 0, 60, true, false],
    [rec(0x21, 0x84, 0x80, 0xFE0C, 0xF830, 0xFFFF), 'Catalyst, bank 1', '', 65036, 63536, 65535, true, true],
    [rec(0x21, 0x85, 0xFF, 0xFE0C, 0xF830, 0x0000), 'Catalyst, bank 1', '', 65036, 63536, 0, false, true],
    // The misfire monitor: its general data, then one id per cylinder, its misfires as counts.
    [rec(0xA1, 0x0B, 0x24, 3, 0, 20), 'Misfire, general data', 'counts', 3, 0, 20, true, false],
    [rec(0xA2, 0x0B, 0x22, 50, 40, 60), 'Misfire, cylinder 1', 'Hz', 50, 40, 60, true, false],
    [rec(0xA5, 0x0C, 0x24, 7, 0, 32), 'Misfire, cylinder 4', 'counts', 7, 0, 32, true, false],
    [rec(0xAD, 0x0B, 0x24, 40, 0, 32), 'Misfire, cylinder 12', 'counts', 40, 0, 32, false, false],
    [rec(0xAE, 0x0B, 0x24, 1, 0, 32), 'Monitor 0xAE', 'counts', 1, 0, 32, true, false],
  ];
  for (const [r, name, unit, value, min, max, pass, raw] of cases) {
    const test = `Test 0x${r.tid.toString(16).toUpperCase().padStart(2, '0')}`;
    assert.deepEqual(scaleMonitor(r), { mid: r.mid, tid: r.tid, name, test, unit, raw, value, min, max, pass }, `${name}, ${test}`);
  }
});

test('signed unit and scaling ids: each unit and multiplier of the standard', () => {
  // [id, unit, multiplier]; each scales the value -4 within the limits -8 and 4.
  const SIGNED = [
    [0x81, '', 1], [0x82, '', 0.1], [0x83, '', 0.01], [0x84, '', 0.001], [0x85, '', 0.0000305], [0x86, '', 0.000305],
    [0x87, 'ppm', 1], [0x8A, 'mV', 0.122], [0x8B, 'V', 0.001], [0x8C, 'V', 0.01], [0x8D, 'mA', 0.00390625],
    [0x8E, 'A', 0.001], [0x90, 'ms', 1], [0x96, '°C', 0.1], [0x99, 'kPa', 0.1], [0x9C, '°', 0.01], [0x9D, '°', 0.5],
    [0xA8, 'g/s', 1], [0xA9, 'Pa/s', 0.25], [0xAD, 'mg/stroke', 0.01], [0xAE, 'mg/stroke', 0.1], [0xAF, '%', 0.01],
    [0xB0, '%', 0.003052], [0xB1, 'mV/s', 2], [0xFC, 'kPa', 0.01], [0xFD, 'kPa', 0.001], [0xFE, 'kPa', 0.00025],
  ];
  const near = (got, want) => Math.abs(got - want) <= Math.abs(want) * 1e-9;
  for (const [uas, unit, k] of SIGNED) {
    const r = scaleMonitor({ mid: 0x01, tid: 0x01, uas, value: 0xFFFC, min: 0xFFF8, max: 0x0004 });
    const id = `id 0x${uas.toString(16).toUpperCase()}`;
    assert.deepEqual([r.unit, r.raw, r.pass], [unit, false, true], id);
    assert.ok(near(r.value, -4 * k) && near(r.min, -8 * k) && near(r.max, 4 * k), `${id}: ${r.value} in ${r.min} to ${r.max}`);
  }
});

test('unsigned unit and scaling ids: each unit, multiplier and offset of the standard', () => {
  // [id, unit, multiplier, offset]; each scales the value 4 within the limits 2 and 8, and the
  // value 9 outside them: the verdict is the raw numbers', whatever the scaling.
  const UNSIGNED = [
    [0x01, '', 1], [0x02, '', 0.1], [0x03, '', 0.01], [0x04, '', 0.001], [0x05, '', 0.0000305], [0x06, '', 0.000305],
    [0x07, 'rpm', 0.25], [0x08, 'km/h', 0.01], [0x09, 'km/h', 1], [0x0A, 'mV', 0.122], [0x0B, 'V', 0.001],
    [0x0C, 'V', 0.01], [0x0D, 'mA', 0.00390625], [0x0E, 'A', 0.001], [0x0F, 'A', 0.01], [0x10, 'ms', 1],
    [0x11, 's', 0.1], [0x12, 's', 1], [0x13, 'mΩ', 1], [0x14, 'Ω', 1], [0x15, 'kΩ', 1],
    [0x16, '°C', 0.1, -40], [0x17, 'kPa', 0.01], [0x18, 'kPa', 0.0117], [0x19, 'kPa', 0.079],
    [0x1A, 'kPa', 1], [0x1B, 'kPa', 10], [0x1C, '°', 0.01], [0x1D, '°', 0.5],
    [0x1E, 'λ', 0.0000305], [0x1F, 'A/F', 0.05], [0x20, '', 0.0039062],
    [0x21, 'mHz', 1], [0x22, 'Hz', 1], [0x23, 'kHz', 1], [0x24, 'counts', 1], [0x25, 'km', 1],
    [0x26, 'mV/ms', 0.1], [0x27, 'g/s', 0.01], [0x28, 'g/s', 1], [0x29, 'Pa/s', 0.25], [0x2A, 'kg/h', 0.001],
    [0x2B, 'switches', 1], [0x2C, 'g/cyl', 0.01], [0x2D, 'mg/stroke', 0.01], [0x2E, '', 1],
    [0x2F, '%', 0.01], [0x30, '%', 0.001526], [0x31, 'L', 0.001], [0x32, 'mm', 0.0007747],
    [0x33, 'λ', 0.00024414], [0x34, 'min', 1], [0x35, 's', 0.01], [0x36, 'g', 0.01], [0x37, 'g', 0.1],
    [0x38, 'g', 1], [0x39, '%', 0.01, -327.68], [0x3A, 'g', 0.001], [0x3B, 'g', 0.0001], [0x3C, 'µs', 0.1],
    [0x3D, 'mA', 0.01], [0x3E, 'mm²', 0.00006103516], [0x3F, 'L', 0.01], [0x40, 'ppm', 1], [0x41, 'µA', 0.01],
  ];
  const near = (got, want) => Math.abs(got - want) <= Math.max(Math.abs(want), 1e-12) * 1e-5;
  for (const [uas, unit, k, off = 0] of UNSIGNED) {
    const id = `id 0x${uas.toString(16).toUpperCase()}`;
    const r = scaleMonitor({ mid: 0x01, tid: 0x01, uas, value: 4, min: 2, max: 8 });
    assert.deepEqual([r.unit, r.raw, r.pass], [unit, false, true], id);
    assert.ok(near(r.value, 4 * k + off) && near(r.min, 2 * k + off) && near(r.max, 8 * k + off), `${id}: ${r.value} in ${r.min} to ${r.max}`);
    assert.equal(scaleMonitor({ mid: 0x01, tid: 0x01, uas, value: 9, min: 2, max: 8 }).pass, false, id);
  }
  // The ids after 0x41 are reserved: raw numbers, no unit.
  for (const uas of [0x42, 0x60, 0x7F]) {
    const r = scaleMonitor({ mid: 0x01, tid: 0x01, uas, value: 4, min: 2, max: 8 });
    assert.deepEqual([r.unit, r.raw, r.value, r.min, r.max, r.pass], ['', true, 4, 2, 8, true]);
  }
});

// The results follow the user's units as the live readings do: temperatures, pressures,
// speeds, distances and lengths are converted, the value and both limits alike; the other
// units and the raw ids stay as they are, and the verdict is the car's own in every setting.
const SETTINGS = {
  metric: { speed: 'kmh', temp: 'C', pressure: 'kPa' },
  imperial: { speed: 'mph', temp: 'F', pressure: 'psi' },
  bar: { speed: 'mph', temp: 'C', pressure: 'bar' },
};

test('on-board test results in the units chosen', () => {
  const rec = (mid, tid, uas, value, min, max) => ({ mid, tid, uas, value, min, max });
  // [record, setting, unit, value, min, max, pass]
  const cases = [
    // Length: 0.0007747 mm (0.0000305 in) a step.
    [rec(0x31, 0x03, 0x32, 551, 0, 1000), 'metric', 'mm', 0.42686, 0, 0.7747, true],
    [rec(0x31, 0x03, 0x32, 551, 0, 1000), 'imperial', 'in', 0.0168055, 0, 0.0305, true],
    [rec(0x31, 0x03, 0x32, 1001, 0, 1000), 'imperial', 'in', 0.0305305, 0, 0.0305, false],
    // Temperature: 0.1 °C a step from -40 °C, and signed 0.1 °C a step.
    [rec(0xB0, 0x01, 0x16, 1234, 0, 2000), 'metric', '°C', 83.4, -40, 160, true],
    [rec(0xB0, 0x01, 0x16, 1234, 0, 2000), 'imperial', '°F', 182.12, -40, 320, true],
    [rec(0xB0, 0x02, 0x96, 0xFE0C, 0xFF9C, 0x04B0), 'metric', '°C', -50, -10, 120, false],
    [rec(0xB0, 0x02, 0x96, 0xFE0C, 0xFF9C, 0x04B0), 'imperial', '°F', -58, 14, 248, false],
    // Pressure: 0.01 kPa and 0.079 kPa a step, and signed 0.25 Pa a step (a small pressure).
    [rec(0x31, 0x01, 0x17, 1863, 0, 10000), 'metric', 'kPa', 18.63, 0, 100, true],
    [rec(0x31, 0x01, 0x17, 1863, 0, 10000), 'imperial', 'psi', 2.70206, 0, 14.5038, true],
    [rec(0x31, 0x01, 0x17, 1863, 0, 10000), 'bar', 'bar', 0.1863, 0, 1, true],
    [rec(0x31, 0x02, 0x19, 1000, 0, 900), 'metric', 'kPa', 79, 0, 71.1, false],
    [rec(0x31, 0x02, 0x19, 1000, 0, 900), 'imperial', 'psi', 11.458, 0, 10.3122, false],
    [rec(0x39, 0x01, 0xFE, 0xFE0C, 0xF830, 0x0000), 'metric', 'kPa', -0.125, -0.5, 0, true],
    [rec(0x39, 0x01, 0xFE, 0xFE0C, 0xF830, 0x0000), 'imperial', 'psi', -0.0181298, -0.072519, 0, true],
    [rec(0x39, 0x01, 0xFE, 0xFE0C, 0xF830, 0x0000), 'bar', 'mbar', -1.25, -5, 0, true],
    // Speed and distance follow the speed and distance setting.
    [rec(0x01, 0x10, 0x09, 100, 0, 120), 'metric', 'km/h', 100, 0, 120, true],
    [rec(0x01, 0x10, 0x09, 100, 0, 120), 'imperial', 'mph', 62.1371, 0, 74.5645, true],
    [rec(0x31, 0x04, 0x25, 100, 0, 200), 'metric', 'km', 100, 0, 200, true],
    [rec(0x31, 0x04, 0x25, 100, 0, 200), 'imperial', 'miles', 62.1371, 0, 124.274, true],
    // Units no setting covers, and an id outside the table, stay as they are.
    [rec(0x01, 0x01, 0x0B, 700, 100, 1000), 'imperial', 'V', 0.7, 0.1, 1, true],
    [rec(0x01, 0x01, 0x42, 700, 100, 1000), 'imperial', '', 700, 100, 1000, true],
  ];
  for (const [r, setting, unit, value, min, max, pass] of cases) {
    const got = scaleMonitor(r, SETTINGS[setting]);
    const id = `id 0x${r.uas.toString(16).toUpperCase()} (${setting})`;
    assert.deepEqual([got.unit, got.value, got.min, got.max, got.pass], [unit, value, min, max, pass], id);
  }
});

test('fault-code lists from every ECU, once per code and ECU', async () => {
  const { s, sent } = session({
    '03': ['7E8 06 43 02 04 01 24 63 AA', '7E9 02 43 00 AA AA AA AA AA', '7E8 04 43 01 04 01 AA AA AA'],
    '07': ['7E8 04 43 01 02 99 AA AA AA', '7E8 04 47 01 02 99 AA AA AA', '7E9 04 47 01 02 99 AA AA AA'],
    '0A': ['NO DATA'],
  });
  const steps = [];
  assert.deepEqual(await s.readDtcs((k) => steps.push(k)), {
    stored: [{ code: 'P0401', ecu: '7E8' }, { code: 'P2463', ecu: '7E8' }],
    pending: [{ code: 'P0299', ecu: '7E8' }, { code: 'P0299', ecu: '7E9' }],
    permanent: [],
    ecus: ['7E8', '7E9'],
    unanswered: ['permanent'],
  });
  assert.deepEqual(steps, ['stored', 'pending', 'permanent']);
  assert.deepEqual(sent, [['03', 5000], ['07', 5000], ['0A', 5000]]);

  const older = session({ '03': ['48 6B 10 43 04 01 00 00 00 00 C5'] }, '3');
  assert.deepEqual((await older.s.readDtcs()).stored, [{ code: 'P0401', ecu: '10' }]);
});

// A list whose read failed is not read and the others are kept; the read fails only when no
// computer answered any list, or at once when the link is gone.
test('a fault-code list whose read failed is not read; the read fails only when no list came', async () => {
  const P0401 = ['7E8 04 43 01 04 01 AA AA AA'];
  const cases = [
    ['error line on the pending read', { '03': P0401, '07': ['CAN ERROR'] }, { failed: { pending: CAN_ERROR } }, ['03', '07', '0A']],
    ['transport failure with no other list', { '03': new Error('No reply from the adapter.') }, { message: 'No reply from the adapter.' }, ['03', '07', '0A']],
    ['the link gone on the pending read', { '03': P0401, '07': new Error('Not connected to an adapter.') }, { message: 'Not connected to an adapter.' }, ['03', '07']],
  ];
  for (const [name, script, want, cmds] of cases) {
    const { s, sent } = session(script);
    if (want.message) {
      await assert.rejects(s.readDtcs(), { message: want.message }, name);
    } else {
      const got = await s.readDtcs();
      assert.deepEqual([got.stored, got.pending, got.unanswered, got.failed],
        [[{ code: 'P0401', ecu: '7E8' }], [], ['permanent'], want.failed], name);
    }
    assert.deepEqual(sent.map(([c]) => c), cmds, name);
  }
});

test('clearing codes needs a 44 answer; silence is no answer, not a refusal', async () => {
  const cases = [
    ['confirmed by 7E8', ['7E8 01 44 AA AA AA AA AA AA'], null],
    ['refused', ['7E8 03 7F 04 22 AA AA AA AA'], REFUSED],
    ['silent', ['NO DATA'], NO_CLEAR_ANSWER],
    ['error line', ['CAN ERROR'], CAN_ERROR],
  ];
  for (const [name, reply, message] of cases) {
    const { s, sent } = session({ '04': reply });
    if (message) await assert.rejects(s.clearDtcs(), { message }, name);
    else assert.equal(await s.clearDtcs(), undefined, name);
    assert.deepEqual(sent, [['04', 8000]], name);
  }
});

test('readiness over several ECUs', async () => {
  const ecu7E8 = '7E8 06 41 01 82 0F EB 42 AA';
  const ecu7E9 = '7E9 06 41 01 01 00 00 00 AA';
  const { s, sent } = session({ '0101': [ecu7E9, ecu7E8] });
  const st = await s.readStatus();
  assert.deepEqual(sent, [['0101', 3000]]);
  assert.equal(st.ecu, '7E8');
  assert.equal(st.mil, true);
  assert.equal(st.dtcCount, 3);
  assert.equal(st.diesel, true);
  assert.equal(st.monitors.length, 9);
  assert.deepEqual(st.byEcu.map((e) => [e.ecu, e.dtcCount, e.monitors.length]), [['7E9', 1, 0], ['7E8', 2, 9]]);

  // The car answered without a status: null. An adapter error in place of any answer: a read
  // that failed, with the error's sentence.
  for (const reply of [['NO DATA'], ['7E8 03 7F 01 12 AA AA AA AA'], ['7E8 03 41 01 82 AA AA AA AA']]) {
    assert.equal(await session({ '0101': reply }).s.readStatus(), null, reply[0]);
  }
  for (const reply of [['UNABLE TO CONNECT'], ['CAN ERROR']]) {
    await assert.rejects(session({ '0101': reply }).s.readStatus(), (e) => /couldn't talk to the car|network didn't respond/.test(e.message), reply[0]);
  }
  const older = await session({ '0101': ['48 6B 10 41 01 00 07 65 04 C5'] }, '3').s.readStatus();
  assert.equal(older.ecu, '10');
  assert.equal(older.diesel, false);
});

test('freeze frame', async () => {
  const { s, sent } = session({
    '020200': ['7E8 05 42 02 00 04 01 AA AA'],
    '020000': ['7E8 07 42 00 00 58 38 00 01', '7E9 07 42 00 00 FF FF FF FF'],
    '022000': ['NO DATA'],
    '020400': ['7E8 04 42 04 00 B5 AA AA AA'],
    '020500': ['7E8 04 42 05 00 7E AA AA AA'],
    '020B00': ['BUS BUSY'],
    '020C00': ['7E8 05 42 0C 00 22 88 AA AA'],
    '020D00': ['7E8 04 42 0D 00 3D AA AA AA'],
  });
  const frames = await s.readFreezeFrame();
  assert.equal(frames.length, 1);
  const [ff] = frames;
  assert.equal(ff.code, 'P0401');
  assert.equal(ff.ecu, '7E8');
  assert.deepEqual([...ff.values].map(([pid, v]) => [pid, Math.round(v.value)]), [[0x04, 71], [0x05, 86], [0x0C, 2210], [0x0D, 61]]);
  assert.deepEqual(sent.map(([c, t]) => `${c}/${t}`),
    ['020200/3000', '020000/3000', '022000/3000', '020400/2500', '020500/2500', '020B00/2500', '020C00/2500', '020D00/2500']);

  // The car answered that no computer holds a frame: none, and nothing more is asked.
  for (const reply of [['7E8 05 42 02 00 00 00 AA AA'], ['NO DATA'], ['7E8 03 7F 02 12 AA AA AA AA']]) {
    const none = session({ '020200': reply });
    assert.deepEqual(await none.s.readFreezeFrame(), [], reply[0]);
    assert.equal(none.sent.length, 1);
  }
  // An adapter error in place of any answer is a read that failed, not "no frame".
  for (const reply of [['CAN ERROR'], ['BUS INIT: ...ERROR']]) {
    const failed = session({ '020200': reply });
    await assert.rejects(failed.s.readFreezeFrame(), (e) => /network|start talking/.test(e.message), reply[0]);
    assert.equal(failed.sent.length, 1);
  }
});

// The engine (7E8) and the gearbox (7E9) both hold a code, the gearbox answering first: each
// computer's frame 0, with its own bitmaps and values, whatever order the answers come in.
test('freeze frames of two computers that both name a code', async () => {
  const { s, sent } = session({
    '020200': ['7E9 05 42 02 00 07 00 AA AA', '7E8 05 42 02 00 01 33 AA AA'],
    '020000': ['7E9 07 42 00 00 08 00 00 00', '7E8 07 42 00 00 18 00 00 00'],
    '020400': ['7E8 04 42 04 00 B5 AA AA AA'],
    '020500': ['7E9 04 42 05 00 28 AA AA AA', '7E8 04 42 05 00 7E AA AA AA'],
  });
  const frames = (await s.readFreezeFrame()).map((f) => [f.ecu, f.code, [...f.values].map(([pid, v]) => [pid, Math.round(v.value)])]);
  assert.deepEqual(frames, [
    ['7E9', 'P0700', [[0x05, 0]]],
    ['7E8', 'P0133', [[0x04, 71], [0x05, 86]]],
  ]);
  // Every request is sent once, for both computers.
  assert.deepEqual(sent.map(([c]) => c), ['020200', '020000', '020400', '020500']);
});

// On CAN two computers answer one request in no fixed order: the gearbox (7E9)
// first, with no code or no tests, must not hide the engine's (7E8).
test('freeze frame and on-board tests when the gearbox answers before the engine', async () => {
  const frames = [
    ['a frame number and no code', '7E9 03 42 02 00 AA AA AA AA'],
    ['a code of 00 00', '7E9 05 42 02 00 00 00 AA AA'],
  ];
  for (const [name, gearbox] of frames) {
    const { s, sent } = session({
      '020200': [gearbox, '7E8 05 42 02 00 04 01 AA AA'],
      '020000': ['7E9 07 42 00 00 00 00 00 00', '7E8 07 42 00 00 18 00 00 00'],
      '020400': ['7E8 04 42 04 00 B5 AA AA AA'],
      '020500': ['7E9 04 42 05 00 28 AA AA AA', '7E8 04 42 05 00 7E AA AA AA'],
    });
    const frames = await s.readFreezeFrame();
    assert.equal(frames.length, 1, name);
    const [ff] = frames;
    assert.equal(ff.code, 'P0401', name);
    assert.equal(ff.ecu, '7E8', name);
    // The engine's values, not the gearbox's.
    assert.deepEqual([...ff.values].map(([pid, v]) => [pid, Math.round(v.value)]), [[0x04, 71], [0x05, 86]], name);
    assert.deepEqual(sent.map(([c]) => c), ['020200', '020000', '020400', '020500'], name);
  }

  const { s, sent } = session({
    '0600': ['7E9 06 46 00 00 00 00 00 AA', '7E8 06 46 00 80 00 00 00 AA'],
    '0601': ['7E8 10 0A 46 01 01 0B 02 BC', '7E8 21 00 64 03 E8 AA AA AA'],
  });
  assert.deepEqual(await s.readMonitors(), [{ ecu: '7E8', mid: 0x01, tid: 0x01, uas: 0x0B, value: 700, min: 100, max: 1000 }]);
  assert.deepEqual(sent.map(([c]) => c), ['0600', '0601']);
});

// Two computers asked at once, one answering and an adapter error line in place of the other's
// answer: what the other would have given is not read, said so, never a frame or a test list
// without it.
test('an error line beside one computer\'s answer leaves the other computer\'s part not read', async () => {
  const FRAMES = {
    '020200': ['7E9 05 42 02 00 07 00 AA AA', '7E8 05 42 02 00 01 33 AA AA'],
    '020000': ['7E9 07 42 00 00 08 00 00 01', '7E8 07 42 00 00 18 00 00 01'],
    '022000': ['7E9 07 42 20 00 00 00 00 00', '7E8 07 42 20 00 00 00 00 00'],
    '020400': ['7E8 04 42 04 00 B5 AA AA AA'],
    '020500': ['7E9 04 42 05 00 28 AA AA AA', '7E8 04 42 05 00 7E AA AA AA'],
  };
  const frames = async (script) => (await session({ ...FRAMES, ...script }).s.readFreezeFrame())
    .map((f) => [f.ecu, [...f.values.keys()], f.failed ?? null]);
  // A value both computers hold: the engine's did not come.
  assert.deepEqual(await frames({ '020500': ['7E9 04 42 05 00 28 AA AA AA', 'CAN ERROR'] }),
    [['7E9', [0x05], null], ['7E8', [0x04], CAN_ERROR]]);
  // A later page of what the frames hold: the engine's did not come.
  assert.deepEqual(await frames({ '022000': ['7E9 07 42 20 00 00 00 00 00', 'CAN ERROR'] }),
    [['7E9', [0x05], null], ['7E8', [0x04, 0x05], CAN_ERROR]]);

  // The on-board tests' support page: the second computer's page, and its tests, did not come.
  const { s } = session({
    '0600': ['7E8 06 46 00 80 00 00 00 AA', 'CAN ERROR'],
    '0601': ['7E8 10 0A 46 01 01 0B 02 BC', '7E8 21 00 64 03 E8 AA AA AA'],
  });
  const records = await s.readMonitors();
  assert.deepEqual([records.map((r) => [r.ecu, r.mid]), records.failed], [[['7E8', 0x01]], CAN_ERROR]);
});

test('vehicle information on CAN and on protocol 3', async () => {
  const vinFrames = ['7E8 10 14 49 02 01 57 46 30', '7E8 21 58 58 58 54 54 47 58', '7E8 22 4B 41 30 30 30 30 31'];
  const { s, sent } = session({
    '0902': vinFrames,
    '0904': ['7E8 10 13 49 04 01 4B 4B 33', '7E9 10 13 49 04 01 4A 4B 32', '7E8 21 31 2D 31 32 41 36 35', '7E9 21 31 2D 31 34 43 33 33',
      '7E8 22 30 2D 44 42 00 00 AA', '7E9 22 37 2D 41 43 00 00 AA'],
    '0906': ['7E8 07 49 06 01 6B 1E C2 0F'],
    '090A': ['CAN ERROR'],
  });
  assert.deepEqual(await s.readVehicleInfo(), {
    vin: VIN,
    calIds: [{ ecu: '7E8', value: 'KK31-12A650-DB' }, { ecu: '7E9', value: 'JK21-14C337-AC' }],
    cvns: [{ ecu: '7E8', value: '6B1EC20F' }],
    ecuNames: [],
  });
  assert.deepEqual(sent, [['0902', 5000], ['0904', 5000], ['0906', 5000], ['090A', 5000]]);

  const hx = (c) => c.charCodeAt(0).toString(16).toUpperCase();
  const payload = ['00', '00', '00', ...[...VIN].map(hx)];
  const lines = [0, 1, 2, 3, 4].map((i) => `48 6B 10 49 02 0${i + 1} ${payload.slice(i * 4, i * 4 + 4).join(' ')} C5`);
  const older = session({ '0902': lines }, '3');
  assert.equal((await older.s.readVehicleInfo()).vin, VIN);

  const nothing = await session({}).s.readVehicleInfo();
  assert.deepEqual(nothing, { vin: null, calIds: [], cvns: [], ecuNames: [] });
  assert.deepEqual(nothing.failed, {});
});

test('on-board tests: supported monitors, then each one', async () => {
  const { s, sent } = session({
    '0600': ['7E8 06 46 00 88 00 00 01 AA', '7E9 06 46 00 40 00 00 00 AA'],
    '0620': ['7E8 06 46 20 80 00 00 00 AA'],
    '0601': ['7E8 10 13 46 01 01 0B 02 BC', '7E8 21 00 64 03 E8 01 07 10', '7E8 22 00 2D 00 00 00 64 AA'],
    '0605': ['BUS BUSY'],
    '0621': ['7E8 10 0A 46 21 80 03 1B 58', '7E8 21 00 00 27 10 AA AA AA', '7E9 10 0A 46 05 01 0B 02 58', '7E9 21 00 64 03 E8 AA AA AA'],
  });
  assert.deepEqual(await s.readMonitors(), [
    { ecu: '7E8', mid: 0x01, tid: 0x01, uas: 0x0B, value: 700, min: 100, max: 1000 },
    { ecu: '7E8', mid: 0x01, tid: 0x07, uas: 0x10, value: 45, min: 0, max: 100 },
    { ecu: '7E8', mid: 0x21, tid: 0x80, uas: 0x03, value: 7000, min: 0, max: 10000 },
  ]);
  // 7E9's MID 02 is asked too: it answers nothing, and 7E9's record in the answer to 0621 is
  // not the test asked for.
  assert.deepEqual(sent, [['0600', 3000], ['0620', 3000], ['0601', 3000], ['0602', 3000], ['0605', 3000], ['0621', 3000]]);

  assert.deepEqual(await session({ '0600': ['NO DATA'] }).s.readMonitors(), []);
  await assert.rejects(session({ '0600': ['UNABLE TO CONNECT'] }).s.readMonitors(), /couldn't talk to the car/);
  await assert.rejects(session({ '0600': new Error('Not connected to an adapter.') }).s.readMonitors(),
    { message: 'Not connected to an adapter.' });
});

test('on-board tests of two engine computers, answering in either order', async (t) => {
  // 7E8 runs bank 1 (MID 01, and MID 21 on the page it announces), 7E9 bank 2 (MID 05). A
  // computer whose first page only announces the next, which then holds nothing, has no tests.
  // One test record: a first frame and a consecutive frame, limits 100 and 1000.
  const record = (ecu, mid, value) => [`${ecu} 10 0A 46 ${mid} 01 0B ${value}`, `${ecu} 21 00 64 03 E8 AA AA AA`];
  const interleave = (a, b) => a.flatMap((line, i) => [line, b[i]]);
  const bank = (ecu, mid, value) => ({ ecu, mid: parseInt(mid, 16), tid: 0x01, uas: 0x0B, value: parseInt(value.replace(' ', ''), 16), min: 100, max: 1000 });
  const cases = [
    {
      name: 'one computer per cylinder bank',
      script: {
        '0600': ['7E8 06 46 00 80 00 00 01 AA', '7E9 06 46 00 08 00 00 00 AA'],
        '0620': ['7E8 06 46 20 80 00 00 00 AA'],
        '0601': record('7E8', '01', '02 BC'),
        '0605': record('7E9', '05', '02 EE'),
        '0621': record('7E8', '21', '01 F4'),
      },
      sent: ['0600', '0620', '0601', '0605', '0621'],
      records: [bank('7E8', '01', '02 BC'), bank('7E9', '05', '02 EE'), bank('7E8', '21', '01 F4')],
    },
    {
      name: 'a first page that only announces an empty next one',
      script: {
        '0600': ['7E9 06 46 00 00 00 00 01 AA', '7E8 06 46 00 80 00 00 00 AA'],
        '0620': ['7E9 06 46 20 00 00 00 00 AA'],
        '0601': record('7E8', '01', '02 BC'),
      },
      sent: ['0600', '0620', '0601'],
      records: [bank('7E8', '01', '02 BC')],
    },
    {
      // Both computers list MID 01: it is asked once and each answers it, their frames interleaved.
      name: 'a test that both computers support',
      script: {
        '0600': ['7E8 06 46 00 80 00 00 00 AA', '7E9 06 46 00 80 00 00 00 AA'],
        '0601': interleave(record('7E8', '01', '02 BC'), record('7E9', '01', '02 EE')),
      },
      sent: ['0600', '0601'],
      records: [bank('7E8', '01', '02 BC'), bank('7E9', '01', '02 EE')],
    },
  ];
  for (const c of cases) {
    for (const order of ['as listed', 'reversed']) {
      await t.test(`${c.name}, ${order}`, async () => {
        // The support pages are single frames, one per computer: reversed, the other computer answers first.
        const flip = (cmd, lines) => (order === 'reversed' && ['0600', '0620'].includes(cmd) ? [...lines].reverse() : lines);
        const script = Object.fromEntries(Object.entries(c.script).map(([cmd, lines]) => [cmd, flip(cmd, lines)]));
        const { s, sent } = session(script);
        assert.deepEqual(await s.readMonitors(), c.records);
        assert.deepEqual(sent.map(([cmd]) => cmd), c.sent);
      });
    }
  }
});
