// The page as a browser preview talking to the loopback account service: the page is
// served with the loader's policy widened by the service's origin alone, and fx.apiBase
// points the page at it (see web-server.mjs and ferranox-service.mjs).
import { startWebServer } from './web-server.mjs';
import { startFerranox } from './ferranox-service.mjs';
import { launchBrowser, openPage } from './browser.mjs';
import net from 'node:net';

// An origin the page may connect to where nothing listens: the service unreachable.
async function deadOrigin() {
  const probe = net.createServer();
  await new Promise((resolve) => probe.listen(0, '127.0.0.1', resolve));
  const { port } = probe.address();
  await new Promise((resolve) => probe.close(resolve));
  return `http://127.0.0.1:${port}`;
}

export async function startAccountBed() {
  const service = await startFerranox();
  const deadUrl = await deadOrigin();
  const server = await startWebServer({ connect: [service.url, deadUrl] });
  const browser = await launchBrowser();

  // A fresh tab whose storage holds only fx.apiBase and `stored`; a reload keeps what
  // the page stored since, as a restart of the application does.
  async function open(stored = {}) {
    return openPage(browser.context, server.url, {
      before: (p) => p.addInitScript(({ base, seed }) => {
        if (sessionStorage.getItem('seeded')) return;
        sessionStorage.setItem('seeded', '1');
        localStorage.clear();
        localStorage.setItem('fx.apiBase', base);
        for (const [k, v] of Object.entries(seed)) localStorage.setItem(k, v);
      }, { base: service.url, seed: stored }),
    });
  }

  return {
    service,
    deadUrl,
    open,
    close: async () => {
      await browser.close();
      await server.close();
      await service.close();
    },
  };
}

export const stored = (page, key) => page.evaluate((k) => localStorage.getItem(k), key);

export async function goTo(page, id) {
  await page.click(`#nav button[data-page="${id}"]`);
}

// Creates the account on the service and signs this page in through the form.
export async function signIn(bed, page, email = 'sam@example.com', password = 'correct horse') {
  bed.service.state.users.set(email, { password, sync: {} });
  await goTo(page, 'account');
  await page.waitForSelector('#auth-email');
  await page.fill('#auth-email', email);
  await page.fill('#auth-pass', password);
  await page.click('[data-act="auth-submit"]');
  await page.waitForSelector('.plan-hero');
}

// Requests since `from`, as "METHOD path" lines (preflights are not recorded).
export const calls = (service, from = 0) => service.requests.slice(from).map((r) => `${r.method} ${r.path}`);

// A promise with its resolve, to hold a scripted answer until the test lets it go.
export function gate() {
  let open;
  const p = new Promise((resolve) => { open = resolve; });
  return { wait: p, open };
}
