// The page's side of the window's close, and its start after a crash or an update, in Chromium
// through the stand-in bridge: the close is answered at once and the page's decision follows,
// kept until the loader asks for it; the dialog's words follow the recordings left unsaved and
// say what is where; its focus is never on "Close anyway" unasked; Escape and Keep open keep the
// window and the recording under way; a page loaded again says what happened, once.
import test from 'node:test';
import assert from 'node:assert/strict';
import { useBrowser, connectBridge, state, waitState, text } from '../support/browser.mjs';
import { releaseHeld } from '../support/fake-bridge.mjs';
import { watchRows, recordedRows, checkRecording } from '../support/recording-file.mjs';

const bed = useBrowser();
const FULL = 'No space left on device (os error 28)';

async function onLive() {
  const { page, problems } = await bed.open({ bridge: true, prefs: { selected: [0x0c, 0x0d] } });
  await connectBridge(page, { basics: false });
  await page.click('#nav [data-page="live"]');
  await page.waitForSelector('#title:text("Live data")');
  return { page, problems };
}

// A recording whose save failed at Stop.
async function failedRecording(page) {
  await page.evaluate((w) => window.__bridge.lastPartErrors.push(w), FULL);
  await page.click('[data-act="record"]');
  await waitState(page, 'S.rec && S.rec.taken + S.rec.rows.length >= 2');
  await page.click('[data-act="record"]');
  await waitState(page, 'S.rec === null && !S.lastRec.saving && S.unsavedRecs.includes(S.lastRec)');
  return state(page, 'S.lastRec.id');
}

// The close as the window shell asks it: the first answer, then (on "wait") the decision.
const askClose = (page) => page.evaluate(() => {
  const first = window.__ZEP_BEFORE_CLOSE__();
  if (first === 'wait') window.__decided = window.__ZEP_CLOSE_DONE__().then((v) => { window.__decision = v; });
  return first;
});
const shownDialog = (page) => page.evaluate(() => {
  const box = document.querySelector('#modal-root .modal');
  if (!box || !box.checkVisibility()) return null;
  return { head: box.querySelector('h2').textContent, text: box.querySelector('p').textContent, buttons: [...box.querySelectorAll('button')].map((b) => b.textContent) };
});

test('the close during a recording is answered at once; the page decides to close once its last part is saved', async () => {
  const { page, problems } = await onLive();
  await page.click('[data-act="record"]');
  await waitState(page, 'S.rec && S.rec.taken + S.rec.rows.length >= 3');
  assert.equal(await askClose(page), 'wait');
  await page.waitForFunction(() => window.__decision !== undefined);
  assert.equal(await page.evaluate(() => window.__decision), true);
  assert.equal(await page.evaluate(() => window.__bridge.saved.length), 1);
  assert.equal(await state(page, 'S.unsavedRecs.length'), 0);
  assert.equal(await shownDialog(page), null);
  assert.deepEqual(problems.list(), []);
  await page.close();
});

test('the close dialog counts what is left as saves are made, fits one or several, and Escape keeps the window open', async () => {
  const { page, problems } = await onLive();
  const first = await failedRecording(page);
  await failedRecording(page);
  // Both saves fail again at the close.
  await page.evaluate((w) => window.__bridge.lastPartErrors.push(w, w), FULL);
  assert.equal(await askClose(page), 'wait');
  await page.waitForFunction(() => document.querySelector('#modal-root [data-act="close-keep"]'));
  // A recording's first rows may be in its open save in Downloads already (a part went out
  // before Stop); the rows since are held in the page.
  const where = await page.evaluate(async () => {
    const { S } = await import('/js/frame.js');
    const inSaves = window.__bridge.saves.open().map((o) => o.contents.split('\n').length - 1);
    return { there: inSaves.reduce((a, b) => a + b, 0), kept: S.unsavedRecs.reduce((n, r) => n + r.rows.length, 0) };
  });
  assert.deepEqual(await shownDialog(page), {
    head: 'Close without the recordings?',
    text: where.there
      ? `2 recordings aren't saved whole yet: ${where.there} rows are already in Downloads; ${where.kept} are not saved yet. Those ${where.kept} are lost if the window closes now.`
      : "2 recordings aren't saved yet. Their rows are lost if the window closes now.",
    buttons: ['Keep open', 'Save again', 'Close anyway'],
  });
  // Asked again, the page answers at once and keeps its dialog.
  assert.equal(await askClose(page), 'wait');
  assert.equal((await shownDialog(page)).head, 'Close without the recordings?');

  // The first recording's toast saves it meanwhile: the dialog now speaks of the one left.
  await page.evaluate((id) => document.querySelector(`#toasts [data-act="save-recording"][data-rec="${id}"]`).click(), first);
  await page.waitForFunction(() => window.__bridge.saved.length === 1);
  const rows = await state(page, 'S.unsavedRecs[0].rows.length');
  const there = await page.evaluate(() => window.__bridge.saves.open().map((o) => o.contents.split('\n').length - 1)[0] ?? 0);
  await page.waitForFunction(() => document.querySelector('#modal-root h2')?.textContent === 'Close without the recording?');
  assert.deepEqual(await shownDialog(page), {
    head: 'Close without the recording?',
    text: there
      ? `${there} rows are already in Downloads; the last ${rows} are not saved yet. Those ${rows} are lost if the window closes now.`
      : `The recording (${rows} rows) isn't saved yet. Its rows are lost if the window closes now.`,
    buttons: ['Keep open', 'Save again', 'Close anyway'],
  });
  // The saved recording's failure toast has ended; the other's stays.
  assert.equal(await page.$(`#toasts [data-rec="${first}"]`), null);

  await page.keyboard.press('Escape');
  await page.waitForFunction(() => window.__decision !== undefined);
  assert.equal(await page.evaluate(() => window.__decision), false);
  assert.equal(await shownDialog(page), null);
  assert.equal(await state(page, 'S.closing'), null);
  assert.deepEqual(problems.list(), []);
  await page.close();
});

test('Keep open pressed while the dialog\'s Save again runs keeps the window open, and the save goes on', async () => {
  const { page, problems } = await onLive();
  await failedRecording(page);
  await page.evaluate((w) => window.__bridge.lastPartErrors.push(w), FULL);
  assert.equal(await askClose(page), 'wait');
  await page.waitForFunction(() => document.querySelector('#modal-root [data-act="close-save"]'));
  // The next save is held until the test lets it go.
  await page.evaluate(() => {
    const invoke = window.__ZEP__.invoke;
    window.__ZEP__.invoke = (cmd, args) => (cmd !== 'save_text' ? invoke(cmd, args)
      : new Promise((resolve) => { window.__release = resolve; }).then(() => invoke(cmd, args)));
  });
  await page.click('#modal-root [data-act="close-save"]');
  await page.waitForFunction(() => typeof window.__release === 'function');
  await page.waitForSelector('#modal-root [data-act="close-keep"]', { state: 'detached' });
  // While it saves, the dialog says so, with "Close anyway" only; Escape keeps the window open.
  assert.deepEqual((await shownDialog(page)).buttons, ['Close anyway']);
  await page.keyboard.press('Escape');
  await page.waitForFunction(() => window.__decision !== undefined);
  assert.equal(await page.evaluate(() => window.__decision), false);
  await page.evaluate(() => window.__release());
  await page.waitForFunction(() => window.__bridge.saved.length === 1);
  await waitState(page, 'S.unsavedRecs.length === 0');
  assert.equal(await shownDialog(page), null);
  assert.deepEqual(problems.list(), []);
  await page.close();
});

test('a page loaded again after a crash says what happened and where each save went, once', async () => {
  const paths = ['/home/driver/Downloads/tressidor-log-202612170001.csv', '/home/driver/Downloads/tressidor log (2).csv'];
  const query = `?crashed${paths.map((p) => `&saved=${encodeURIComponent(p)}`).join('')}`;
  const { page, problems } = await bed.open({ query });
  await page.waitForSelector('#modal-root .modal');
  assert.deepEqual(await page.$$eval('#modal-root .modal p', (ps) => ps.map((p) => p.textContent)), [
    'The page stopped unexpectedly and was loaded again.',
    `The recording so far was saved to ${paths[0]}.`,
    `The recording so far was saved to ${paths[1]}.`,
  ]);
  assert.equal(await page.evaluate(() => location.search), '');
  await page.click('#modal-root button');
  assert.equal(await page.$('#modal-root .modal'), null);
  await page.reload();
  await page.waitForSelector('#nav button');
  assert.equal(await page.$('#modal-root .modal'), null);
  assert.deepEqual(problems.list(), []);
  await page.close();
});

// The loader asks for the page's decision only once the first answer has gone back to it: by
// then the page's saves may be over, and the decision is kept for it.
for (const c of [
  { name: 'a recording that holds no reading yet', quiet: true, files: 0 },
  { name: 'a recording with rows', quiet: false, files: 1 },
]) {
  test(`the close of ${c.name}: the decision is kept until the loader asks for it, however late`, async () => {
    const { page, problems } = await onLive();
    if (c.quiet) await page.evaluate(() => window.__bridge.rules.push({ match: '^01', reply: 'NO DATA\r\r>' }));
    await page.click('[data-act="record"]');
    await waitState(page, 'S.rec && S.rec.taken + S.rec.rows.length >= 3');
    assert.equal(await page.evaluate(() => window.__ZEP_BEFORE_CLOSE__()), 'wait');
    // The page has decided before the second question comes.
    await waitState(page, 'S.closing === null');
    assert.equal(await page.evaluate(() => window.__ZEP_CLOSE_DONE__()), true);
    assert.equal(await page.evaluate(() => window.__bridge.saved.length), c.files);
    assert.equal(await shownDialog(page), null);
    assert.deepEqual(problems.list(), []);
    await page.close();
  });
}

// Each "wait" gets its own decision: a close asked again while the dialog shows is answered too.
test('a close asked twice gets a decision for each ask, both read after the page decided', async () => {
  const { page, problems } = await onLive();
  await page.click('[data-act="record"]');
  await waitState(page, 'S.rec && S.rec.part !== undefined');
  await page.evaluate(() => { window.__bridge.holdSaves = true; });
  assert.equal(await page.evaluate(() => window.__ZEP_BEFORE_CLOSE__()), 'wait');
  assert.equal(await page.evaluate(() => window.__ZEP_BEFORE_CLOSE__()), 'wait');
  await page.evaluate(() => { window.__bridge.holdSaves = false; });
  await waitState(page, 'window.__bridge.held.length >= 1');
  await releaseHeld(page);
  await waitState(page, 'S.closing === null');
  assert.deepEqual(await page.evaluate(() => Promise.all([window.__ZEP_CLOSE_DONE__(), window.__ZEP_CLOSE_DONE__()])), [true, true]);
  // No third decision was asked for: a third read keeps the window.
  assert.equal(await page.evaluate(() => window.__ZEP_CLOSE_DONE__()), false);
  assert.deepEqual(problems.list(), []);
  await page.close();
});

const focused = (page) => page.evaluate(() => {
  const a = document.activeElement;
  if (a && a.matches('#modal-root .modal')) return 'the dialog';
  return a && a.dataset.act ? a.dataset.act : a && a.tagName;
});

test('the close dialog keeps the focus off "Close anyway": on the dialog while it saves, on Keep open once a save failed', async () => {
  const { page, problems } = await onLive();
  await page.click('[data-act="record"]');
  await waitState(page, 'S.rec && S.rec.part !== undefined');
  await page.evaluate(() => { window.__bridge.holdSaves = true; });
  assert.equal(await askClose(page), 'wait');
  await waitState(page, 'window.__bridge.held.length >= 1');
  assert.deepEqual((await shownDialog(page)).buttons, ['Close anyway']);
  assert.equal(await focused(page), 'the dialog');
  // Enter while it saves does nothing: the dialog stays, with the focus on it, and no decision.
  await page.keyboard.press('Enter');
  assert.deepEqual((await shownDialog(page)).buttons, ['Close anyway']);
  assert.equal(await focused(page), 'the dialog');
  assert.equal(await page.evaluate(() => window.__decision), undefined);
  // The held part fails on a full disk: the dialog asks, with the focus on Keep open.
  await page.evaluate(() => { window.__bridge.holdSaves = false; window.__bridge.saves.diskFull = true; });
  await releaseHeld(page);
  await page.waitForSelector('#modal-root [data-act="close-keep"]');
  assert.equal(await focused(page), 'close-keep');
  await page.keyboard.press('Enter');
  await page.waitForFunction(() => window.__decision !== undefined);
  assert.equal(await page.evaluate(() => window.__decision), false);
  assert.deepEqual(problems.list(), []);
  await page.close();
});

test('Keep open after a failed save leaves the recording running; its file, once saved, holds every row', async () => {
  const { page, problems } = await onLive();
  // Reading paused until the rows are watched, so that none comes before.
  await page.click('[data-act="pause"]');
  await waitState(page, '!S.loop');
  await page.click('[data-act="record"]');
  await page.evaluate(watchRows);
  await page.click('[data-act="pause"]');
  await waitState(page, 'S.rec && S.rec.part !== undefined');
  await page.evaluate(() => { window.__bridge.saves.diskFull = true; });
  assert.equal(await askClose(page), 'wait');
  await page.waitForSelector('#modal-root [data-act="close-keep"]');
  const id = await state(page, 'S.rec.id');
  await page.click('#modal-root [data-act="close-keep"]');
  await page.waitForFunction(() => window.__decision === false);
  // The same recording goes on, its rows held until the disk takes them again.
  assert.equal(await state(page, 'S.rec && S.rec.id'), id);
  assert.equal(await text(page, '#live-main [data-act="record"]'), 'Stop recording');
  const n = await state(page, 'S.rec.taken + S.rec.rows.length');
  await waitState(page, `S.rec.taken + S.rec.rows.length >= ${n + 10}`);
  await page.evaluate(() => { window.__bridge.saves.diskFull = false; });
  await page.click('#live-main [data-act="save-recordings"]');
  await waitState(page, '!S.rec.held');
  await page.click('#live-main [data-act="record"]');
  await waitState(page, 'S.lastRec.saved');
  const saved = await page.evaluate(() => window.__bridge.saved.map((f) => f.contents));
  const rec = await state(page, '({ start: S.lastRec.start, pids: S.lastRec.pids })');
  checkRecording(saved, await page.evaluate(recordedRows), { ...rec, units: { speed: 'mph', temp: 'C', pressure: 'bar' } });
  assert.deepEqual(problems.list(), []);
  await page.close();
});

test('Keep open after the close had ended the recording says so and offers a new one', async () => {
  const { page, problems } = await onLive();
  await page.click('[data-act="record"]');
  await waitState(page, 'S.rec && S.rec.part !== undefined');
  // Its rows so far go out; the last part, after the recording ended, fails.
  await page.evaluate(() => window.__bridge.lastPartErrors.push('No space left on device (os error 28)'));
  assert.equal(await askClose(page), 'wait');
  await page.waitForSelector('#modal-root [data-act="close-keep"]');
  assert.equal(await state(page, 'S.rec'), null);
  await page.click('#modal-root [data-act="close-keep"]');
  await page.waitForFunction(() => window.__decision === false);
  const said = await page.$$eval('#toasts .toast', (els) => els.map((t) => ({ text: t.querySelector('span').textContent, button: t.querySelector('button')?.textContent ?? null })));
  assert.deepEqual(said.at(-1), { text: 'The recording stopped when the window was asked to close.', button: 'Record' });
  await page.click('#toasts [data-act="record-again"]');
  assert.equal(await text(page, '#live-main [data-act="record"]'), 'Stop recording');
  assert.deepEqual(problems.list(), []);
  await page.close();
});

test('the close dialog says what is in Downloads and what is not, and the two make the whole recording', async () => {
  const { page, problems } = await onLive();
  await page.click('[data-act="record"]');
  await waitState(page, 'S.rec && S.rec.part !== undefined');
  await page.evaluate(() => { window.__bridge.saves.diskFull = true; });
  await waitState(page, 'S.rec.held && S.rec.rows.length >= 5');
  // No more rows meanwhile, so that the counts stand still.
  await page.click('[data-act="pause"]');
  await waitState(page, '!S.loop');
  assert.equal(await askClose(page), 'wait');
  await page.waitForSelector('#modal-root [data-act="close-keep"]');
  const where = await page.evaluate(async () => {
    const { S } = await import('/js/frame.js');
    return { there: window.__bridge.saves.open()[0].contents.split('\n').length - 1, kept: S.rec.rows.length, all: S.rec.taken + S.rec.rows.length };
  });
  assert.equal(where.there + where.kept, where.all);
  assert.deepEqual(await shownDialog(page), {
    head: 'Close without the recording?',
    text: `${where.there} rows are already in Downloads; the last ${where.kept} are not saved yet. Those ${where.kept} are lost if the window closes now.`,
    buttons: ['Keep open', 'Save again', 'Close anyway'],
  });
  await page.click('#modal-root [data-act="close-anyway"]');
  await page.waitForFunction(() => window.__decision === true);
  assert.deepEqual(problems.list(), []);
  await page.close();
});

// WebKitGTK may report a key with `key` "Unidentified" and only its `code`.
test('Escape as WebKitGTK may report it keeps the window open', async () => {
  const { page, problems } = await onLive();
  await failedRecording(page);
  await page.evaluate((w) => window.__bridge.lastPartErrors.push(w), FULL);
  assert.equal(await askClose(page), 'wait');
  await page.waitForSelector('#modal-root [data-act="close-keep"]');
  await page.evaluate(() => document.activeElement.dispatchEvent(new KeyboardEvent('keydown', { key: 'Unidentified', code: 'Escape', bubbles: true })));
  await page.waitForFunction(() => window.__decision !== undefined);
  assert.equal(await page.evaluate(() => window.__decision), false);
  assert.equal(await shownDialog(page), null);
  assert.deepEqual(problems.list(), []);
  await page.close();
});

test('a page loaded after an update says where each recording the loader saved for the page before is, once', async () => {
  const paths = ['/home/driver/Downloads/tressidor-log-202612170001.csv', '/home/driver/Downloads/tressidor-log-202612170001 (2).csv'];
  const { page, problems } = await bed.open({ query: `?${paths.map((p) => `saved=${encodeURIComponent(p)}`).join('&')}` });
  await page.waitForSelector('#modal-root .modal');
  assert.equal(await text(page, '#modal-root h2'), 'The app was updated');
  assert.deepEqual(await page.$$eval('#modal-root .modal p', (ps) => ps.map((p) => p.textContent)), paths.map((p) => `The recording was saved to ${p}.`));
  assert.equal(await page.evaluate(() => location.search), '');
  await page.click('#modal-root button');
  await page.reload();
  await page.waitForSelector('#nav button');
  assert.equal(await page.$('#modal-root .modal'), null);
  assert.deepEqual(problems.list(), []);
  await page.close();
});
