// The page's side of the window's close, and its start after a crash, in Chromium through the
// stand-in bridge: the close is answered at once and the page's decision follows; the dialog's
// words follow the recordings left unsaved; Escape and Keep open keep the window; a page loaded
// again after a crash says what happened, once.
import test from 'node:test';
import assert from 'node:assert/strict';
import { useBrowser, connectBridge, state, waitState } from '../support/browser.mjs';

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
