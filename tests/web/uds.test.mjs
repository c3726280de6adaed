import test from 'node:test';
import assert from 'node:assert/strict';
import { Session } from '../../web/js/elm.js';
import { FORD, BMW, FTB, statusInfo, parseUdsDtcs, modulesFor, scanModules, clearModule, rxHex } from '../../web/js/uds.js';

const b = (s) => s.split(' ').filter(Boolean).map((x) => parseInt(x, 16));
const NO_BMW = "This adapter can't reach BMW modules (it doesn't support extended addressing). An OBDLink adapter can.";
const CUT_SHORT = "The module's answer was cut short, so its codes could not all be read. Try the scan again.";
const FORD_RESTORE = ['ATCRA', 'ATSH7DF'];
const BMW_RESTORE = ['ATCEA', 'ATCRA', 'ATSH7DF'];

// An adapter that keeps its request header and extended address like a real
// one and answers UDS requests from a script keyed "target:command" (target =
// the header, or the extended address once set). A script entry is reply
// lines, a function of the call count, or an Error to reject with.
function udsAdapter(script, { refuseCea = false, failFrom = null } = {}) {
  let header = '7DF';
  let cea = '';
  let dead = null;
  const calls = {};
  const sent = [];
  return {
    sent,
    async send(cmd, timeout) {
      sent.push([cmd, timeout]);
      if (dead) throw dead;
      if (cmd.startsWith('ATSH')) header = cmd.slice(4);
      if (cmd.startsWith('ATCEA')) {
        if (refuseCea) return `${cmd}\r?\r\r>`;
        cea = cmd.slice(5);
      }
      if (cmd.startsWith('AT')) return 'OK\r\r>';
      const key = `${cea || header}:${cmd}`;
      calls[key] = (calls[key] ?? 0) + 1;
      let answer = script[key] ?? ['NO DATA'];
      if (typeof answer === 'function') answer = answer(calls[key]);
      if (answer instanceof Error) {
        if (failFrom === key) dead = answer;
        throw answer;
      }
      return answer.join('\r') + '\r\r>';
    },
  };
}

function session(transport, proto = '6') {
  const s = new Session(transport);
  s.proto = proto;
  return s;
}

// The commands sent between addressing a module (its ATSH or ATCEA) and the next one.
function commandsFor(sent, first) {
  const cmds = sent.map(([c, t]) => `${c}/${t}`);
  const i = cmds.indexOf(`${first}/1000`);
  const next = cmds.findIndex((c, j) => j > i && /^AT(SH|CEA)/.test(c));
  return cmds.slice(i, next);
}

test('module tables and lookups', () => {
  assert.equal(FORD.length, 22);
  assert.equal(BMW.length, 18);
  assert.equal(modulesFor('bmw'), BMW);
  assert.equal(modulesFor('ford'), FORD);
  assert.equal(modulesFor('vauxhall'), FORD);
  assert.deepEqual(FORD[2], { tx: 0x760, rx: 0x768, name: 'ABS & stability', short: 'ABS' });
  assert.deepEqual(BMW[2], { tx: 0x6F1, rx: 0x612, name: 'Engine', short: 'DME/DDE', addr: 0x12 });
  assert.deepEqual([FORD[0], FORD[2], BMW[2]].map(rxHex), ['7E8', '768', '612']);
  assert.equal(Object.keys(FTB).length, 98);
  assert.equal(FTB[0x1C], 'Circuit voltage out of range');
  assert.equal(FTB[0x29], FTB[0x86]);
});

test('status byte summaries', () => {
  const cases = [
    [0x08, ['stored'], false, false],
    [0x01, ['pending'], true, false],
    [0x09, ['stored'], true, false],
    [0x0C, ['stored', 'pending'], false, false],
    [0x28, ['stored'], false, false],
    [0x20, ['history'], false, false],
    [0x80, [], false, true],
    [0xAF, ['stored', 'pending'], true, true],
  ];
  for (const [status, kinds, active, warning] of cases) {
    assert.deepEqual(statusInfo(status), { kinds, active, warning }, status.toString(16));
  }
});

test('UDS code records', () => {
  const cases = [
    ['Ford record', '59 02 FF 40 35 1C 20', false, [{ code: 'C0035', ftb: 0x1C, status: 0x20 }]],
    ['BMW record', '59 02 FF 48 0A 12 2F', true, [{ code: '480A12', ftb: null, status: 0x2F }]],
    ['no records', '59 02 FF', false, []],
    ['zero code skipped, trailing partial record ignored', '59 02 FF 00 00 00 2F F0 03 16 28 01 02', false,
      [{ code: 'U3003', ftb: 0x16, status: 0x28 }]],
    ['BMW bytes keep leading zeros', '59 02 FF 00 0A 02 08', true, [{ code: '000A02', ftb: null, status: 0x08 }]],
  ];
  for (const [name, data, isBmw, codes] of cases) assert.deepEqual(parseUdsDtcs(b(data), isBmw), codes, name);
});

test('a scan or a clear needs CAN 11-bit 500k and sends nothing otherwise', async () => {
  for (const [proto, name] of [['7', 'CAN 29-bit 500k'], [null, 'Unknown'], ['3', 'ISO 9141-2']]) {
    const t = udsAdapter({});
    const s = session(t, proto);
    const message = `A full module scan needs a CAN 500k connection. This car is using ${name}.`;
    await assert.rejects(scanModules(s, 'ford'), { message });
    await assert.rejects(clearModule(s, 'bmw', BMW[0]), { message });
    assert.deepEqual(t.sent, []);
  }
});

test('negative answers to the Ford code read', async () => {
  const ABS = (...lines) => lines.map((l) => `768 ${l}`);
  // [name, script for the ABS module, entry fields, commands sent to it]
  const cases = [
    ['positive', { '1902AF': ABS('07 59 02 FF 40 35 1C 20') },
      { present: true, codes: [{ code: 'C0035', ftb: 0x1C, status: 0x20 }] }, ['1902AF/1500']],
    ['a positive answer wins over a pending one', { '1902AF': ABS('03 7F 19 78', '03 59 02 FF') },
      { present: true, codes: [] }, ['1902AF/1500']],
    ['pending, then conditions: the extended session and a third try',
      { '1902AF': (n) => (n === 1 ? ABS('03 7F 19 78', '03 7F 19 22') : ABS('07 59 02 FF 40 35 1C 20')) },
      { present: true, codes: [{ code: 'C0035', ftb: 0x1C, status: 0x20 }] }, ['1902AF/1500', '1003/1500', '1902AF/2500']],
    ['pending twice', { '1902AF': ABS('03 7F 19 78') },
      { present: true, codes: [], error: 'The module answered with error 78.' }, ['1902AF/1500', '1902AF/4000']],
    // It answered, so it is fitted; its read failed.
    ['pending, then nothing more', { '1902AF': (n) => (n === 1 ? ABS('03 7F 19 78') : ['NO DATA']) },
      { present: true, codes: [], error: 'The module answered with error 78.' }, ['1902AF/1500', '1902AF/4000']],
    ['not in this session, still not after switching', { '1902AF': ABS('03 7F 19 7F') },
      { present: true, codes: [], error: 'Not available in this session.' }, ['1902AF/1500', '1003/1500', '1902AF/2500']],
    ['KWP fall-back', { '1902AF': ABS('03 7F 19 11'), '1802FF00': ABS('08 58 02 01 23 E0 02 34 E0') },
      { present: true, codes: [{ code: 'P0123', ftb: null, status: 0x08 }, { code: 'P0234', ftb: null, status: 0x08 }] },
      ['1902AF/1500', '1802FF00/1500']],
    // Four records announced, the frame with the last one lost.
    ['KWP answer cut short', { '1902AF': ABS('03 7F 19 11'), '1802FF00': ABS('10 0E 58 04 01 23 E0 02', '21 34 E0 03 45 E0 04') },
      { present: true, codes: ['P0123', 'P0234', 'P0345'].map((code) => ({ code, ftb: null, status: 0x08 })), error: CUT_SHORT },
      ['1902AF/1500', '1802FF00/1500']],
    ['KWP fall-back unanswered', { '1902AF': ABS('03 7F 19 12') },
      { present: true, codes: [], error: 'This module does not support reading codes this way.' }, ['1902AF/1500', '1802FF00/1500']],
    ['security', { '1902AF': ABS('03 7F 19 33') },
      { present: true, codes: [], error: 'The module needs a security unlock to read codes.' }, ['1902AF/1500']],
    ['unknown code', { '1902AF': ABS('03 7F 19 10') },
      { present: true, codes: [], error: 'The module answered with error 10.' }, ['1902AF/1500']],
    // An error line is no answer: the module was not read, which is not "not fitted".
    ['only an adapter error line', { '1902AF': ['CAN ERROR'] },
      { present: false, notRead: true, codes: [], error: "The car's network didn't respond as expected. Check the adapter is pushed fully into the socket." }, ['1902AF/1500']],
    ['DATA ERROR to the code read', { '1902AF': ['DATA ERROR'] },
      { present: false, notRead: true, codes: [], error: "The car's answer was damaged on the way, so it was not used. Try again." }, ['1902AF/1500']],
    ['multi-frame answer cut short', { '1902AF': ABS('10 0F 59 02 FF 40 35 1C', '21 20 F0 03 16 28 AA AA') },
      { present: true, codes: [{ code: 'C0035', ftb: 0x1C, status: 0x20 }, { code: 'U3003', ftb: 0x16, status: 0x28 }], error: CUT_SHORT },
      ['1902AF/1500']],
  ];
  for (const [name, abs, fields, cmds] of cases) {
    const script = Object.fromEntries(Object.entries(abs).map(([k, v]) => [`760:${k}`, v]));
    const t = udsAdapter(script);
    const entries = await scanModules(session(t), 'ford');
    assert.deepEqual(entries[2], { ...FORD[2], ...fields }, name);
    assert.deepEqual(entries.filter((e) => e.present).length, fields.present ? 1 : 0, name);
    assert.deepEqual(commandsFor(t.sent, 'ATSH760'), ['ATSH760/1000', 'ATCRA768/1000', ...cmds], name);
  }
});

test('BMW scan: extended addressing, F1 stripped, a short answer is an error', async () => {
  const t = udsAdapter({
    '01:1902AF': ['601 F1 03 59 02 FF AA AA'],
    '12:1902AF': ['612 F1 10 0B 59 02 FF 48 0A', '612 F1 21 12 2F 12 34 56 08'],
    '18:1902AF': ['618 F1 10 0F 59 02 FF 48 0A', '618 F1 21 12 2F 12 34 56 08'],
    '29:1902AF': ['629 F1 10 0F 59 02 FF 48 0A'],
  });
  const entries = await scanModules(session(t), 'bmw');
  assert.equal(entries.length, 18);
  const two = [{ code: '480A12', ftb: null, status: 0x2F }, { code: '123456', ftb: null, status: 0x08 }];
  assert.deepEqual(entries.filter((e) => e.present).map(({ short, codes, error }) => ({ short, codes, error })), [
    { short: 'ACSM', codes: [], error: undefined },
    { short: 'DME/DDE', codes: two, error: undefined },
    { short: 'EGS', codes: two, error: CUT_SHORT },
    { short: 'DSC', codes: [], error: CUT_SHORT },
  ]);
  const cmds = t.sent.map(([c]) => c);
  assert.deepEqual(cmds.slice(0, 4), ['ATSH6F1', 'ATCEA01', 'ATCRA601', '1902AF']);
  assert.deepEqual(commandsFor(t.sent, 'ATCEA12'), ['ATCEA12/1000', 'ATCRA612/1000', '1902AF/1500']);
  assert.deepEqual(cmds.slice(-3), BMW_RESTORE);
});

test('a BMW adapter without extended addressing', async () => {
  const t = udsAdapter({}, { refuseCea: true });
  const s = session(t);
  await assert.rejects(scanModules(s, 'bmw'), { message: NO_BMW });
  assert.deepEqual(t.sent.map(([c]) => c), ['ATSH6F1', 'ATCEA01', ...BMW_RESTORE]);
  await assert.rejects(clearModule(s, 'bmw', BMW[2]), { message: NO_BMW });
  assert.deepEqual(t.sent.map(([c]) => c).slice(5), ['ATSH6F1', 'ATCEA12', ...BMW_RESTORE]);
});

// One module that does not answer in time is that module not read, and the scan goes on; a link
// that is gone ends the scan, and the adapter is still restored.
test('a module whose read fails is not read; a link that is gone ends the scan', async () => {
  const LATE = "Body control didn't answer in time, so its codes were not read. Try the scan again.";
  const cases = [
    ['no answer in time', {}, 'No reply from the adapter.', LATE],
    ['only part of the answer before the time ran out', {}, 'Only part of the answer came before the time ran out, so it was not used. Try again.', LATE],
    ['the adapter is gone from then on', { failFrom: '726:1902AF' }, 'Broken pipe', null],
  ];
  for (const [name, opts, message, notRead] of cases) {
    const t = udsAdapter({ '726:1902AF': new Error(message), '760:1902AF': ['768 07 59 02 FF 40 35 1C 20'] }, opts);
    const s = session(t);
    const progress = [];
    const scan = scanModules(s, 'ford', (i, n, row) => progress.push([i, n, row.short]));
    if (!notRead) {
      await assert.rejects(scan, { message }, name);
      assert.deepEqual(progress.at(-1), [5, 22, 'BCM'], name);
      assert.deepEqual(t.sent.map(([c]) => c).slice(-5), ['ATSH726', 'ATCRA72E', '1902AF', ...FORD_RESTORE], name);
      continue;
    }
    const entries = await scan;
    assert.equal(entries.length, 22, name);
    assert.deepEqual(entries[5], { ...FORD[5], present: false, notRead: true, codes: [], error: notRead }, name);
    // The module before it was read as ever, and so are those after it.
    assert.deepEqual(entries[2].codes, [{ code: 'C0035', ftb: 0x1C, status: 0x20 }], name);
    assert.deepEqual(progress.at(-1), [21, 22, ''], name);
    assert.deepEqual(t.sent.map(([c]) => c).slice(-2), FORD_RESTORE, name);
  }
});

test('clearing one module', async () => {
  const BCM = FORD[5];
  const cases = [
    ['confirmed', ['72E 01 54 AA AA AA AA AA AA'], null, ['14FFFFFF/1500']],
    ['refused with an unknown code', ['72E 03 7F 14 72 AA AA AA AA'], 'Body control refused to clear: error 72', ['14FFFFFF/1500']],
    ['refused for security', ['72E 03 7F 14 33 AA AA AA AA'],
      'Body control refused to clear: The module needs a security unlock to read codes.', ['14FFFFFF/1500']],
    ['pending, then confirmed', (n) => (n === 1 ? ['72E 03 7F 14 78 AA AA AA AA'] : ['72E 01 54 AA AA AA AA AA AA']), null,
      ['14FFFFFF/1500', '14FFFFFF/4000']],
    ['pending, then nothing more', (n) => (n === 1 ? ['72E 03 7F 14 78 AA AA AA AA'] : ['NO DATA']), "Body control didn't answer.",
      ['14FFFFFF/1500', '14FFFFFF/4000']],
    ['not at all', ['NO DATA'], "Body control didn't answer.", ['14FFFFFF/1500']],
  ];
  for (const [name, reply, message, cmds] of cases) {
    const t = udsAdapter({ '726:14FFFFFF': reply });
    const s = session(t);
    if (message) await assert.rejects(clearModule(s, 'ford', BCM), { message }, name);
    else assert.equal(await clearModule(s, 'ford', BCM), undefined, name);
    assert.deepEqual(t.sent.map(([c, ms]) => `${c}/${ms}`),
      ['ATSH726/1000', 'ATCRA72E/1000', ...cmds, 'ATCRA/1000', 'ATSH7DF/1000'], name);
  }

  const t = udsAdapter({ '12:14FFFFFF': ['612 F1 01 54 AA AA AA AA AA'] });
  assert.equal(await clearModule(session(t), 'bmw', { ...BMW[2], present: true, codes: [] }), undefined);
  assert.deepEqual(t.sent.map(([c]) => c), ['ATSH6F1', 'ATCEA12', 'ATCRA612', '14FFFFFF', ...BMW_RESTORE]);
});
