// The page's door into the loader, outside it (a plain browser: no window.__ZEP__) and inside
// it (the window shell's page API, recorded). Each case imports a fresh copy of the module, as
// it reads the shell once when it loads.
import test from 'node:test';
import assert from 'node:assert/strict';

// Loads native.js with a stand-in window (with `shell` as its page API, when given) that stays
// in place until the test removes it; resolves with the module and what reached the window:
// invoke calls, listeners and window.open calls.
async function load(name, { shell } = {}) {
  const seen = { invoked: [], listened: [], opened: [] };
  globalThis.window = {
    open: (...args) => { seen.opened.push(args); },
    __ZEP__: shell && {
      invoke: async (cmd, args) => {
        seen.invoked.push([cmd, args]);
        return shell.invoke(cmd, args);
      },
      event: { listen: (event, cb) => { seen.listened.push([event, cb]); } },
    },
  };
  return { native: await import(`../../web/js/native.js?${name}`), seen };
}

test('outside the loader calls are refused, log and on do nothing, openUrl opens a new tab', async () => {
  const { native, seen } = await load('outside');
  try {
    assert.equal(native.isNative, false);
    await assert.rejects(native.call('app_log', { msg: 'x' }), { message: 'Only available in the app.' });
    let heard = 0;
    native.on('bundle-update-ready', () => { heard += 1; });
    native.log('x');
    native.openUrl('https://example.com/billing');
    assert.deepEqual(seen, { invoked: [], listened: [], opened: [['https://example.com/billing', '_blank', 'noopener']] });
    assert.equal(heard, 0);
  } finally {
    delete globalThis.window;
  }
});

test('inside the loader log and openUrl go to the loader, whose refusals are swallowed, and on hears its events', async () => {
  const refusals = [];
  const onRejection = (r) => refusals.push(r);
  process.on('unhandledRejection', onRejection);
  try {
    const { native, seen } = await load('inside', {
      shell: {
        invoke: async (cmd, args) => {
          if (cmd === 'open_url' && !args.url.startsWith('https://')) throw 'Only secure links can be opened.';
          if (cmd === 'app_log' && args.msg === 'refused') throw 'The log is closed.';
          return null;
        },
      },
    });
    assert.equal(native.isNative, true);
    const heard = [];
    native.on('bundle-update-ready', (v) => heard.push(v));
    native.log('connected: serial CAN 11-bit 500k');
    native.log(42);
    native.log('refused');
    native.openUrl('https://example.com/billing');
    native.openUrl('ftp://example.com');
    assert.deepEqual(seen.invoked, [
      ['app_log', { msg: 'connected: serial CAN 11-bit 500k' }],
      ['app_log', { msg: '42' }],
      ['app_log', { msg: 'refused' }],
      ['open_url', { url: 'https://example.com/billing' }],
      ['open_url', { url: 'ftp://example.com' }],
    ]);
    assert.deepEqual(seen.opened, []);
    // The listener is registered under the event's name and hands the payload on.
    assert.deepEqual(seen.listened.map(([name]) => name), ['bundle-update-ready']);
    seen.listened[0][1]('1.8.0');
    assert.deepEqual(heard, ['1.8.0']);
    // Two turns, so a rejection nobody handled has been reported.
    await new Promise((r) => setImmediate(r));
    await new Promise((r) => setImmediate(r));
    assert.deepEqual(refusals, []);
  } finally {
    process.off('unhandledRejection', onRejection);
    delete globalThis.window;
  }
});
