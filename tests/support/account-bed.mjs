// Helpers for the account, garage and assistant tests in Chromium, whose tabs talk to the
// loopback account service of useBrowser({ account: true }) (browser.mjs).
export const stored = (page, key) => page.evaluate((k) => localStorage.getItem(k), key);

export async function goTo(page, id) {
  await page.click(`#nav button[data-page="${id}"]`);
}

// The Account page of a signed-out tab, its sign-in form drawn.
export async function showSignIn(page) {
  await goTo(page, 'account');
  await page.waitForSelector('#auth-email');
}

// Fills the sign-in (or registration) form and sends it.
export async function submitAuth(page, email, password) {
  await page.fill('#auth-email', email);
  await page.fill('#auth-pass', password);
  await page.click('[data-act="auth-submit"]');
}

// Creates the account on the bed's service and signs this page in through the form.
export async function signIn(bed, page, email = 'sam@example.com', password = 'correct horse') {
  bed.service.state.users.set(email, { password, sync: {} });
  await showSignIn(page);
  await submitAuth(page, email, password);
  await page.waitForSelector('.plan-hero');
}

// Requests since `from`, as "METHOD path" lines (preflights are not recorded).
export const calls = (service, from = 0) => service.requests.slice(from).map((r) => `${r.method} ${r.path}`);

// The service's next answer to `method path` is held until the function this returns is
// called; `answer` is the answer, or a function of the request that gives it.
export function holdNext(service, method, path, answer) {
  let release;
  const held = new Promise((resolve) => { release = resolve; });
  service.next(method, path, async (r) => {
    await held;
    return typeof answer === 'function' ? answer(r) : answer;
  });
  return release;
}

// Every toast the page shows from now on, kept after it fades, so a test waits for the one it
// expects however slowly it gets there. Resolves with a function waiting for a toast of
// `kind` reading `text` that was not yet counted, which marks it as counted.
export async function watchToasts(page) {
  await page.evaluate(() => {
    window.__toastLog = [];
    new MutationObserver((changes) => {
      for (const c of changes) {
        for (const n of c.addedNodes) {
          if (n.classList && n.classList.contains('toast')) window.__toastLog.push(`${n.classList.contains('bad') ? 'bad' : 'ok'}: ${n.textContent.trim()}`);
        }
      }
    }).observe(document.querySelector('#toasts'), { childList: true });
  });
  let counted = 0;
  return async (kind, text) => {
    const want = `${kind}: ${text}`;
    const handle = await page.waitForFunction(([w, from]) => {
      const at = window.__toastLog.indexOf(w, from);
      return at >= 0 ? at + 1 : false;
    }, [want, counted]);
    counted = await handle.jsonValue();
  };
}
