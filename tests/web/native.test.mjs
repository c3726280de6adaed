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

// A text over one part goes to save_text in parts that carry the first answer's token, the last
// without `more`; no part ends between the two halves of a surrogate pair.
test('saveText hands a long text over in parts of at most 8 Mi code units, whole pairs only', async () => {
  const PART = 8 * 1024 * 1024;
  const got = [];
  const { native, seen } = await load('parts', {
    shell: {
      invoke: async (cmd, args) => {
        got.push(args.contents);
        if (args.more) return { part: 'a1b2' };
        return `/home/driver/Downloads/${args.name}`;
      },
    },
  });
  try {
    const cases = [
      { name: 'one part', text: 'é'.repeat(PART), calls: 1 },
      // The boundary falls between the halves of the car: the first part stops before it.
      { name: 'a pair across the boundary', text: `${'a'.repeat(PART - 1)}🚗${'b'.repeat(PART)}tail`, calls: 3, first: PART - 1 },
      { name: 'exactly two parts', text: 'c'.repeat(2 * PART), calls: 2, first: PART },
    ];
    for (const c of cases) {
      got.length = 0;
      seen.invoked.length = 0;
      assert.equal(await native.saveText('tressidor-log-202405011234.csv', c.text), '/home/driver/Downloads/tressidor-log-202405011234.csv', c.name);
      assert.equal(got.join(''), c.text, c.name);
      assert.equal(got.length, c.calls, c.name);
      assert.ok(got.every((p) => p.length <= PART), c.name);
      if (c.first !== undefined) assert.equal(got[0].length, c.first, c.name);
      const shapes = seen.invoked.map(([cmd, a]) => [cmd, Object.keys(a).sort().join(' '), a.part ?? null, a.more ?? null]);
      const want = got.map((_, i) => (c.calls === 1
        ? ['save_text', 'contents name', null, null]
        : ['save_text', ['contents', 'name', ...(i ? ['part'] : []), ...(i < c.calls - 1 ? ['more'] : [])].sort().join(' '), i ? 'a1b2' : null, i < c.calls - 1 ? true : null]));
      assert.deepEqual(shapes, want, c.name);
    }
  } finally {
    delete globalThis.window;
  }
});
