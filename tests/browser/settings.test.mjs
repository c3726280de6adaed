// The Settings page in Chromium with the loader's content-security policy: units that
// persist, the adapter log view and its export as a browser download.
import test from 'node:test';
import assert from 'node:assert/strict';
import { readFile } from 'node:fs/promises';
import { useBrowser, restart, texts, waitState } from '../support/browser.mjs';

const bed = useBrowser();

// A tab on the Settings page with empty local storage.
async function openSettings() {
  const { page, problems } = await bed.open();
  await page.click('#nav button[data-page="settings"]');
  return { page, problems };
}

// A real Session whose transport answers from `replies` (command -> reply text); it
// runs `cmds` through the session's queue, becomes the page's session (its log the adapter
// log on show, as a connection makes it), and the page redraws.
async function connectScripted(page, replies, cmds) {
  await page.evaluate(async ([r, list]) => {
    const f = await import('/js/frame.js');
    const { Session } = await import('/js/elm.js');
    const s = new Session({ send: async (c) => r[c] ?? r['*'], close: async () => {} });
    for (const c of list) await s.raw(c);
    f.S.session = s;
    f.S.adapterLog = s.log;
    f.S.conn = { kind: 'serial', target: '/dev/ttyUSB0', label: 'OBDLink SX', baud: 115200 };
    f.render();
  }, [replies, cmds]);
}

const logLines = (page) => page.$eval('.logbox', (e) => e.textContent.split('\n'));

async function saveLog(page) {
  const [download] = await Promise.all([page.waitForEvent('download'), page.click('[data-act="save-log"]')]);
  return { name: download.suggestedFilename(), text: await readFile(await download.path(), 'utf8') };
}

test('without a connection: the units show their defaults, the log is empty and cannot be saved', async () => {
  const { page, problems } = await openSettings();
  assert.equal(await page.$eval('#title', (e) => e.textContent), 'Settings');
  assert.deepEqual(await texts(page, '.set-row b'), ['Speed & distance', 'Temperature', 'Pressure']);
  assert.deepEqual(await texts(page, '.set-row small'), ['Road speed, odometer, trip counters', 'Boost, fuel rail, DPF']);
  assert.deepEqual(await texts(page, '.seg button'), ['mph', 'km/h', '°C', '°F', 'bar', 'psi', 'kPa']);
  assert.deepEqual(await texts(page, '.seg button.on'), ['mph', '°C', 'bar']);
  assert.deepEqual(await logLines(page), ['Connect to see the adapter log.']);
  assert.equal(await page.$eval('[data-act="save-log"]', (e) => e.disabled), true);
  // Beside the units, the update card; a plain browser leaves updates to the app.
  assert.deepEqual(await texts(page, '.grid.g2 > .card h2'), ['Units', 'Updates']);
  assert.deepEqual(await texts(page, '.grid.g2 > .card:nth-child(2) p'), ['Updates are handled by the Tressidor Diagnostics app.']);
  const about = await page.$eval('#page > .card:last-child p', (e) => e.textContent);
  assert.match(about, /^Ferranox by Tressidor\. Live data and readiness follow the SAE J1979 OBD-II standard\. /);
  assert.match(about, /dtc-database \(MIT licence\).*https:\/\/github\.com\/Wal33D\/dtc-database/);
  assert.deepEqual(problems.list(), []);
  await page.close();
});

const CHOICES = [
  // preference, stored value, button text, the buttons on afterwards
  ['speed', 'kmh', 'km/h', ['km/h', '°C', 'bar']],
  ['temp', 'F', '°F', ['mph', '°F', 'bar']],
  ['pressure', 'psi', 'psi', ['mph', '°C', 'psi']],
  ['pressure', 'kPa', 'kPa', ['mph', '°C', 'kPa']],
];

for (const [k, v, label, on] of CHOICES) {
  test(`choosing ${label} stores ${k} = ${v} in zep.prefs and survives a restart`, async () => {
    const { page, problems } = await openSettings();
    await page.click(`.seg button[data-k="${k}"][data-v="${v}"]`);
    assert.deepEqual(await texts(page, '.seg button.on'), on);
    const stored = await page.evaluate(() => JSON.parse(localStorage.getItem('zep.prefs')));
    assert.equal(stored[k], v);
    await restart(page);
    await page.click('#nav button[data-page="settings"]');
    assert.deepEqual(await texts(page, '.seg button.on'), on);
    const prefs = await page.evaluate(async () => (await import('/js/frame.js')).prefs);
    assert.equal(prefs[k], v);
    assert.deepEqual(problems.list(), []);
    await page.close();
  });
}

test('the log view folds each reply onto one line; the saved file keeps its carriage returns', async () => {
  const { page, problems } = await openSettings();
  await connectScripted(page, {
    '010C': '41 0C 1A F8\r\r>',
    '0100': '7E8 06 41 00 98 3B 80 13\r7E9 06 41 00 98 18 80 10\r\r>',
    ATI: 'ELM327 <v1.5> & "A"\r\r>',
  }, ['010C', '0100', 'ATI']);
  assert.deepEqual(await logLines(page), [
    '> 010C', '41 0C 1A F8',
    '> 0100', '7E8 06 41 00 98 3B 80 13 7E9 06 41 00 98 18 80 10',
    '> ATI', 'ELM327 <v1.5  & "A"',
  ]);
  assert.deepEqual(await texts(page, '.logbox .tx'), ['> 010C', '> 0100', '> ATI']);
  const saved = await saveLog(page);
  assert.match(saved.name, /^tressidor-adapter-log-\d{13}\.txt$/);
  assert.equal(saved.text,
    '> 010C\n41 0C 1A F8\n> 0100\n7E8 06 41 00 98 3B 80 13\r7E9 06 41 00 98 18 80 10\n> ATI\nELM327 <v1.5 & "A"');
  await page.waitForSelector('.toast.ok');
  assert.deepEqual(await texts(page, '#toasts .toast'), [`Log saved to ${saved.name}`]);

  assert.deepEqual(problems.list(), []);
  await page.close();
});

test('after 500 exchanges the view shows the last 60, the file what the session keeps; the view is a snapshot', async () => {
  const { page, problems } = await openSettings();
  const cmds = Array.from({ length: 500 }, (_, i) => `AT${i + 1}`);
  await connectScripted(page, { '*': 'OK\r\r>' }, cmds);
  const view = await texts(page, '.logbox .tx');
  assert.equal(view.length, 60);
  assert.deepEqual([view[0], view[59]], ['> AT441', '> AT500']);
  const saved = await saveLog(page);
  const sent = saved.text.split('\n').filter((l) => l.startsWith('> '));
  assert.equal(sent.length, 400);
  assert.deepEqual([sent[0], sent[399]], ['> AT101', '> AT500']);
  assert.ok(!saved.text.endsWith('\n'));

  await page.evaluate(async () => (await import('/js/frame.js')).S.session.raw('ATRV'));
  assert.equal((await texts(page, '.logbox .tx')).at(-1), '> AT500');
  await page.click('.seg button[data-v="kmh"]');
  assert.equal((await texts(page, '.logbox .tx')).at(-1), '> ATRV');
  assert.deepEqual(problems.list(), []);
  await page.close();
});

test('with the demo van the view shows its conversation and the file starts at the adapter reset', async () => {
  const { page, problems } = await bed.open({ query: '?demo' });
  await page.waitForSelector('#conn-card .live-dot');
  await page.click('#nav button[data-page="settings"]');
  const sentLines = await texts(page, '.logbox .tx');
  assert.ok(sentLines.length > 0 && sentLines.length <= 60);
  assert.equal(await page.$eval('[data-act="save-log"]', (e) => e.disabled), false);
  const saved = await saveLog(page);
  assert.ok(saved.text.startsWith('> ATZ\nATZ\r\rELM327 v2.3\n> ATE0\nOK\n'), JSON.stringify(saved.text.slice(0, 60)));
  assert.deepEqual(problems.list(), []);
  await page.close();
});

// The log of a car that will not connect is the one a user wants to save: the last attempt's
// or connection's log stays readable and savable after it failed or ended, until the next
// attempt starts.
test('the log of a failed attempt and of an ended connection stays until the next attempt', async () => {
  const { page, problems } = await bed.open({ bridge: true });
  const saved = () => page.evaluate(() => window.__bridge.saved.map((f) => f.contents));
  const settingsLog = async () => {
    await page.click('#nav button[data-page="settings"]');
    assert.equal(await page.$eval('[data-act="save-log"]', (e) => e.disabled), false);
    const view = await texts(page, '.logbox .tx');
    const before = await page.evaluate(() => window.__bridge.saved.length);
    await page.click('[data-act="save-log"]');
    await page.waitForFunction((n) => window.__bridge.saved.length > n, before);
    return view;
  };
  const fail = async () => {
    await page.evaluate(() => window.__bridge.rules.push({ match: '^0100$', reply: 'UNABLE TO CONNECT\r\r>', times: 1 }));
    await page.click('#nav button[data-page="connect"]');
    await page.click('button.port[data-target="/dev/ttyUSB0"]');
    await page.waitForSelector('.modal h2:text("Couldn\'t connect")');
    await page.click('.modal [data-act="close-modal"]');
  };

  await fail();
  const failedView = await settingsLog();
  assert.deepEqual([failedView[0], failedView.at(-1)], ['> ATZ', '> 0100']);
  assert.match((await saved()).at(-1), /^> ATZ\n[\s\S]*\n> 0100\nUNABLE TO CONNECT$/);

  await page.click('#nav button[data-page="connect"]');
  await page.click('button.port[data-target="/dev/ttyUSB0"]');
  await page.waitForSelector('#title:text("Overview")');
  await waitState(page, "S.adapterLog.some((e) => e.cmd.startsWith('010C'))");
  await page.click('#conn-card [data-act="disconnect"]');
  await page.waitForSelector('#title:text("Connect your vehicle")');
  const endedView = await settingsLog();
  assert.ok(endedView.some((l) => l.startsWith('> 010C')), endedView.join(' '));
  assert.match((await saved()).at(-1), /\n> 010C/);

  // The next attempt starts a log of its own.
  await fail();
  const again = await settingsLog();
  assert.deepEqual([again[0], again.at(-1)], ['> ATZ', '> 0100']);
  assert.ok(!again.some((l) => l.startsWith('> 010C')));
  assert.deepEqual(problems.list(), []);
  await page.close();
});
