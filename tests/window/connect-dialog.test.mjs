// The connect dialog in the real window, with the loader's own open failures: the sentence
// shown, no step ticked, the failed step marked, the keyboard inside the dialog, and Try
// again once the cause is gone.
import test from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { startProgram, startElmSim, ELM_SIM, CLOSED_PORT_URL } from '../support/program-driver.mjs';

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

test('the loader\'s open failures through the connect dialog, and Try again', { skip: !ELM_SIM && 'elm-sim is not built' }, async () => {
  const sim = await startElmSim();
  // Another program holds the simulator's port: an exclusive lock on it, as a terminal
  // program takes one (without a fork, so that ending the holder lets go of the lock).
  const holder = spawn('flock', ['--exclusive', '--no-fork', sim.path, 'sh', '-c', 'echo held; exec sleep 600'], { stdio: ['ignore', 'pipe', 'inherit'] });
  await new Promise((resolve) => holder.stdout.once('data', resolve));
  const app = await startProgram();
  try {
    const cases = [
      {
        name: 'not a serial port',
        start: () => app.run(async () => { (await import('/js/frame.js')).hooks.connect('serial', '/dev/null', 'Not a port'); }),
        error: "That isn't a serial port, so it can't lead to an OBD adapter. Choose the adapter's port from the list.",
      },
      {
        name: 'WiFi adapter unreachable, by Enter in the address field',
        start: async () => {
          await app.run(async () => { const f = document.querySelector('#wifi'); f.value = ''; f.focus(); });
          await app.type('#wifi', `${new URL(CLOSED_PORT_URL).host}${ENTER}`);
        },
        error: "Couldn't reach the WiFi adapter. Join its WiFi network first (often called OBDII or WiFi_OBDII).",
        opener: 'wifi',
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
      assert.deepEqual(shown, { head: "Couldn't connect", steps: ['s failed', 's', 's', 's'], ticks: 0, error: c.error, focus: 'close-modal' }, c.name);
      // The link the open left behind is closed: nothing can be sent.
      const sent = await app.run(async () => (await import('/js/native.js')).call('adapter_send', { cmd: 'ATI', timeoutMs: 500 }).then(() => 'sent', (e) => String(e)));
      assert.match(sent, /Not connected/, c.name);
      // Tab goes round the dialog's two buttons and stays inside.
      await app.type(':focus', TAB);
      assert.equal((await dialogState(app)).focus, 'retry', c.name);
      await app.type(':focus', TAB);
      assert.equal((await dialogState(app)).focus, 'close-modal', c.name);
      if (c === cases.at(-1)) break;
      // A failed attempt's dialog closes on Escape and gives the focus back.
      await app.type(':focus', ESCAPE);
      const after = await app.run(async () => {
        const { S } = await import('/js/frame.js');
        return { open: !!document.querySelector('#modal-root .modal'), connecting: S.connecting, focus: document.activeElement.id || null };
      });
      assert.deepEqual(after, { open: false, connecting: null, focus: c.opener || null }, c.name);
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
  }
});
