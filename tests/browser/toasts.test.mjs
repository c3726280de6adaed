// Toasts in Chromium through the stand-in bridge. The page's own messages show whole: the pause
// toast after each of the adapter's two longest error lines, beside its Resume button, at the
// smallest window and at the usual one. A toast's button ends its toast once its action has
// run, and the focus on a button whose toast goes stays on the page.
import test from 'node:test';
import assert from 'node:assert/strict';
import { useBrowser, connectBridge, state, text, toasts, waitState } from '../support/browser.mjs';
import { SMALLEST, cutOff, outside, toastsCover } from '../support/layout.mjs';

const bed = useBrowser();

const LINES = [
  ['BUS INIT: ...ERROR', "The adapter couldn't start talking to the car. Turn the ignition off and on, then try again."],
  ['CAN ERROR', "The car's network didn't respond as expected. Check the adapter is pushed fully into the socket."],
];

const NEWEST = '#toasts .toast:last-child';

for (const size of [SMALLEST, { width: 1320, height: 840 }]) {
  test(`at ${size.width} x ${size.height} the pause toast shows all its text beside its Resume button`, async () => {
    const { page, problems } = await bed.open({ bridge: true });
    await page.setViewportSize(size);
    await connectBridge(page);
    for (const [line, sentence] of LINES) {
      // The polling loop's live reads meet the error line, every one, until the pause; the read
      // after Resume does not.
      await page.evaluate((l) => window.__bridge.rules.push({ match: '^01', reply: `${l}\r\r>` }), line);
      const want = `Lost contact with the car (${sentence.replace(/\.$/, '')}). Press Resume when it's ready.`;
      await page.waitForFunction((w) => document.querySelector('#toasts .toast:last-child > span')?.textContent === w, want);
      assert.equal(await text(page, `${NEWEST} > span`), want);
      assert.deepEqual(await cutOff(page, NEWEST), [], line);
      assert.deepEqual(await outside(page, NEWEST, { within: '.toast' }), [], line);
      const beside = await page.$eval(NEWEST, (t) => {
        const s = t.querySelector(':scope > span').getBoundingClientRect();
        const b = t.querySelector('[data-act="resume"]').getBoundingClientRect();
        return b.left >= s.right - 0.5 && b.top < s.bottom && b.bottom > s.top;
      });
      assert.ok(beside, `${line}: the button stands beside the text`);
      await page.evaluate(() => { window.__bridge.rules = []; });
      await page.click(`${NEWEST} [data-act="resume"]`);
      await waitState(page, '!S.paused');
    }
    assert.deepEqual(problems.list(), []);
    await page.close();
  });
}

// A toast's button ends its toast once its action has run, and the focus it had goes to the
// page area, not the body; so does the focus of a button whose toast runs out of time.
const focusOn = (page) => page.evaluate(() => (document.activeElement === document.body ? 'the body' : document.activeElement.id || document.activeElement.dataset.act));

test('Resume on the pause toast after a bus error resumes the loop and ends its toast, on the Overview and on Live data', async () => {
  const { page, problems } = await bed.open({ bridge: true });
  await connectBridge(page);
  for (const id of ['overview', 'live']) {
    await page.click(`#nav button[data-page="${id}"]`);
    await page.evaluate(() => window.__bridge.rules.push({ match: '^01', reply: 'BUS ERROR\r\r>' }));
    const button = '#toasts .toast [data-act="resume"]';
    await page.waitForSelector(button);
    await page.evaluate(() => { window.__bridge.rules = []; });
    assert.equal(await state(page, 'S.paused'), true, id);
    assert.equal(await text(page, '#toasts .toast > span'), "Lost contact with the car (The car network is busy or noisy. Try again). Press Resume when it's ready.", id);
    await page.focus(button);
    await page.keyboard.press('Enter');
    await waitState(page, '!S.paused && S.loop');
    assert.deepEqual(await toasts(page), [], id);
    assert.equal(await focusOn(page), 'page', id);
  }
  assert.deepEqual(problems.list(), []);
  await page.close();
});

test('"Restart now" on the update\'s toast applies the update and ends its toast', async () => {
  const { page, problems } = await bed.open({ bridge: true });
  await page.evaluate(() => window.__bridge.emit('bundle-update-ready', '1.9.0'));
  await page.focus('#toasts .toast [data-act="apply-update"]');
  await page.keyboard.press('Enter');
  await page.waitForFunction(() => window.__bridge.calls.includes('bundle_apply'));
  assert.deepEqual(await toasts(page), []);
  assert.equal(await focusOn(page), 'page');
  assert.deepEqual(problems.list(), []);
  await page.close();
});

test('a toast whose time runs out while its button has the focus leaves the focus on the page', async () => {
  const start = Date.UTC(2025, 0, 1);
  const { page, problems } = await bed.open({ bridge: true, before: (p) => p.clock.install({ time: start }) });
  // An installed clock runs on with real time until paused, and may only be paused at a time
  // still to come.
  await page.clock.pauseAt(start + 3600000);
  try {
    await page.evaluate(() => window.__bridge.emit('bundle-update-ready', '1.9.0'));
    await page.focus('#toasts .toast [data-act="apply-update"]');
    await page.clock.runFor(14900);
    assert.deepEqual(await toasts(page), ['Version 1.9.0 is ready.Restart now']);
    await page.clock.runFor(100);
    assert.deepEqual(await toasts(page), []);
    assert.equal(await focusOn(page), 'page');
    assert.deepEqual(problems.list(), []);
  } finally {
    // The clock is the whole browser context's: it runs on for the tabs of the tests after.
    await page.clock.resume();
    await page.close();
  }
});

// The pause toast's Resume is done with once reading runs again by any other control, and at
// Disconnect: each of them ends the toast.
const RESUMED_BY = [
  ['Resume in the Live data toolbar', 'live', '#live-main .toolbar [data-act="pause"]'],
  ['Resume beside "Live reading is paused." on the Overview', 'overview', '#page .note [data-act="resume"]'],
  ['Disconnect', 'overview', '#conn-card [data-act="disconnect"]'],
];

for (const [control, id, sel] of RESUMED_BY) {
  test(`the pause toast ends at ${control}`, async () => {
    const { page, problems } = await bed.open({ bridge: true });
    await connectBridge(page);
    await page.click(`#nav button[data-page="${id}"]`);
    await page.evaluate(() => window.__bridge.rules.push({ match: '^01', reply: 'BUS ERROR\r\r>' }));
    await page.waitForSelector('#toasts .toast [data-act="resume"]');
    await page.evaluate(() => { window.__bridge.rules = []; });
    await page.click(sel);
    if (control === 'Disconnect') await page.waitForSelector('#title:text("Connect your vehicle")');
    else await waitState(page, '!S.paused && S.loop');
    assert.deepEqual(await toasts(page), [], control);
    assert.deepEqual(problems.list(), []);
    await page.close();
  });
}

// The frame's own toast rules, on the toasts it makes: at most three at once, the oldest going
// first; the same toast again (text, kind and button) takes the place of the one on show, while
// one that differs in any of them stands beside it.
test('at most three toasts show, the oldest ends first; the same toast again replaces the one on show', async () => {
  const { page, problems } = await bed.open();
  const got = await page.evaluate(async () => {
    const { toast } = await import('/js/frame.js');
    const shown = () => [...document.querySelectorAll('#toasts .toast')].map((t) => t.textContent);
    const out = {};
    for (const n of [1, 2, 3, 4]) toast(`Toast ${n}.`);
    out.four = shown();
    for (const t of [...document.querySelectorAll('#toasts .toast')]) t.remove();
    const first = toast('Saved.', 'ok', { act: 'save-log', label: 'Again' });
    const second = toast('Saved.', 'ok', { act: 'save-log', label: 'Again' });
    out.same = shown();
    out.replaced = !first.isConnected && second.isConnected;
    toast('Saved.', 'bad', { act: 'save-log', label: 'Again' });
    toast('Saved.', 'ok');
    out.differing = shown();
    return out;
  });
  assert.deepEqual(got.four, ['Toast 2.', 'Toast 3.', 'Toast 4.']);
  assert.deepEqual(got.same, ['Saved.Again']);
  assert.equal(got.replaced, true, 'the newer toast is the one on show');
  assert.deepEqual(got.differing, ['Saved.Again', 'Saved.Again', 'Saved.']);
  assert.deepEqual(problems.list(), []);
  await page.close();
});


// The failed save's toast, with its button, three times over (as many as show), over the Connect
// page with "Start the demo" focused.
for (const size of [SMALLEST, { width: 1600, height: 1000 }]) {
  test(`at ${size.width} x ${size.height} toasts cover neither the focused "Start the demo" nor the page's last control`, async () => {
    const { page, problems } = await bed.open();
    await page.setViewportSize(size);
    await page.focus('[data-act="connect"][data-kind="demo"]');
    await page.evaluate(async () => {
      const { toast } = await import('/js/frame.js');
      for (const n of [1, 2, 3]) {
        toast(`Couldn't save the recording (${n}): the folder Downloads is not there.`, 'bad', { act: 'save-recording', label: 'Save again', data: { rec: String(n) } });
      }
    });
    assert.equal(await page.evaluate(() => document.activeElement.dataset.kind), 'demo');
    assert.deepEqual(await page.evaluate(toastsCover), []);
    assert.deepEqual(problems.list(), []);
    await page.close();
  });
}

// At the smallest window the toasts take at most a third of the page area's height: the oldest
// that would take more are folded away, a count above the others says how many wait, and a
// folded toast's time stands still until it unfolds, as the newer ones go.
test('at 1000 x 660 three toasts take at most a third of the page area: the oldest folds, counted, and shows its whole time once the others go', async () => {
  const start = Date.UTC(2025, 0, 1);
  const { page, problems } = await bed.open({ before: (p) => p.clock.install({ time: start }) });
  await page.clock.pauseAt(start + 3600000);
  try {
    await page.setViewportSize(SMALLEST);
    const look = () => page.evaluate(() => {
      const box = document.querySelector('#toasts');
      return {
        shown: [...box.querySelectorAll('.toast')].filter((t) => t.checkVisibility()).map((t) => t.querySelector('span').textContent.split(' (')[0]),
        count: getComputedStyle(box, '::before').content,
        stack: box.getBoundingClientRect().height,
        area: document.querySelector('#page').getBoundingClientRect().height,
      };
    });
    await page.evaluate(async () => {
      const { toast } = await import('/js/frame.js');
      toast("Lost contact with the car (The car network is busy or noisy. Try again.). Press Resume when it's ready.", 'bad', { act: 'resume', label: 'Resume' });
      for (const n of [1, 2]) toast(`Couldn't save the recording (${n}): the folder Downloads is not there.`, 'bad', { act: 'save-recording', label: 'Save again', data: { rec: String(n) } });
    });
    let now = await look();
    assert.ok(now.stack <= now.area / 3 + 0.5, `the toasts take ${Math.round(now.stack)} of the page area's ${Math.round(now.area)} px`);
    assert.deepEqual(now.shown, ["Couldn't save the recording", "Couldn't save the recording"]);
    assert.equal(now.count, '"1 more message"');
    // The two on show end after their 15 s; the folded one then shows, for 15 s of its own.
    await page.clock.runFor(15000);
    now = await look();
    assert.deepEqual(now.shown, ['Lost contact with the car']);
    assert.equal(now.count, 'none');
    await page.clock.runFor(14900);
    assert.deepEqual((await look()).shown, ['Lost contact with the car']);
    await page.clock.runFor(200);
    assert.deepEqual(await toasts(page), []);
    assert.deepEqual(problems.list(), []);
  } finally {
    // The clock is the whole browser context's: it runs on for the tabs of the tests after.
    await page.clock.resume();
    await page.close();
  }
});

// While a dialog shows, the toasts are hidden (nothing of them over the dialog, nothing of them
// to click) and their time stands still; once it closes they show for the rest of it.
test('a dialog hides the toasts and stops their time; closed, it gives them back for the rest of their time', async () => {
  const start = Date.UTC(2025, 0, 1);
  const { page, problems } = await bed.open({ before: (p) => p.clock.install({ time: start }) });
  await page.clock.pauseAt(start + 3600000);
  try {
    const seen = () => page.evaluate(() => [...document.querySelectorAll('#toasts .toast')].map((t) => {
      const r = t.getBoundingClientRect();
      const top = document.elementFromPoint(r.left + r.width / 2, r.top + r.height / 2);
      return `${t.textContent}: ${t.checkVisibility({ visibilityProperty: true }) ? 'shows' : 'hidden'}${top && t.contains(top) ? ', on top' : ''}`;
    }));
    await page.evaluate(async () => {
      const f = await import('/js/frame.js');
      f.toast('Report saved.');
      f.toast('Version 1.8.0 is ready.', 'ok', { act: 'apply-update', label: 'Restart now' });
    });
    await page.clock.runFor(2000);
    await page.evaluate(async () => (await import('/js/frame.js')).modal('<h2>Two buttons</h2><button class="btn" id="one">One</button>'));
    assert.deepEqual(await seen(), ['Report saved.: hidden', 'Version 1.8.0 is ready.Restart now: hidden']);
    await page.clock.runFor(60000);
    assert.deepEqual(await seen(), ['Report saved.: hidden', 'Version 1.8.0 is ready.Restart now: hidden']);
    await page.keyboard.press('Escape');
    assert.deepEqual(await seen(), ['Report saved.: shows, on top', 'Version 1.8.0 is ready.Restart now: shows, on top']);
    // 3 s of the first's 5 were left, 13 s of the second's 15.
    await page.clock.runFor(2900);
    assert.equal((await seen()).length, 2);
    await page.clock.runFor(200);
    assert.deepEqual(await toasts(page), ['Version 1.8.0 is ready.Restart now']);
    await page.clock.runFor(9800);
    assert.deepEqual(await toasts(page), ['Version 1.8.0 is ready.Restart now']);
    await page.clock.runFor(200);
    assert.deepEqual(await toasts(page), []);
    assert.deepEqual(problems.list(), []);
  } finally {
    await page.clock.resume();
    await page.close();
  }
});
