// The Updates card in Chromium: outside the loader, and inside it with a stand-in for the
// loader's bridge that answers bundle_info, bundle_check and bundle_apply as the test says.
import test from 'node:test';
import assert from 'node:assert/strict';
import { useBrowser, waitState, toasts } from '../support/browser.mjs';
import { releaseHeld } from '../support/fake-bridge.mjs';

const bed = useBrowser();

async function open({ bridge = false, info } = {}) {
  const { page, problems } = await bed.open({ bridge: bridge && { info } });
  // The Settings page, or the card alone where that page is not drawn yet.
  await page.evaluate(async () => {
    const f = await import('/js/frame.js');
    if (!f.pages.settings) f.pages.settings = () => f.hooks.updateCard();
    f.S.page = 'settings';
    f.render();
  });
  return { page, problems };
}

const card = (page) => page.$eval('#page', (el) => {
  const h = [...el.querySelectorAll('.card')].find((c) => c.querySelector('h2')?.textContent === 'Updates');
  return h ? h.innerText.replace(/\s+/g, ' ').trim() : null;
});
const button = (page) => page.$eval('#page [data-act$="-update"]', (b) => ({ act: b.dataset.act, text: b.textContent, disabled: b.disabled, spin: !!b.querySelector('.spin') }));
const SIGNED = "New features and fixes download automatically and are checked for Tressidor's signature before use.";

test('outside the loader the card only says where updates come from', async () => {
  const { page, problems } = await open();
  assert.equal(await card(page), 'Updates Updates are handled by the Tressidor Diagnostics app.');
  assert.deepEqual(problems.list(), []);
  await page.close();
});

test('checking, its three answers, the restart button and a failed apply', async () => {
  const { page, problems } = await open({ bridge: true });
  assert.equal(await card(page), `Updates App version 1.7.0 Built in · loader 0.2.0 Check for updates ${SIGNED}`);

  const steps = [
    { answer: { value: null }, msg: "You're on the latest version." },
    { answer: { error: "Couldn't reach the update server (HTTP status 503)" }, msg: "Couldn't reach the update server (HTTP status 503)" },
  ];
  for (const { answer, msg } of steps) {
    await page.evaluate(() => window.__bridge.checks.push({ hold: true }));
    await page.click('[data-act="check-update"]');
    // While it runs: disabled, a spinner, and the last message cleared.
    assert.deepEqual(await button(page), { act: 'check-update', text: 'Checking…', disabled: true, spin: true });
    assert.equal(await page.$('#page p.hint.mt'), null);
    await releaseHeld(page, answer.error ? { error: answer.error } : {});
    await page.waitForSelector('#page [data-act="check-update"]:not([disabled])');
    assert.equal(await page.$eval('#page p.hint.mt', (p) => p.textContent), msg);
  }

  await page.evaluate(() => window.__bridge.checks.push({ value: '1.8.0' }));
  await page.click('[data-act="check-update"]');
  await page.waitForSelector('#page [data-act="apply-update"]');
  assert.deepEqual(await button(page), { act: 'apply-update', text: 'Restart to update to 1.8.0', disabled: false, spin: false });
  assert.equal(await page.$('#page p.hint.mt'), null);

  // A version that fails its check is no longer pending in the loader: the card offers the check
  // that fetches it again.
  await page.evaluate(() => { window.__bridge.applyError = "The update failed its check and wasn't used."; });
  await page.click('[data-act="apply-update"]');
  await page.waitForSelector('#toasts .toast.bad');
  assert.equal(await page.$eval('#toasts .toast.bad', (t) => t.textContent), "The update failed its check and wasn't used.");
  assert.deepEqual(await button(page), { act: 'check-update', text: 'Check for updates', disabled: false, spin: false });

  // One the loader still has waiting (another copy was writing the store) keeps its button.
  await page.evaluate(() => {
    window.__bridge.applyError = 'Another copy of the program is updating. Try again in a moment.';
    window.__bridge.info = { ...window.__bridge.info, pending: '1.8.0' };
    window.__bridge.emit('bundle-update-ready', '1.8.0');
  });
  await page.click('#page [data-act="apply-update"]');
  await page.waitForFunction(() => document.querySelectorAll('#toasts .toast.bad').length === 2);
  assert.equal((await button(page)).act, 'apply-update');
  assert.deepEqual(problems.list(), []);
  await page.close();
});

test('a version announced by the loader, and a downloaded bundle with one waiting at start', async () => {
  const { page, problems } = await open({
    bridge: true,
    info: { loader: '0.2.0', running: '1.8.0', built_in: '1.7.0', from_server: true, pending: '1.9.0' },
  });
  assert.equal(await card(page), `Updates App version 1.8.0 Downloaded from Tressidor · loader 0.2.0 Restart to update to 1.9.0 ${SIGNED}`);
  await page.evaluate(() => window.__bridge.emit('bundle-update-ready', '2.0.0'));
  assert.equal((await button(page)).text, 'Restart to update to 2.0.0');
  assert.equal(await page.$eval('#toasts .toast.ok', (t) => t.textContent), 'Version 2.0.0 is ready.Restart now');
  await page.click('#toasts .toast.ok button');
  assert.ok(await page.evaluate(() => window.__bridge.calls.includes('bundle_apply')));
  assert.deepEqual(problems.list(), []);
  await page.close();
});

test('Restart with an adapter connected closes the link first, and a failed apply ends the connection', async () => {
  const { page, problems } = await bed.open({ bridge: true });
  await page.click('button.port[data-target="/dev/ttyUSB0"]');
  await waitState(page, 'S.session && S.dtcs !== null && S.info !== null');
  await page.click('#nav [data-page="settings"]');
  await waitState(page, '!S.loop');
  const calls = () => page.evaluate(() => window.__bridge.calls.slice());
  const mark = (await calls()).length;
  await page.evaluate(() => {
    Object.assign(window.__bridge, { holdClose: true, applyError: "The update failed its check and wasn't used." });
    window.__bridge.emit('bundle-update-ready', '1.8.0');
  });
  await page.click('#page [data-act="apply-update"]');
  // The apply waits for the close.
  await page.waitForFunction(() => window.__bridge.held.length === 1);
  assert.deepEqual((await calls()).slice(mark), ['bundle_info', 'adapter_close']);
  assert.deepEqual(await releaseHeld(page), ['adapter_close']);
  await page.waitForSelector('#toasts .toast.bad');
  // Closed once, and the Connect page lists the ports again.
  await page.waitForSelector('#page button.port[data-target="/dev/ttyUSB0"]');
  assert.deepEqual((await calls()).slice(mark), ['bundle_info', 'adapter_close', 'bundle_apply', 'bundle_info', 'adapter_ports']);
  assert.deepEqual(await toasts(page), ['Version 1.8.0 is ready.Restart now', "The update failed its check and wasn't used."]);
  // The adapter is closed, and the page says so: no car, no live pill, the Connect page.
  const drawn = await page.evaluate(() => ({
    card: document.querySelector('.conn-card .head').textContent,
    pill: !!document.querySelector('.pill.on'),
    connect: !!document.querySelector('#page button.port[data-target="/dev/ttyUSB0"]'),
  }));
  assert.deepEqual(drawn, { card: 'Not connected', pill: false, connect: true });
  assert.deepEqual(problems.list(), []);
  await page.close();
});

test('Restart while the store is being written says so and leaves the adapter link open', async () => {
  const { page, problems } = await bed.open({ bridge: true });
  await page.click('button.port[data-target="/dev/ttyUSB0"]');
  await waitState(page, 'S.session && S.dtcs !== null && S.info !== null');
  const calls = () => page.evaluate(() => window.__bridge.calls.slice());
  const mark = (await calls()).length;
  const cases = [
    'An update is being installed. Try again in a moment.',
    'Another copy of the program is updating. Try again in a moment.',
  ];
  for (const [i, busy] of cases.entries()) {
    await page.evaluate((b) => {
      window.__bridge.info = { ...window.__bridge.info, pending: '1.8.0', busy: b };
      window.__bridge.emit('bundle-update-ready', '1.8.0');
    }, busy);
    await page.click('#toasts .toast.ok:last-child button');
    await page.waitForFunction((n) => document.querySelectorAll('#toasts .toast.bad').length === n, i + 1);
    assert.equal((await toasts(page)).at(-1), busy);
  }
  // Nothing was ended or switched: only the loader was asked.
  assert.deepEqual((await calls()).slice(mark).filter((c) => c !== 'adapter_send'), ['bundle_info', 'bundle_info']);
  const after = await page.evaluate(async () => {
    const { S } = await import('/js/frame.js');
    return { transport: !!S.transport, session: !!S.session };
  });
  assert.deepEqual(after, { transport: true, session: true });
  assert.deepEqual(problems.list(), []);
  await page.close();
});
