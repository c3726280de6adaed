// Helpers for tests that drive the page frame in Chromium (see browser.mjs).
import { state } from './browser.mjs';

// Puts the frame into a connected state without an adapter: a session-shaped
// object with the fields the chrome and the screens read, then a render.
export async function showConnected(page, { kind = 'serial', label = 'OBDLink SX', voltage = 12.64, hz = 0, ident = 'ELM327 v1.5' } = {}) {
  await page.evaluate(async (o) => {
    const f = await import('/js/frame.js');
    // A car that supports no PIDs, so the screens draw their pages and read nothing.
    f.S.session = {
      protocolName: 'ISO 15765-4 (CAN 11/500)', ident: o.ident, voltage: o.voltage,
      supported: new Set(), ecus: [], livePids: () => [], readPids: async () => new Map(), readVoltage: async () => o.voltage,
    };
    f.S.conn = { kind: o.kind, target: '', label: o.label, baud: null };
    f.S.hz = o.hz;
    f.render();
  }, { kind, label, voltage, hz, ident });
}

// The frame's state fields named in `keys`, read from the page.
export const readState = (page, keys) => state(page, `Object.fromEntries(${JSON.stringify(keys)}.map((k) => [k, S[k]]))`);
