// The real program with a Wi-Fi adapter on a loopback TCP port in front of a car with odd
// answers: the odometer answered by another service (61 A6), and the code read's answer with its
// gearbox line alone and no prompt. One reading's odd reply leaves that reading unanswered and
// live reading goes on; an answer without its prompt is no list.
import test from 'node:test';
import assert from 'node:assert/strict';
import { startProgram, waitUntil } from '../support/program-driver.mjs';
import { FakeCar } from '../web/fake-car.mjs';
import { startWifiAdapter } from '../support/wifi-adapter.mjs';

const ENTER = '\uE007';
const CUT = 'Only part of the answer came before the time ran out, so it was not used. Try again.';

// A petrol car's engine 7E8: engine speed, coolant, fuel type, odometer, distance since the clear.
// `odd(cmd)` answers some commands in its own way (the lines before the prompt, or a text as it is).
function oddCar(odd) {
  const car = new FakeCar({ ecus: { '7E8': { 0x05: [0x5a], 0x0c: [0x0f, 0xa0], 0x51: [0x01], 0xa6: [0x00, 0x01, 0x86, 0xa0], 0x31: [0x00, 0x32] } } });
  return {
    car,
    async send(cmd) {
      const own = odd(cmd, car);
      if (own === undefined) return car.send(cmd);
      car.sent.push(cmd);
      return own;
    },
    async close() {},
  };
}

async function connectWifi(app, adapter) {
  await app.waitFor('#title', { text: 'Connect your vehicle' });
  await app.run(async () => { const f = document.querySelector('#wifi'); f.value = ''; f.focus(); });
  await app.type('#wifi', `${adapter.address}${ENTER}`);
  await app.waitFor('#title', { text: 'Overview' });
  await app.until(async () => (await import('/js/frame.js')).S.firstReads.dtcs, 'the first reads');
}

test('the odometer answered by another service: the other readings go on, the odometer alone is unanswered', async () => {
  // Asked alone or among others, the odometer gets 61 A6 from a third computer.
  const car = oddCar((cmd, c) => (/^01([0-9A-F]{2})*A6([0-9A-F]{2})*$/.test(cmd) ? `${c.echo ? `${cmd}\r` : ''}7EA 06 61 A6 00 00 EA 5D\r\r>` : undefined));
  const adapter = await startWifiAdapter(car);
  const app = await startProgram();
  try {
    await connectWifi(app, adapter);
    const first = await app.run(async () => {
      const { S } = await import('/js/frame.js');
      return [S.fuelType, S.odo, S.sinceClear];
    });
    assert.deepEqual(first, [1, null, 50]);
    await app.run(async () => {
      const { prefs } = await import('/js/frame.js');
      prefs.selected = [0x0c, 0x05, 0xa6];
    });
    await app.click('#nav button[data-page="live"]');
    await app.waitFor('[data-tile="12"] .v', { text: '1,000' });
    // The odometer asked again and again, and reading still going on.
    const odometer = () => car.car.requests.filter((r) => r.includes('A6')).length;
    const from = odometer();
    await waitUntil(() => odometer() >= from + 2, 'the odometer asked again', { timeout: 60000 });
    const seen = await app.run(async () => {
      const { S } = await import('/js/frame.js');
      return { paused: S.paused, odo: S.values.has(0xa6), tiles: [...document.querySelectorAll('[data-tile] .v')].map((e) => e.textContent), toasts: document.querySelectorAll('#toasts .toast').length };
    });
    assert.deepEqual([seen.paused, seen.odo, seen.toasts], [false, false, 0]);
    assert.match(seen.tiles[2], /^–/);
  } finally {
    await app.stop();
    await adapter.close();
  }
});

test('a code read whose answer comes without its prompt is not read, and the next scan reads the list', async () => {
  let cut = true;
  // The gearbox's line of the stored codes, and then nothing: its prompt never comes.
  const car = oddCar((cmd, c) => {
    if (cmd !== '03') return undefined;
    if (cut) return `${c.echo ? `${cmd}\r` : ''}7E9 04 43 01 07 00 AA AA AA\r`;
    const lines = [...c.frames('7E8', [0x43, 0x02, 0x01, 0x33, 0x04, 0x20]), ...c.frames('7E9', [0x43, 0x01, 0x07, 0x00])];
    return `${c.echo ? `${cmd}\r` : ''}${lines.join('\r')}\r\r>`;
  });
  const adapter = await startWifiAdapter(car);
  const app = await startProgram();
  try {
    await connectWifi(app, adapter);
    const seen = await app.run(async () => {
      const { S } = await import('/js/frame.js');
      const report = (await import('/js/vehicle.js')).reportText();
      return { dtcs: S.dtcs, entry: S.session.log.find((e) => e.cmd === '03'), report, stats: [...document.querySelectorAll('.health .stat .v')].map((e) => e.textContent) };
    });
    assert.equal(seen.dtcs, null);
    assert.equal(seen.entry.failed, CUT);
    assert.deepEqual(seen.stats.slice(0, 2), ['Not read', 'Not read']);
    assert.ok(seen.report.includes('\nFault codes: not read'), seen.report);
    assert.ok(!seen.report.includes('P0700'), seen.report);

    cut = false;
    await app.run(async () => { (await import('/js/frame.js')).S.scanMake = 'obd'; });
    await app.click('#nav button[data-page="codes"]');
    await app.until(async () => {
      const { S } = await import('/js/frame.js');
      return !S.dtcBusy && S.dtcs && S.dtcs.stored.length > 0;
    }, 'the scan');
    const stored = await app.run(async () => (await import('/js/frame.js')).S.dtcs.stored.map((d) => d.code));
    assert.deepEqual(stored, ['P0133', 'P0420', 'P0700']);
  } finally {
    await app.stop();
    await adapter.close();
  }
});
