// Real X key events for the window tests (run under xvfb-run), sent by xdotool (Debian's
// xdotool) to the program's main window: WebKitGTK reports keys as no synthetic event does
// (Shift+Tab with key "Unidentified"). The page is read through the program driver's client.
//
//   await watchKeys(app);              // once per page load, before the first keys()
//   await windowSize(app, 1000, 660);
//   await keys(app, 'Tab', 'shift+Tab', 'Return');
//   await tabTo(app, '[data-act="connect"][data-kind="demo"]');
import { execFileSync } from 'node:child_process';
import assert from 'node:assert/strict';

// Why the keyboard tests cannot run here, or false.
export const noXdotool = (() => {
  try {
    execFileSync('xdotool', ['version'], { stdio: 'ignore' });
    return false;
  } catch {
    return 'xdotool is not installed (scripts/setup.sh installs it)';
  }
})();

const xdotool = (...args) => execFileSync('xdotool', args.map(String), { encoding: 'utf8' });

// The program's main window on this display.
export function mainWindow() {
  const out = execFileSync('xwininfo', ['-root', '-children'], { encoding: 'utf8' });
  const found = [...out.matchAll(/^\s+(0x[0-9a-f]+) "Ferranox": \("[^"]*" "[^"]*"\)\s+(\d+)x(\d+)/gm)];
  return found.length ? found[0][1] : null;
}

// Every keydown the page sees, as WebKitGTK reports it, for the waits below and for messages.
export const watchKeys = (app) => app.run(async () => {
  if (window.seenKeys) return;
  window.seenKeys = [];
  document.addEventListener('keydown', (ev) => window.seenKeys.push(`${ev.key}/${ev.code}${ev.shiftKey ? '+shift' : ''}`), true);
});

// The window takes the keyboard, then each key (xdotool's names: "Tab", "shift+Tab", "Return")
// is pressed and released in turn; resolves once the page has seen them all. A key's own work
// that runs in the same turn (a button's click on Enter) has run by then.
export async function keys(app, ...names) {
  const id = mainWindow();
  assert.ok(id, 'the main window');
  const before = await app.run(async () => (window.seenKeys || []).length);
  xdotool('windowfocus', id);
  xdotool('key', '--delay', 30, ...names);
  await app.until(async (n) => (window.seenKeys || []).length >= n, `${names.join(' ')} to reach the page`, { args: [before + names.length] });
}

// The window resized to width x height, once the page has seen the new size.
export async function windowSize(app, width, height) {
  const id = mainWindow();
  assert.ok(id, 'the main window');
  xdotool('windowsize', id, width, height);
  await app.until(async (w, h) => window.innerWidth === w && window.innerHeight === h, `the page at ${width} x ${height}`, { args: [width, height] });
}

// Real Tab presses until the control `sel` has the focus, as a keyboard user brings it there:
// Shift+Tab while it stands before the focus in the window's order.
export async function tabTo(app, sel, { max = 60 } = {}) {
  for (let n = 0; n < max; n += 1) {
    const way = await app.run(async (s) => {
      const to = document.querySelector(s);
      const a = document.activeElement;
      if (!to) return 'missing';
      if (to === a) return 'there';
      return a && a !== document.body && (to.compareDocumentPosition(a) & Node.DOCUMENT_POSITION_FOLLOWING) ? 'shift+Tab' : 'Tab';
    }, sel);
    if (way === 'there') return;
    if (way === 'missing') assert.fail(`no ${sel} to bring the focus to`);
    await keys(app, way);
  }
  assert.fail(`${max} Tab presses do not reach ${sel}; the focus is on ${await focusNow(app)}`);
}

// Where the focus is, in words: "the body", "the title", "the page area", or where the control
// stands and its action or id ("page: connect", "dialog: one").
export const focusNow = (app) => app.run(async () => {
  const a = document.activeElement;
  if (!a || a === document.body) return 'the body';
  if (a.id === 'title') return 'the title';
  if (a.id === 'page') return 'the page area';
  const where = a.closest('.modal') ? 'dialog' : a.closest('#toasts') ? 'toast' : a.closest('#nav') ? 'nav' : a.closest('#conn-card') ? 'card' : 'page';
  return `${where}: ${a.dataset.act === 'go' ? `go ${a.dataset.page}` : a.dataset.act || a.id || a.tagName}`;
});
