// Debian's Chromium driven by playwright-core, headless, in a fresh profile. Every
// page opened through `openPage` records policy violations and uncaught errors.
import { mkdtemp, rm } from 'node:fs/promises';
import os from 'node:os';
import path from 'node:path';
import { chromium } from 'playwright-core';
import { DEFAULT_API_BASE } from '../../web/js/native.js';

const ARGS = [
  '--headless', '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
  '--disable-background-networking', '--disable-component-update', '--disable-sync',
];

// Resolves with { context, close }; one browser profile per call.
export async function launchBrowser({ viewport = { width: 1320, height: 840 } } = {}) {
  const dir = await mkdtemp(path.join(os.tmpdir(), 'tressidor-chromium-'));
  const context = await chromium.launchPersistentContext(dir, {
    executablePath: '/usr/bin/chromium',
    headless: true,
    args: ARGS,
    viewport,
  });
  return {
    context,
    close: async () => {
      await context.close();
      await rm(dir, { recursive: true, force: true });
    },
  };
}

// Opens a new tab on `url` and waits until the frame has drawn. `before(page)` runs
// first (install a clock, seed local storage with page.addInitScript, ...).
// Resolves with { page, problems }: problems.violations and problems.errors fill as
// the page runs; `problems.list()` gives them as text lines.
export async function openPage(context, url, { before, waitFor = '#nav button' } = {}) {
  const page = await context.newPage();
  const problems = { violations: [], errors: [], list: () => [...problems.violations, ...problems.errors] };
  // Served with the loader's policy, the page as a preview cannot reach the real account
  // service at start-up; that refusal is expected. Tests of the account client give the page
  // a loopback service of its own (account-bed.mjs).
  const expected = `connect-src blocked ${DEFAULT_API_BASE}/`;
  await page.exposeFunction('__reportViolation', (v) => {
    if (!v.startsWith(expected)) problems.violations.push(`policy: ${v}`);
  });
  await page.addInitScript(() => {
    document.addEventListener('securitypolicyviolation', (e) => {
      window.__reportViolation(`${e.violatedDirective} blocked ${e.blockedURI || 'inline'} (${e.sourceFile || ''}:${e.lineNumber || 0})`);
    });
  });
  page.on('pageerror', (e) => problems.errors.push(`page error: ${e.message}`));
  page.on('requestfailed', (r) => problems.errors.push(`request failed: ${r.url()} ${r.failure() && r.failure().errorText}`));
  if (before) await before(page);
  await page.goto(url);
  if (waitFor) await page.waitForSelector(waitFor);
  return { page, problems };
}
