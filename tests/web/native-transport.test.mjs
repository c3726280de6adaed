import test from 'node:test';
import assert from 'node:assert/strict';

test('NativeTransport outside the loader: open and send refused, close resolves', async () => {
  const { NativeTransport } = await import('../../web/js/native.js');
  const t = new NativeTransport();
  await assert.rejects(t.open('usb', '/dev/ttyUSB0'), { message: 'Only available in the app.' });
  await assert.rejects(t.send('ATI', 1500), { message: 'Only available in the app.' });
  assert.equal(await t.close(), undefined);
});

test('NativeTransport inside the loader calls the adapter commands', async () => {
  // The window shell's page API as the loader installs it: one invoke per command.
  const calls = [];
  const answers = { adapter_open: { baud: 38400, ident: 'ELM327 v2.3' }, adapter_send: '41 0C 1A F8\r\r>' };
  globalThis.window = {
    __ZEP__: {
      invoke: async (cmd, args) => {
        calls.push([cmd, args]);
        if (cmd === 'adapter_close') throw new Error('busy');
        if (args.cmd === 'BAD') throw new Error('No reply from the adapter.');
        return answers[cmd];
      },
    },
  };
  try {
    const { NativeTransport } = await import('../../web/js/native.js?inside-the-loader');
    const t = new NativeTransport();
    assert.deepEqual(await t.open('usb', '/dev/ttyUSB0'), { baud: 38400, ident: 'ELM327 v2.3' });
    await t.open('wifi', '192.168.0.10:35000', 115200);
    assert.equal(await t.send('010C', 2500), '41 0C 1A F8\r\r>');
    await assert.rejects(t.send('BAD', 1500), { message: 'No reply from the adapter.' });
    assert.equal(await t.close(), undefined);
    assert.deepEqual(calls, [
      ['adapter_open', { kind: 'usb', target: '/dev/ttyUSB0', baud: null }],
      ['adapter_open', { kind: 'wifi', target: '192.168.0.10:35000', baud: 115200 }],
      ['adapter_send', { cmd: '010C', timeoutMs: 2500 }],
      ['adapter_send', { cmd: 'BAD', timeoutMs: 1500 }],
      ['adapter_close', {}],
    ]);
  } finally {
    delete globalThis.window;
  }
});

// After these failures of adapter_send the loader keeps its link, so the page goes on with it;
// after any other it has ended the link, whatever the sentence says.
test('NativeTransport tells the failures after which the loader keeps its link', async () => {
  const KEPT = [
    ['No reply from the adapter.', false],
    ['Only part of the answer came before the time ran out, so it was not used. Try again.', false],
    ['Operation timed out', false],
    ['The adapter is busy.', false],
    ['I/O error', true],
    ['No route to host', true],
  ];
  globalThis.window = { __ZEP__: { invoke: async (cmd, args) => { throw new Error(args.cmd); } } };
  try {
    const { NativeTransport, adapterLost } = await import('../../web/js/native.js?kept-or-lost');
    const t = new NativeTransport();
    for (const [sentence, lost] of KEPT) {
      const e = await t.send(sentence, 1500).then(() => null, (err) => err);
      assert.equal(e.message, sentence);
      assert.equal(adapterLost(e), lost, sentence);
    }
  } finally {
    delete globalThis.window;
  }
});
