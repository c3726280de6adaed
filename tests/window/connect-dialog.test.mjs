// The connect dialog in the real window, with the loader's own open failures, an adapter
// whose car does not answer and one that closes the connection while it resets: the
// sentence shown, the steps ticked up to the failed one, the failed step marked, the link
// the attempt opened closed again, the keyboard inside the dialog, and Try again once the
// cause is gone.
import test from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { startProgram, startElmSim, waitUntil, CLOSED_PORT_URL } from '../support/program-driver.mjs';
import { FakeCar } from '../web/fake-car.mjs';
import { startWifiAdapter } from '../support/wifi-adapter.mjs';

const ENTER = '\uE007';
const TAB = '\uE004';
const ESCAPE = '\uE00C';

// What the dialog shows: its heading, the steps' classes, its error and what has the focus.
const dialogState = (app) => app.run(async () => {
  const box = document.querySelector('#modal-root .modal');
  if (!box) return null;
  const a = document.activeElement;
  return {
    head: box.querySelector('h2').textContent,
    steps: [...box.querySelectorAll('.stepper .s')].map((e) => e.className),
    ticks: box.querySelectorAll('.stepper .s .ic svg').length - box.querySelectorAll('.stepper .s.failed .ic svg').length,
    error: box.querySelector('.err')?.textContent ?? null,
    focus: a && box.contains(a) ? a.dataset.act || 'dialog' : a && (a.id || a.dataset.act || a.tagName),
  };
});

test('the loader\'s open failures through the connect dialog, and Try again', async () => {
  // A missing simulator fails the test: it is built with the program.
  const sim = await startElmSim();
  // A Wi-Fi adapter in front of a car that does not answer (the ignition is off): the adapter
  // answers its own commands, so the open succeeds, and the start-up fails.
  const carOff = new FakeCar({ ecus: {} });
  const noCar = await startWifiAdapter(carOff);
  // One that closes the connection in good order when it is reset.
  const resetCar = new FakeCar();
  const resetting = await startWifiAdapter(resetCar);
  const hungUp = resetting.hangUpOn('ATZ');
  // Another program holds the simulator's port: an exclusive lock on it, as a terminal
  // program takes one (without a fork, so that ending the holder lets go of the lock).
  const holder = spawn('flock', ['--exclusive', '--no-fork', sim.path, 'sh', '-c', 'echo held; exec sleep 600'], { stdio: ['ignore', 'pipe', 'inherit'] });
  await new Promise((resolve) => holder.stdout.once('data', resolve));
  const app = await startProgram();
  // The address typed into the emptied Wi-Fi field, sent with Enter.
  const byWifiField = async (address) => {
    await app.run(async () => { const f = document.querySelector('#wifi'); f.value = ''; f.focus(); });
    await app.type('#wifi', `${address}${ENTER}`);
  };
  try {
    const cases = [
      {
        name: 'not a serial port',
        start: () => app.run(async () => { (await import('/js/frame.js')).hooks.connect('serial', '/dev/null', 'Not a port'); }),
        error: "That isn't a serial port, so it can't lead to an OBD adapter. Choose the adapter's port from the list.",
      },
      {
        name: 'WiFi adapter unreachable, by Enter in the address field',
        start: () => byWifiField(new URL(CLOSED_PORT_URL).host),
        error: "Couldn't reach the WiFi adapter. Join its WiFi network first (often called OBDII or WiFi_OBDII).",
        opener: 'wifi',
      },
      {
        name: 'the adapter answers, the car does not',
        start: () => byWifiField(noCar.address),
        error: "The car didn't answer. Check the ignition is on (engine running is best).",
        steps: ['s done', 's done', 's failed', 's'],
        opener: 'wifi',
        // The open succeeded, so a link was there to be closed.
        linkLeft: true,
      },
      {
        // One that already serves another app, say: the loader's own probe is answered, then
        // the adapter closes the connection in good order when the page resets it.
        name: 'the adapter closes the connection during the reset',
        start: () => byWifiField(resetting.address),
        error: 'The adapter closed the connection.',
        steps: ['s done', 's failed', 's', 's'],
        opener: 'wifi',
        // The start-up ended at the reset: the car heard the loader's probe (after a bare
        // carriage return) and nothing else.
        check: async () => {
          await hungUp;
          assert.deepEqual(resetCar.sent.filter(Boolean), ['ATI']);
        },
      },
      {
        name: 'another program uses the adapter',
        start: () => app.run(async (path) => { (await import('/js/frame.js')).hooks.connect('serial', path, 'Simulated ELM327'); }, sim.path),
        error: 'Another program is using the adapter. Close it and try again.',
      },
    ];
    for (const c of cases) {
      await c.start();
      await app.waitFor('.modal h2', { text: "Couldn't connect" });
      const shown = await dialogState(app);
      const steps = c.steps || ['s failed', 's', 's', 's'];
      const ticks = steps.filter((cls) => cls === 's done').length;
      assert.deepEqual(shown, { head: "Couldn't connect", steps, ticks, error: c.error, focus: 'close-modal' }, c.name);
      if (c.check) await c.check();
      if (c.linkLeft) {
        // The link the attempt left behind is closed: the adapter's connection ends, and
        // nothing more can be sent.
        assert.ok(carOff.sent.includes('0100'), 'the attempt reached the car');
        await waitUntil(() => noCar.connections() === 0, "the adapter's connection to end");
        const sent = await app.run(async () => (await import('/js/native.js')).call('adapter_send', { cmd: 'ATI', timeoutMs: 500 }).then(() => 'sent', (e) => String(e)));
        assert.equal(sent, 'Not connected to an adapter.', c.name);
      }
      // Tab goes round the dialog's two buttons and stays inside.
      await app.type(':focus', TAB);
      assert.equal((await dialogState(app)).focus, 'retry', c.name);
      await app.type(':focus', TAB);
      assert.equal((await dialogState(app)).focus, 'close-modal', c.name);
      if (c === cases.at(-1)) break;
      // A failed attempt's dialog closes on Escape and gives the focus back; an attempt begun
      // with nothing focused leaves it on the page area.
      await app.type(':focus', ESCAPE);
      const after = await app.run(async () => {
        const { S } = await import('/js/frame.js');
        return { open: !!document.querySelector('#modal-root .modal'), connecting: S.connecting, focus: document.activeElement.id || null };
      });
      assert.deepEqual(after, { open: false, connecting: null, focus: c.opener || 'page' }, c.name);
    }

    // The other program lets go; Try again connects with the same port.
    holder.kill();
    await new Promise((resolve) => holder.once('exit', resolve));
    await app.type(':focus', TAB);
    assert.equal((await dialogState(app)).focus, 'retry');
    await app.type(':focus', ENTER);
    await app.waitFor('#title', { text: 'Overview' });
    assert.equal(await dialogState(app), null);
    assert.match(await app.text('#conn-card'), /Simulated ELM327/);
  } finally {
    holder.kill();
    await app.stop();
    await sim.stop();
    await noCar.close();
    await resetting.close();
  }
});
