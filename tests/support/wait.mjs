// Waiting on a state, never on a time: polls `check` (a function of this process, sync or
// async) until it answers a truthy value, and answers that value; rejects naming `what` after
// `timeout` ms. Used by the browser and the window helpers alike.
export async function waitUntil(check, what, { timeout = 30000, every = 25 } = {}) {
  const end = Date.now() + timeout;
  for (;;) {
    const v = await check();
    if (v) return v;
    if (Date.now() > end) throw new Error(`timed out waiting for ${what}`);
    await new Promise((r) => setTimeout(r, every));
  }
}
