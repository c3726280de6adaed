// The keyboard in the real window (run under xvfb-run), with real X key events sent by xdotool
// (Debian's xdotool) and the page read through WebKitWebDriver. WebKitGTK reports keys as no
// synthetic event does (Shift+Tab with key "Unidentified"): a dialog keeps Tab and Shift+Tab
// inside it with a toast's button behind it; toasts cover neither the focused control nor the
// page's last control, and take at most a third of the page area; the adapter log is a Tab stop
// that keys scroll; where the focus is once a control's work is done, and what the next Enter
// then does, page by page at the largest and the smallest window; the page's own focus ring,
// read from what the window drew, under a light and a dark desktop theme; no toast over a dialog.
import test from 'node:test';
import assert from 'node:assert/strict';
import { mkdirSync, readdirSync, rmSync, writeFileSync } from 'node:fs';
import { startDemo, startProgram, waitUntil, CLOSED_PORT_URL } from '../support/program-driver.mjs';
import { toastsCover } from '../support/layout.mjs';
import { noXdotool, mainWindow, watchKeys, keys, windowSize, tabTo, focusNow } from '../support/window-keys.mjs';
import { noXEvents, drawn, contrast } from '../support/window-pixels.mjs';
import { startWifiAdapter } from '../support/wifi-adapter.mjs';
import { startFerranox } from '../support/ferranox-service.mjs';
import { FakeCar } from '../web/fake-car.mjs';

const skip = noXdotool;
const SIZES = [[1600, 1000], [1000, 660]];

test('Tab and Shift+Tab go round the Clear codes dialog and never reach the "Resume" toast behind it', { skip }, async () => {
  const app = await startProgram();
  try {
    await startDemo(app);
    await watchKeys(app);
    await app.click('#nav button[data-page="codes"]');
    await app.waitFor('[data-act="clear"]');
    await app.click('[data-act="clear"]:not(:disabled)');
    await app.waitFor('.modal [data-act="confirm-clear"]');
    await app.run(async () => {
      const { toast } = await import('/js/frame.js');
      toast("Lost contact with the car (The car network is busy or noisy. Try again.). Press Resume when it's ready.", 'bad', { act: 'resume', label: 'Resume' });
    });
    const controls = await app.run(async () => [...document.querySelectorAll('.modal button')].filter((b) => !b.disabled).length);
    assert.ok(controls >= 2, `${controls} controls in the dialog`);
    // Round the dialog and once more, each way; after every key the focus is in the dialog.
    for (const key of ['shift+Tab', 'Tab']) {
      for (let n = 0; n <= controls; n += 1) {
        await keys(app, key);
        const at = await focusNow(app);
        const seen = await app.run(async () => window.seenKeys.slice(-1)[0]);
        assert.match(at, /^dialog: /, `${key} #${n + 1} (the page saw ${seen})`);
      }
    }
    assert.equal(await app.run(async () => !!document.querySelector('#toasts [data-act="resume"]')), true, 'the toast is still on show');
  } finally {
    await app.stop();
  }
});


for (const [width, height] of [[1000, 660], [1600, 1000]]) {
  test(`at ${width} x ${height} the failed save's toasts cover neither the focused "Start the demo" nor the page's last control, and take at most a third of the page area`, { skip }, async () => {
    const app = await startProgram();
    try {
      await watchKeys(app);
      await windowSize(app, width, height);
      await app.waitFor('[data-act="connect"][data-kind="demo"]');
      // The focus comes to "Start the demo" by real Tab keys, as a keyboard user brings it.
      await tabTo(app, '[data-act="connect"][data-kind="demo"]');
      await app.run(async () => {
        const { toast } = await import('/js/frame.js');
        for (const n of [1, 2, 3]) {
          toast(`Couldn't save the recording (${n}): the folder Downloads is not there.`, 'bad', { act: 'save-recording', label: 'Save again', data: { rec: String(n) } });
        }
      });
      // They take at most a third of the page area's height.
      const [stack, area] = await app.run(async () => ['#toasts', '#page'].map((s) => document.querySelector(s).getBoundingClientRect().height));
      assert.ok(stack <= area / 3 + 0.5, `the toasts take ${Math.round(stack)} of the page area's ${Math.round(area)} px`);
      assert.deepEqual(await app.run(toastsCover), []);
    } finally {
      await app.stop();
    }
  });
}

test('the adapter log in Settings is a Tab stop, and Page Down scrolls it', { skip }, async () => {
  const app = await startProgram();
  try {
    await startDemo(app);
    await watchKeys(app);
    await app.click('#nav button[data-page="settings"]');
    await app.waitFor('.logbox');
    // The demo's conversation fills more than the log's box.
    await app.until(async () => {
      const { render } = await import('/js/frame.js');
      render();
      const log = document.querySelector('.logbox');
      return log.scrollHeight > log.clientHeight + 50;
    }, 'a log longer than its box');
    await app.run(async () => document.querySelector('[data-act="save-log"]').focus());
    await keys(app, 'Tab');
    assert.equal(await app.run(async () => document.activeElement.classList.contains('logbox')), true, `Tab from "Save log" stops at the log, not at ${await focusNow(app)}`);
    await keys(app, 'Next');
    await app.until(async () => document.querySelector('.logbox').scrollTop > 0, 'the log scrolled by Page Down');
  } finally {
    await app.stop();
  }
});

test('"Save recording" on the Connect page, pressed with Enter, leaves the focus on the page area when it goes', { skip }, async () => {
  const app = await startProgram();
  try {
    await startDemo(app);
    await watchKeys(app);
    await app.click('#nav button[data-page="live"]');
    await app.waitFor('[data-act="record"]');
    await app.click('[data-act="record"]');
    await app.until(async () => {
      const { S } = await import('/js/frame.js');
      return S.rec && S.rec.rows.length >= 3;
    }, 'three recorded rows');
    // The save at the link's end fails (a plain file stands where Downloads was), so the Connect
    // page offers it again; then Downloads is back.
    rmSync(app.downloads, { recursive: true, force: true });
    writeFileSync(app.downloads, '');
    await app.click('#conn-card [data-act="disconnect"]');
    await app.waitFor('#page [data-act="save-recordings"]');
    rmSync(app.downloads, { force: true });
    mkdirSync(app.downloads);
    await app.run(async () => document.querySelector('#page [data-act="save-recordings"]').focus());
    await keys(app, 'Return');
    await app.until(async () => !document.querySelector('#page [data-act="save-recordings"]'), 'the saved recording\'s button to go');
    assert.equal(readdirSync(app.downloads).filter((f) => f.endsWith('.csv')).length, 1, 'the recording is saved');
    // No other control does its job; none that merely stands near takes the focus.
    await waitUntil(async () => !(await focusNow(app)).startsWith('page: save-recordings'), 'the focus to leave the gone button');
    assert.equal(await focusNow(app), 'the page area');
  } finally {
    await app.stop();
  }
});

// ---- Where the focus is once a control's work is done, and what the next Enter does ----

// What the page is doing, to tell what a key did: the page on show, the connection, a dialog, a
// connection attempt, a scan or clear, a pause, the account, the garage, the last scan.
const doing = (app) => app.run(async () => {
  const { S } = await import('/js/frame.js');
  return {
    page: S.page,
    connected: !!S.session,
    dialog: !!document.querySelector('#modal-root .modal'),
    connecting: !!S.connecting,
    scanning: !!(S.dtcBusy || S.clearing),
    paused: !!S.paused,
    signedIn: !!(S.account && S.account.user),
    signing: !!(S.authPending || S.signingOut),
    vehicles: (S.garage || []).length,
    scannedAt: S.scannedAt || 0,
  };
});

// The next Enter, a real key: "nothing" when the page does as before once the key has come, else
// the work it starts, which `row.next` waits for.
async function nextEnter(app, row) {
  const before = await doing(app);
  // Shift after Return: once the page has seen it, the Enter's own work has begun.
  await keys(app, 'Return', 'shift');
  if (row.next === 'nothing') {
    assert.deepEqual(await doing(app), before, `${row.control}: the next Enter does nothing`);
  } else {
    await app.until(async (n) => (await import('/js/frame.js')).S.scannedAt > n, `${row.control}: the next Enter to scan again`, { args: [before.scannedAt] });
  }
}

// The van's pages, in the order a user goes through them: one row per (page, control, key). `to`
// brings the focus to the control by real Tab presses and presses the keys; `done` waits for the
// control's work; `focus` is where the focus is then (focusNow's words); `next`, what the next
// Enter does.
const firstReads = async (app) => app.until(async () => {
  const { S } = await import('/js/frame.js');
  return !!(S.session && S.firstReads.status && S.firstReads.info && S.firstReads.dtcs && !S.dtcBusy);
}, 'the first reads');
const VAN_ROWS = [
  {
    page: 'Connect', control: '"Start the demo"', key: 'Return',
    async to(app) {
      await tabTo(app, '[data-act="connect"][data-kind="demo"]');
      await keys(app, 'Return');
    },
    async done(app) {
      await app.waitFor('#title', { text: 'Overview' });
      await firstReads(app);
    },
    focus: 'the title', next: 'nothing',
  },
  {
    page: 'Overview', control: 'Resume in "Live reading is paused."', key: 'Return',
    async to(app) {
      await app.click('#nav button[data-page="live"]');
      await app.click('#live-main .toolbar [data-act="pause"]');
      await app.click('#nav button[data-page="overview"]');
      await tabTo(app, '#page .note [data-act="resume"]');
      await keys(app, 'Return');
    },
    done: (app) => app.until(async () => !(await import('/js/frame.js')).S.paused && !document.querySelector('#page .note [data-act="resume"]'), 'reading to resume'),
    focus: 'the page area', next: 'nothing',
  },
  {
    page: 'Fault codes', control: '"Clear all codes", then the dialog\'s "Clear codes"', key: 'Return',
    async to(app, mark) {
      await app.click('#nav button[data-page="codes"]');
      await app.waitFor('[data-act="clear"]:not(:disabled)');
      await tabTo(app, '[data-act="clear"]');
      await keys(app, 'Return');
      await app.waitFor('.modal [data-act="confirm-clear"]');
      await tabTo(app, '.modal [data-act="confirm-clear"]');
      mark.scannedAt = await app.run(async () => (await import('/js/frame.js')).S.scannedAt);
      await keys(app, 'Return');
    },
    // Cleared, and the codes scanned again.
    done: (app, mark) => app.until(async (n) => {
      const { S } = await import('/js/frame.js');
      return !S.clearing && !S.dtcBusy && S.scannedAt > n;
    }, 'the clear and the scan after it', { args: [mark.scannedAt] }),
    focus: 'the page area', next: 'nothing',
  },
  {
    page: 'Fault codes', control: 'the header\'s "Scan again"', key: 'Return',
    async to(app, mark) {
      await tabTo(app, '#top-actions [data-act="scan"]');
      mark.scannedAt = await app.run(async () => (await import('/js/frame.js')).S.scannedAt);
      await keys(app, 'Return');
    },
    done: (app, mark) => app.until(async (n) => {
      const { S } = await import('/js/frame.js');
      return !S.dtcBusy && S.scannedAt > n && !document.querySelector('#top-actions [data-act="scan"]').disabled;
    }, 'the scan', { args: [mark.scannedAt] }),
    // Enabled again, it has the focus back: the next Enter is the user's own second scan.
    focus: 'page: scan', next: 'a new scan',
  },
  {
    page: 'Fault codes', control: 'the connection card\'s "Disconnect"', key: 'Return',
    async to(app) {
      await app.until(async () => !(await import('/js/frame.js')).S.dtcBusy, 'the second scan');
      await tabTo(app, '#conn-card [data-act="disconnect"]');
      await keys(app, 'Return');
    },
    done: (app) => app.waitFor('#title', { text: 'Connect your vehicle' }),
    focus: 'the title', next: 'nothing',
  },
  {
    page: 'Connect', control: 'the Wi-Fi address of a working adapter', key: 'Return',
    async to(app, mark) {
      await app.run(async (addr) => {
        const f = document.querySelector('#wifi');
        f.value = addr;
        f.dispatchEvent(new Event('input', { bubbles: true }));
      }, mark.adapter.address);
      await tabTo(app, '#wifi');
      await keys(app, 'Return');
    },
    async done(app) {
      await app.waitFor('#title', { text: 'Overview' });
      await firstReads(app);
    },
    focus: 'the title', next: 'nothing',
  },
];

for (const [width, height] of SIZES) {
  test(`at ${width} x ${height}, by real keys on the van's pages: where the focus is once each control's work is done, and what the next Enter does`, { skip }, async () => {
    const adapter = await startWifiAdapter(new FakeCar({ ecus: { '7E8': { 0x05: [0x5a], 0x0c: [0x0f, 0xa0] } } }));
    const app = await startProgram();
    try {
      await watchKeys(app);
      await windowSize(app, width, height);
      await app.waitFor('[data-act="connect"][data-kind="demo"]');
      for (const row of VAN_ROWS) {
        const mark = { adapter };
        await row.to(app, mark);
        await row.done(app, mark);
        assert.equal(await focusNow(app), row.focus, `${row.page}, ${row.control}, ${row.key}`);
        await nextEnter(app, row);
      }
    } finally {
      await app.stop();
      await adapter.close();
    }
  });
}

// The account's pages, with the loopback account service: signing in by Enter in the password
// field, removing the first of two vehicles, signing out.
const VANS = [
  { id: 'van-1', registration: 'LR68 KVM', make: 'Ford', model: 'Transit', year: '2018' },
  { id: 'van-2', registration: 'WU19 XPA', make: 'Vauxhall', model: 'Vivaro', year: '2019' },
];
const ACCOUNT_ROWS = [
  {
    page: 'Account', control: 'the password field', key: 'Return',
    async to(app) {
      await app.click('#nav button[data-page="account"]');
      await app.waitFor('#auth-email');
      await app.run(async () => {
        for (const [sel, v] of [['#auth-email', 'focus@example.com'], ['#auth-pass', 'correct horse']]) {
          const f = document.querySelector(sel);
          f.value = v;
          f.dispatchEvent(new Event('input', { bubbles: true }));
        }
      });
      await tabTo(app, '#auth-pass');
      await keys(app, 'Return');
    },
    done: (app) => app.waitFor('.plan-hero'),
    focus: 'the page area', next: 'nothing',
  },
  {
    page: 'Garage', control: 'the first vehicle\'s Remove, then the dialog\'s Remove', key: 'Return',
    async to(app) {
      await app.click('#nav button[data-page="garage"]');
      await app.waitFor('[data-act="remove-vehicle"][data-id="van-2"]');
      await tabTo(app, '[data-act="remove-vehicle"][data-id="van-1"]');
      await keys(app, 'Return');
      await app.waitFor('.modal [data-act="confirm-remove"]');
      await tabTo(app, '.modal [data-act="confirm-remove"]');
      await keys(app, 'Return');
    },
    // The other vehicle's Remove now stands where the removed one's stood.
    done: (app) => app.until(async () => !document.querySelector('[data-act="remove-vehicle"][data-id="van-1"]') && !!document.querySelector('[data-act="remove-vehicle"][data-id="van-2"]'), 'the first vehicle to go'),
    focus: 'the page area', next: 'nothing',
  },
  {
    page: 'Account', control: '"Sign out"', key: 'Return',
    async to(app) {
      await app.click('#nav button[data-page="account"]');
      await tabTo(app, '[data-act="signout"]');
      await keys(app, 'Return');
    },
    done: (app) => app.waitFor('#auth-email'),
    focus: 'the page area', next: 'nothing',
  },
];

for (const [width, height] of SIZES) {
  test(`at ${width} x ${height}, by real keys on the account's pages: where the focus is once each control's work is done, and what the next Enter does`, { skip }, async () => {
    const service = await startFerranox();
    service.state.users.set('focus@example.com', { password: 'correct horse', sync: { vehicles: { data: VANS } } });
    const app = await startProgram({ env: { ZEP_API_BASE: service.url } });
    try {
      await watchKeys(app);
      await windowSize(app, width, height);
      for (const row of ACCOUNT_ROWS) {
        await row.to(app);
        await row.done(app);
        assert.equal(await focusNow(app), row.focus, `${row.page}, ${row.control}, ${row.key}`);
        await nextEnter(app, row);
      }
    } finally {
      await app.stop();
      await service.close();
    }
  });
}

// ---- The focus ring, read from what the window drew ----

// From where the focus is put (`from`, else nowhere), real Tab presses go through the stops until
// one comes again, the focus leaves `within` or goes nowhere. Of each stop, the window's drawing
// around it with the focus and without (the focus taken away by script): gives, per stop, how many
// of those pixels the focus changed by 3 : 1 or more, and the least that makes a line 1 px thick
// all round the control.
async function ringsByTab(app, id, { from = null, within = 'body', max = 40 } = {}) {
  await app.run(async (f) => {
    window.ringSeen = new WeakSet();
    if (f) document.querySelector(f).focus();
    else document.activeElement.blur();
  }, from);
  const out = [];
  for (let n = 0; n < max; n += 1) {
    await keys(app, 'Tab');
    const at = await app.run(async (w) => {
      const a = document.activeElement;
      if (!a || a === document.body || !a.closest(w) || window.ringSeen.has(a)) return null;
      window.ringSeen.add(a);
      const r = a.getBoundingClientRect();
      const x = Math.floor(r.left);
      const y = Math.floor(r.top);
      return { x, y, w: Math.ceil(r.right) - x, h: Math.ceil(r.bottom) - y, vw: innerWidth, vh: innerHeight };
    }, within);
    if (!at) break;
    const name = await focusNow(app);
    const x = Math.max(0, at.x - 6);
    const y = Math.max(0, at.y - 6);
    const rect = { x, y, width: Math.min(at.vw, at.x + at.w + 6) - x, height: Math.min(at.vh, at.y + at.h + 6) - y };
    const focused = await drawn(app, id, rect);
    await app.run(async () => {
      window.ringHeld = document.activeElement;
      window.ringHeld.blur();
    });
    const plain = await drawn(app, id, rect);
    await app.run(async () => window.ringHeld.focus({ preventScroll: true }));
    let changed = 0;
    for (let py = rect.y; py < rect.y + rect.height; py += 1) {
      for (let px = rect.x; px < rect.x + rect.width; px += 1) {
        if (contrast(focused.at(px, py), plain.at(px, py)) >= 3) changed += 1;
      }
    }
    out.push({ name, changed, need: 2 * (at.w + at.h) });
  }
  return out;
}

for (const [theme, gtk] of [['light', null], ['dark', 'Adwaita:dark']]) {
  test(`under the desktop's ${theme} theme every Tab stop of the Connect and Settings pages, the "Couldn't connect" dialog and the demo van's Fault codes shows the page's own focus ring, 3 : 1 against what is around it`, { skip: skip || noXEvents }, async () => {
    const app = await startProgram({ env: gtk ? { GTK_THEME: gtk } : {} });
    try {
      const id = mainWindow();
      await watchKeys(app);
      await app.waitFor('[data-act="connect"][data-kind="demo"]');
      const stops = await ringsByTab(app, id);
      await app.click('#nav button[data-page="settings"]');
      await app.waitFor('#title', { text: 'Settings' });
      stops.push(...await ringsByTab(app, id, { from: '#page', within: '#page' }));
      // A failed attempt's dialog, its controls from the dialog itself.
      await app.click('#nav button[data-page="connect"]');
      await app.run(async (addr) => {
        const f = document.querySelector('#wifi');
        f.value = addr;
        f.dispatchEvent(new Event('input', { bubbles: true }));
      }, new URL(CLOSED_PORT_URL).host);
      await tabTo(app, '#wifi');
      await keys(app, 'Return');
      await app.waitFor('.modal [data-act="retry"]');
      stops.push(...await ringsByTab(app, id, { from: '.modal', within: '.modal' }));
      // Fault codes, where nothing reads live: the header's buttons, the filters, the code cards'
      // headers (drawn inside the card, which cuts what stands outside it) and their buttons.
      await startDemo(app);
      await watchKeys(app);
      await app.click('#nav button[data-page="codes"]');
      await app.waitFor('[data-act="clear"]:not(:disabled)');
      stops.push(...await ringsByTab(app, id, { from: '#title', within: '#top-actions' }));
      stops.push(...await ringsByTab(app, id, { from: '.modgrid > :last-child', within: '#page', max: 12 }));
      for (const want of ['nav: go settings', 'page: connect', 'page: wifi', 'page: pref', 'page: adapter-log', 'dialog: close-modal', 'dialog: retry',
        'page: scan', 'page: code-filter', 'page: toggle-code', 'page: clear']) {
        assert.ok(stops.some((s) => s.name === want), `${want} among the stops: ${stops.map((s) => s.name).join(', ')}`);
      }
      assert.deepEqual(stops.filter((s) => s.changed < s.need).map((s) => `${s.name}: ${s.changed} of ${s.need} px`), []);
    } finally {
      await app.stop();
    }
  });
}

// ---- No toast over a dialog ----

test('at 1000 x 660 the toasts are hidden while the "Couldn\'t connect" dialog shows, and show again once it closes', { skip }, async () => {
  const app = await startProgram();
  try {
    await watchKeys(app);
    await windowSize(app, 1000, 660);
    await app.waitFor('#wifi');
    await app.run(async (addr) => {
      const { toast } = await import('/js/frame.js');
      for (const n of [1, 2]) {
        toast(`Couldn't save the recording (${n}): the folder Downloads is not there.`, 'bad', { act: 'save-recording', label: 'Save again', data: { rec: String(n) } });
      }
      toast("Lost contact with the car (The car network is busy or noisy. Try again.). Press Resume when it's ready.", 'bad', { act: 'resume', label: 'Resume' });
      const f = document.querySelector('#wifi');
      f.value = addr;
      f.dispatchEvent(new Event('input', { bubbles: true }));
    }, new URL(CLOSED_PORT_URL).host);
    await tabTo(app, '#wifi');
    await keys(app, 'Return');
    await app.waitFor('.modal [data-act="retry"]');
    // Every point of the dialog (inside its rounded corners) shows the dialog; no toast's box is
    // drawn over it.
    const over = () => app.run(async () => {
      const out = [];
      const box = document.querySelector('#modal-root .modal').getBoundingClientRect();
      for (const t of document.querySelectorAll('#toasts .toast')) {
        const r = t.getBoundingClientRect();
        const meets = r.left < box.right && box.left < r.right && r.top < box.bottom && box.top < r.bottom;
        if (meets && t.checkVisibility({ visibilityProperty: true })) out.push(`the toast "${t.textContent.slice(0, 30)}…" over the dialog`);
      }
      const corner = parseFloat(getComputedStyle(document.querySelector('#modal-root .modal')).borderTopLeftRadius);
      for (let y = Math.ceil(box.top + corner); y < box.bottom - corner; y += 8) {
        for (let x = Math.ceil(box.left + corner); x < box.right - corner; x += 8) {
          const e = document.elementFromPoint(x, y);
          if (!e || !e.closest('#modal-root .modal')) out.push(`${e ? e.tagName : 'nothing'} at ${x}, ${y}`);
        }
      }
      return out.slice(0, 5);
    });
    assert.deepEqual(await over(), []);
    for (const sel of ['.modal [data-act="close-modal"]', '.modal [data-act="retry"]']) {
      assert.equal(await app.run(async (s) => {
        const b = document.querySelector(s).getBoundingClientRect();
        return document.elementFromPoint(b.left + b.width / 2, b.top + b.height / 2) === document.querySelector(s);
      }, sel), true, `${sel} is on top where it stands`);
    }
    // Closed by its focused Close, the dialog gives the toasts back, all three.
    assert.equal(await focusNow(app), 'dialog: close-modal');
    await keys(app, 'Return');
    await app.until(async () => !document.querySelector('#modal-root .modal'), 'the dialog to close');
    assert.equal(await app.run(async () => [...document.querySelectorAll('#toasts .toast')].length), 3);
    assert.equal(await app.run(async () => [...document.querySelectorAll('#toasts .toast')].some((t) => t.checkVisibility({ visibilityProperty: true }))), true);
  } finally {
    await app.stop();
  }
});
