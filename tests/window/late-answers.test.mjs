// The real program with a Wi-Fi adapter on a loopback TCP port whose warning-light answer on
// connect comes once after the read's time-out, then every answer on time. The late read is
// "not read", the program stops the adapter before its next command, and every later reply the
// page takes is the answer to its own request: the code list, the distance since the last clear
// and the live values are the car's own.
import test from 'node:test';
import assert from 'node:assert/strict';
import { startProgram } from '../support/program-driver.mjs';
import { FakeCar } from '../web/fake-car.mjs';
import { startWifiAdapter } from '../support/wifi-adapter.mjs';

const ENTER = '\uE007';

// The fake car with stored codes P0133 and P0420 in its engine computer.
function carWithCodes() {
  const car = new FakeCar({ ecus: { '7E8': { 0x05: [0x5a], 0x0c: [0x0f, 0xa0], 0x31: [0x00, 0x32] } } });
  return {
    car,
    async send(cmd) {
      if (cmd !== '03') return car.send(cmd);
      car.sent.push(cmd);
      const lines = car.frames('7E8', [0x43, 0x02, 0x01, 0x33, 0x04, 0x20]);
      return (car.echo ? `${cmd}\r` : '') + lines.join('\r') + '\r\r>';
    },
    async close() {},
  };
}

test('a status read answered after its time-out on connect leaves every later reply its own', async () => {
  const car = carWithCodes();
  const adapter = await startWifiAdapter(car);
  // Held well past the read's 3 s, so that a command written once the time has run out would
  // meet the adapter still busy with it.
  const late = adapter.answerLate('0101', 4500);
  const app = await startProgram();
  try {
    await app.waitFor('#title', { text: 'Connect your vehicle' });
    await app.run(async () => { const f = document.querySelector('#wifi'); f.value = ''; f.focus(); });
    await app.type('#wifi', `${adapter.address}${ENTER}`);
    await app.waitFor('#title', { text: 'Overview' });
    await app.until(async () => (await import('/js/frame.js')).S.firstReads.dtcs, 'the first reads');
    await app.waitFor('[data-gauge="12"] .v', { text: '1,000' });

    const seen = await app.run(async () => {
      const { S } = await import('/js/frame.js');
      return {
        status: S.status,
        statusFailed: S.readFailed.status,
        sinceClear: S.sinceClear,
        stored: S.dtcs && S.dtcs.stored.map((d) => d.code),
        // The replies the page took; a command without its answer in time is logged apart.
        log: S.session.log.filter((e) => !e.failed).map(({ cmd, reply }) => ({ cmd, reply })),
        missed: S.session.log.filter((e) => e.failed).map(({ cmd, failed }) => ({ cmd, failed })),
      };
    });
    assert.equal(seen.status, null, 'the late warning-light read is not read');
    assert.equal(seen.statusFailed, 'No reply from the adapter.');
    assert.equal(seen.sinceClear, 50);
    assert.deepEqual(seen.stored, ['P0133', 'P0420']);
    assert.deepEqual(seen.missed, [{ cmd: '0101', failed: 'No reply from the adapter.' }]);
    // Each reply the page took is one the adapter gave to that very command.
    const own = (e) => adapter.given.some((g) => g.cmd === e.cmd.replace(/\s+/g, '').toUpperCase() && g.reply === e.reply);
    assert.deepEqual(seen.log.filter((e) => !own(e)), []);
    assert.ok(!seen.log.some((e) => e.reply.includes('STOPPED')), 'the stop\'s answer is taken for no command');
    assert.equal(await late, 'stopped', 'the late answer was stopped before the next command');
  } finally {
    await app.stop();
    await adapter.close();
  }
});
