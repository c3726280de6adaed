// The real program with the pseudo-terminal ELM327 simulator: connect through the
// Connect page, read live values on the overview and the live page, disconnect.
import test from 'node:test';
import assert from 'node:assert/strict';
import { startProgram, startElmSim } from '../support/program-driver.mjs';

test('the program connects to a simulated adapter, reads live values and disconnects', async () => {
  const sim = await startElmSim();
  const app = await startProgram();
  try {
    // The adapter commands are there: with no link open, closing answers null.
    assert.equal(await app.run(async () => (await import('/js/native.js')).call('adapter_close', {})), null);
    // The loader lists USB and Bluetooth ports only; the simulator's tty joins the
    // list the page got, so the user's own click on a port button connects it.
    await app.until(async () => {
      const { S } = await import('/js/frame.js');
      return S.ports !== null && !S.portsBusy;
    }, 'the port list');
    await app.run(async (path) => {
      const { S, render } = await import('/js/frame.js');
      S.ports = [{ name: path, label: 'Simulated ELM327', kind: 'usb', likely: true }, ...S.ports];
      render();
    }, sim.path);
    await app.click(`button.port[data-target="${sim.path}"]`);
    await app.waitFor('#title', { text: 'Overview' });
    assert.match(await app.text('#conn-card'), /CAN 11-bit 500k[\s\S]*ELM327 v1\.5/);
    await app.waitFor('[data-gauge="12"] .v', { text: '1,000' });
    await app.waitFor('[data-gauge="5"] .v', { text: '50' });
    await app.waitFor('.vh .mono', { text: 'VIN not reported by this car' });

    await app.click('#nav button[data-page="live"]');
    await app.waitFor('[data-tile="12"] .v', { text: '1,000' });
    await app.waitFor('[data-tile="66"] .v', { text: '12.6' });
    await app.waitFor('[data-hz]', { text: /\d updates\/s/ });

    await app.click('#conn-card [data-act="disconnect"]');
    await app.waitFor('#title', { text: 'Connect your vehicle' });
    assert.equal(await app.text('#toasts'), '');
    const after = await app.run(async () => {
      const { call } = await import('/js/native.js');
      return call('adapter_send', { cmd: 'ATRV', timeoutMs: 500 }).then(() => 'sent', (e) => String(e));
    });
    assert.match(after, /Not connected/);
  } finally {
    await app.stop();
    await sim.stop();
  }
});
