// A recording whose CSV is past the loader's 64 MiB call limit, saved by the real program
// (run under xvfb-run): the page hands it over in parts, and Downloads gets one whole file
// under its own name, with no part or hidden file left beside it.
import test from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync, readdirSync, statSync } from 'node:fs';
import { join } from 'node:path';
import { startDemo, startProgram } from '../support/program-driver.mjs';

test('a recording just over the call limit is saved whole as one CSV', async () => {
  const app = await startProgram();
  try {
    await startDemo(app);
    await app.click('#nav button[data-page="live"]');
    await app.waitFor('#title', { text: 'Live data' });
    // Rows made here, not recorded for hours: a text reading with emoji throughout, so that
    // parts end beside surrogate pairs.
    await app.run(async () => {
      const { S } = await import('/js/frame.js');
      const reading = { text: `${'x'.repeat(497)}🚗 · regen ${'y'.repeat(480)}🚗` };
      const start = Date.now() - 3600e3;
      const rows = Array.from({ length: 70000 }, (_, i) => [start + i * 50, new Map([[0x8b, reading]])]);
      S.rec = { id: 'long', start, rows, pids: [0x8b], saved: false, saving: null };
      return true;
    });
    await app.click('[data-act="record"]');
    const toast = await app.until(async () => {
      const t = [...document.querySelectorAll('#toasts .toast')].find((e) => e.className !== 'toast');
      return t && { kind: t.className, text: t.querySelector('span').textContent };
    }, 'the save\'s toast', { timeout: 180000 });
    const want = await app.run(async () => {
      const { S } = await import('/js/frame.js');
      const { csvText } = await import('/js/live.js');
      const csv = csvText(S.lastRec);
      return { rows: S.lastRec.rows.length, bytes: new TextEncoder().encode(csv).length, head: csv.slice(0, csv.indexOf('\n')) };
    });
    assert.ok(want.bytes > 64 * 1024 * 1024);
    const files = readdirSync(app.downloads);
    assert.equal(files.length, 1, JSON.stringify(files));
    assert.match(files[0], /^tressidor-log-\d{12}\.csv$/);
    assert.deepEqual(toast, { kind: 'toast ok', text: `Saved ${want.rows} rows to ${join(app.downloads, files[0])}` });
    const path = join(app.downloads, files[0]);
    assert.equal(statSync(path).size, want.bytes);
    const lines = readFileSync(path, 'utf8').split('\n');
    assert.equal(lines[0], want.head);
    assert.equal(lines.length - 1, want.rows);
  } finally {
    await app.stop();
  }
});
