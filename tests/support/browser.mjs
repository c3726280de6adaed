// Debian's Chromium driven by playwright-core, headless, in a fresh profile, and the set-up
// every browser test file shares.
//
// A browser test file:
//
//   import { useBrowser, state, waitState, texts, toasts } from '../support/browser.mjs';
//
//   const bed = useBrowser();   // at the top of the file: before() starts a loopback web server
//                               // for web/ and Chromium; after() closes both
//   test('...', async () => {
//     const { page, problems } = await bed.open({ query: '?demo', prefs: { selected: [0x0c] } });
//     await waitState(page, 'S.session && S.info !== null');
//     assert.deepEqual(problems.list(), []);
//     await page.close();
//   });
//
// useBrowser({ account, permissions }): `account` adds the loopback account service
// (bed.service, see ferranox-service.mjs) and an origin where nothing listens (bed.deadUrl),
// both allowed by the page's policy, and points every tab at the service; `permissions` are
// granted to the page's origin. bed.server is the web server (its url and requests).
//
// bed.open({ query, bridge, storage, prefs, before, waitFor }) opens a tab and waits until the
// frame has drawn: `bridge` installs the stand-in loader bridge (true, or its options: see
// fake-bridge.mjs); the tab's local storage starts with `storage` (key -> text) and `prefs`
// (stored as zep.prefs) alone, and a reload keeps what the page stored since; `before(page)`
// runs ahead of the page's scripts.
//
// Page helpers: state(page, expr) and waitState(page, expr) evaluate or wait for an expression
// over the frame's S and prefs (waitUntil(check, what) waits on anything of this process);
// sentinel(page) sends a command through the session's queue and resolves once it is answered,
// so that what was sent up to then can be checked ("nothing else went out") without waiting
// for a time; sessionLog(page) marks the session's own log and gives the commands sent after
// the mark; restart(page) reloads the tab as a restart of the application; connectBridge(page)
// connects the stand-in bridge's first port and waits for the overview and the first reads;
// text, texts and toasts read the page.
//
// launchBrowser and openPage are the pieces underneath, for tools and benchmarks.
import { mkdtemp, rm } from 'node:fs/promises';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import { before, after } from 'node:test';
import { chromium } from 'playwright-core';
import { DEFAULT_API_BASE } from '../../web/js/native.js';
import { startWebServer } from './web-server.mjs';
import { startFerranox } from './ferranox-service.mjs';
import { installBridge } from './fake-bridge.mjs';
import { waitUntil } from './wait.mjs';

export { waitUntil };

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
export async function openPage(context, url, { before: first, waitFor = '#nav button' } = {}) {
  const page = await context.newPage();
  const problems = { violations: [], errors: [], list: () => [...problems.violations, ...problems.errors] };
  // Served with the loader's policy, the page as a preview cannot reach the real account
  // service at start-up; that refusal is expected. Tests of the account client give the page
  // a loopback service of its own (useBrowser({ account: true })).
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
  if (first) await first(page);
  await page.goto(url);
  if (waitFor) await page.waitForSelector(waitFor);
  return { page, problems };
}

// An origin the page may connect to where nothing listens: the service unreachable.
async function deadOrigin() {
  const probe = net.createServer();
  await new Promise((resolve) => probe.listen(0, '127.0.0.1', resolve));
  const { port } = probe.address();
  await new Promise((resolve) => probe.close(resolve));
  return `http://127.0.0.1:${port}`;
}

export function useBrowser({ account = false, permissions = [] } = {}) {
  const bed = { server: null, browser: null, service: null, deadUrl: null };
  before(async () => {
    if (account) {
      bed.service = await startFerranox();
      bed.deadUrl = await deadOrigin();
    }
    bed.server = await startWebServer({ connect: account ? [bed.service.url, bed.deadUrl] : [] });
    bed.browser = await launchBrowser();
    if (permissions.length) await bed.browser.context.grantPermissions(permissions, { origin: bed.server.url.replace(/\/$/, '') });
  });
  after(async () => {
    await bed.browser?.close();
    await bed.server?.close();
    await bed.service?.close();
  });

  bed.open = ({ query = '', bridge = false, storage = {}, prefs, before: first, waitFor } = {}) => {
    const seed = { ...storage };
    if (account) seed['fx.apiBase'] = bed.service.url;
    if (prefs) seed['zep.prefs'] = JSON.stringify(prefs);
    return openPage(bed.browser.context, bed.server.url + query, {
      waitFor,
      before: async (page) => {
        // Once per tab: the profile's storage is shared by the file's tests, and a reload
        // (a restart of the application) keeps what the page stored.
        await page.addInitScript((s) => {
          if (sessionStorage.getItem('__seeded')) return;
          sessionStorage.setItem('__seeded', '1');
          localStorage.clear();
          for (const [k, v] of Object.entries(s)) localStorage.setItem(k, v);
        }, seed);
        if (bridge) await installBridge(page, bridge === true ? {} : bridge);
        if (first) await first(page);
      },
    });
  };
  return bed;
}

// A restart of the application: the tab reloaded, its frame drawn again. The fonts are in
// first, since a reload cancels a face still loading, which the browser reports as a failed
// request.
export async function restart(page) {
  await page.evaluate(() => document.fonts.ready);
  await page.reload();
  await page.waitForSelector('#nav button');
}

// Connects the stand-in bridge's first port from the Connect page and waits for the overview
// and, unless `basics` is false, for the first reads.
export async function connectBridge(page, { basics = true } = {}) {
  await page.click('button.port[data-target="/dev/ttyUSB0"]');
  await page.waitForSelector('#title:text("Overview")');
  if (basics) await waitState(page, 'S.dtcs !== null && S.info !== null');
}

// ---- Reading and waiting on the page ----

export const text = (page, sel) => page.$eval(sel, (e) => e.textContent.trim());
export const texts = (page, sel) => page.$$eval(sel, (els) => els.map((e) => e.textContent.trim()));
export const toasts = (page) => texts(page, '#toasts .toast');

// `expr` is an expression over the frame's S and prefs (and anything global), evaluated in
// the page; a promise it gives is awaited.
export const state = (page, expr) =>
  page.evaluate(`(async () => { const { S, prefs } = await import('/js/frame.js'); return (${expr}); })()`);

// Waits until `expr` (as for `state`) holds. It is read from here, not polled by the page, so
// that it works under the page's policy and whatever the page does with its clock.
export const waitState = (page, expr, { timeout } = {}) => waitUntil(() => state(page, expr), expr, { timeout });

// Resolves once `cmd`, queued through the page session's own queue, has been answered. It is
// queued one turn of the page's event loop from now, after anything the page starts "on the
// next turn"; the queue is first-in first-out, so whatever the page had queued by then has
// been sent before it. Waiting for it proves nothing else was sent up to that point.
export const sentinel = (page, cmd = 'ATI') =>
  state(page, `new Promise((r) => setTimeout(r, 0)).then(() => S.session.raw(${JSON.stringify(cmd)})).then(() => true)`);

// Marks the end of the session's adapter log; the function it resolves with gives the
// commands sent after the mark. The log keeps only its last few hundred entries, so the mark
// is an entry of it, not a count.
export async function sessionLog(page) {
  const id = await state(page, '(window.__marks ||= []).push(S.session.log.at(-1)) - 1');
  return () => state(page, `(() => {
    const mark = window.__marks[${id}];
    const at = mark ? S.session.log.indexOf(mark) : -1;
    if (mark && at < 0) throw new Error('the mark has left the adapter log');
    return S.session.log.slice(at + 1).map((e) => e.cmd);
  })()`);
}
