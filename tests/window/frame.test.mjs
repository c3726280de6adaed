// The real program shows the page frame: the dark shell with the sidebar, the brand
// mark and the Connect page's title, and the page reports no error to the log.
import test from 'node:test';
import assert from 'node:assert/strict';
import { fileURLToPath } from 'node:url';
import { startProgram } from '../support/program.mjs';
import { screenshot, saveScreenshot, drawnBox, measure } from '../support/screen.mjs';
import { waitUntil } from '../support/program-driver.mjs';

const OUT = fileURLToPath(new URL('../out/window-frame.png', import.meta.url));

const accent = (r, g, b) => g > 150 && r < 90 && b > 90 && b < 190 && g - r > 80;
const bright = (r, g, b) => r > 200 && g > 200 && b > 200;

// What a drawn frame looks like on screen, measured in the window's own box.
function frameChecks(shot) {
  const win = drawnBox(shot);
  if (!win) return { win: null };
  const side = { x: win.x, y: win.y, width: 248, height: win.height };
  const title = { x: win.x + 248, y: win.y, width: win.width - 248, height: 100 };
  return {
    win,
    mean: measure(shot, win).mean,
    sideAccent: measure(shot, side, accent).count,
    sideText: measure(shot, side, bright).count,
    titleText: measure(shot, title, bright).count,
  };
}

const drawn = (c) => c.win && c.win.width >= 1000 && c.win.height >= 660 && c.mean < 50 &&
  c.sideAccent > 100 && c.sideText > 100 && c.titleText > 300;

test('the window shows the frame and the page logs no error', async () => {
  const app = startProgram();
  try {
    await app.waitFor((l) => l.startsWith('[app] '), "the page's start-up line");
    // Until the frame is drawn; the checks below then say which part was missing.
    let checks;
    await waitUntil(() => drawn(checks = frameChecks(screenshot())), 'the frame on screen', { every: 250 }).catch(() => {});
    saveScreenshot(OUT);
    assert.ok(checks.win, 'nothing is drawn on the screen');
    assert.ok(checks.win.width >= 1000 && checks.win.height >= 660, `window box ${JSON.stringify(checks.win)}`);
    assert.ok(checks.mean < 50, `the window is not the dark frame (mean brightness ${checks.mean.toFixed(1)})`);
    assert.ok(checks.sideAccent > 100, `no accent in the sidebar (${checks.sideAccent} pixels)`);
    assert.ok(checks.sideText > 100 && checks.titleText > 300, `too little text (${checks.sideText}, ${checks.titleText})`);
    // The page started on its bundle and logged nothing else: no uncaught error, and no failed
    // bundle_info.
    await app.stop();
    assert.deepEqual(app.lines.filter((l) => l.startsWith('[app] ')), ['[app] app 1.7.0 started (built in)']);
  } finally {
    await app.stop();
  }
});
