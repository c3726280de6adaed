import test from 'node:test';
import assert from 'node:assert/strict';
import { DemoCar, DemoTransport, DEMO_VIN } from '../../web/js/demo.js';
import { Session, parseFrames } from '../../web/js/elm.js';
import { PIDS } from '../../web/js/obd.js';

const b = (s) => s.split(' ').filter(Boolean).map((x) => parseInt(x, 16));
const hexOf = (data) => data.map((x) => x.toString(16).toUpperCase().padStart(2, '0')).join(' ');
// Replies as [ecu, data hex] per message, the way the session reads them.
const read = (reply) => parseFrames(reply, '6').messages.map((m) => [m.ecu, hexOf(m.data)]);

function van(ms = 0) {
  const clock = { ms };
  const car = new DemoCar(() => clock.ms);
  return { car, clock };
}

test('the start-up sequence as a real adapter answers it', () => {
  const { car } = van();
  const steps = [
    ['ATZ', 'ATZ\r\rELM327 v2.3\r\r>'],
    ['ATE0', 'OK\r\r>'],
    ['ATL0', 'OK\r\r>'],
    ['ATS1', 'OK\r\r>'],
    ['ATH1', 'OK\r\r>'],
    ['ATAT1', 'OK\r\r>'],
    ['ATSP0', 'OK\r\r>'],
    ['ATI', 'ELM327 v2.3\r\r>'],
    ['AT@1', 'Tressidor demo adapter\r\r>'],
    ['ATDPN', 'A6\r\r>'],
    ['ATDP', 'AUTO, ISO 15765-4 (CAN 11/500)\r\r>'],
    ['0100', '7E8 06 41 00 98 3B 80 03 AA\r7E9 06 41 00 80 08 00 01 AA\r\r>'],
    ['', '>'],
    ['ATE1', 'ATE1\rOK\r\r>'],
    ['01 0c', '01 0c\r7E8 04 41 0C 0C 58 AA AA AA\r\r>'],
    ['ATH0', 'ATH0\rOK\r\r>'],
    ['010D', '010D\r03 41 0D 00 AA AA AA AA\r03 41 0D 00 AA AA AA AA\r\r>'],
    ['ATZ', 'ATZ\r\rELM327 v2.3\r\r>'],
  ];
  for (const [cmd, reply] of steps) assert.equal(car.respond(cmd), reply, cmd);
});

test('DemoCar answers every request form', async (t) => {
  const { car, clock } = van(14000);
  car.respond('ATE0');
  car.respond('ATH1');
  // [name, command, messages], in order: some steps change the van.
  const steps = [
    ['odd number of hex digits', '010', '?'],
    ['not hex', '01GG', '?'],
    ['Mode 01 without a PID', '01', 'NO DATA'],
    ['a PID neither ECU has', '0141', 'NO DATA'],
    ['page C0 is silent', '01C0', 'NO DATA'],
    ['page A0 from both', '01A0', [['7E8', '41 A0 04 00 00 00'], ['7E9', '41 A0 10 00 00 00']]],
    ['readiness', '0101', [['7E8', '41 01 82 0F EB 42'], ['7E9', '41 01 00 00 00 00']]],
    ['six PIDs: 7E8 multi-frame, 7E9 its one PID', '010C0D0510117A', [['7E8', null], ['7E9', null]]],
    ['7E9 stays silent for PIDs it lacks', '010C05', [['7E8', null]]],
    ['Mode 03', '03', [['7E8', '43 02 04 01 24 63'], ['7E9', '43 00']]],
    ['Mode 07', '07', [['7E8', '47 01 02 99'], ['7E9', '47 00']]],
    ['Mode 0A', '0A', [['7E8', '4A 01 04 01'], ['7E9', '4A 00']]],
    ['freeze frame code', '020200', [['7E8', '42 02 00 04 01']]],
    ['freeze frame PIDs', '020000', [['7E8', '42 00 00 58 38 00 00']]],
    ['freeze frame rpm is frozen at 2210', '020C00', [['7E8', '42 0C 00 22 88']]],
    ['freeze frame speed', '020D00', [['7E8', '42 0D 00 3D']]],
    ['freeze frame PID it lacks', '021100', 'NO DATA'],
    ['Mode 06 MIDs', '0600', [['7E8', '46 00 88 00 00 01']]],
    ['Mode 06 page 20, the last', '0620', [['7E8', '46 20 80 00 80 00']]],
    ['Mode 06 catalyst, bank 1', '0621', [['7E8', '46 21 80 03 1B 58 00 00 27 10']]],
    ['Mode 06 MID 01', '0601', [['7E8', '46 01 01 0B 02 BC 00 64 03 E8 01 07 10 00 2D 00 00 00 64']]],
    ['Mode 06 MID 31', '0631', [['7E8', '46 31 01 0C 00 38 00 14 00 96']]],
    ['Mode 06 unknown MID', '0641', [['7E8', '46 41 00 00 00 00 00 00 00 00']]],
    ['Mode 09 types', '0900', [['7E8', '49 00 55 40 00 00']]],
    ['VIN', '0902', [['7E8', hexOf([0x49, 0x02, 0x01, ...[...DEMO_VIN].map((c) => c.charCodeAt(0))])]]],
    ['calibration ids', '0904', [['7E8', '49 04 01 4B 4B 33 31 2D 31 32 41 36 35 30 2D 44 42 00 00'], ['7E9', '49 04 01 4A 4B 32 31 2D 31 34 43 33 33 37 2D 41 43 00 00']]],
    ['CVN', '0906', [['7E8', '49 06 01 6B 1E C2 0F']]],
    ['ECU names', '090A', [['7E8', '49 0A 01 45 43 4D 2D 45 6E 67 69 6E 65 43 6F 6E 74 72 6F 6C 00 00 00'], ['7E9', '49 0A 01 54 43 4D 2D 54 72 61 6E 73 6D 69 73 73 69 6F 6E 43 74 72 6C']]],
    ['Mode 09 type it lacks', '0908', 'NO DATA'],
    ['UDS on the functional header', '1902AF', 'NO DATA'],
    ['engine header', 'ATSH7E0', 'OK'],
    ['Mode 01 from 7E8 alone', '010D', [['7E8', null]]],
    ['UDS codes of the engine', '1902AF', [['7E8', '59 02 FF 04 01 00 AB 24 63 00 AF 02 99 00 24']]],
    ['UDS session', '1003', [['7E8', '50 03 00 32 01 F4']]],
    ['tester present', '3E00', [['7E8', '7E 00']]],
    ['KWP read is refused', '1802FF00', [['7E8', '7F 18 11']]],
    ['gearbox header', 'ATSH7E1', 'OK'],
    ['Mode 01 from 7E9 alone', '010D', [['7E9', null]]],
    ['nobody at 761', 'ATSH761', 'OK'],
    ['UDS to nobody', '1902AF', 'NO DATA'],
    ['Mode 01 to nobody', '010D', 'NO DATA'],
    ['Mode 03 whatever the header', '03', [['7E8', '43 02 04 01 24 63'], ['7E9', '43 00']]],
    ['ABS', 'ATSH760', 'OK'],
    ['ABS codes', '1902AF', [['768', '59 02 FF 40 35 1C 20']]],
    ['ABS mask without its bit', '190208', [['768', '59 02 FF']]],
    ['ABS clear', '14FFFFFF', [['768', '54']]],
    ['ABS after the clear', '1902AF', [['768', '59 02 FF']]],
    ['body', 'ATSH726', 'OK'],
    ['body codes', '1902AF', [['72E', '59 02 FF F0 03 16 28']]],
    ['airbags present without codes', 'ATSH737', 'OK'],
    ['airbag codes', '1902AF', [['73F', '59 02 FF']]],
    ['back to functional', 'ATSH7DF', 'OK'],
    ['Mode 04 clears', '04', [['7E8', '44'], ['7E9', '44']]],
    ['Mode 03 after the clear', '03', [['7E8', '43 00'], ['7E9', '43 00']]],
    ['permanent stays', '0A', [['7E8', '4A 01 04 01'], ['7E9', '4A 00']]],
    ['readiness after the clear', '0101', [['7E8', '41 01 00 0F EB E9'], ['7E9', '41 01 00 00 00 00']]],
    ['freeze frame gone', '020200', 'NO DATA'],
    ['unknown mode', '2101', 'NO DATA'],
  ];
  for (const [name, cmd, want] of steps) {
    await t.test(name, () => {
      const reply = car.respond(cmd);
      assert.ok(reply.endsWith('\r\r>'), 'ends with the prompt');
      if (typeof want === 'string') return assert.equal(reply, `${want}\r\r>`);
      const got = read(reply);
      assert.deepEqual(got.map(([ecu]) => ecu), want.map(([ecu]) => ecu));
      want.forEach(([, data], i) => data && assert.equal(got[i][1], data));
    });
  }
  assert.equal(clock.ms, 14000);
});

test('frames: single, first and consecutive frames with AA filler', () => {
  const { car } = van();
  car.headersOn = true;
  assert.deepEqual(car.frames('7E8', b('41 0D 3C')), ['7E8 03 41 0D 3C AA AA AA AA']);
  assert.deepEqual(car.frames('7E8', b('41 01 02 03 04 05 06')), ['7E8 07 41 01 02 03 04 05 06']);
  assert.deepEqual(car.frames('7E8', b('49 02 01 57 46 30 58 58 58 54 54 47 58 4B 41 30 30 30 30 31')),
    ['7E8 10 14 49 02 01 57 46 30', '7E8 21 58 58 58 54 54 47 58', '7E8 22 4B 41 30 30 30 30 31']);
  const long = car.frames('7E9', Array.from({ length: 120 }, (_, i) => i));
  assert.equal(long.length, 18);
  assert.equal(long[0], '7E9 10 78 00 01 02 03 04 05');
  assert.equal(long[16].slice(0, 6), '7E9 20');
  assert.equal(long[17], '7E9 21 76 77 AA AA AA AA AA');
  car.headersOn = false;
  assert.deepEqual(car.frames('7E8', b('41 0D 3C')), ['03 41 0D 3C AA AA AA AA']);
  assert.deepEqual(car.codeBytes('C0035'), [0x40, 0x35]);
  assert.deepEqual(car.codeBytes('U3003'), [0xf0, 0x03]);
  assert.deepEqual(car.codeBytes('P0299'), [0x02, 0x99]);
});

// The driving cycle by its own formulas, written out here independently of the van.
function expected(ms) {
  const t = ms / 1000;
  const cyc = t % 30;
  const f = cyc < 6 ? 0 : cyc < 14 ? (cyc - 6) / 8 : cyc < 22 ? 1 - (cyc - 14) / 16 : 0.5 - (cyc - 22) / 16;
  const d = Math.min(1, Math.max(0, f));
  const w = 0.5 * Math.sin(3.1 * t) + 0.3 * Math.sin(7.3 * t);
  const speed = Math.min(200, Math.max(0, 74 * d + 2 * Math.sin(t / 5)));
  return {
    d, w, speed, t: Math.floor(t),
    rpm: 790 + 1900 * d + 18 * w,
    coolant: Math.min(88, 24 + 0.6 * t),
    boost: 101 + 95 * d,
    volts: 14.25 + 0.04 * w,
    load: Math.min(100, Math.max(0, 18 + 55 * d + 2 * w)),
    maf: 9 + 70 * d + w,
    rail: 32000 + 98000 * d + 400 * w,
    egt: 190 + 260 * d,
    dpf: 0.6 + 7.5 * d + 0.1 * w,
    gear: speed < 2 ? 0 : Math.min(6, Math.max(1, Math.ceil(speed / 13))),
  };
}

test('the driving cycle at chosen times', () => {
  for (const ms of [0, 3000, 10000, 14000, 20000, 26000, 44000, 200000]) {
    const { car } = van(0);
    const clock = car.now;
    car.now = () => clock() + ms;
    const s = car.state();
    const e = expected(ms);
    for (const k of ['t', 'rpm', 'speed', 'coolant', 'boost', 'volts', 'load', 'gear']) assert.ok(Math.abs(s[k] - e[k]) < 1e-9, `${ms} ${k}`);
  }
  assert.equal(expected(14000).d, 1);
  assert.equal(expected(0).rpm, 790);
});

test('every PID the van answers carries its PIDS data length', () => {
  const { car } = van(14000);
  for (const [ecu, table] of [['7E8', car.engine], ['7E9', car.trans]]) {
    for (const [pid, fn] of Object.entries(table)) {
      assert.equal(fn(car.state()).length, PIDS.get(Number(pid)).len, `${ecu} PID ${Number(pid).toString(16)}`);
    }
  }
});

test('a Session on the demo van with a fixed clock', async () => {
  const { car, clock } = van(0);
  const s = new Session(new DemoTransport(car));
  await s.init();
  assert.equal(s.proto, '6');
  assert.equal(s.protocolName, 'CAN 11-bit 500k');
  assert.equal(s.ident, 'ELM327 v2.3');
  assert.deepEqual(s.ecus, ['7E8', '7E9']);
  assert.equal(s.voltage, Number(expected(0).volts.toFixed(1)));

  // The van's Mode 01 pages, 7E8 then 7E9 of each, read bit by bit: 00 98 3B 80 03 | 80 08 00 01,
  // 20 A0 13 A0 01 | 00 00 00 01, 40 44 8C 80 15 | 00 00 00 01, 60 E0 01 00 51 | 00 00 00 01,
  // 80 00 20 00 01 | 00 00 00 01, A0 04 00 00 00 | 10 00 00 00.
  assert.deepEqual([...s.supported], [
    0x01, 0x04, 0x05, 0x0b, 0x0c, 0x0d, 0x0f, 0x10, 0x11, 0x1f, 0x20, 0x21, 0x23, 0x2c, 0x2f, 0x30, 0x31, 0x33, 0x40, 0x42,
    0x46, 0x49, 0x4d, 0x4e, 0x51, 0x5c, 0x5e, 0x60, 0x61, 0x62, 0x63, 0x70, 0x7a, 0x7c, 0x80, 0x8b, 0xa0, 0xa6, 0xa4,
  ]);
  assert.deepEqual(s.log.filter((e) => /^01[2-9A-F]0$/.test(e.cmd)).map((e) => e.cmd), ['0120', '0140', '0160', '0180', '01A0']);
  for (const pid of [...Object.keys(car.engine), ...Object.keys(car.trans)]) assert.ok(s.supported.has(Number(pid)));

  // Every supported PID but the monitor status (01) and the page bitmaps (20, 40, ...).
  const live = s.livePids();
  assert.deepEqual(live, [
    0x04, 0x05, 0x0b, 0x0c, 0x0d, 0x0f, 0x10, 0x11, 0x1f, 0x21, 0x23, 0x2c, 0x2f, 0x30, 0x31, 0x33, 0x42, 0x46, 0x49, 0x4d,
    0x4e, 0x51, 0x5c, 0x5e, 0x61, 0x62, 0x63, 0x70, 0x7a, 0x7c, 0x8b, 0xa6, 0xa4,
  ]);
  clock.ms = 14000;
  const before = s.log.length;
  const values = await s.readPids(live);
  assert.equal(s.log.length - before, Math.ceil(live.length / 6), 'six PIDs a request');
  assert.deepEqual([...values.keys()], live, 'every live PID decodes, in the order read');
  assert.equal(s.multiOk, true);
  const e = expected(14000);
  const v = (pid) => values.get(pid).value;
  // Each value within the quantisation of its bytes.
  const checks = [
    [0x0c, e.rpm, 0.125], [0x0d, e.speed, 0.5], [0x04, e.load, 0.2], [0x05, e.coolant, 0.5], [0x0b, e.boost, 0.5],
    [0x10, e.maf, 0.005], [0x1f, e.t, 0], [0x23, e.rail, 5], [0x42, e.volts, 0.0005], [0x5c, e.coolant - 4, 0.5],
    [0x70, e.boost, 1 / 64], [0x7c, e.egt, 0.05], [0x7a, e.dpf, 0.005], [0xa4, e.gear, 0], [0xa6, 118642, 0],
    [0x21, 184, 0], [0x31, 2140, 0], [0x4d, 312, 0], [0x4e, 4415, 0], [0x63, 385, 0], [0x30, 37, 0], [0x33, 101, 0], [0x46, 12, 0],
  ];
  for (const [pid, value, tol] of checks) assert.ok(Math.abs(v(pid) - value) <= tol + 1e-9, `PID ${pid.toString(16)}: ${v(pid)} vs ${value}`);
  assert.equal(values.get(0x51).text, 'Diesel');
  assert.deepEqual(Object.keys(values.get(0x70).parts), ['Actual', 'Wanted']);
  assert.ok(Math.abs(values.get(0x70).parts.Wanted - (e.boost + 12)) <= 1 / 64);
  assert.equal(values.get(0x8b).text, 'Regenerating now: No · Type: Active · Regen trigger level: 48% · Average time between: 412 min · Average distance between: 486 km');
  assert.equal(await s.readVoltage(), Number(e.volts.toFixed(1)));
});

test('DemoTransport answers through the delay and closes quietly', async () => {
  const t = new DemoTransport();
  assert.equal(await t.send('ATI', 1500), 'ATI\rELM327 v2.3\r\r>');
  assert.match(await t.send('0100', 15000), /^0100\r06 41 00 98 3B 80 03 AA\r06 41 00 80 08 00 01 AA\r\r>$/);
  const volts = Number(/([\d.]+)V/.exec(await t.send('ATRV'))[1]);
  assert.ok(volts >= 14.2 && volts <= 14.3);
  assert.equal(await t.close(), undefined);
});
