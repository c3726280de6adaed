// The connection flow, the overview, the live page and recording, in Chromium on
// the preview: the demo van in a plain browser, and a serial adapter through a
// stand-in bridge whose replies come from the demo van's simulated adapter.
import test from 'node:test';
import assert from 'node:assert/strict';
import { readFile } from 'node:fs/promises';
import { useBrowser, connectBridge, state, waitState, sentinel, text, texts, toasts } from '../support/browser.mjs';
import { releaseHeld } from '../support/fake-bridge.mjs';
import { SMALLEST, outside, sideways, cutOff } from '../support/layout.mjs';

const bed = useBrowser();

// `ports` (the answer of adapter_ports) goes with the stand-in bridge.
const open = ({ bridge = false, ports, query = '', prefs } = {}) =>
  bed.open({ query, prefs, bridge: bridge && (ports === undefined ? true : { ports }) });
const sent = (page) => page.evaluate(() => window.__bridge.sent.slice());

async function startDemo(page) {
  await page.click('button[data-act="connect"][data-kind="demo"]');
  await page.waitForSelector('#title:text("Overview")');
  await waitState(page, 'S.dtcs !== null && S.info !== null');
}

test('the demo van connects through the dialog and the overview shows the van', async () => {
  const { page, problems } = await open();
  assert.match(await text(page, '.card.opt .note'), /This preview can only run the demo van\./);
  assert.equal(await page.$eval('#wifi', (e) => e.disabled), true);
  await startDemo(page);
  assert.equal(await page.$('#modal-root .modal'), null);
  assert.equal(await text(page, '.vh .make'), 'Ford');
  assert.equal(await text(page, '.vh .mono'), 'WF0XXXTTGXKA00001 · Germany');
  const chips = await texts(page, '.vh .chip');
  assert.deepEqual(chips, ['Fuel Diesel', 'Odometer 73,721 miles', 'Protocol CAN 11-bit 500k', 'Modules 2', 'Since codes cleared 1,330 miles']);
  assert.equal(await text(page, '.health b'), 'Check engine light is on');
  // A diesel gets the 5000 rpm dial; every dial and small tile fills in.
  assert.equal(await state(page, 'S.fuelType'), 4);
  await page.waitForFunction(() => [...document.querySelectorAll('[data-gauge] .v, [data-mini] .v')].every((e) => !e.textContent.startsWith('–')));
  assert.deepEqual(await texts(page, '[data-gauge] .lbl'), ['Engine speed', 'Road speed', 'Coolant', 'Battery']);
  assert.equal((await texts(page, '[data-mini]')).length, 6);
  await page.waitForSelector('[data-hz]:text("updates/s")');
  assert.equal(await text(page, '#subtitle'), 'Demo van: every reading is simulated.');
  assert.deepEqual(problems.list(), []);
  await page.close();
});

test('a serial adapter connects through the four steps of the dialog', async () => {
  const { page, problems } = await open({ bridge: true });
  await page.waitForSelector('button.port.likely');
  assert.deepEqual(await texts(page, '.port .meta b'), ['OBDLink SX', 'OBDII']);
  // Hold the protocol search so the dialog can be read mid-way.
  await page.evaluate(() => window.__bridge.rules.push({ match: '^0100$', hold: true, times: 1 }));
  // The dialog's first drawing is marked: every later step must update that drawing in
  // place, never draw it afresh (which restarts its fade-in, so the progress flickers).
  await page.evaluate(() => new MutationObserver(() => {
    const overlay = document.querySelector('#modal-root .overlay');
    if (overlay && !window.__first) window.__first = { overlay, rows: [...overlay.querySelectorAll('.stepper .s')] };
  }).observe(document.querySelector('#modal-root'), { childList: true }));
  const drawnOnce = () => page.evaluate(() => {
    const overlay = document.querySelector('#modal-root .overlay');
    return overlay === window.__first.overlay && [...overlay.querySelectorAll('.stepper .s')].every((r, i) => r === window.__first.rows[i]);
  });
  await page.click('button.port[data-target="/dev/ttyUSB0"]');
  await page.waitForFunction(() => window.__bridge.held.length === 1);
  assert.equal(await text(page, '.modal h2'), 'Connecting…');
  assert.deepEqual(await page.$$eval('.stepper .s', (els) => els.map((e) => e.className)), ['s done', 's done', 's on', 's']);
  assert.equal(await drawnOnce(), true);
  // While the attempt runs the dialog holds the focus itself, and neither Escape nor Tab
  // takes it anywhere; only the outcome closes the dialog.
  assert.equal(await page.evaluate(() => document.activeElement.matches('.modal')), true);
  await page.keyboard.press('Escape');
  await page.keyboard.press('Tab');
  assert.equal(await page.evaluate(() => document.activeElement.matches('.modal')), true);
  assert.equal(await state(page, 'S.connecting.error'), null);
  // A second click while the attempt runs changes nothing.
  await page.evaluate(() => document.querySelector('button.port[data-target="/dev/rfcomm0"]').click());
  assert.equal(await state(page, 'S.connecting.target'), '/dev/ttyUSB0');
  await releaseHeld(page, { reply: 'UNABLE TO CONNECT\r\r>' });
  await page.waitForSelector('.modal h2:text("Couldn\'t connect")');
  // The step that failed is marked as failed; the ones before it are ticked.
  assert.deepEqual(await page.$$eval('.stepper .s', (els) => els.map((e) => e.className)), ['s done', 's done', 's failed', 's']);
  assert.equal(await drawnOnce(), true);
  assert.equal(await text(page, '.modal .err'), "The adapter couldn't talk to the car. Check the ignition is on.");
  assert.ok((await page.evaluate(() => window.__bridge.calls)).includes('adapter_close'));
  // The focus moves to the dialog's first button.
  assert.equal(await page.evaluate(() => document.activeElement.dataset.act), 'close-modal');
  await page.click('.modal [data-act="retry"]');
  await page.waitForSelector('#title:text("Overview")');
  assert.deepEqual(await state(page, 'S.conn'), { kind: 'serial', target: '/dev/ttyUSB0', label: 'OBDLink SX', baud: 115200 });
  assert.equal(await text(page, '.pill b'), 'Live');
  assert.deepEqual(problems.list(), []);
  await page.close();
});

// The loader's open failures (its own sentences, word for word): the dialog shows the
// sentence with no step ticked and the first one marked failed, the transport is closed, and
// Try again opens the same adapter.
const OPEN_FAILURES = [
  { name: 'another program uses the adapter', port: '/dev/ttyUSB0', error: 'Another program is using the adapter. Close it and try again.' },
  { name: 'the adapter was unplugged', port: '/dev/ttyUSB0', error: 'That adapter has been unplugged.' },
  { name: 'the WiFi adapter is out of reach', wifi: '192.168.0.10:35000', error: "Couldn't reach the WiFi adapter. Join its WiFi network first (often called OBDII or WiFi_OBDII)." },
  { name: 'the port is not a serial port', port: '/dev/rfcomm0', error: "That isn't a serial port, so it can't lead to an OBD adapter. Choose the adapter's port from the list." },
];

for (const c of OPEN_FAILURES) {
  test(`a connection that fails at "Opening the adapter": ${c.name}`, async () => {
    const { page, problems } = await open({ bridge: true });
    await page.evaluate((e) => { window.__bridge.openErrors.push(e, e); }, c.error);
    const attempt = async () => {
      if (c.wifi) {
        // Enter in the address field connects, as the button does.
        await page.fill('#wifi', c.wifi);
        await page.press('#wifi', 'Enter');
      } else {
        await page.click(`button.port[data-target="${c.port}"]`);
      }
      await page.waitForSelector('.modal h2:text("Couldn\'t connect")');
      const shown = await page.evaluate(() => ({
        steps: [...document.querySelectorAll('.stepper .s')].map((e) => e.className),
        ticked: document.querySelectorAll('.stepper .s.done').length,
        error: document.querySelector('.modal .err').textContent,
        focus: document.activeElement.dataset.act,
      }));
      assert.deepEqual(shown, { steps: ['s failed', 's', 's', 's'], ticked: 0, error: c.error, focus: 'close-modal' });
      const calls = await page.evaluate(() => window.__bridge.calls.slice());
      assert.equal(calls.at(-1), 'adapter_close', calls.join(' '));
    };
    const opener = c.wifi ? '#wifi' : `button.port[data-target="${c.port}"]`;
    await attempt();
    // The failed attempt's dialog closes on Escape, forgets the attempt, and gives the focus
    // back to what started it.
    await page.keyboard.press('Escape');
    assert.equal(await page.$('#modal-root .modal'), null);
    assert.equal(await state(page, 'S.connecting'), null);
    assert.equal(await page.evaluate((sel) => document.activeElement === document.querySelector(sel), opener), true);
    await attempt();
    assert.deepEqual(await page.evaluate(() => window.__bridge.sent.slice()), []);
    await page.click('.modal [data-act="retry"]');
    await page.waitForSelector('#title:text("Overview")');
    assert.equal(await state(page, 'S.conn.target'), c.wifi || c.port);
    assert.equal(await page.$('#modal-root .modal'), null);
    assert.deepEqual(problems.list(), []);
    await page.close();
  });
}

test('?demo connects the demo van after the first render', async () => {
  const { page, problems } = await open({ query: '?demo' });
  await page.waitForSelector('#title:text("Overview")');
  assert.equal(await state(page, 'S.conn.label'), 'Demo van');
  assert.deepEqual(problems.list(), []);
  await page.close();
});

test('the Wi-Fi field connects with its trimmed address', async () => {
  const { page, problems } = await open({ bridge: true });
  await page.fill('#wifi', ' 192.168.0.10:35000 ');
  await page.click('[data-act="connect-wifi"]');
  await page.waitForSelector('#title:text("Overview")');
  assert.deepEqual(await page.evaluate(() => window.__bridge.opened), { kind: 'wifi', target: '192.168.0.10:35000', baud: null });
  assert.deepEqual(await state(page, 'S.conn'), { kind: 'wifi', target: '192.168.0.10:35000', label: 'WiFi adapter 192.168.0.10:35000', baud: null });
  assert.equal(await text(page, '#conn-card .head'), 'WiFi adapter 192.168.0.10:35000');
  assert.deepEqual(problems.list(), []);
  await page.close();
});

test('a failed port listing shows no adapters and the error', async () => {
  const { page } = await open({ bridge: true, ports: 'The port list could not be read.' });
  await page.waitForSelector('.card.opt .empty');
  assert.match(await text(page, '.card.opt .empty'), /^No adapters found/);
  assert.deepEqual(await toasts(page), ['The port list could not be read.']);
  await page.close();
});

test('the live page picks, unpicks, searches and takes presets', async () => {
  const { page, problems } = await open();
  await startDemo(page);
  await page.click('#nav [data-page="live"]');
  const tiles = () => page.$$eval('#live-main [data-tile]', (els) => els.map((e) => Number(e.dataset.tile)));
  const supported = await state(page, '[...S.session.supported]');
  const defaults = [0x0c, 0x0d, 0x05, 0x04, 0x42, 0x0b, 0x70, 0x7a, 0x7c, 0x8b, 0x23, 0x10, 0x11, 0x0f, 0x5e, 0x2f, 0x06, 0x07];
  assert.deepEqual(await tiles(), defaults.filter((p) => supported.includes(p)));

  await page.uncheck('.picker input[data-pid="12"]');
  assert.equal((await tiles()).includes(12), false);
  assert.equal(await page.$eval('.picker input[data-pid="12"]', (e) => e.closest('label').className), '');
  await page.check('.picker input[data-pid="92"]');
  assert.equal((await tiles()).at(-1), 92);
  const stored = await page.evaluate(() => JSON.parse(localStorage.getItem('zep.prefs')).selected);
  assert.deepEqual(stored, await tiles());

  // The picker stays put while tiles change, and the readings reach the tiles.
  await page.waitForFunction(() => !document.querySelector('[data-tile="92"] .v').textContent.startsWith('–'));
  await page.fill('#search', 'dpf');
  const shown = await page.$$eval('.picker label', (els) => els.filter((e) => !e.hidden).map((e) => e.dataset.name));
  assert.ok(shown.length > 0 && shown.every((n) => n.includes('dpf')));

  await page.click('[data-act="preset"][data-preset="Essentials"]');
  assert.deepEqual(await tiles(), [0x0c, 0x0d, 0x05, 0x04, 0x42, 0x11, 0x0f, 0x2f].filter((p) => supported.includes(p)));
  await page.click('[data-act="preset"][data-preset="none"]');
  assert.deepEqual(await tiles(), []);
  assert.match(await text(page, '#live-main .empty'), /Pick some readings/);
  // With nothing chosen there is nothing to record, and the toolbar says so.
  assert.match(await text(page, '#live-main .toolbar .faint'), /^0 selected · pick a reading to record$/);
  assert.deepEqual(problems.list(), []);
  await page.close();
});

test('a tile opens the big graph and the text-only tile lists its parts', async () => {
  const { page, problems } = await open({ prefs: { selected: [0x0c, 0x8b] } });
  await startDemo(page);
  await page.click('#nav [data-page="live"]');
  await page.click('[data-tile="12"]');
  await page.waitForSelector('#chart');
  assert.equal(await page.$eval('[data-tile="12"]', (e) => e.classList.contains('sel')), true);
  await page.waitForFunction(() => /Engine speed · last \d+s/.test(document.querySelector('#chart-head').textContent));
  assert.equal(await page.$eval('[data-tile="139"]', (e) => e.dataset.act), undefined);
  await page.waitForFunction(() => document.querySelector('[data-tile="139"] .txt').innerHTML.includes('<br>'));
  await page.click('[data-tile="12"]');
  assert.equal(await page.$('#chart'), null);
  assert.deepEqual(problems.list(), []);
  await page.close();
});

test('a tile is reached with Tab and opens and closes its big graph with Enter or Space', async () => {
  const { page, problems } = await open({ prefs: { selected: [0x0c, 0x0d] } });
  await startDemo(page);
  await page.click('#nav [data-page="live"]');
  await page.focus('#live-main [data-act="record"]');
  await page.keyboard.press('Tab');
  const focused = () => page.evaluate(() => document.activeElement.dataset.tile ?? document.activeElement.tagName);
  assert.equal(await focused(), '12');
  // The focus ring of the page's other controls, which a keyboard user follows.
  const ring = (sel) => page.$eval(sel, (e) => getComputedStyle(e).outlineStyle);
  assert.notEqual(await ring('[data-tile="12"]'), 'none');
  for (const key of ['Enter', ' ']) {
    await page.keyboard.press(key);
    await page.waitForSelector('#chart');
    assert.equal(await state(page, 'S.expanded'), 0x0c);
    assert.equal(await focused(), '12');
    assert.equal(await page.$eval('[data-tile="12"]', (e) => e.getAttribute('aria-pressed')), 'true');
    await page.keyboard.press(key);
    await page.waitForFunction(() => !document.querySelector('#chart'));
    assert.equal(await focused(), '12');
  }
  // The next Tab goes on to the next tile; the record button is still reached backwards.
  await page.keyboard.press('Tab');
  assert.equal(await focused(), '13');
  await page.keyboard.press('Shift+Tab');
  await page.keyboard.press('Shift+Tab');
  assert.equal(await page.evaluate(() => document.activeElement.dataset.act), 'record');
  assert.equal(await state(page, 'S.rec'), null);
  assert.deepEqual(problems.list(), []);
  await page.close();
});

test('a recording of about three seconds exports one CSV row per sample', async () => {
  const { page, problems } = await open({ prefs: { selected: [0x0c, 0x0d, 0x05, 0x42, 0x70, 0x8b] } });
  await startDemo(page);
  await page.click('#nav [data-page="live"]');
  await page.click('[data-act="record"]');
  assert.equal(await text(page, '[data-act="record"]'), 'Stop recording');
  // At least three seconds and ten samples, however slowly the machine runs.
  await page.waitForSelector('[data-rec-count]:text("3s")');
  await waitState(page, 'S.rec.rows.length >= 10');
  const [download] = await Promise.all([page.waitForEvent('download'), page.click('[data-act="record"]')]);
  const csv = await readFile(await download.path(), 'utf8');
  const rec = await state(page, '({ start: S.lastRec.start, rows: S.lastRec.rows.map((r) => r[0]) })');
  const d = new Date(rec.start);
  const p2 = (n) => String(n).padStart(2, '0');
  const name = `tressidor-log-${d.getUTCFullYear()}${p2(d.getUTCMonth() + 1)}${p2(d.getUTCDate())}${p2(d.getUTCHours())}${p2(d.getUTCMinutes())}.csv`;
  assert.equal(download.suggestedFilename(), name);

  const lines = csv.split('\n');
  assert.equal(lines[0], '"Time","Seconds","Engine speed (rpm)","Vehicle speed (mph)","Coolant temperature (°C)",' +
    '"Control module voltage (V)","Boost pressure - Actual (bar)","Boost pressure - Wanted (bar)","DPF regeneration"');
  assert.ok(!csv.endsWith('\n'));
  assert.equal(lines.length - 1, rec.rows.length);
  assert.ok(rec.rows.length >= 10);
  const number = '"-?\\d+(\\.\\d{1,3})?"';
  const row = new RegExp(`^(\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\d\\.\\d{3}Z),(\\d+\\.\\d\\d),${Array(6).fill(number).join(',')},"[^"]*Regenerating now[^"]*"$`);
  lines.slice(1).forEach((line, i) => {
    const m = row.exec(line);
    assert.ok(m, line);
    assert.equal(m[1], new Date(rec.rows[i]).toISOString());
    assert.equal(m[2], ((rec.rows[i] - rec.start) / 1000).toFixed(2));
  });
  assert.deepEqual(await toasts(page), [`Saved ${rec.rows.length} rows to ${name}`]);
  assert.equal(await text(page, '[data-act="record"]'), 'Record');
  assert.deepEqual(problems.list(), []);
  await page.close();
});

test('stopping an empty recording says so', async () => {
  const { page } = await open();
  await startDemo(page);
  await page.click('#nav [data-page="live"]');
  await page.click('[data-act="pause"]');
  assert.equal(await text(page, '[data-act="pause"]'), 'Resume');
  // Pause leaves the read already at the adapter to finish, and its reading would land in a
  // recording started now: the loop ends first.
  await waitState(page, '!S.loop');
  await page.click('[data-act="record"]');
  await page.click('[data-act="record"]');
  assert.deepEqual(await toasts(page), ['Nothing recorded yet.']);
  await page.close();
});

// Errors a live read can meet, and what the page makes of them. The loader's own sentences are
// word for word: "That adapter has been unplugged." is also its answer to a write to a Wi-Fi
// adapter whose peer has gone (a broken pipe), "Operation timed out" to a serial write that
// cannot start in time.
const LINK_ERRORS = [
  { error: 'The adapter closed the connection.', lost: true },
  { error: 'That adapter has been unplugged.', lost: true },
  { error: 'Operation timed out', lost: false },
  { error: 'Not connected to an adapter.', lost: true },
  { error: 'Broken pipe (os error 32)', lost: true },
  { error: 'No such device (os error 19)', lost: true },
  { error: 'Device not configured (os error 6)', lost: true },
  { error: 'No reply from the adapter.', lost: false },
  { reply: 'UNABLE TO CONNECT\r\r>', lost: false, shown: "The adapter couldn't talk to the car. Check the ignition is on." },
  // The loader ends its link on these as on any failure but its time-outs, whatever the words.
  { error: 'I/O error', lost: true },
  { error: 'No route to host (os error 113)', lost: true },
];

for (const c of LINK_ERRORS) {
  const what = c.error || c.shown;
  test(`a live read that fails with "${what}" ${c.lost ? 'ends the connection' : 'pauses reading'}`, async () => {
    const { page, problems } = await open({ bridge: true, prefs: { selected: [0x0c] } });
    await connectBridge(page);
    await page.click('#nav [data-page="live"]');
    await page.evaluate((c) => window.__bridge.rules.push(c.error ? { match: '^010C$', error: c.error, times: 1 } : { match: '^010C$', reply: c.reply, times: 1 }), c);
    if (c.lost) {
      await page.waitForSelector('#title:text("Connect your vehicle")');
      assert.deepEqual(await toasts(page), [`Lost the adapter: ${what}`]);
      assert.equal(await state(page, 'S.session'), null);
    } else {
      await waitState(page, 'S.paused');
      assert.deepEqual(await toasts(page), [`Lost contact with the car (${what.replace(/\.$/, '')}). Press Resume when it's ready.Resume`]);
      await page.waitForSelector('#live-main [data-act="pause"]:text("Resume")');
      // The loop has left, and nothing but the sentinel follows the failed read.
      await waitState(page, '!S.loop');
      const mark = (await sent(page)).length;
      await sentinel(page);
      assert.deepEqual((await sent(page)).slice(mark), ['ATI']);
      assert.equal(await state(page, 'S.loop'), false);
      // The toast's own Resume button starts reading again.
      await page.click('#toasts [data-act="resume"]');
      await page.waitForFunction((n) => window.__bridge.sent.slice(n).includes('010C'), mark);
      assert.equal(await text(page, '#live-main [data-act="pause"]'), 'Pause');
    }
    assert.deepEqual(problems.list(), []);
    await page.close();
  });
}

// The start-up over a link that the loader ends: it stops at once with the failure's own
// sentence, at any step; a time-out at the reset or the voltage read is passed over.
const START_LINK = [
  { name: 'an I/O error at the reset', rule: { match: '^ATZ$', error: 'I/O error' }, error: 'I/O error', steps: ['s done', 's failed', 's', 's'] },
  { name: 'a closed link at the voltage read', rule: { match: '^ATRV$', error: 'The adapter closed the connection.' }, error: 'The adapter closed the connection.', steps: ['s done', 's done', 's done', 's failed'] },
  { name: 'a time-out at the reset', rule: { match: '^ATZ$', error: 'No reply from the adapter.' } },
  { name: 'a time-out at the voltage read', rule: { match: '^ATRV$', error: 'Operation timed out', times: 1 } },
];

for (const c of START_LINK) {
  test(`the start-up over ${c.name} ${c.error ? 'ends with its sentence' : 'goes on'}`, async () => {
    const { page, problems } = await open({ bridge: true });
    await page.evaluate((rule) => window.__bridge.rules.push(rule), c.rule);
    await page.click('button.port[data-target="/dev/ttyUSB0"]');
    if (c.error) {
      await page.waitForSelector('.modal h2:text("Couldn\'t connect")');
      assert.equal(await text(page, '.modal .err'), c.error);
      assert.deepEqual(await page.$$eval('.stepper .s', (els) => els.map((e) => e.className)), c.steps);
      assert.equal(await state(page, 'S.session'), null);
    } else {
      await page.waitForSelector('#title:text("Overview")');
      await waitState(page, 'S.session && S.loop');
    }
    assert.deepEqual(problems.list(), []);
    await page.close();
  });
}

test('a link the loader ends at the loop\'s voltage read ends the connection at once, with its sentence', async () => {
  const { page, problems } = await open({ bridge: true });
  await connectBridge(page);
  await page.evaluate(() => window.__bridge.rules.push({ match: '^ATRV$', error: 'I/O error' }));
  await page.waitForSelector('#title:text("Connect your vehicle")');
  assert.deepEqual(await toasts(page), ['Lost the adapter: I/O error']);
  assert.deepEqual(problems.list(), []);
  await page.close();
});

// A first read that the car answered without a value shows as not reported, never as under way.
test('first reads that ended unanswered show as not reported', async () => {
  const { page, problems } = await open({ bridge: true });
  await page.evaluate(() => window.__bridge.rules.push(
    { match: '^0101$', reply: 'NO DATA\r\r>' },
    { match: '^0902$', reply: 'NO DATA\r\r>' },
  ));
  await connectBridge(page, { basics: false });
  await waitState(page, 'S.firstReads.dtcs');
  assert.equal(await state(page, 'S.status === null && S.info !== null && S.info.vin === null && S.dtcs !== null'), true);
  assert.equal(await text(page, '.health b'), 'Warning light not reported');
  assert.equal(await text(page, '.health p'), "The car didn't report its warning light, but there are codes worth a look.");
  assert.notEqual(await text(page, '.health .stat .v'), '–');
  assert.equal(await text(page, '.vh .mono'), 'VIN not reported by this car');
  await page.click('#nav [data-page="info"]');
  assert.equal(await text(page, '.vin-big'), 'Not reported');
  assert.deepEqual(problems.list(), []);
  await page.close();
});

test('the overview offers Resume while reading is paused', async () => {
  const { page } = await open({ bridge: true });
  await connectBridge(page);
  // No live request answered: the car stopped answering, and reading pauses.
  await page.evaluate(() => window.__bridge.rules.push({ match: '^01', error: 'No reply from the adapter.' }));
  await page.waitForSelector('#page .note [data-act="resume"]');
  await page.evaluate(() => { window.__bridge.rules = []; });
  await page.click('#page .note [data-act="resume"]');
  await waitState(page, '!S.paused && S.loop');
  assert.equal(await page.$('#page .note [data-act="resume"]'), null);
  await page.close();
});

// A read held at the adapter at Disconnect, released once the next connection is on the
// overview: it must leave nothing in the new connection's state.
const IN_FLIGHT = [
  {
    // Every live read is held: the old one, and the new loop's first, which can only start
    // once the old loop has ended; its being held is the sign that the old read is over.
    name: 'a live read that fails',
    hold: '^010C',
    release: { error: 'No reply from the adapter.' },
  },
  {
    name: 'a live read that is answered',
    hold: '^010C',
    release: { answer: true },
  },
  {
    // Every VIN read is held, the new connection's too, so nothing may fill S.info.
    name: 'the VIN read',
    hold: '^0902$',
    release: { answer: true },
  },
];

for (const c of IN_FLIGHT) {
  test(`reads in flight at Disconnect leave nothing behind: ${c.name}`, async () => {
    const { page, problems } = await open({ bridge: true });
    await page.evaluate((match) => window.__bridge.rules.push({ match, hold: true }), c.hold);
    await connectBridge(page, { basics: false });
    await page.waitForFunction(() => window.__bridge.held.length === 1);
    await state(page, '(window.__oldSession = S.session, true)');
    await page.click('#conn-card [data-act="disconnect"]');
    await page.waitForSelector('#title:text("Connect your vehicle")');
    await page.evaluate(() => { window.__old = window.__bridge.held.splice(0); });

    // A second connection: its own held read, and with a held live read its first reads done.
    await page.waitForSelector('button.port');
    await connectBridge(page, { basics: c.hold === '^010C' });
    if (c.hold !== '^010C') await page.waitForFunction(() => window.__bridge.held.length === 1);

    // The first session's read now ends.
    const mark = await page.evaluate(({ error, answer }) => {
      for (const h of window.__old) h.release(error, answer && window.__bridge.car.respond(h.cmd));
      return window.__bridge.sent.length;
    }, c.release);
    if (c.hold === '^010C') {
      // The old loop has left: the new one's first live read is the one held now.
      await page.waitForFunction(() => window.__bridge.held.length === 1);
      assert.deepEqual(await state(page, '[S.info !== null, S.values.size, S.loop]'), [true, 0, true]);
    } else {
      // The old session's reads of vehicle information end with 090A; the old session's
      // own sentinel then proves it asked nothing more (its fault codes above all).
      await page.waitForFunction((n) => window.__bridge.sent.slice(n).includes('090A'), mark);
      await page.evaluate(() => window.__oldSession.raw('ATI'));
      const after = (await sent(page)).slice(mark).filter((cmd) => !cmd.startsWith('01'));
      assert.deepEqual(after, ['0904', '0906', '090A', 'ATI']);
      assert.equal(await state(page, 'S.info'), null);
    }
    assert.deepEqual(await toasts(page), []);
    assert.deepEqual(await state(page, '[S.paused, S.page, !!S.session, S.session !== window.__oldSession]'), [false, 'overview', true, true]);
    assert.deepEqual(problems.list(), []);
    await page.close();
  });
}

test('the recording\'s mark fits the header beside each page\'s buttons in the smallest window', async () => {
  const { page, problems } = await open({ prefs: { selected: [0x0c] } });
  await page.setViewportSize(SMALLEST);
  await startDemo(page);
  await page.click('#nav [data-page="live"]');
  await page.click('[data-act="record"]');
  for (const id of ['overview', 'codes', 'readiness', 'info', 'settings']) {
    await page.click(`#nav [data-page="${id}"]`);
    await page.waitForSelector('#top-actions .rec-mark');
    // The loop runs for the recording on every page, so the pill shows its rate beside the mark.
    await page.waitForSelector('#top-actions [data-hz]:text("updates/s")');
    assert.deepEqual([...await outside(page, '#top-actions'), ...await outside(page, '.top')], [], id);
    assert.deepEqual([...await cutOff(page, '#title'), ...await cutOff(page, '#subtitle')], [], id);
    assert.deepEqual(await sideways(page), [], id);
  }
  assert.deepEqual(problems.list(), []);
  await page.close();
});

// A recording under way when the connection ends is a drive the user wants to keep: it ends as
// Stop ends it, and is saved.
const RECORDING_ENDS = [
  { name: 'Disconnect', end: (page) => page.click('#conn-card [data-act="disconnect"]'), lost: [] },
  {
    name: 'a lost link',
    end: (page) => page.evaluate(() => window.__bridge.rules.push({ match: '^010C$', error: 'I/O error' })),
    lost: ['Lost the adapter: I/O error'],
  },
];

for (const c of RECORDING_ENDS) {
  test(`a recording ended by ${c.name} is saved as one CSV with its rows`, async () => {
    const { page, problems } = await open({ bridge: true, prefs: { selected: [0x0c] } });
    await connectBridge(page);
    await page.click('#nav [data-page="live"]');
    await page.click('[data-act="record"]');
    await waitState(page, 'S.rec.rows.length > 2');
    await c.end(page);
    await page.waitForSelector('#title:text("Connect your vehicle")');
    await page.waitForFunction(() => window.__bridge.saved.length > 0);
    const saved = await page.evaluate(() => window.__bridge.saved);
    assert.equal(saved.length, 1);
    const rows = await state(page, 'S.lastRec.written');
    assert.equal(await state(page, 'S.rec'), null);
    assert.match(saved[0].name, /^tressidor-log-\d{12}\.csv$/);
    const lines = saved[0].contents.split('\n');
    assert.equal(lines[0], '"Time","Seconds","Engine speed (rpm)"');
    assert.equal(lines.length - 1, rows);
    assert.ok(rows > 2);
    await page.waitForSelector('#toasts .toast.ok');
    assert.deepEqual((await toasts(page)).sort(), [...c.lost, `Saved ${rows} rows to /home/driver/Downloads/${saved[0].name}`].sort());
    assert.deepEqual(problems.list(), []);
    await page.close();
  });
}

// While a recording runs, every cycle reads its readings, whatever page is on show, and the
// other pages say that it runs.
test('a recording across Live data, the Overview and back has no holes, and the Overview shows it', async () => {
  // Fuel rail pressure and commanded EGR are read by neither the Overview's dials nor its tiles.
  const { page, problems } = await open({ prefs: { selected: [0x0c, 0x23, 0x2c] } });
  await startDemo(page);
  await page.click('#nav [data-page="live"]');
  await page.click('[data-act="record"]');
  await waitState(page, 'S.rec.rows.length >= 3');
  await page.click('#nav [data-page="overview"]');
  const mark = '#top-actions .rec-mark';
  await page.waitForSelector(mark);
  assert.equal(await page.$eval(mark, (e) => e.checkVisibility()), true);
  const on = await state(page, 'S.rec.rows.length');
  await waitState(page, `S.rec.rows.length >= ${on + 5}`);
  assert.equal(await text(page, mark), 'Rec');
  await page.waitForFunction((sel) => /^Recording: \d+ rows so far\. Open Live data to stop it\.$/.test(document.querySelector(sel).title), mark);
  // The mark leads back to the recording's page, where its own toolbar shows it.
  await page.click(mark);
  await page.waitForSelector('#title:text("Live data")');
  assert.equal(await page.$(mark), null);
  const back = await state(page, 'S.rec.rows.length');
  await waitState(page, `S.rec.rows.length >= ${back + 3}`);
  const [download] = await Promise.all([page.waitForEvent('download'), page.click('[data-act="record"]')]);
  const rows = await state(page, 'S.lastRec.rows.map(([, m]) => [...m.keys()].sort((a, b) => a - b))');
  assert.deepEqual(await state(page, 'S.lastRec.pids'), [0x0c, 0x23, 0x2c]);
  const first = rows.findIndex((keys) => keys.length === 3);
  assert.ok(first >= 0 && first < 3, JSON.stringify(rows.slice(0, 4)));
  rows.slice(first).forEach((keys, i) => assert.deepEqual(keys, [0x0c, 0x23, 0x2c], `row ${first + i}`));
  // Each row holds that cycle's own readings, not the last ones kept from before.
  const stale = await state(page, `S.lastRec.rows.slice(${first} + 1).filter(([, m], i) =>
    [0x0c, 0x23, 0x2c].some((p) => m.get(p) === S.lastRec.rows[${first} + i][1].get(p))).length`);
  assert.equal(stale, 0);
  assert.ok(rows.length >= on + 5);
  // The file the user gets has no empty cell after the first complete row either.
  const lines = (await readFile(await download.path(), 'utf8')).split('\n').slice(1);
  assert.equal(lines.length, rows.length);
  lines.slice(first).forEach((line, i) => assert.ok(!line.includes('""'), `line ${first + i}: ${line}`));
  assert.deepEqual(problems.list(), []);
  await page.close();
});

// Adapter traffic of the loop: live reads and the battery voltage reads that go with them, from
// the live page until at least `reads` live reads are in and the loop has ended on Settings
// (it ends with the cycle it is in, that cycle's battery read included).
async function loopTraffic(page, reads) {
  await page.click('#nav [data-page="live"]');
  await waitState(page, `window.__bridge.sent.filter((c) => c === '010C').length >= ${reads}`);
  await page.click('#nav [data-page="settings"]');
  await waitState(page, '!S.loop');
  return sent(page);
}

for (const no42 of [false, true]) {
  test(`the loop reads the battery voltage every 25th cycle${no42 ? ', and first, on a car without PID 42' : ''}`, async () => {
    const { page } = await open({ bridge: true, prefs: { selected: [0x0c] } });
    await page.evaluate((v) => { window.__bridge.no42 = v; }, no42);
    await connectBridge(page);
    await page.click('#nav [data-page="settings"]');
    await waitState(page, '!S.loop');
    const before = (await sent(page)).length;
    const traffic = (await loopTraffic(page, 52)).slice(before);
    // Cycle numbers after which the loop sent ATRV.
    const at = [];
    let cycle = 0;
    for (const c of traffic) {
      if (c === '010C') cycle += 1;
      else if (c === 'ATRV') at.push(cycle);
      else assert.fail(`unexpected command ${c}`);
    }
    // However many cycles ran past the 52nd before the page changed.
    assert.ok(cycle >= 52, `${cycle} cycles`);
    const every25 = Array.from({ length: Math.floor(cycle / 25) }, (_, i) => 25 * (i + 1));
    assert.deepEqual(at, no42 ? [1, ...every25] : every25);

    // A page that needs no readings makes no adapter traffic once the last read is in.
    const n = (await sent(page)).length;
    await sentinel(page);
    assert.deepEqual((await sent(page)).slice(n), ['ATI']);
    await page.close();
  });
}

// Dial colours and lengths, sparkline and CSV details, on a stand-in session whose
// readings the test sets itself.
const DIALS = [
  // [gauge key, raw value, fuel type, temperature unit, dash pattern, arc class, shown value]
  [5, 65, 1, 'C', '135.00 360', '', '65'],
  [5, 105, 1, 'C', '218.08 360', 'warn', '105'],
  [5, 112, 1, 'F', '232.62 360', 'hot', '234'],
  [5, -40, 1, 'C', '0.01 360', '', '-40'],
  [5, 150, 1, 'C', '270.00 360', 'hot', '150'],
  [13, 200, 1, 'C', '270.00 360', '', '124'],
  [12, 3899, 4, 'C', '210.55 360', '', '3,899'],
  [12, 3900, 4, 'C', '210.60 360', 'warn', '3,900'],
  [12, 4500, 19, 'C', '243.00 360', 'hot', '4,500'],
  [12, 5460, 1, 'C', '210.60 360', 'warn', '5,460'],
  [12, 6300, 1, 'C', '243.00 360', 'hot', '6,300'],
  [66, 11.8, 1, 'C', '81.00 360', 'hot', '11.8'],
  [66, 12.2, 1, 'C', '99.00 360', 'warn', '12.2'],
  [66, 12.3, 1, 'C', '103.50 360', '', '12.3'],
  [66, 14.9, 1, 'C', '220.50 360', 'warn', '14.9'],
  [66, 15.3, 1, 'C', '238.50 360', 'hot', '15.3'],
];

test('dials, sparklines and CSV cells follow their rules', async () => {
  const { page, problems } = await open();
  const got = await page.evaluate(async (dials) => {
    const { S, prefs, render } = await import('/js/frame.js');
    const live = await import('/js/live.js');
    const rec = await import('/js/recording.js');
    S.session = { protocolName: 'CAN 11-bit 500k', ident: 'x', voltage: null, ecus: ['7E8'], supported: new Set([0x05, 0x0c, 0x0d, 0x42, 0x04]),
      livePids: () => [0x04], readPids: () => new Promise(() => {}), readVoltage: async () => null };
    S.conn = { kind: 'serial', target: '', label: 'x', baud: null };
    S.page = 'overview';
    const out = [];
    for (const [key, raw, fuel, temp] of dials) {
      S.fuelType = fuel;
      prefs.temp = temp;
      S.values = new Map([[key, { value: raw }]]);
      render();
      const el = document.querySelector(`[data-gauge="${key}"]`);
      const arc = el.querySelector('.arc');
      out.push([arc.getAttribute('stroke-dasharray'), arc.classList.contains('hot') ? 'hot' : arc.classList.contains('warn') ? 'warn' : '', el.querySelector('.v').textContent]);
    }
    prefs.temp = 'C';
    // A flat history lies on the bottom line; one sample draws nothing.
    S.page = 'live';
    prefs.selected = [0x04];
    S.values = new Map([[0x04, { value: 20 }]]);
    S.hist = new Map([[0x04, [[1, 20]]]]);
    render();
    const one = document.querySelector('[data-tile="4"] .ln').getAttribute('points');
    S.hist.set(0x04, [[1, 20], [2, 20], [3, 20]]);
    live.paint();
    const flat = document.querySelector('[data-tile="4"] .ln').getAttribute('points');
    const csv = rec.csvText({ start: Date.UTC(2024, 4, 1, 12, 34, 56, 789), pids: [0x8b, 0x04], rows: [[Date.UTC(2024, 4, 1, 12, 34, 57, 789), new Map([[0x8b, { parts: {}, text: 'say "hi"' }]])]] });
    return { out, one, flat, csv, name: rec.csvName(Date.UTC(2024, 4, 1, 12, 34, 56)), num: [rec.num(2210, 'rpm'), rec.num(1.23456, ''), rec.num(NaN, ''), rec.num(50, 'kPa')] };
  }, DIALS);
  DIALS.forEach(([key, raw, , , dash, cls, shown], i) => assert.deepEqual(got.out[i], [dash, cls, shown], `${key} at ${raw}`));
  assert.equal(got.one, '');
  assert.equal(got.flat, '0.00,28.00 50.00,28.00 100.00,28.00');
  assert.equal(got.csv, '"Time","Seconds","DPF regeneration","Engine load (%)"\n2024-05-01T12:34:57.789Z,1.00,"say ""hi""",""');
  assert.equal(got.name, 'tressidor-log-202405011234.csv');
  assert.deepEqual(got.num, ['2210', '1.235', '', '0.5']);
  assert.deepEqual(problems.list(), []);
  await page.close();
});

// A fault-code scan has the adapter to itself: live reads stop while it runs, on a page that
// would read them (the overview, left to mid-scan) and during a recording, and come back after.
const DURING_SCAN = [
  {
    name: 'the overview, left to mid-scan',
    prefs: undefined,
    start: async (page) => page.click('#nav [data-page="codes"]'),
    during: async (page) => {
      await page.click('#nav [data-page="overview"]');
      await page.waitForSelector('#title:text("Overview")');
    },
  },
  {
    name: 'a recording',
    prefs: { selected: [0x0c] },
    start: async (page) => {
      await page.click('#nav [data-page="live"]');
      await page.click('[data-act="record"]');
      await waitState(page, 'S.rec.rows.length > 0');
      await page.click('#nav [data-page="codes"]');
    },
    during: async () => {},
  },
];

for (const c of DURING_SCAN) {
  test(`no live read goes out while a fault-code scan runs: ${c.name}`, async () => {
    const { page, problems } = await open({ bridge: true, prefs: c.prefs });
    await connectBridge(page);
    // The scan's first command is held at the adapter for as long as the test needs.
    await page.evaluate(() => window.__bridge.rules.push({ match: '^03$', hold: true, times: 1 }));
    await c.start(page);
    await page.waitForFunction(() => window.__bridge.held.length === 1);
    await c.during(page);
    await waitState(page, 'S.dtcBusy && !S.loop');
    // A sentinel queued behind the held command, then the command released: whatever the
    // page had queued meanwhile goes out between the two.
    const mark = (await sent(page)).length;
    await state(page, `new Promise((r) => setTimeout(r, 0)).then(async () => {
      const done = S.session.raw('ATI');
      for (const h of window.__bridge.held.splice(0)) h.release(null, window.__bridge.car.respond(h.cmd));
      await done;
      return true;
    })`);
    const between = (await sent(page)).slice(mark);
    assert.deepEqual(between.slice(0, between.indexOf('ATI') + 1).filter((cmd) => cmd.startsWith('01') || cmd === 'ATI'), ['ATI']);
    // Once the scan is over the live reads come back.
    await waitState(page, '!S.dtcBusy');
    const end = (await sent(page)).length;
    await page.waitForFunction((n) => window.__bridge.sent.slice(n).some((cmd) => cmd.startsWith('01')), end);
    assert.deepEqual(await toasts(page), []);
    assert.deepEqual(problems.list(), []);
    await page.close();
  });
}
