// saveText in a plain browser: the text is offered as a download under the proposed name.
import test from 'node:test';
import assert from 'node:assert/strict';
import { readFile } from 'node:fs/promises';
import { launchBrowser } from '../support/browser.mjs';

const WEB = new URL('../../web/', import.meta.url);

test('a plain browser downloads the text under its own name and resolves with that name', async () => {
  const browser = await launchBrowser();
  try {
    const page = await browser.context.newPage();
    // The bundle's own module, served from a page of its own origin.
    await page.route('http://bundle.test/**', async (route) => {
      const path = new URL(route.request().url()).pathname;
      if (path === '/') return route.fulfill({ contentType: 'text/html', body: '<!doctype html><title>t</title>' });
      return route.fulfill({ contentType: 'text/javascript', body: await readFile(new URL('.' + path, WEB)) });
    });
    await page.goto('http://bundle.test/');
    const contents = 'VIN;value\r\nrésumé 🚗\n';
    for (const name of ['tressidor-report-vehicle.txt', 'not checked here.md']) {
      const [download, answer] = await Promise.all([
        page.waitForEvent('download'),
        page.evaluate(([n, c]) => import('/js/native.js').then((m) => m.saveText(n, c)), [name, contents]),
      ]);
      assert.equal(answer, name);
      assert.equal(download.suggestedFilename(), name);
      assert.equal(await readFile(await download.path(), 'utf8'), contents);
    }
  } finally {
    await browser.close();
  }
});
