// Recordings through the stand-in bridge in Chromium: a recording whose save failed keeps a
// lasting control and is never replaced, each toast saves its own, a recording is saved once
// whatever asks, Record waits for a reading to be chosen, a held-back restart leaves the
// recording running, a recording past the loader's call limit is saved whole in parts, the
// counter moves once a second, and readings the car stopped answering are neither shown nor
// recorded as live. A failure at Stop is the failure of the save's last part (lastPartErrors):
// the parts written as the recording runs go through; failSaves fails them all.
import test from 'node:test';
import assert from 'node:assert/strict';
import { useBrowser, connectBridge, state, waitState, sentinel, text, texts, toasts } from '../support/browser.mjs';

const bed = useBrowser();

const FULL = 'No space left on device (os error 28)';

async function onLive(selected = [0x0c, 0x0d]) {
  const { page, problems } = await bed.open({ bridge: true, prefs: { selected } });
  await connectBridge(page, { basics: false });
  await page.click('#nav [data-page="live"]');
  await page.waitForSelector('#title:text("Live data")');
  return { page, problems };
}

const failStop = (page, why = FULL) => page.evaluate((w) => window.__bridge.lastPartErrors.push(w), why);
// Every save fails from now on with `why` (null: they go through again), as a folder that cannot
// be written fails them: no row of the recording reaches the disk.
const failSaves = (page, why = FULL) => page.evaluate((w) => { window.__bridge.saves.failing = w; }, why);
const saved = (page) => page.evaluate(() => window.__bridge.saved.map((s) => ({ name: s.name, lines: s.contents.split('\n').length - 1 })));
// The toasts that came after the `n` first ones, as drawn: text and button.
const newToasts = (page, n) => page.$$eval('#toasts .toast', (els, n) => els.slice(n).map((t) => ({
  kind: t.className.replace('toast ', ''), text: t.querySelector('span').textContent, button: t.querySelector('button')?.textContent ?? null,
})), n);
const toastCount = (page) => page.$$eval('#toasts .toast', (els) => els.length);

// Records until `rows` rows are in, then presses Stop; resolves with the rows its save holds
// (after a failed save: the rows kept in the page, all of them when no save went through).
async function recordRows(page, rows = 3) {
  await page.click('[data-act="record"]');
  await waitState(page, `S.rec && S.rec.taken + S.rec.rows.length >= ${rows}`);
  await page.click('[data-act="record"]');
  await waitState(page, 'S.rec === null && !S.lastRec.saving');
  return state(page, 'S.lastRec.saved ? S.lastRec.written : S.lastRec.rows.length');
}

// The lasting control of unsaved recordings, where it is drawn.
const saveControl = (page) => page.$$eval('[data-act="save-recordings"]', (els) => els.filter((e) => e.checkVisibility()).map((e) => e.textContent));

test('a recording whose save failed keeps a lasting control, is not replaced by the next, and each toast saves its own', async () => {
  const { page, problems } = await onLive();
  assert.deepEqual(await saveControl(page), []);
  await failSaves(page);
  const first = await recordRows(page, 3);
  const firstId = await state(page, 'S.lastRec.id');
  assert.deepEqual(await newToasts(page, 0), [{ kind: 'bad', text: `The recording (${first} rows) couldn't be saved: ${FULL}`, button: 'Save again' }]);
  assert.deepEqual(await saveControl(page), ['Save recording']);
  assert.equal(await text(page, '[data-act="record"]'), 'Record');

  // A second recording, failed too, sits beside the first one: both are kept, with a toast each.
  const second = await recordRows(page, 3);
  const fails = await newToasts(page, 1);
  assert.deepEqual(fails, [{ kind: 'bad', text: `The recording (${second} rows) couldn't be saved: ${FULL}`, button: 'Save again' }]);
  assert.deepEqual(await saveControl(page), ['Save 2 recordings']);
  // Each recording's last row, to tell which one a save wrote.
  const lastRows = await page.evaluate(async () => (await import('/js/frame.js')).S.unsavedRecs.map((r) => new Date(r.rows.at(-1)[0]).toISOString()));
  const lastSaved = (i) => page.evaluate((i) => window.__bridge.saved[i].contents.split('\n').at(-1).split(',')[0], i);

  // The first toast's "Save again", while the second recording is unsaved too, saves the first.
  await failSaves(page, null);
  await page.click(`#toasts .toast [data-act="save-recording"][data-rec="${firstId}"]`);
  await page.waitForFunction(() => window.__bridge.saved.length === 1);
  assert.equal((await saved(page))[0].lines, first);
  assert.equal(await lastSaved(0), lastRows[0]);
  assert.deepEqual(await saveControl(page), ['Save recording']);
  // The control stays beside Record, after the toasts have gone too.
  await page.evaluate(() => document.querySelectorAll('#toasts .toast').forEach((t) => t.remove()));
  assert.deepEqual(await saveControl(page), ['Save recording']);

  // The link ends: the Connect page offers to save the one left, and saves it once.
  await page.click('#conn-card [data-act="disconnect"]');
  await page.waitForSelector('#title:text("Connect your vehicle")');
  assert.equal(await text(page, '.rec-unsaved > span'), `The recording (${second} rows) isn't saved yet.`);
  const before = await toastCount(page);
  await page.click('.rec-unsaved [data-act="save-recordings"]');
  await page.waitForFunction(() => window.__bridge.saved.length === 2);
  assert.equal((await saved(page))[1].lines, second);
  assert.equal(await lastSaved(1), lastRows[1]);
  assert.deepEqual(await newToasts(page, before), [{ kind: 'ok', text: `Saved ${second} rows to ${await page.evaluate(() => window.__bridge.saved[1].path)}`, button: null }]);
  assert.equal(await page.$('.rec-unsaved'), null);
  assert.deepEqual(await saveControl(page), []);
  assert.deepEqual(problems.list(), []);
  await page.close();
});

// A failure that the same save would meet again offers no "Save again" that always fails; the
// rows stay with the lasting control.
for (const [why, button] of [[FULL, 'Save again'], ["The page's call is too large to read.", null], ['Invalid file name.', null]]) {
  test(`a save failed with "${why}" ${button ? 'offers' : 'offers no'} "Save again"`, async () => {
    const { page, problems } = await onLive([0x0c]);
    await failSaves(page, why);
    const rows = await recordRows(page, 2);
    assert.deepEqual(await newToasts(page, 0), [{ kind: 'bad', text: `The recording (${rows} rows) couldn't be saved: ${why}`, button }]);
    assert.deepEqual(await saveControl(page), ['Save recording']);
    assert.deepEqual(problems.list(), []);
    await page.close();
  });
}

// However it is asked, a recording that is saved is not saved again (a "(2)" copy of it).
const SAVED_ONCE = [
  { name: 'Restart to update', again: async (page) => {
    await page.evaluate(() => window.__bridge.emit('bundle-update-ready', '1.8.0'));
    await page.click('#toasts [data-act="apply-update"]');
    await page.waitForFunction(() => window.__bridge.calls.includes('bundle_apply'));
  } },
  { name: 'the window\'s close', again: async (page) => {
    assert.equal(await page.evaluate(() => window.__ZEP_BEFORE_CLOSE__()), true);
  } },
  // Its failure toast ends once it is saved: no "Save again" is left to press.
  { name: 'the old toast\'s "Save again"', again: async (page) => {
    assert.equal(await page.$('#toasts [data-act="save-recording"]'), null);
  } },
];

for (const c of SAVED_ONCE) {
  test(`a saved recording is not saved again by ${c.name}`, async () => {
    const { page, problems } = await onLive();
    await failStop(page);
    await recordRows(page, 2);
    assert.deepEqual(await saveControl(page), ['Save recording']);
    await page.click('#live-main [data-act="save-recordings"]');
    await page.waitForFunction(() => window.__bridge.saved.length === 1);
    assert.deepEqual(await saveControl(page), []);
    await c.again(page);
    await sentinel(page);
    assert.equal((await saved(page)).length, 1);
    assert.deepEqual(problems.list(), []);
    await page.close();
  });
}

test('Record waits, with its reason, while no reading is chosen', async () => {
  const { page, problems } = await onLive([]);
  const record = () => page.$eval('[data-act="record"]', (b) => ({ disabled: b.disabled, title: b.title }));
  assert.deepEqual(await record(), { disabled: true, title: 'Pick a reading to record it.' });
  assert.equal(await text(page, '#live-main .toolbar .faint'), '0 selected · pick a reading to record');
  await page.click('[data-act="record"]', { force: true });
  assert.equal(await state(page, 'S.rec'), null);
  await page.check('.picker input[data-pid="12"]');
  assert.deepEqual(await record(), { disabled: false, title: '' });
  assert.deepEqual(problems.list(), []);
  await page.close();
});

// The restart hands every row to the loader first: a part that fails holds it back, and the
// recording goes on, held, with its Save control.
test('a restart held back by a failed save leaves the recording running, held, with its Save control', async () => {
  const { page, problems } = await onLive();
  await page.click('[data-act="record"]');
  await waitState(page, 'S.rec.part !== undefined');
  await page.click('#nav [data-page="settings"]');
  await page.waitForSelector('#top-actions .rec-mark');
  await page.evaluate(() => { window.__bridge.saves.diskFull = true; });
  await page.evaluate(() => window.__bridge.emit('bundle-update-ready', '1.8.0'));
  await page.click('#page [data-act="apply-update"]');
  await page.waitForFunction(() => [...document.querySelectorAll('#toasts .toast span')].some((s) => s.textContent.startsWith('The update waits')));
  assert.equal(await page.evaluate(() => window.__bridge.calls.includes('bundle_apply')), false);
  assert.ok(await page.$('#top-actions .rec-mark'));
  assert.equal(await state(page, 'S.rec && S.rec.held && S.unsavedRecs.includes(S.rec)'), true);
  await page.click('#nav [data-page="live"]');
  assert.equal(await text(page, '[data-act="record"]'), 'Stop recording');
  assert.deepEqual(await saveControl(page), ['Save recording']);
  assert.deepEqual(problems.list(), []);
  await page.close();
});

// Another recording's save that fails holds the restart back too: the recording under way has
// not been ended for it, and goes on writing into its own save.
test('a restart held back by another recording\'s failed save leaves the recording under way running', async () => {
  const { page, problems } = await onLive();
  await failSaves(page);
  await recordRows(page, 2);
  await failSaves(page, null);
  await page.click('[data-act="record"]');
  await waitState(page, 'S.rec.part !== undefined');
  const id = await state(page, 'S.rec.id');
  // Its save is open; the other recording's needs a first part, which the loader now refuses.
  await page.evaluate(() => { window.__bridge.saves.limits.open = 1; });
  await page.click('#nav [data-page="settings"]');
  await page.waitForSelector('#top-actions .rec-mark');
  await page.evaluate(() => window.__bridge.emit('bundle-update-ready', '1.8.0'));
  await page.click('#page [data-act="apply-update"]');
  await page.waitForFunction(() => [...document.querySelectorAll('#toasts .toast span')].some((s) => s.textContent.startsWith('The update waits')));
  assert.equal(await page.evaluate(() => window.__bridge.calls.includes('bundle_apply')), false);
  assert.ok(await page.$('#top-actions .rec-mark'));
  await page.click('#nav [data-page="live"]');
  assert.equal(await text(page, '[data-act="record"]'), 'Stop recording');
  assert.equal(await state(page, 'S.rec && S.rec.id'), id);
  assert.deepEqual(await saveControl(page), ['Save recording']);
  assert.deepEqual(problems.list(), []);
  await page.close();
});

// Rows enough to make the CSV just over the loader's 64 MiB call limit, with emoji (two code
// units each) throughout so that parts end beside surrogate pairs. They are handed to the
// recording at once (live reading paused, so that the car adds none): its parts stay under the
// limit, and the file is the whole CSV.
test('a recording just over the call limit is saved whole in parts', async () => {
  const { page, problems } = await onLive([0x8b]);
  await page.click('[data-act="pause"]');
  // A cycle under way when Pause is pressed still ends with its row: wait for the loop to stop.
  await page.waitForFunction(async () => !(await import('/js/frame.js')).S.loop);
  await page.click('[data-act="record"]');
  const made = await page.evaluate(async () => {
    const { S } = await import('/js/frame.js');
    const { csvText } = await import('/js/recording.js');
    const reading = { text: `${'x'.repeat(497)}🚗 · regen ${'y'.repeat(480)}🚗` };
    const rows = Array.from({ length: 70000 }, (_, i) => [S.rec.start + i * 50, new Map([[0x8b, reading]])]);
    window.__want = csvText({ start: S.rec.start, pids: S.rec.pids, rows });
    S.rec.rows.push(...rows);
    return { bytes: new TextEncoder().encode(window.__want).length };
  });
  assert.ok(made.bytes > 64 * 1024 * 1024 && made.bytes < 70 * 1024 * 1024, JSON.stringify(made));
  // The toast may have timed out by the time the 64 MiB are compared: keep every toast's text.
  await page.evaluate(() => {
    window.__toastsSeen = [];
    new MutationObserver((changes) => changes.forEach((c) => c.addedNodes.forEach((n) => window.__toastsSeen.push(n.textContent))))
      .observe(document.querySelector('#toasts'), { childList: true });
  });
  await page.click('[data-act="record"]');
  await page.waitForFunction(() => window.__bridge.saved.length === 1, null, { timeout: 120000 });
  const seen = await page.evaluate(async () => ({
    whole: window.__bridge.saved[0].contents === window.__want,
    units: window.__want.length,
    calls: window.__bridge.saveCalls.map((c) => ({ length: c.length, token: typeof c.part, more: c.more ?? null })),
  }));
  assert.equal(seen.whole, true);
  const PART = 8 * 1024 * 1024;
  assert.ok(seen.calls.length >= 2);
  assert.ok(seen.calls.every((c) => c.length <= PART));
  assert.deepEqual(seen.calls.map((c) => [c.token, c.more]), seen.calls.map((_, i) => [i ? 'string' : 'undefined', i < seen.calls.length - 1 ? true : null]));
  assert.equal(seen.calls.reduce((n, c) => n + c.length, 0), seen.units);
  assert.equal(await state(page, 'S.lastRec.written'), 70000);
  assert.deepEqual(await page.evaluate(() => window.__toastsSeen), [`Saved 70000 rows to /home/driver/Downloads/${await state(page, 'S.lastRec && window.__bridge.saved[0].name')}`]);
  assert.deepEqual(problems.list(), []);
  await page.close();
});

test('the recording\'s counter is written once a second, not on every cycle', async () => {
  const { page, problems } = await onLive([0x0c]);
  await page.evaluate(() => {
    window.__writes = [];
    // Only the writes to the counter itself.
    new MutationObserver((records) => {
      for (const r of records) {
        const el = r.target.nodeType === Node.TEXT_NODE ? r.target.parentElement : r.target;
        if (el && el.matches('[data-rec-count]')) window.__writes.push(el.textContent);
      }
    }).observe(document.querySelector('#live-main'), { subtree: true, childList: true, characterData: true });
  });
  await page.click('[data-act="record"]');
  // Forty rows in, then two more writes of the counter: many rows came between its writes.
  await waitState(page, 'S.rec.taken + S.rec.rows.length >= 40');
  const from = await page.evaluate(() => window.__writes.length);
  await waitState(page, `window.__writes.length >= ${from + 2}`);
  const writes = await page.evaluate(() => window.__writes);
  const secs = writes.map((w) => /^\d+ rows · (\d+)s$/.exec(w)?.[1]);
  assert.ok(secs.every((s) => s !== undefined), JSON.stringify(writes));
  // Each write moves the seconds on: none rewrites the counter for a row alone.
  secs.slice(1).forEach((s, i) => assert.notEqual(s, secs[i], JSON.stringify(writes)));
  assert.deepEqual(problems.list(), []);
  await page.close();
});

// The ignition off: every OBD request answered NO DATA, the adapter's voltage still read.
const ignitionOff = (page) => page.evaluate(() => window.__bridge.rules.push({ match: '^01', reply: 'NO DATA\r\r>' }));
const ignitionOn = (page) => page.evaluate(() => { window.__bridge.rules = window.__bridge.rules.filter((r) => r.match !== '^01'); });
// Each tile's figure without its unit.
const tileValues = (page) => page.$$eval('#live-main [data-tile] .v', (els) => els.map((e) => e.firstChild?.data ?? e.textContent));

test('readings the car stopped answering show "–" and leave empty cells, and come back with the next answer', async () => {
  const { page, problems } = await onLive([0x0c, 0x0d]);
  await page.waitForFunction(() => [...document.querySelectorAll('[data-tile] .v')].every((e) => /\d/.test(e.textContent)));
  await page.click('[data-act="record"]');
  await waitState(page, '(S.rec.taken + S.rec.rows.length) >= 3');
  await ignitionOff(page);
  await sentinel(page);
  const off = await state(page, '(S.rec.taken + S.rec.rows.length)');
  await page.waitForFunction(() => [...document.querySelectorAll('[data-tile] .v')].every((e) => e.textContent.startsWith('–')));
  assert.deepEqual(await tileValues(page), ['–', '–']);
  await waitState(page, `(S.rec.taken + S.rec.rows.length) >= ${off + 5}`);
  // Every row up to here was read while the car was silent.
  const dark = await state(page, '(S.rec.taken + S.rec.rows.length)');
  await ignitionOn(page);
  await page.waitForFunction(() => [...document.querySelectorAll('[data-tile] .v')].every((e) => /\d/.test(e.textContent)));
  await waitState(page, 'S.rec.rows.length && S.rec.rows.at(-1)[1].size === 2');
  await page.click('[data-act="record"]');
  await page.waitForFunction(() => window.__bridge.saved.length === 1);
  const lines = (await page.evaluate(() => window.__bridge.saved[0].contents)).split('\n').slice(1);
  const cells = lines.map((l) => l.split(',').slice(2));
  // Rows read while the car was silent hold empty cells, never the last answer before it.
  const silent = cells.slice(off + 1, dark);
  assert.ok(silent.length >= 3);
  silent.forEach((c, i) => assert.deepEqual(c, ['""', '""'], `row ${off + 1 + i}`));
  assert.ok(cells.slice(0, 3).every((c) => c.every((v) => v !== '""')));
  assert.ok(cells.at(-1).every((v) => v !== '""'));
  assert.deepEqual(problems.list(), []);
  await page.close();
});

test('the overview\'s dials show "–" for readings the car stopped answering; a Stop of rows without a reading says so', async () => {
  const { page, problems } = await bed.open({ bridge: true, prefs: { selected: [0x0c] } });
  await connectBridge(page, { basics: false });
  const dials = () => texts(page, '[data-gauge="12"] .v, [data-gauge="13"] .v');
  await page.waitForFunction(() => [...document.querySelectorAll('[data-gauge="12"] .v, [data-gauge="13"] .v')].every((e) => /\d/.test(e.textContent)));
  await ignitionOff(page);
  await page.waitForFunction(() => [...document.querySelectorAll('[data-gauge="12"] .v, [data-gauge="13"] .v')].every((e) => e.textContent === '–'));
  assert.deepEqual(await dials(), ['–', '–']);
  await page.click('#nav [data-page="live"]');
  assert.deepEqual(await tileValues(page), ['–']);
  await page.click('[data-act="record"]');
  await waitState(page, '(S.rec.taken + S.rec.rows.length) >= 5');
  await page.click('[data-act="record"]');
  assert.deepEqual(await toasts(page), ['Nothing recorded: the car answered none of the chosen readings.']);
  await sentinel(page);
  assert.deepEqual(await saved(page), []);
  assert.deepEqual(await saveControl(page), []);
  assert.deepEqual(problems.list(), []);
  await page.close();
});
