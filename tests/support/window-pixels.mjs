// What the real window drew, read from the X server (run under xvfb-run) with x-events, for the
// window tests that check a look: the web view fills the program's window, so a point of the page
// is that point of the window.
//
//   const shot = await drawn(app, id, { x, y, width, height });  // a rectangle of the page
//   shot.at(x, y)                                                 // [r, g, b] at a page point
import { execFileSync } from 'node:child_process';
import { existsSync } from 'node:fs';
import { join } from 'node:path';
import { ROOT } from './program-driver.mjs';
import { waitUntil } from './wait.mjs';

export const X_EVENTS = join(ROOT, 'build', 'tests', 'cpp', 'x-events');
export const noXEvents = existsSync(X_EVENTS) ? false : 'x-events is not built (scripts/build.sh builds it where X11 and XTEST are installed)';

// The page has painted what it shows now (two frames on), and no transition or animation that
// ends is under way.
export const painted = (app) => app.until(async () => {
  await new Promise((resolve) => requestAnimationFrame(() => requestAnimationFrame(resolve)));
  return document.getAnimations().every((a) => a.playState !== 'running' || a.effect?.getComputedTiming().endTime === Infinity);
}, 'the page to settle and paint');

function grab(id, { x, y, width, height }) {
  const raw = execFileSync(X_EVENTS, ['pixels', id, x, y, width, height].map(String), { maxBuffer: width * height * 3 + 1024 });
  if (raw.length !== width * height * 3) throw new Error(`x-events gave ${raw.length} bytes for ${width} x ${height}`);
  return raw;
}

// The rectangle (page coordinates, whole pixels) of window `id` as drawn, once two reads in a row
// agree: the window shows a frame a moment after the page painted it.
export async function drawn(app, id, rect) {
  await painted(app);
  let last = grab(id, rect);
  const now = await waitUntil(() => {
    const next = grab(id, rect);
    const same = next.equals(last);
    last = next;
    return same && next;
  }, `the window's drawing of ${rect.width} x ${rect.height} at ${rect.x}, ${rect.y} to hold still`, { timeout: 60000 });
  return {
    ...rect,
    at: (px, py) => {
      const i = ((py - rect.y) * rect.width + (px - rect.x)) * 3;
      return [now[i], now[i + 1], now[i + 2]];
    },
  };
}

// The contrast ratio of two colours ([r, g, b], 0 to 255), as the web's accessibility rules count it.
export function contrast(c1, c2) {
  const lum = (c) => {
    const [r, g, b] = c.map((v) => {
      const s = v / 255;
      return s <= 0.03928 ? s / 12.92 : ((s + 0.055) / 1.055) ** 2.4;
    });
    return 0.2126 * r + 0.7152 * g + 0.0722 * b;
  };
  const [hi, lo] = [lum(c1), lum(c2)].sort((p, q) => q - p);
  return (hi + 0.05) / (lo + 0.05);
}
