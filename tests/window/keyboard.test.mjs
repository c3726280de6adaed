// The keyboard in the real window (run under xvfb-run), with real X key events sent by xdotool
// (Debian's xdotool) and the page read through WebKitWebDriver. WebKitGTK reports keys as no
// synthetic event does (Shift+Tab with key "Unidentified"): a dialog keeps Tab and Shift+Tab
// inside it with a toast's button behind it; toasts cover neither the focused control nor the
// page's last control; the adapter log is a Tab stop that keys scroll; the focus of a control
// that goes goes on to a control.
import test from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { mkdirSync, readdirSync, rmSync, writeFileSync } from 'node:fs';
import { startDemo, startProgram, waitUntil } from '../support/program-driver.mjs';
import { toastsCover } from '../support/layout.mjs';

const skip = (() => {
  try {
    execFileSync('xdotool', ['version'], { stdio: 'ignore' });
    return false;
  } catch {
    return 'xdotool is not installed (scripts/setup.sh installs it)';
  }
})();

// The program's main window on this display.
function mainWindow() {
  const out = execFileSync('xwininfo', ['-root', '-children'], { encoding: 'utf8' });
  const found = [...out.matchAll(/^\s+(0x[0-9a-f]+) "Ferranox": \("[^"]*" "[^"]*"\)\s+(\d+)x(\d+)/gm)];
  return found.length ? found[0][1] : null;
}

const xdotool = (...args) => execFileSync('xdotool', args.map(String), { encoding: 'utf8' });

// The window takes the keyboard, then each key (xdotool's names: "Tab", "shift+Tab") is pressed
// and released in turn; resolves once the page has seen them all.
async function keys(app, ...names) {
  const id = mainWindow();
  assert.ok(id, 'the main window');
  const before = await app.run(async () => (window.seenKeys || []).length);
  xdotool('windowfocus', id);
  xdotool('key', '--delay', 30, ...names);
  await app.until(async (n) => (window.seenKeys || []).length >= n, `${names.length} keys to reach the page`, { args: [before + names.length] });
}

// Every keydown the page sees, as WebKitGTK reports it, for the tests' own waits and messages.
const watchKeys = (app) => app.run(async () => {
  if (window.seenKeys) return;
  window.seenKeys = [];
  document.addEventListener('keydown', (ev) => window.seenKeys.push(`${ev.key}/${ev.code}${ev.shiftKey ? '+shift' : ''}`), true);
});

const focusNow = (app) => app.run(async () => {
  const a = document.activeElement;
  if (!a || a === document.body) return 'the body';
  if (a.id === 'page') return 'the page area';
  return `${a.closest('.modal') ? 'dialog' : a.closest('#toasts') ? 'toast' : 'page'}: ${a.dataset.act || a.id || a.tagName}`;
});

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
  test(`at ${width} x ${height} the failed save's toasts cover neither the focused "Start the demo" nor the page's last control`, { skip }, async () => {
    const app = await startProgram();
    try {
      await watchKeys(app);
      const id = mainWindow();
      assert.ok(id, 'the main window');
      xdotool('windowsize', id, width, height);
      await app.until(async (w, h) => window.innerWidth === w && window.innerHeight === h, `the page at ${width} x ${height}`, { args: [width, height] });
      await app.waitFor('[data-act="connect"][data-kind="demo"]');
      // The focus comes to "Start the demo" by real Tab keys, as a keyboard user brings it.
      let at = '';
      for (let n = 0; n < 40 && at !== 'page: connect'; n += 1) {
        await keys(app, 'Tab');
        at = await app.run(async () => {
          const a = document.activeElement;
          return a && a.dataset.kind === 'demo' ? 'page: connect' : '';
        });
      }
      assert.equal(at, 'page: connect', 'Tab reaches "Start the demo"');
      await app.run(async () => {
        const { toast } = await import('/js/frame.js');
        for (const n of [1, 2, 3]) {
          toast(`Couldn't save the recording (${n}): the folder Downloads is not there.`, 'bad', { act: 'save-recording', label: 'Save again', data: { rec: String(n) } });
        }
      });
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

test('"Save recording" on the Connect page, pressed with Enter, hands the focus to a control when it goes', { skip }, async () => {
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
    await waitUntil(async () => !(await focusNow(app)).startsWith('page: save-recordings'), 'the focus to leave the gone button');
    assert.match(await focusNow(app), /^page: /);
  } finally {
    await app.stop();
  }
});
