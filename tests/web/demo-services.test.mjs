// The diagnostic services and the module scan end to end: a real Session on
// the demo van, started the way the connection screen starts it.
import test from 'node:test';
import assert from 'node:assert/strict';
import { Session } from '../../web/js/elm.js';
import { scaleMonitor } from '../../web/js/obd.js';
import { FORD, scanModules, clearModule } from '../../web/js/uds.js';
import { DemoCar, DemoTransport, DEMO_VIN } from '../../web/js/demo.js';

async function connect() {
  const s = new Session(new DemoTransport(new DemoCar(() => 0)));
  await s.init();
  const since = s.log.length;
  return { s, sentSince: () => s.log.slice(since).map((e) => e.cmd) };
}

const hexId = (n) => n.toString(16).toUpperCase();

test('OBD services on the demo van, before and after clearing', async () => {
  const { s } = await connect();
  assert.deepEqual(await s.readDtcs(), {
    stored: [{ code: 'P0401', ecu: '7E8' }, { code: 'P2463', ecu: '7E8' }],
    pending: [{ code: 'P0299', ecu: '7E8' }],
    permanent: [{ code: 'P0401', ecu: '7E8' }],
    ecus: ['7E8', '7E9'],
    unanswered: [],
  });
  const st = await s.readStatus();
  assert.deepEqual([st.ecu, st.mil, st.dtcCount, st.diesel, st.monitors.length, st.byEcu.length], ['7E8', true, 2, true, 9, 2]);

  const frames = await s.readFreezeFrame();
  assert.deepEqual(frames.map((f) => [f.ecu, f.code]), [['7E8', 'P0401']]);
  const [ff] = frames;
  assert.deepEqual([...ff.values.keys()], [0x04, 0x05, 0x0B, 0x0C, 0x0D]);
  assert.equal(ff.values.get(0x0C).value, 2210);

  assert.deepEqual(await s.readVehicleInfo(), {
    vin: DEMO_VIN,
    calIds: [{ ecu: '7E8', value: 'KK31-12A650-DB' }, { ecu: '7E9', value: 'JK21-14C337-AC' }],
    cvns: [{ ecu: '7E8', value: '6B1EC20F' }],
    ecuNames: [{ ecu: '7E8', value: 'ECM-EngineControl' }, { ecu: '7E9', value: 'TCM-TransmissionCtrl' }],
  });

  const tests = (await s.readMonitors()).map(scaleMonitor)
    .map(({ name, test: t, unit, value, min, max, pass }) => [name, t, value, unit, min, max, pass]);
  assert.deepEqual(tests, [
    ['Oxygen sensor, bank 1 sensor 1', 'Test 0x01', 0.7, 'V', 0.1, 1, true],
    ['Oxygen sensor, bank 1 sensor 1', 'Test 0x07', 45, 'ms', 0, 100, true],
    ['Oxygen sensor, bank 2 sensor 1', 'Test 0x01', 0.6, 'V', 0.1, 1, true],
    ['Oxygen sensor, bank 2 sensor 1', 'Test 0x07', 81, 'ms', 0, 100, true],
    ['Catalyst, bank 1', 'Test 0x80', 70, '', 0, 100, true],
    ['EGR / VVT monitor', 'Test 0x01', 0.56, 'V', 0.2, 1.5, true],
  ]);

  await s.clearDtcs();
  const after = await s.readDtcs();
  assert.deepEqual([after.stored, after.pending, after.permanent.map((c) => c.code)], [[], [], ['P0401']]);
  assert.equal((await s.readStatus()).mil, false);
  assert.deepEqual(await s.readFreezeFrame(), []);
});

test('Ford scan of the demo van', async () => {
  const { s, sentSince } = await connect();
  const progress = [];
  const entries = await scanModules(s, 'ford', (i, n, row) => progress.push(`${i}/${n} ${row.short}`));
  assert.equal(entries.length, 22);
  assert.deepEqual(entries.map((e) => e.name), FORD.map((r) => r.name));
  assert.deepEqual(progress, FORD.map((r, i) => `${i}/22 ${r.short}`));
  assert.deepEqual(entries.filter((e) => e.present).map((e) => e.short),
    ['PCM', 'ABS', 'RCM', 'IPC', 'BCM', 'PSCM', 'GWM', 'APIM']);
  assert.ok(entries.every((e) => e.error === undefined));
  const codes = Object.fromEntries(entries.filter((e) => e.codes.length).map((e) => [e.short, e.codes]));
  assert.deepEqual(codes, {
    PCM: [{ code: 'P0401', ftb: 0, status: 0xAB }, { code: 'P2463', ftb: 0, status: 0xAF }, { code: 'P0299', ftb: 0, status: 0x24 }],
    ABS: [{ code: 'C0035', ftb: 0x1C, status: 0x20 }],
    BCM: [{ code: 'U3003', ftb: 0x16, status: 0x28 }],
  });
  assert.deepEqual(sentSince(), [
    ...FORD.flatMap((r) => [`ATSH${hexId(r.tx)}`, `ATCRA${hexId(r.rx)}`, '1902AF']),
    'ATCRA', 'ATSH7DF',
  ]);
});

test('commands queued during a scan go out after it, to the OBD header again', async () => {
  const { s, sentSince } = await connect();
  const scan = scanModules(s, 'ford');
  const voltage = s.readVoltage();
  const both = s.request('0100');
  await scan;
  assert.ok((await voltage) > 14);
  assert.deepEqual((await both).messages.map((m) => m.ecu), ['7E8', '7E9']);
  assert.deepEqual(sentSince().slice(-4), ['ATCRA', 'ATSH7DF', 'ATRV', '0100']);
});

test('clearing one module of the demo van', async () => {
  const { s, sentSince } = await connect();
  const BCM = FORD.find((r) => r.short === 'BCM');
  await clearModule(s, 'ford', BCM);
  assert.deepEqual(sentSince(), ['ATSH726', 'ATCRA72E', '14FFFFFF', 'ATCRA', 'ATSH7DF']);
  const entries = await scanModules(s, 'ford');
  assert.deepEqual(entries.find((e) => e.short === 'BCM').codes, []);
  assert.equal(entries.find((e) => e.short === 'ABS').codes.length, 1);

  await assert.rejects(clearModule(s, 'ford', FORD[1]), { message: "Gearbox didn't answer." });
  assert.deepEqual(sentSince().slice(-5), ['ATSH7E1', 'ATCRA7E9', '14FFFFFF', 'ATCRA', 'ATSH7DF']);
});
