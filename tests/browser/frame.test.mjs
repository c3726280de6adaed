// The page frame in Chromium, served with the loader's content-security policy.
import test from 'node:test';
import assert from 'node:assert/strict';
import { useBrowser, waitUntil, waitState, texts, connectBridge } from '../support/browser.mjs';
import { showConnected, readState } from '../support/frame.mjs';
import { goTo, signIn } from '../support/account-bed.mjs';

const bed = useBrowser();
// The account's and the garage's cases need the loopback account service.
const withService = useBrowser({ account: true });

const PAGES = [
  ['connect', 'Connect your vehicle'],
  ['overview', 'Overview'],
  ['live', 'Live data'],
  ['codes', 'Fault codes'],
  ['readiness', 'Readiness'],
  ['info', 'Vehicle info'],
  ['garage', 'Garage'],
  ['assistant', 'AI assistant'],
  ['account', 'Account'],
  ['settings', 'Settings'],
];
const VEHICLE_PAGES = ['overview', 'live', 'codes', 'readiness', 'info'];

// Each tab starts with empty local storage; `before` runs ahead of the page's scripts.
const open = ({ before } = {}) => bed.open({ before });

async function title(page) {
  return page.$eval('#title', (e) => e.textContent);
}

test('every page of the navigation renders with no policy violation and no page error', async () => {
  const { page, problems } = await open();
  await page.evaluate(() => document.fonts.ready);
  assert.equal(await title(page), 'Connect your vehicle');
  assert.equal(await page.$eval('#page', (e) => e.className), 'page page-center');
  await showConnected(page);
  for (const [id, heading] of PAGES.slice(1)) {
    await page.click(`#nav button[data-page="${id}"]`);
    assert.equal(await title(page), heading, id);
    assert.deepEqual(await texts(page, '#nav button.on'), [PAGES.find((p) => p[0] === id)[1].replace('AI assistant', 'Assistant')], id);
    assert.equal(await page.$eval('#page', (e) => e.className), id === 'account' ? 'page page-center' : 'page', id);
  }
  assert.deepEqual(problems.list(), []);
  await page.close();
});

const CLOCK_START = Date.UTC(2025, 0, 1);

// One fresh tab per case; `before` runs ahead of the page's scripts.
const CASES = [
  {
    name: 'not connected: Connect comes first, vehicle entries are disabled and ignore clicks, the others work',
    async run(page) {
      const labels = await texts(page, '#nav button');
      assert.deepEqual(labels, ['Connect', 'Overview', 'Live data', 'Fault codes', 'Readiness', 'Vehicle info', 'Garage', 'Assistant', 'Account', 'Settings']);
      const disabled = await page.$$eval('#nav button:disabled', (els) => els.map((e) => e.dataset.page));
      assert.deepEqual(disabled, VEHICLE_PAGES);
      await page.click('#nav button[data-page="overview"]', { force: true });
      assert.equal(await title(page), 'Connect your vehicle');
      for (const [id, heading] of [['garage', 'Garage'], ['assistant', 'AI assistant'], ['account', 'Account'], ['settings', 'Settings'], ['connect', 'Connect your vehicle']]) {
        await page.click(`#nav button[data-page="${id}"]`);
        assert.equal(await title(page), heading);
      }
    },
  },
  {
    name: 'connected: no Connect entry and all nine entries work',
    async run(page) {
      await showConnected(page);
      assert.equal(await page.$$eval('#nav button', (els) => els.length), 9);
      assert.equal(await page.$$eval('#nav button:disabled', (els) => els.length), 0);
      for (const id of VEHICLE_PAGES) {
        await page.click(`#nav button[data-page="${id}"]`);
        assert.equal((await readState(page, ['page'])).page, id);
      }
    },
  },
  {
    name: 'a click on the icon or the label inside a button runs the button\'s action',
    async run(page) {
      await page.click('#nav button[data-page="settings"] svg');
      assert.equal(await title(page), 'Settings');
      await page.click('#nav button[data-page="account"] span');
      assert.equal(await title(page), 'Account');
    },
  },
  {
    // A screen's data may land while the user clicks: the render it brings must not swallow
    // the click.
    name: 'a render between the press and the release of the mouse keeps the click on the chrome',
    async run(page) {
      await showConnected(page);
      await page.evaluate(async () => {
        const f = await import('/js/frame.js');
        document.addEventListener('mousedown', () => f.render(), true);
      });
      await page.click('#nav button[data-page="settings"]');
      assert.equal(await title(page), 'Settings');
      await page.click('#conn-card [data-act="disconnect"]');
      assert.equal(await title(page), 'Connect your vehicle');
    },
  },
  {
    name: 'navigating clears the live page\'s search text',
    async run(page) {
      await page.evaluate(async () => { (await import('/js/frame.js')).S.search = 'rpm'; });
      await page.click('#nav button[data-page="settings"]');
      assert.equal((await readState(page, ['search'])).search, '');
    },
  },
  {
    name: 'the overlay closes on a click outside the dialog, not inside it',
    async run(page) {
      await page.evaluate(async () => {
        const f = await import('/js/frame.js');
        f.S.connecting = { kind: 'demo', error: 'x' };
        f.modal('<h2>Connecting</h2><p id="inside">Opening the adapter</p>');
      });
      await page.click('#inside');
      assert.equal(await page.$$eval('.overlay', (e) => e.length), 1);
      await page.mouse.click(8, 8);
      assert.equal(await page.$$eval('#modal-root > *', (e) => e.length), 0);
      assert.equal((await readState(page, ['connecting'])).connecting, null);
    },
  },
  {
    name: 'a dialog that is not dismissable ignores the dimmed area; close-modal removes it; a new one replaces it',
    async run(page) {
      await page.evaluate(async () => {
        const f = await import('/js/frame.js');
        f.modal('<p>first</p>');
        f.modal('<p>second</p><button class="btn" data-act="close-modal"><svg class="i"></svg>Close</button>', false);
      });
      assert.deepEqual(await texts(page, '.modal p'), ['second']);
      await page.mouse.click(8, 8);
      assert.equal(await page.$$eval('.overlay', (e) => e.length), 1);
      await page.click('.modal [data-act="close-modal"]');
      assert.equal(await page.$$eval('.overlay', (e) => e.length), 0);
    },
  },
  {
    name: 'a dialog takes the focus, keeps Tab inside, closes on Escape and gives the focus back to what opened it',
    async run(page) {
      await page.focus('#nav button[data-page="settings"]');
      await page.evaluate(async () => {
        const f = await import('/js/frame.js');
        f.S.connecting = { kind: 'demo', error: 'x' };
        f.modal('<h2>Two buttons</h2><button class="btn" id="one">One</button><button class="btn" id="two">Two</button>');
        // A re-render while the dialog shows replaces the element that opened it.
        f.render();
      });
      const focused = () => page.evaluate(() => document.activeElement.id || document.activeElement.dataset.page || document.activeElement.tagName);
      assert.equal(await focused(), 'one');
      const walk = [];
      for (const key of ['Tab', 'Tab', 'Tab', 'Shift+Tab', 'Shift+Tab']) {
        await page.keyboard.press(key);
        walk.push(await focused());
      }
      assert.deepEqual(walk, ['two', 'one', 'two', 'one', 'two']);
      // Drawn again in place of itself (a dialog whose state changed), it keeps the focus on
      // the same control.
      await page.evaluate(async () => {
        (await import('/js/frame.js')).modal('<h2>Two buttons</h2><p>Changed</p><button class="btn" id="one">One</button><button class="btn" id="two">Two</button>');
      });
      assert.equal(await focused(), 'two');
      await page.keyboard.press('Escape');
      assert.equal(await page.$('#modal-root .modal'), null);
      assert.equal((await readState(page, ['connecting'])).connecting, null);
      assert.equal(await focused(), 'settings');
      // And the page behind takes the focus again.
      await page.keyboard.press('Tab');
      assert.equal(await page.evaluate(() => document.querySelector('.shell').contains(document.activeElement)), true);
    },
  },
  {
    // The page is drawn again while the dialog shows, its opener now elsewhere and another
    // control where it stood, and the dialog is drawn again in place: the dialog's own opener
    // has the focus back, and when it is disabled then (its work under way), the page area holds
    // the focus for it until it is enabled again, not the control that stands where it stood.
    name: 'a dialog drawn again in place gives the focus back to its own opener, moved while the dialog showed',
    async run(page) {
      await page.evaluate(async () => {
        const f = await import('/js/frame.js');
        window.layout = { moved: false, busy: false };
        f.pages.settings = () => {
          const opener = `<button type="button" class="btn" data-act="open-test"${window.layout.busy ? ' disabled' : ''}>Opener</button>`;
          const other = '<button type="button" class="btn" data-act="other-test">Other</button>';
          return window.layout.moved ? other + opener : opener + other;
        };
      });
      await page.click('#nav button[data-page="settings"]');
      const focused = () => page.evaluate(() => document.activeElement.dataset.act || document.activeElement.id || document.activeElement.tagName);
      for (const busy of [false, true]) {
        await page.evaluate(async (b) => {
          const f = await import('/js/frame.js');
          window.layout = { moved: false, busy: false };
          f.render();
          document.querySelector('[data-act="open-test"]').focus();
          f.modal('<h2>Test</h2><button class="btn" id="one">One</button>');
          window.layout = { moved: true, busy: b };
          f.render();
          f.modal('<h2>Test</h2><p>Changed</p><button class="btn" id="one">One</button>');
        }, busy);
        assert.equal(await focused(), 'one', `busy ${busy}: the dialog keeps the focus`);
        await page.keyboard.press('Escape');
        assert.equal(await focused(), busy ? 'page' : 'open-test', `busy ${busy}: closed`);
        if (busy) {
          await page.evaluate(async () => {
            window.layout.busy = false;
            (await import('/js/frame.js')).render();
          });
          assert.equal(await focused(), 'open-test', 'enabled again');
        }
      }
    },
  },
  {
    // WebKitGTK reports Shift+Tab, and at times Escape, with key "Unidentified" and the key in
    // `code`; the toasts behind a dialog take no focus while it shows.
    name: 'a dialog reads keys as WebKitGTK reports them, and the toasts behind it take no focus',
    async run(page) {
      await page.evaluate(async () => {
        const f = await import('/js/frame.js');
        f.toast('Lost contact with the car.', 'bad', { act: 'resume', label: 'Resume' });
        f.modal('<h2>Two buttons</h2><button class="btn" id="one">One</button><button class="btn" id="two">Two</button>');
      });
      const focused = () => page.evaluate(() => document.activeElement.id || document.activeElement.dataset.act || document.activeElement.tagName);
      const send = (init) => page.evaluate((i) => document.activeElement.dispatchEvent(new KeyboardEvent('keydown', { bubbles: true, cancelable: true, ...i })), init);
      assert.equal(await focused(), 'one');
      const walk = [];
      for (const init of [{ key: 'Unidentified', code: 'Tab', shiftKey: true }, { key: 'Unidentified', code: 'Tab', shiftKey: true }, { key: 'Unidentified', code: 'Tab' }]) {
        assert.equal(await send(init), false, `${JSON.stringify(init)} is the dialog's`);
        walk.push(await focused());
      }
      assert.deepEqual(walk, ['two', 'one', 'two']);
      await page.focus('#toasts [data-act="resume"]');
      assert.equal(await focused(), 'two', 'the toast\'s button takes no focus');
      await send({ key: 'Unidentified', code: 'Escape' });
      assert.equal(await page.$('#modal-root .modal'), null);
      await page.focus('#toasts [data-act="resume"]');
      assert.equal(await focused(), 'resume', 'with the dialog gone, the toast takes the focus again');
    },
  },
  {
    name: 'a dialog that is not dismissable ignores Escape; one without controls holds the focus itself',
    async run(page) {
      await page.evaluate(async () => (await import('/js/frame.js')).modal('<h2>Connecting…</h2><p>Demo van</p>', false));
      for (const key of ['Escape', 'Tab', 'Shift+Tab']) {
        await page.keyboard.press(key);
        assert.equal(await page.evaluate(() => document.activeElement.matches('#modal-root .modal')), true, key);
      }
      assert.equal(await page.$$eval('#modal-root .modal', (e) => e.length), 1);
    },
  },
  {
    name: 'a re-render keeps the focus on the same control, and a page opens at its top while a re-render keeps its place',
    async run(page) {
      await page.setViewportSize({ width: 1000, height: 660 });
      await showConnected(page);
      await page.click('#nav button[data-page="settings"]');
      const scroll = (top) => page.$eval('#page', (e, t) => { if (t !== undefined) e.scrollTop = t; return e.scrollTop; }, top);
      const bottom = await page.$eval('#page', (e) => e.scrollHeight - e.clientHeight);
      assert.ok(bottom > 60, `the settings page scrolls at 1000 x 660 (${bottom} px)`);
      // A place short of the bottom, which a slightly shorter redraw still reaches.
      const place = 50;
      assert.equal(await scroll(place), place);
      // Enter on a unit choice re-renders the page: the same choice keeps the focus, the
      // page its place.
      await page.focus('#page [data-act="pref"][data-v="kmh"]');
      await page.keyboard.press('Enter');
      assert.equal((await readState(page, ['page'])).page, 'settings');
      assert.equal(await page.evaluate(() => document.activeElement.matches('#page [data-act="pref"][data-v="kmh"].on')), true);
      assert.equal(await scroll(), place);
      // Another page opens at its top (the overview is far taller than that place), and so
      // does this one when it is opened again.
      await page.focus('#nav button[data-page="overview"]');
      await page.keyboard.press('Enter');
      assert.ok(await page.$eval('#page', (e) => e.scrollHeight - e.clientHeight) > place);
      assert.equal(await scroll(), 0);
      assert.equal(await page.evaluate(() => document.activeElement.matches('#nav button.on[data-page="overview"]')), true);
      await scroll(place);
      await page.click('#nav button[data-page="settings"]');
      assert.equal(await scroll(), 0);
    },
  },
  {
    name: 'toasts go after 5 s, or 15 s with a button; three show at once, newest at the bottom',
    before: (page) => page.clock.install({ time: CLOCK_START }),
    async run(page) {
      // An installed clock runs on with real time until paused, and may only be paused at a
      // time still to come: an hour on is, however slowly the page loaded.
      await page.clock.pauseAt(CLOCK_START + 3600000);
      await page.evaluate(async () => {
        const f = await import('/js/frame.js');
        f.toast('Saved <report>');
        f.toast('No answer', 'bad');
        f.toast('Version 1.8.0 is ready.', 'ok', { act: 'apply-update', label: 'Restart now' });
      });
      assert.deepEqual(await texts(page, '#toasts .toast'), ['Saved <report>', 'No answer', 'Version 1.8.0 is ready.Restart now']);
      assert.deepEqual(await page.$$eval('#toasts .toast', (els) => els.map((e) => e.className)), ['toast ok', 'toast bad', 'toast ok']);
      const ys = await page.$$eval('#toasts .toast', (els) => els.map((e) => e.getBoundingClientRect().top));
      assert.ok(ys[0] < ys[1] && ys[1] < ys[2]);
      await page.clock.runFor(4900);
      assert.equal(await page.$$eval('#toasts .toast', (e) => e.length), 3);
      await page.clock.runFor(200);
      assert.deepEqual(await texts(page, '#toasts .toast button'), ['Restart now']);
      assert.equal(await page.$$eval('#toasts .toast', (e) => e.length), 1);
      await page.clock.runFor(9800);
      assert.equal(await page.$$eval('#toasts .toast', (e) => e.length), 1);
      await page.clock.runFor(200);
      assert.equal(await page.$$eval('#toasts .toast', (e) => e.length), 0);
      // The clock is the whole browser context's: it runs on for the tabs of the tests after.
      await page.clock.resume();
    },
  },
  {
    name: 'the connection card and the header: battery, adapter, rate, demo and page buttons',
    async run(page) {
      await showConnected(page, { voltage: null, ident: '' });
      assert.deepEqual(await texts(page, '#conn-card .row b'), ['ISO 15765-4 (CAN 11/500)', '–', '–']);
      assert.deepEqual(await texts(page, '#top-actions .pill'), ['LiveConnected']);
      await showConnected(page, { voltage: 0 });
      assert.equal(await page.$eval('[data-rv]', (e) => e.textContent), '–');
      await showConnected(page, { voltage: 12.64, hz: 7.25, kind: 'demo', label: 'Demo van <b>' });
      assert.equal(await page.$eval('[data-rv]', (e) => e.textContent), '12.6 V');
      assert.equal(await page.$eval('#conn-card .head', (e) => e.textContent), 'Demo van <b>');
      assert.deepEqual(await texts(page, '#top-actions .pill'), ['Demo7.3 updates/s']);
      await page.click('#nav button[data-page="overview"]');
      assert.equal(await page.$eval('#subtitle', (e) => e.textContent), 'Demo van: every reading is simulated.');
      await page.evaluate(async () => {
        const f = await import('/js/frame.js');
        f.hooks.headerButtons.codes = () => '<button class="btn sm">Scan again</button>';
        f.hooks.headerButtons.settings = () => '<button class="btn sm">Not here</button>';
      });
      for (const [id, want] of [['codes', ['Scan again']], ['settings', []]]) {
        await page.click(`#nav button[data-page="${id}"]`);
        assert.deepEqual(await texts(page, '#top-actions .pill + .btn'), want, id);
      }
    },
  },
  {
    name: 'the Fault codes badge shows only while connected, once codes are read and the count is above 0',
    async run(page) {
      const badge = async (dtcs, count) => {
        await page.evaluate(async ([d, n]) => {
          const f = await import('/js/frame.js');
          f.S.dtcs = d;
          f.hooks.codeCount = () => n;
          f.renderChrome();
        }, [dtcs, count]);
        return texts(page, '#nav [data-page="codes"] .badge');
      };
      // Codes kept from a car that has gone count nothing.
      assert.deepEqual(await badge([], 4), []);
      await showConnected(page);
      assert.deepEqual(await badge(null, 4), []);
      assert.deepEqual(await badge([], 0), []);
      assert.deepEqual(await badge([], 4), ['4']);
    },
  },
  {
    name: 'typed text is mirrored into the state; the search hides picker labels that do not match',
    async run(page) {
      await page.evaluate(async () => {
        const f = await import('/js/frame.js');
        f.pages.settings = () => '<input id="wifi" class="field"><input id="search" class="field">' +
          '<div class="picker"><label data-name="engine speed">Engine speed</label><label data-name="coolant temperature">Coolant</label></div>';
        f.S.page = 'settings';
        f.render();
      });
      await page.fill('#wifi', '10.0.0.5:35000');
      await page.fill('#search', 'SPEED');
      assert.deepEqual(await readState(page, ['wifi', 'search']), { wifi: '10.0.0.5:35000', search: 'SPEED' });
      assert.deepEqual(await page.$$eval('.picker label', (els) => els.map((e) => e.hidden)), [false, true]);
    },
  },
  {
    name: 'a reading box of the picker stores the selection and rebuilds only the tile side',
    async run(page) {
      await page.evaluate(async () => {
        const f = await import('/js/frame.js');
        f.hooks.liveMain = () => `tiles ${f.prefs.selected.join(',')}`;
        f.hooks.selected = () => f.prefs.selected || [];
        f.pages.live = () => `<div id="live-main">${f.hooks.liveMain()}</div>` +
          '<div class="picker"><label><input type="checkbox" data-pid="13">Speed</label></div>';
        f.S.page = 'live';
        f.prefs.selected = [12];
        f.render();
      });
      await page.check('input[data-pid="13"]');
      assert.equal(await page.$eval('.picker label', (e) => e.className), 'on');
      assert.equal(await page.$eval('#live-main', (e) => e.textContent), 'tiles 12,13');
      assert.deepEqual(JSON.parse(await page.evaluate(() => localStorage.getItem('zep.prefs'))).selected, [12, 13]);
      await page.uncheck('input[data-pid="13"]');
      assert.equal(await page.$eval('#live-main', (e) => e.textContent), 'tiles 12');
      assert.equal(await page.$eval('.picker label', (e) => e.className), '');
    },
  },
  {
    name: 'Enter in the chat field sends the trimmed question unless one is in flight',
    async run(page) {
      await page.evaluate(async () => {
        const f = await import('/js/frame.js');
        window.sent = [];
        f.hooks.sendChat = (q) => window.sent.push(q);
        f.pages.assistant = () => '<input id="chat-input" class="field">';
        f.S.page = 'assistant';
        f.render();
      });
      await page.fill('#chat-input', '  Why is it smoking?  ');
      await page.press('#chat-input', 'Enter');
      await page.evaluate(async () => { (await import('/js/frame.js')).S.chatBusy = true; });
      await page.press('#chat-input', 'Enter');
      assert.deepEqual(await page.evaluate(() => window.sent), ['Why is it smoking?']);
      assert.equal((await readState(page, ['chatDraft'])).chatDraft, '  Why is it smoking?  ');
    },
  },
  {
    name: 'stored preferences merge with their defaults, key by key',
    before: (page) => page.addInitScript(() => localStorage.setItem('zep.prefs', JSON.stringify({ speed: 'kmh', extra: [1] }))),
    async run(page) {
      const prefs = await page.evaluate(async () => (await import('/js/frame.js')).prefs);
      assert.deepEqual(prefs, { speed: 'kmh', temp: 'C', pressure: 'bar', selected: null, extra: [1] });
      await page.evaluate(async () => {
        const f = await import('/js/frame.js');
        f.prefs.temp = 'F';
        f.savePrefs();
      });
      assert.deepEqual(JSON.parse(await page.evaluate(() => localStorage.getItem('zep.prefs'))),
        { speed: 'kmh', temp: 'F', pressure: 'bar', selected: null, extra: [1] });
    },
  },
  ...[
    ['unparsable JSON', '{speed', { speed: 'mph', temp: 'C', pressure: 'bar', selected: null }],
    ['an array', '["kmh"]', { speed: 'mph', temp: 'C', pressure: 'bar', selected: null }],
    ['null', 'null', { speed: 'mph', temp: 'C', pressure: 'bar', selected: null }],
    ['values of the wrong shape', '{"speed":42,"temp":"F","selected":"12"}', { speed: 'mph', temp: 'F', pressure: 'bar', selected: null }],
  ].map(([what, stored, want]) => ({
    name: `a stored zep.prefs of ${what} counts as absent`,
    before: (page) => page.addInitScript((s) => localStorage.setItem('zep.prefs', s), stored),
    async run(page) {
      assert.deepEqual(await page.evaluate(async () => (await import('/js/frame.js')).prefs), want);
    },
  })),
  ...[
    ['an object', '{"role":"user"}', [], '', null],
    ['unparsable JSON', '[{', [], 'car-1', 'car-1'],
    ['an array', '[{"role":"user","text":"hi"}]', [{ role: 'user', text: 'hi' }], 'car-1', 'car-1'],
  ].map(([what, chat, wantChat, vid, wantVid]) => ({
    name: `a stored fx.chat of ${what} and fx.activeVehicle "${vid}"`,
    before: (page) => page.addInitScript(([c, v]) => {
      localStorage.setItem('fx.chat', c);
      localStorage.setItem('fx.activeVehicle', v);
    }, [chat, vid]),
    async run(page) {
      assert.deepEqual(await readState(page, ['chat', 'activeVid']), { chat: wantChat, activeVid: wantVid });
    },
  })),
  {
    name: 'local storage that throws: defaults, saving does nothing, no error',
    before: (page) => page.addInitScript(() => {
      Object.defineProperty(window, 'localStorage', { get() { throw new DOMException('The operation is insecure.', 'SecurityError'); } });
    }),
    async run(page) {
      const got = await page.evaluate(async () => {
        const f = await import('/js/frame.js');
        f.savePrefs();
        return { prefs: f.prefs, chat: f.S.chat, vid: f.S.activeVid };
      });
      assert.deepEqual(got, { prefs: { speed: 'mph', temp: 'C', pressure: 'bar', selected: null }, chat: [], vid: null });
    },
  },
  {
    name: 'inside the loader: start-up logs the bundle and the update event shows a toast',
    before: (page) => page.addInitScript(() => {
      // The loader's page API as the window shell offers it: calls and one event.
      window.calls = [];
      const listeners = {};
      window.__ZEP__ = {
        invoke(cmd, args) {
          window.calls.push([cmd, args]);
          if (cmd === 'bundle_info') return Promise.resolve({ loader: '0.2.0', running: '1.7.0', built_in: '1.7.0', from_server: false, pending: null });
          return Promise.resolve(null);
        },
        event: { listen(name, cb) { listeners[name] = cb; } },
      };
      window.fireEvent = (name, payload) => listeners[name](payload);
    }),
    async run(page) {
      // The Connect page lists the adapter ports at the first render; the rest is start-up's.
      const calls = (await page.evaluate(() => window.calls)).filter(([cmd]) => cmd !== 'adapter_ports');
      assert.deepEqual(calls[0], ['bundle_info', {}]);
      assert.deepEqual(calls[1], ['app_log', { msg: 'app 1.7.0 started (built in)' }]);
      const info = await page.evaluate(async () => (await import('/js/frame.js')).S.update);
      assert.equal(info.info.running, '1.7.0');
      await page.evaluate(() => window.fireEvent('bundle-update-ready', '1.8.0'));
      assert.deepEqual(await texts(page, '#toasts .toast'), ['Version 1.8.0 is ready.Restart now']);
      assert.equal(await page.$eval('#toasts .toast button', (e) => e.dataset.act), 'apply-update');
      assert.equal((await page.evaluate(async () => (await import('/js/frame.js')).S.update)).pending, '1.8.0');
    },
  },
];

for (const c of CASES) {
  test(c.name, async () => {
    const { page, problems } = await open(c);
    try {
      await c.run(page);
      assert.deepEqual(problems.list(), []);
    } finally {
      await page.close();
    }
  });
}

// The control that had the focus goes with a redraw, or comes back disabled, or a closing
// dialog has no opener left. Where its work took the user to another page, the focus is at that
// page's start (its title); on the same page, on the control doing the same job where one
// stands (the re-enabled opener, Scan again), else on the page area; never on a control that
// merely stands near (the next vehicle's Remove, Disconnect, a navigation entry), where the next
// Enter would do what nobody chose. The next Tab goes on from there. Each case ends with the page
// in the state the user then sees.
const press = async (page, sel, key = 'Enter') => {
  await page.focus(sel);
  await page.keyboard.press(key);
};
const connectByKeyboard = (sel) => async (page) => {
  await press(page, sel);
  await page.waitForSelector('#title:text("Overview")');
  await waitState(page, 'S.dtcs !== null && S.info !== null');
};
// What holds the focus: the title, the page area, the body, or the control that `sel` names;
// else what it is.
const focusedPlace = (page, sel) => page.evaluate((s) => {
  const a = document.activeElement;
  if (!a || a === document.body) return 'the body';
  if (a.id === 'title') return 'the title';
  if (a.id === 'page') return 'the page area';
  if (s && a === document.querySelector(s)) return s;
  return a.outerHTML.slice(0, 120);
}, sel);
const THE_TITLE = 'the title';
const THE_AREA = 'the page area';
const twoVans = [
  { id: 'van-1', registration: 'LR68 KVM', make: 'Ford', model: 'Transit', year: '2018' },
  { id: 'van-2', registration: 'WU19 XPA', make: 'Vauxhall', model: 'Vivaro', year: '2019' },
];
const FOCUS_CASES = [
  {
    name: 'Disconnect: its button goes with the page',
    open: { bridge: true },
    focus: THE_TITLE,
    async run(page) {
      await connectBridge(page);
      await press(page, '#conn-card [data-act="disconnect"]');
      await page.waitForSelector('#title:text("Connect your vehicle")');
      await page.waitForSelector('button.port');
    },
  },
  {
    // Nothing had the focus when the attempt began (a click that does not take the focus, as
    // the start-up's own attempt has none): the dialog has no opener to give it back to.
    name: 'Escape on the "Couldn\'t connect" dialog of an attempt begun with nothing focused',
    open: { bridge: true },
    focus: THE_AREA,
    async run(page) {
      await page.waitForSelector('button.port');
      await page.evaluate(() => window.__bridge.openErrors.push('That adapter has been unplugged.'));
      await page.$eval('button.port[data-target="/dev/ttyUSB0"]', (b) => b.click());
      await page.waitForSelector('.modal h2:text("Couldn\'t connect")');
      await page.keyboard.press('Escape');
      await page.waitForSelector('#modal-root .modal', { state: 'detached' });
    },
  },
  {
    // Disabled through the clear and the scan after it, the opener stays disabled once the
    // permanent code alone is left; nothing else does its job.
    name: '"Clear codes" confirmed: its opener "Clear all codes" is disabled once the permanent code alone is left',
    open: { query: '?demo' },
    focus: THE_AREA,
    async run(page) {
      await waitState(page, 'S.dtcs !== null');
      await goTo(page, 'codes');
      await press(page, '[data-act="clear"]:not(:disabled)');
      await press(page, '.modal [data-act="confirm-clear"]');
      await page.waitForSelector('[data-act="clear"]:disabled');
      await waitState(page, 'S.dtcs !== null && !S.dtcBusy && !S.clearing');
    },
  },
  {
    name: '"Clear this module" confirmed: the module\'s codes and its button go',
    open: { query: '?demo' },
    focus: THE_AREA,
    async run(page) {
      await waitState(page, 'S.dtcs !== null');
      await goTo(page, 'codes');
      // The engine module keeps its permanent code; another module's codes all go.
      const other = '[data-act="clear-module"]:not([data-rx="7E8"])';
      await page.waitForSelector(`${other}:not(:disabled)`);
      const rx = await page.$eval(other, (b) => b.dataset.rx);
      await press(page, `[data-act="clear-module"][data-rx="${rx}"]`);
      await press(page, '.modal [data-act="confirm-clear"]');
      await waitState(page, 'S.dtcs !== null && !S.dtcBusy && !S.clearing');
      await page.waitForSelector(`[data-act="clear-module"][data-rx="${rx}"]`, { state: 'detached' });
    },
  },
  {
    name: '"Scan again" in the header: disabled while its scan runs',
    open: { query: '?demo' },
    // Enabled again, it has the focus back.
    focus: '#top-actions [data-act="scan"]',
    async run(page) {
      await waitState(page, 'S.dtcs !== null');
      await goTo(page, 'codes');
      await press(page, '#top-actions [data-act="scan"]:not(:disabled)');
      await waitState(page, 'S.dtcBusy');
      await page.waitForSelector('#top-actions [data-act="scan"]:not(:disabled)');
    },
  },
  { name: 'Enter on a port button: the dialog closes and the Overview replaces the Connect page', open: { bridge: true }, focus: THE_TITLE, run: connectByKeyboard('button.port[data-target="/dev/ttyUSB0"]') },
  { name: 'Enter on "Start the demo"', open: {}, focus: THE_TITLE, run: connectByKeyboard('[data-act="connect"][data-kind="demo"]') },
  { name: 'Enter in the Wi-Fi field', open: { bridge: true }, focus: THE_TITLE, run: connectByKeyboard('#wifi') },
  {
    name: 'signing in by Enter in the password field: the form goes',
    bed: withService,
    focus: THE_AREA,
    async run(page) {
      withService.service.state.users.set('focus-in@example.com', { password: 'correct horse', sync: {} });
      await goTo(page, 'account');
      await page.waitForSelector('#auth-email');
      await page.fill('#auth-email', 'focus-in@example.com');
      await page.fill('#auth-pass', 'correct horse');
      await press(page, '#auth-pass');
      await page.waitForSelector('.plan-hero');
    },
  },
  {
    name: 'signing out on the Account page',
    bed: withService,
    focus: THE_AREA,
    async run(page) {
      await signIn(withService, page, 'focus@example.com');
      await press(page, '[data-act="signout"]');
      await page.waitForSelector('#auth-email');
    },
  },
  {
    name: '"Try again" on the "Couldn\'t connect" dialog: the attempt connects and the dialog goes',
    open: { bridge: true },
    focus: THE_TITLE,
    async run(page) {
      await page.waitForSelector('button.port');
      await page.evaluate(() => window.__bridge.openErrors.push('That adapter has been unplugged.'));
      await press(page, 'button.port[data-target="/dev/ttyUSB0"]');
      await page.waitForSelector('.modal [data-act="retry"]');
      await press(page, '.modal [data-act="retry"]');
      await page.waitForSelector('#title:text("Overview")');
      await waitState(page, 'S.dtcs !== null && S.info !== null');
    },
  },
  {
    name: '"Save recording" on the Connect page: the recording is saved and its note goes',
    open: { bridge: true },
    focus: THE_AREA,
    async run(page) {
      await connectBridge(page);
      await goTo(page, 'live');
      await page.click('[data-act="record"]');
      await waitState(page, 'S.rec && S.rec.rows.length >= 2');
      // The save at the link's end fails, so the Connect page offers it again.
      await page.evaluate(() => window.__bridge.lastPartErrors.push('The disk is full.'));
      await page.click('#conn-card [data-act="disconnect"]');
      await page.waitForSelector('#page [data-act="save-recordings"]');
      await press(page, '#page [data-act="save-recordings"]');
      await page.waitForFunction(() => window.__bridge.saved.length === 1 && !document.querySelector('[data-act="save-recordings"]'));
    },
  },
  {
    name: 'Clear in the Assistant: the talk and its button go',
    open: { storage: { 'fx.chat': JSON.stringify([{ role: 'user', text: 'Why is my light on?' }, { role: 'assistant', text: 'Read the codes first.' }]) } },
    focus: THE_AREA,
    async run(page) {
      await goTo(page, 'assistant');
      await press(page, '[data-act="chat-clear"]');
      await waitState(page, 'S.chat.length === 0');
      await page.waitForSelector('[data-act="chat-clear"]', { state: 'detached' });
    },
  },
  {
    // The header's Scan again does the same job; disabled while the scan runs, it has the focus
    // once the scan ends.
    name: 'Scan again on "Fault codes not read": the codes are read and the card goes',
    open: { bridge: true },
    focus: '#top-actions [data-act="scan"]',
    async run(page) {
      // Every code list fails, so the code read fails as a whole.
      await page.evaluate(() => window.__bridge.rules.push({ match: '^(03|07|0A)$', reply: 'CAN ERROR\r\r>' }));
      await connectBridge(page, { basics: false });
      await waitState(page, 'S.firstReads.dtcs && S.info !== null');
      await goTo(page, 'codes');
      await page.waitForSelector('.card.empty.warn [data-act="scan"]');
      await page.evaluate(() => { window.__bridge.rules = []; });
      await press(page, '.card.empty.warn [data-act="scan"]');
      await page.waitForFunction(() => !document.querySelector('.card.empty.warn [data-act="scan"]'));
      await waitState(page, 'S.dtcs !== null && !S.dtcBusy');
      await page.waitForSelector('#top-actions [data-act="scan"]:not(:disabled)');
    },
  },
  {
    name: 'a vehicle removed from the garage: its card, the dialog\'s opener, goes',
    bed: withService,
    focus: THE_AREA,
    async run(page) {
      const email = 'focus-garage@example.com';
      await signIn(withService, page, email);
      withService.service.state.users.get(email).sync = { vehicles: { data: [twoVans[0]] } };
      await goTo(page, 'garage');
      await press(page, '[data-act="remove-vehicle"][data-id="van-1"]');
      await press(page, '.modal [data-act="confirm-remove"]');
      await page.waitForSelector('.card.empty');
    },
  },
  {
    // The other vehicle's Remove now stands where the removed one's stood.
    name: 'the first of two vehicles removed from the garage: the other\'s Remove is not the focus',
    bed: withService,
    focus: THE_AREA,
    async run(page) {
      const email = 'focus-garage-two@example.com';
      await signIn(withService, page, email);
      withService.service.state.users.get(email).sync = { vehicles: { data: twoVans } };
      await goTo(page, 'garage');
      await press(page, '[data-act="remove-vehicle"][data-id="van-1"]');
      await press(page, '.modal [data-act="confirm-remove"]');
      await page.waitForSelector('[data-act="remove-vehicle"][data-id="van-1"]', { state: 'detached' });
      await page.waitForSelector('[data-act="remove-vehicle"][data-id="van-2"]');
    },
  },
];

for (const c of FOCUS_CASES) {
  test(`where the focus goes once its control's work is done: ${c.name}`, async () => {
    const { page, problems } = await (c.bed || bed).open(c.open);
    try {
      await c.run(page);
      assert.equal(await focusedPlace(page, c.focus), c.focus);
      // Tab goes on from there: to the next stop in the window's order (from the page area, the
      // first inside it), or out of the page after its last.
      await page.evaluate(() => {
        const stops = [...document.querySelectorAll('button, [href], input, select, textarea, [tabindex]')]
          .filter((e) => e.tabIndex >= 0 && !e.disabled && !e.closest('[inert]') && e.getClientRects().length);
        const at = document.activeElement;
        window.nextStop = stops.find((e) => at.compareDocumentPosition(e) & Node.DOCUMENT_POSITION_FOLLOWING) || document.body;
      });
      await page.keyboard.press('Tab');
      assert.equal(await page.evaluate(() => document.activeElement === window.nextStop), true, 'Tab goes on to the next stop');
      assert.deepEqual(problems.list(), []);
    } finally {
      await page.close();
    }
  });
}

test('the five faces load from fonts/', async () => {
  const { page, problems } = await open();
  const faces = [
    ['400 14px Inter', 'inter-Regular.woff'],
    ['500 14px Inter', 'inter-Medium.woff'],
    ['600 14px Inter', 'inter-SemiBold.woff'],
    ['700 14px Inter', 'inter-Bold.woff'],
    ['800 27px "Inter Display"', 'interdisplay-ExtraBold.woff'],
  ];
  for (const [font, file] of faces) {
    const loaded = await page.evaluate(async (f) => (await document.fonts.load(f)).map((x) => x.status), font);
    assert.deepEqual(loaded, ['loaded'], font);
    assert.ok(bed.server.requests.includes(`/fonts/${file}`), file);
  }
  assert.deepEqual(problems.list(), []);
  await page.close();
});

test('what the policy forbids is blocked and reported: inline styles and outside connections, not data: images', async () => {
  const { page, problems } = await open();
  await page.evaluate(() => {
    document.querySelector('#page').innerHTML =
      '<div style="color:red">x</div><img alt="" src="data:image/gif;base64,R0lGODlhAQABAAAAACw=">';
    const s = document.createElement('style');
    s.textContent = 'body { color: red }';
    document.head.append(s);
    return fetch('https://example.com/').catch(() => {});
  });
  // The reports come as events of their own; three are expected.
  await waitUntil(() => problems.violations.length >= 3, 'three policy reports');
  assert.deepEqual(problems.violations.map((v) => v.split(' (')[0]).sort(), [
    'policy: connect-src blocked https://example.com/',
    'policy: style-src-attr blocked inline',
    'policy: style-src-elem blocked inline',
  ]);
  await page.close();
});
