// Remakes web/favicon.png: the brand mark (as drawn in index.html and app.css) as a
// 32 x 32 RGBA PNG, rendered by Debian's Chromium. Run with: node tools/make-favicon.mjs
import { writeFile } from 'node:fs/promises';
import { launchBrowser } from '../tests/support/browser.mjs';

const MARK = `<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 1024 1024" width="32" height="32">
  <rect x="64" y="64" width="896" height="896" rx="200" fill="#0f1d31" stroke="#fff" stroke-opacity=".1" stroke-width="8"/>
  <polyline points="196,600 322,600 392,380 512,620 632,380 702,600 828,600" fill="none" stroke="#19c08a"
    stroke-width="70" stroke-linecap="round" stroke-linejoin="round"/>
</svg>`;

const { context, close } = await launchBrowser({ viewport: { width: 32, height: 32 } });
try {
  const page = await context.newPage();
  await page.setContent(`<html><body style="margin:0;background:transparent">${MARK}</body></html>`);
  const png = await page.screenshot({ omitBackground: true, clip: { x: 0, y: 0, width: 32, height: 32 } });
  await writeFile(new URL('../web/favicon.png', import.meta.url), png);
} finally {
  await close();
}
