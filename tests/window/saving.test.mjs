// The health report and the adapter log saved by the real program into Downloads,
// driven through WebKitWebDriver (run under xvfb-run): next free names, and the
// system's error when Downloads is missing.
import test from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync, readdirSync, rmSync } from 'node:fs';
import { join } from 'node:path';
import { startProgram } from '../support/program-driver.mjs';

const REPORT = 'tressidor-report-WF0XXXTTGXKA00001.txt';

test('the report and the adapter log land in Downloads under free names; a missing Downloads is reported', async () => {
  const app = await startProgram();
  try {
    await app.go('zep://localhost/index.html?demo');
    await app.until(async () => {
      const { S } = await import('/js/frame.js');
      return !!(S.session && S.info && S.dtcs);
    }, 'the demo van and its first reads');
    // Clicks through `clicks` (selectors) and answers the first toast that shows after them.
    // The toasts on show before are marked, as their own time may run out meanwhile.
    const run = async (clicks) => {
      await app.run(async (list) => {
        for (const t of document.querySelectorAll('#toasts .toast')) t.dataset.seen = '';
        for (const sel of list) {
          const el = document.querySelector(sel);
          if (!el) throw new Error(`no ${sel}`);
          el.click();
        }
      }, clicks);
      return app.until(async () => {
        const t = document.querySelector('#toasts .toast:not([data-seen])');
        return t && { kind: t.className, text: t.textContent };
      }, 'a toast');
    };
    const report = ['#nav button[data-page="info"]', '#top-actions [data-act="report"]'];
    assert.deepEqual(await run(report), { kind: 'toast ok', text: `Report saved to ${join(app.downloads, REPORT)}` });
    assert.deepEqual(await run(report), { kind: 'toast ok', text: `Report saved to ${join(app.downloads, REPORT.replace('.txt', ' (2).txt'))}` });
    const text = readFileSync(join(app.downloads, REPORT), 'utf8');
    assert.match(text, /^Tressidor Diagnostics report\nCreated \d\d\/\d\d\/\d{4}, \d\d:\d\d:\d\d\n\nVehicle: Ford\nVIN: WF0XXXTTGXKA00001\n/);
    assert.ok(!text.endsWith('\n'));

    const log = ['#nav button[data-page="settings"]', '[data-act="save-log"]'];
    const saved = await run(log);
    assert.equal(saved.kind, 'toast ok');
    const name = readdirSync(app.downloads).find((f) => f.startsWith('tressidor-adapter-log-'));
    assert.match(name, /^tressidor-adapter-log-\d+\.txt$/);
    assert.equal(saved.text, `Log saved to ${join(app.downloads, name)}`);
    assert.match(readFileSync(join(app.downloads, name), 'utf8'), /^> AT/);

    rmSync(app.downloads, { recursive: true });
    for (const clicks of [report, log]) {
      const failed = await run(clicks);
      assert.equal(failed.kind, 'toast bad');
      assert.match(failed.text, /\(os error 2\)$/);
    }
    assert.deepEqual(readdirSync(app.home).includes('Downloads'), false);
  } finally {
    await app.stop();
  }
});
