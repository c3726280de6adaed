import test from 'node:test';
import assert from 'node:assert/strict';
import { Session } from '../../web/js/elm.js';
import { ScriptedAdapter, goodAdapter } from './scripted-adapter.mjs';

const refused = (cmd) => `The adapter refused a setup command (${cmd}). It may be a faulty clone.`;
const NO_ANSWER = "The car didn't answer. Check the ignition is on (engine running is best).";
const CUT = 'Only part of the answer came before the time ran out, so it was not used. Try again.';
const START = [['ATZ', 3000], ['ATE0', 1500], ['ATL0', 1500], ['ATS1', 1500], ['ATH1', 1500], ['ATAT1', 1500], ['ATSP0', 1500], ['ATI', 1500], ['0100', 15000], ['ATDPN', 1500], ['0100', 6000]];
// 7E8: BE 3F A8 13 and 7E9: 80 08 00 01, then page 20 (80 00 00 01) and page 40 (40 00 00 00).
const SUPPORTED = [0x01, 0x03, 0x04, 0x05, 0x06, 0x07, 0x0b, 0x0c, 0x0d, 0x0e, 0x0f, 0x10, 0x11, 0x13, 0x15, 0x1c, 0x1f, 0x20, 0x21, 0x40, 0x42];

test('init runs the start-up sequence with its time-outs', async () => {
  const t = new ScriptedAdapter(goodAdapter());
  const s = new Session(t);
  const steps = [];
  await s.init((key, text) => steps.push([key, text, [...s.ecus]]));
  assert.deepEqual(t.sent, [...START, ['0120', 4000], ['0140', 4000], ['ATRV', 1500]]);
  assert.deepEqual(steps, [
    ['reset', 'Waking the adapter', []],
    ['search', 'Finding how your car talks', []],
    ['pids', 'Reading what your car supports', ['7E8', '7E9']],
    ['done', 'Connected', ['7E8', '7E9']],
  ]);
  assert.equal(s.ident, 'ELM327 v1.5');
  assert.equal(s.proto, '6');
  assert.equal(s.isCan, true);
  assert.equal(s.protocolName, 'CAN 11-bit 500k');
  assert.deepEqual([...s.supported], SUPPORTED);
  assert.equal(s.voltage, 12.6);
  assert.equal(s.log.length, t.sent.length);
  assert.deepEqual(s.log[0].cmd, 'ATZ');
  assert.equal(s.log[0].reply, 'ATZ\r\r\rELM327 v1.5\r\r>');
  assert.equal(typeof s.log[0].at, 'number');
});

test('init: each step fails by its own rule', async (t) => {
  const noReply = new Error('No reply from the adapter.');
  // [name, changes to the good adapter, expected error or null, last command sent]
  const cases = [
    ['ATZ rejected by the transport is ignored', { ATZ: noReply }, null, 'ATRV'],
    ['ATZ answering garbage is ignored', { ATZ: '\u00ff\u00fe?\r>' }, null, 'ATRV'],
    // A Wi-Fi adapter that closes its socket while it resets, or a port unplugged then: the link is gone.
    ['the adapter closing the connection on ATZ ends the start-up', { ATZ: new Error('The adapter closed the connection.') }, 'The adapter closed the connection.', 'ATZ'],
    ['the adapter unplugged on ATZ ends the start-up', { ATZ: new Error('That adapter has been unplugged.') }, 'That adapter has been unplugged.', 'ATZ'],
    ['"?" to ATL0, ATS1 and ATAT1 passes', { ATL0: '?\r\r>', ATS1: '?\r\r>', ATAT1: '?\r\r>' }, null, 'ATRV'],
    ['"?" to ATE0 fails', { ATE0: 'ATE0\r?\r\r>' }, refused('ATE0'), 'ATE0'],
    ['"?" to ATH1 fails', { ATH1: '?\r\r>' }, refused('ATH1'), 'ATH1'],
    ['"?" to ATSP0 fails', { ATSP0: '?\r\r>' }, refused('ATSP0'), 'ATSP0'],
    ['a transport failure on ATE0 passes unchanged', { ATE0: noReply }, 'No reply from the adapter.', 'ATE0'],
    ['a transport failure on ATI passes unchanged', { ATI: new Error('Not connected to an adapter.') }, 'Not connected to an adapter.', 'ATI'],
    ['UNABLE TO CONNECT on the search', { '0100': 'SEARCHING...\rUNABLE TO CONNECT\r\r>' }, "The adapter couldn't talk to the car. Check the ignition is on.", '0100'],
    ['BUS INIT error on the search', { '0100': 'BUS INIT: ...ERROR\r\r>' }, "The adapter couldn't start talking to the car. Turn the ignition off and on, then try again.", '0100'],
    ['CAN ERROR on the second 0100', { '0100': ['SEARCHING...\r7E8 06 41 00 BE 3F A8 13 00\r\r>', 'CAN ERROR\r\r>'] }, "The car's network didn't respond as expected. Check the adapter is pushed fully into the socket.", '0100'],
    ['NO DATA twice: the car did not answer', { '0100': 'SEARCHING...\rNO DATA\r\r>' }, NO_ANSWER, '0100'],
    ['a second 0100 without 41 00', { '0100': ['SEARCHING...\r7E8 06 41 00 BE 3F A8 13 00\r\r>', '7E8 03 7F 01 12 00 00 00 00\r\r>'] }, NO_ANSWER, '0100'],
    // The adapter answered every setup command: a request of the car whose time runs out is the
    // car not answering, never the adapter.
    ['no answer in time to a page request: the car did not answer', { '0140': noReply }, NO_ANSWER, '0140'],
    ['part of a page answer before the time ran out: the car did not answer', { '0140': new Error(CUT) }, NO_ANSWER, '0140'],
    ['no answer in time to the protocol search: the car did not answer', { '0100': noReply }, NO_ANSWER, '0100'],
    ['no answer in time to the second 0100: the car did not answer', { '0100': ['SEARCHING...\r7E8 06 41 00 BE 3F A8 13 00\r\r>', noReply] }, NO_ANSWER, '0100'],
    ['a page answer without its prompt: the car did not answer', { '0140': '7E8 06 41 40 40 00 00 00 00\r' }, NO_ANSWER, '0140'],
    ['a link that is gone on a page request ends the start-up with its own sentence', { '0140': new Error('Not connected to an adapter.') }, 'Not connected to an adapter.', '0140'],
    ['ATRV rejected by the transport is ignored', { ATRV: noReply }, null, 'ATRV'],
  ];
  for (const [name, changes, error, last] of cases) {
    await t.test(name, async () => {
      const a = new ScriptedAdapter(goodAdapter(changes));
      const s = new Session(a);
      if (error) await assert.rejects(s.init(), { message: error });
      else await s.init();
      assert.equal(a.commands.at(-1), last);
    });
  }
});

test('init: the protocol from ATDPN', async (t) => {
  const cases = [
    ['A6\r\r>', '6', 'CAN 11-bit 500k', true],
    ['6\r\r>', '6', 'CAN 11-bit 500k', true],
    ['A8\r\r>', '8', 'CAN 11-bit 250k', true],
    ['a7\r\r>', '7', 'CAN 29-bit 500k', true],
    ['AA\r\r>', 'A', 'SAE J1939 CAN', false],
    ['A3\r\r>', '3', 'ISO 9141-2', false],
    ['B\r\r>', 'B', 'Unknown', false],
    ['?\r\r>', null, 'Unknown', false],
  ];
  for (const [reply, proto, name, isCan] of cases) {
    await t.test(JSON.stringify(reply), async () => {
      const s = new Session(new ScriptedAdapter(goodAdapter({ ATDPN: reply })));
      await s.init();
      assert.deepEqual([s.proto, s.protocolName, s.isCan], [proto, name, isCan]);
    });
  }
});

test('init: the supported-PID walk', async (t) => {
  const page = (base, last) => `7E8 06 41 ${base} FF FF FF ${last} 00\r\r>`;
  const every = {};
  for (const b of ['20', '40', '60', '80', 'A0', 'C0', 'E0']) every['01' + b] = page(b, 'FF');
  const cases = [
    ['bit 0 clear asks for no further page', { '0100': ['SEARCHING...\r7E8 06 41 00 80 00 00 00 00\r\r>', '7E8 06 41 00 80 00 00 00 00\r\r>'] }, [], [0x01]],
    ['every page announced: up to C0, never E0', { '0100': page('00', 'FF'), ...every }, ['0120', '0140', '0160', '0180', '01A0', '01C0'], null],
    ['a page answered NO DATA ends the walk', { '0120': 'NO DATA\r\r>' }, ['0120'], [0x01, 0x03, 0x04, 0x05, 0x06, 0x07, 0x0b, 0x0c, 0x0d, 0x0e, 0x0f, 0x10, 0x11, 0x13, 0x15, 0x1c, 0x1f, 0x20]],
    ['an error line on a page only means fewer messages', { '0120': 'BUS BUSY\r\r>' }, ['0120'], null],
    ['only 7E9 announces the next page', { '0100': ['SEARCHING...\r7E8 06 41 00 80 00 00 00 00\r\r>', '7E8 06 41 00 80 00 00 00 00\r7E9 06 41 00 00 08 00 01 00\r\r>'], '0120': '7E9 06 41 20 00 00 00 02 00\r\r>' }, ['0120'], [0x01, 0x0d, 0x20, 0x3f]],
  ];
  for (const [name, changes, pages, supported] of cases) {
    await t.test(name, async () => {
      const a = new ScriptedAdapter(goodAdapter(changes));
      const s = new Session(a);
      await s.init();
      assert.deepEqual(a.commands.filter((c) => /^01[2-9A-F]0$/.test(c)), pages);
      if (supported) assert.deepEqual([...s.supported], supported);
      else assert.equal(s.supported.size > 0, true);
    });
  }
  await t.test('every page announced fills all seven pages', async () => {
    const s = new Session(new ScriptedAdapter(goodAdapter({ '0100': page('00', 'FF'), ...every })));
    await s.init();
    assert.deepEqual([...s.supported], Array.from({ length: 224 }, (_, i) => i + 1));
  });
});

test('readVoltage', async (t) => {
  const cases = [['12.6V\r\r>', 12.6], ['12 V\r\r>', 12], ['ATRV\r14.2v\r\r>', 14.2], ['?\r\r>', null], ['', null], [new Error('No reply from the adapter.'), null]];
  for (const [reply, volts] of cases) {
    await t.test(String(reply), async () => {
      const s = new Session(new ScriptedAdapter({ ATRV: reply }));
      s.voltage = 11;
      assert.equal(await s.readVoltage(), volts);
      assert.equal(s.voltage, volts);
    });
  }
});

test('the queue sends one command at a time in call order, and survives failures', async () => {
  const a = new ScriptedAdapter({ BAD: new Error('No reply from the adapter.') }, 'OK\r\r>');
  const s = new Session(a);
  const order = [];
  const p1 = s.raw('A1').then(() => order.push('A1'));
  const bad = s.raw('BAD');
  let inside;
  const ex = s.exclusive(async (io) => {
    inside = [await io.raw('X1', 900), (await io.request('X2')).messages];
    throw new Error('scan failed');
  });
  const p3 = s.raw('A3', 1234);
  await assert.rejects(bad, { message: 'No reply from the adapter.' });
  await assert.rejects(ex, { message: 'scan failed' });
  await Promise.all([p1, p3]);
  assert.deepEqual(a.sent, [['A1', 4000], ['BAD', 4000], ['X1', 900], ['X2', 4000], ['A3', 1234]]);
  assert.deepEqual(inside, ['OK\r\r>', []]);
  assert.equal(a.maxInFlight, 1);
  // The command that got no answer is in the log too, with the reason.
  assert.deepEqual(s.log.map((e) => [e.cmd, e.failed]), [['A1', undefined], ['BAD', 'No reply from the adapter.'], ['X1', undefined], ['X2', undefined], ['A3', undefined]]);
});

// What the adapter printed before its time ran out is only part of the answer: the send fails as
// the loader's cut reply does, and the log keeps the part with the reason. An empty command
// would reach the adapter as a lone carriage return, on which it repeats its last command.
test('a reply without its prompt is a failed send; an empty command is never sent', async () => {
  const a = new ScriptedAdapter({ '03': '7E9 04 43 01 07 00 AA AA AA\r', '07': '7E8 02 47 00 AA AA AA AA AA\r\r>' });
  const s = new Session(a);
  await assert.rejects(s.raw('03'), { message: CUT });
  for (const cmd of ['', ' ', '\r']) await assert.rejects(s.raw(cmd), { message: 'Invalid adapter command.' });
  assert.equal(await s.raw('07'), '7E8 02 47 00 AA AA AA AA AA\r\r>');
  assert.deepEqual(a.commands, ['03', '07']);
  assert.deepEqual(s.log.map(({ cmd, reply, failed }) => [cmd, reply, failed]), [
    ['03', '7E9 04 43 01 07 00 AA AA AA\r', CUT],
    ['07', '7E8 02 47 00 AA AA AA AA AA\r\r>', undefined],
  ]);
});

test('exclusive request parses under the session protocol, with ext on request', async () => {
  const s = new Session(new ScriptedAdapter({ '1902AF': '612 F1 03 59 02 AF\r\r>' }));
  s.proto = '6';
  const [plain, ext] = await s.exclusive(async (io) => [await io.request('1902AF'), await io.request('1902AF', 1500, true)]);
  assert.deepEqual(plain.messages, []);
  assert.deepEqual(ext.messages, [{ ecu: '612', data: [0x59, 0x02, 0xaf] }]);
  const r = await s.request('1902AF');
  assert.deepEqual(r.messages, []);
});

test('the log keeps at most 400 entries, trimming the oldest 100', async () => {
  const s = new Session({ send: async (cmd) => `${cmd}\r>` });
  for (let i = 1; i <= 400; i++) await s.raw(`C${i}`);
  assert.equal(s.log.length, 400);
  await s.raw('C401');
  assert.equal(s.log.length, 301);
  assert.equal(s.log[0].cmd, 'C101');
  assert.equal(s.log.at(-1).cmd, 'C401');
});
