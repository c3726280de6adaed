// The real program with a Wi-Fi adapter on a loopback TCP port: connect through the address
// field, read live values, then the adapter goes away mid-session (its peer resets the
// connection, so the program's next write meets a reset or a broken pipe). The link ends at
// once with the lost-adapter message, nothing pauses, and the program lives on.
import test from 'node:test';
import assert from 'node:assert/strict';
import { startProgram } from '../support/program-driver.mjs';
import { FakeCar } from '../web/fake-car.mjs';
import { startWifiAdapter } from '../support/wifi-adapter.mjs';

const ENTER = '\uE007';

test('a Wi-Fi adapter that goes mid-session ends the link at once and the program lives', async () => {
  // 1,000 rpm and 50 °C on an 11-bit CAN car.
  const car = new FakeCar({ ecus: { '7E8': { 0x05: [0x5a], 0x0c: [0x0f, 0xa0] } } });
  const adapter = await startWifiAdapter(car);
  const app = await startProgram();
  try {
    await app.waitFor('#title', { text: 'Connect your vehicle' });
    // The field starts with the usual adapter address; the user's own address replaces it.
    await app.run(async () => { const f = document.querySelector('#wifi'); f.value = ''; f.focus(); });
    await app.type('#wifi', `${adapter.address}${ENTER}`);
    await app.waitFor('#title', { text: 'Overview' });
    assert.match(await app.text('#conn-card'), /ELM327 v1\.5/);
    await app.waitFor('[data-gauge="12"] .v', { text: '1,000' });
    await app.waitFor('[data-gauge="5"] .v', { text: '50' });
    assert.equal(adapter.connections(), 1);

    // Every message the page shows from here on, however briefly it stays.
    await app.run(async () => {
      window.__shown = [];
      new MutationObserver((records) => {
        for (const r of records) for (const n of r.addedNodes) window.__shown.push(n.textContent);
      }).observe(document.querySelector('#toasts'), { childList: true });
    });
    // The adapter goes right after the loop's voltage read, with nothing else in flight, so
    // the next thing the program does is write the loop's live read to a reset connection.
    await app.until(async () => (await import('/js/frame.js')).S.firstReads.dtcs, 'the first reads');
    await adapter.vanishAfter('ATRV');

    assert.deepEqual(await app.until(async () => window.__shown.length && window.__shown, 'a message'),
      ['Lost the adapter: That adapter has been unplugged.']);
    await app.waitFor('#title', { text: 'Connect your vehicle' });
    const state = await app.run(async () => {
      const { S } = await import('/js/frame.js');
      return {
        session: S.session, conn: S.conn, paused: S.paused,
        pausedShown: document.body.innerText.includes('Paused'),
        resume: document.querySelectorAll('[data-act="resume"]').length,
      };
    });
    assert.deepEqual(state, { session: null, conn: null, paused: false, pausedShown: false, resume: 0 });

    // The program still answers through its bridge and still draws its pages.
    const answers = await app.run(async () => {
      const { call } = await import('/js/native.js');
      const { errText } = await import('/js/ui.js');
      const { loader, running } = await call('bundle_info');
      const send = await call('adapter_send', { cmd: 'ATRV', timeoutMs: 500 }).then(() => 'sent', errText);
      return { loader, running, send };
    });
    assert.deepEqual(answers, { loader: '0.2.0', running: '1.7.0', send: 'Not connected to an adapter.' });
    await app.click('#nav button[data-page="settings"]');
    await app.waitFor('#title', { text: 'Settings' });
    assert.deepEqual(await app.run(async () => window.__shown), ['Lost the adapter: That adapter has been unplugged.']);
  } finally {
    await app.stop();
    await adapter.close();
  }
});
