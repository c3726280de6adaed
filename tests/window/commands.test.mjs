// adapter_ports and save_text called from the real page in the real program, driven through
// WebKitWebDriver (run under xvfb-run).
import test from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync, readdirSync } from 'node:fs';
import { join } from 'node:path';
import { startProgram } from '../support/program-driver.mjs';

test('the page lists ports and saves files through the bridge', async () => {
  const app = await startProgram();
  try {
    // What the page sees when it lists ports and saves files through its bridge.
    const out = await app.run(async () => {
      const m = await import('/js/native.js');
      const got = { native: m.isNative };
      got.ports = await m.call('adapter_ports');
      got.saved = await m.saveText('tressidor-report-vehicle.txt', 'VIN;x\r\nré 🚗\n');
      got.again = await m.saveText('tressidor-report-vehicle.txt', '');
      for (const [key, args] of [['refused', { name: 'a/b.txt', contents: 'x' }], ['missing', { name: 'x.txt' }]]) {
        try { await m.call('save_text', args); } catch (e) { got[key] = String(e); }
      }
      return got;
    });
    assert.equal(out.native, true);
    assert.ok(Array.isArray(out.ports));
    for (const p of out.ports) assert.deepEqual(Object.keys(p), ['name', 'label', 'kind', 'likely']);
    assert.equal(out.saved, join(app.downloads, 'tressidor-report-vehicle.txt'));
    assert.equal(out.again, join(app.downloads, 'tressidor-report-vehicle (2).txt'));
    assert.equal(out.refused, 'Invalid file name.');
    assert.equal(out.missing, 'command save_text missing required key contents');
    assert.deepEqual(readdirSync(app.downloads).sort(), ['tressidor-report-vehicle (2).txt', 'tressidor-report-vehicle.txt']);
    assert.equal(readFileSync(out.saved, 'utf8'), 'VIN;x\r\nré 🚗\n');
    assert.equal(readFileSync(out.again, 'utf8'), '');
  } finally {
    await app.stop();
  }
});
