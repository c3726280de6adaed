// One table of odd adapter replies, run against every reader of the session: another request's
// answer, a reply of another service, an adapter error line, a reply cut off before its prompt
// (the loader's own sentence for it), a message that lost its later frames, a whole answer whose
// prompt came late (handed over without it), and an adapter that answered its last command again
// (as an ELM327 does on a lone carriage return). Each reply fails the one request it came for,
// and that request alone: every reader keeps what the others answered, says what failed and why,
// and never sends an empty command.
import test from 'node:test';
import assert from 'node:assert/strict';
import { Session } from '../../web/js/elm.js';
import { FORD } from '../../web/js/uds.js';

const OTHER = 'The answer that came back was for another request, so it was not used. Try again.';
const DATA_ERROR = "The car's answer was damaged on the way, so it was not used. Try again.";
const CUT = 'Only part of the answer came before the time ran out, so it was not used. Try again.';
const SHORT = "Only part of the car's answer came through, so it was not used. Try again.";
const CUT_SHORT = "The module's answer was cut short, so its codes could not all be read. Try the scan again.";
const BCM_LATE = "Body control didn't answer in time, so its codes were not read. Try the scan again.";
const VIN = 'WVWZZZ1KZ8W000001';

const lines = (...l) => l.join('\r') + '\r\r>';

// The replies, each given what the reader's request would have had: `answer` (the car's own
// reply text) and `short` (that answer's first frame alone, its prompt after it).
const ROWS = [
  { id: 'other', name: "another request's answer", reply: () => lines('7E8 04 41 31 00 32 AA AA AA'), sentence: OTHER },
  { id: 'service', name: 'a reply of another service (61 A6)', reply: () => lines('7EA 06 61 A6 00 00 EA 5D'), sentence: OTHER },
  { id: 'error', name: 'an adapter error line (DATA ERROR)', reply: () => lines('DATA ERROR'), sentence: DATA_ERROR },
  { id: 'cut', name: 'a reply cut off before its prompt', reply: () => new Error(CUT), sentence: CUT, timed: true },
  { id: 'short', name: 'a message whose later frames were lost', reply: (r) => r.short, sentence: SHORT },
  { id: 'late', name: 'a whole answer whose prompt came late', reply: (r) => r.answer.replace(/>$/, ''), sentence: CUT, timed: true },
  { id: 'repeat', name: "the adapter answering its last command again", reply: (r) => r.previous, sentence: OTHER },
];

// A car behind an adapter: `script` maps a command (or, once a module header is set with ATSH,
// "header:command") to its reply text. `target`'s reply is the row's instead.
function adapter(script, target, row) {
  let header = '7DF';
  let previous = '';
  const sent = [];
  return {
    sent,
    async send(cmd) {
      sent.push(cmd);
      await new Promise((r) => setTimeout(r, 0));
      if (cmd.startsWith('ATSH')) header = cmd.slice(4);
      const key = header === '7DF' ? cmd : `${header}:${cmd}`;
      const answer = script[key] ?? (cmd.startsWith('AT') ? lines('OK') : lines('NO DATA'));
      let reply = answer;
      if (key === target) {
        const first = answer.split('\r')[0];
        reply = row.reply({ answer, previous, short: lines(first) });
      }
      if (reply instanceof Error) throw reply;
      previous = reply;
      return reply;
    },
    async close() {},
  };
}

const values = (m) => Object.fromEntries([...m].map(([pid, v]) => [pid.toString(16).toUpperCase(), v.value]));

// Answers of a CAN car: engine 7E8.
const LIVE = {
  '010C': lines('7E8 04 41 0C 1A F8 AA AA AA'),
  '010D': lines('7E8 03 41 0D 3C AA AA AA AA'),
  '0105': lines('7E8 03 41 05 7B AA AA AA AA'),
  // The particulate filter's temperatures need two frames.
  '017C': lines('7E8 10 0B 41 7C 03 0F 0A 11', '7E8 21 94 00 00 00 00 AA AA'),
  '010C0D057C': lines('7E8 10 12 41 0C 1A F8 0D 3C', '7E8 21 05 7B 7C 03 0F 0A 11', '7E8 22 94 00 00 00 00 AA AA'),
};
const LIVE_ALL = { C: 1726, D: 60, 5: 83, '7C': 345 };
// Each list in two frames, so that its first can come alone.
const CODES = {
  '03': lines('7E8 10 0A 43 04 01 33 04 20', '7E8 21 07 00 03 00 AA AA AA'),
  '07': lines('7E8 10 08 47 03 01 71 01 72', '7E8 21 01 74 AA AA AA AA AA'),
  '0A': lines('7E8 10 08 4A 03 04 20 04 30', '7E8 21 01 33 AA AA AA AA AA'),
};
const CODE_LISTS = { stored: ['P0133', 'P0420', 'P0700', 'P0300'], pending: ['P0171', 'P0172', 'P0174'], permanent: ['P0420', 'P0430', 'P0133'] };
const CODE_KINDS = [['stored', '03'], ['pending', '07'], ['permanent', '0A']];
const FREEZE = {
  '020200': lines('7E8 10 08 42 02 00 01 33 AA', '7E8 21 AA AA AA AA AA AA AA'),
  '020000': lines('7E8 07 42 00 00 18 00 00 00'),
  '020400': lines('7E8 04 42 04 00 80 AA AA AA'),
  '020500': lines('7E8 10 08 42 05 00 7B AA AA', '7E8 21 AA AA AA AA AA AA AA'),
};
// A frame whose first page announces the next, which holds the distance with the light on.
const FREEZE_PAGES = {
  ...FREEZE,
  '020000': lines('7E8 07 42 00 00 18 00 00 01'),
  '022000': lines('7E8 10 08 42 20 00 80 00 00', '7E8 21 00 AA AA AA AA AA AA'),
  '022100': lines('7E8 05 42 21 00 00 0A AA AA'),
};
const MODE6 = {
  // Sent in two frames here, so that its first can come alone.
  '0600': lines('7E8 10 07 46 00 C0 00 00 00', '7E8 21 00 AA AA AA AA AA AA'),
  '0601': lines('7E8 10 0A 46 01 01 0B 02 BC', '7E8 21 00 64 03 E8 AA AA AA'),
  '0602': lines('7E8 10 0A 46 02 01 0B 01 F4', '7E8 21 00 64 03 E8 AA AA AA'),
};
const hexOf = (text) => [...text].map((c) => c.charCodeAt(0).toString(16).toUpperCase().padStart(2, '0'));
const vinBytes = hexOf(VIN);
const calBytes = hexOf('KK31-12A650-DB\0\0');
const MODE9 = {
  '0902': lines(`7E8 10 14 49 02 01 ${vinBytes.slice(0, 3).join(' ')}`, `7E8 21 ${vinBytes.slice(3, 10).join(' ')}`, `7E8 22 ${vinBytes.slice(10, 17).join(' ')}`),
  '0904': lines(`7E8 10 13 49 04 01 ${calBytes.slice(0, 3).join(' ')}`, `7E8 21 ${calBytes.slice(3, 10).join(' ')}`, `7E8 22 ${calBytes.slice(10, 16).join(' ')} AA`),
  '0906': lines('7E8 07 49 06 01 6B 1E C2 0F'),
  '090A': lines('NO DATA'),
};

// What a request for the target should have led to, when the reader fails as a whole.
const failsWith = (row) => ({ error: row.sentence });

const READERS = [
  {
    name: 'a live read, one PID a request',
    script: LIVE,
    target: '017C',
    run: (s) => { s.multiOk = false; return s.readPids([0x0c, 0x0d, 0x7c]); },
    // The other readings are kept and live reading goes on; the filter's temperature sits out.
    check: (got, row, s) => {
      assert.deepEqual(values(got.value), { C: 1726, D: 60 });
      assert.equal(s.quiet.has(0x7c), true);
    },
  },
  {
    name: 'a live read, six PIDs a request',
    script: LIVE,
    target: '010C0D057C',
    run: (s) => s.readPids([0x0c, 0x0d, 0x05, 0x7c]),
    check: (got, row, s, sent) => {
      if (row.timed) {
        // Each PID asked alone would wait as long: none is, and the read of nothing fails.
        assert.deepEqual(got, failsWith(row));
        assert.deepEqual(sent.filter((c) => c.startsWith('01')), ['010C0D057C']);
        return;
      }
      // Asked alone, each answers: the group's reply was the cause, not grouping, unless the
      // group's own answer lost frames.
      assert.deepEqual(values(got.value), LIVE_ALL);
      assert.equal(s.multiOk, row.id !== 'short');
    },
  },
  {
    // The emulator's car: the three asked together get NO DATA, then each alone.
    name: 'the first reads of fuel type, odometer and distance since the clear',
    script: {
      '0151A631': lines('NO DATA'),
      '0151': lines('7E8 03 41 51 01 AA AA AA AA'),
      '01A6': lines('7E8 10 08 41 A6 00 01 86 A0', '7E8 21 AA AA AA AA AA AA AA'),
      '0131': lines('7E8 04 41 31 00 32 AA AA AA'),
    },
    target: '01A6',
    run: (s) => s.readPids([0x51, 0xa6, 0x31]),
    check: (got) => assert.deepEqual(values(got.value), { 51: 1, 31: 50 }),
  },
  // Each list is a read of its own: the one that met the reply is not read, never a list of
  // none, however much of it came; the others are kept.
  ...CODE_KINDS.map(([kind, cmd]) => ({
    name: `the fault codes: the ${kind} list (${cmd})`,
    script: CODES,
    target: cmd,
    run: (s) => s.readDtcs(),
    check: (got, row) => {
      const lists = Object.fromEntries(CODE_KINDS.map(([k]) => [k, got.value[k].map((c) => c.code)]));
      assert.deepEqual(lists, { ...CODE_LISTS, [kind]: [] });
      assert.deepEqual(got.value.failed, { [kind]: row.sentence });
      assert.deepEqual([got.value.unanswered, got.value.ecus], [[], ['7E8']]);
    },
  })),
  {
    name: 'the freeze frame: the code that stored it',
    script: FREEZE,
    target: '020200',
    run: (s) => s.readFreezeFrame(),
    check: (got, row) => assert.deepEqual(got, failsWith(row)),
  },
  {
    name: 'the freeze frame: one of its values',
    script: FREEZE,
    target: '020500',
    run: (s) => s.readFreezeFrame(),
    check: (got, row) => {
      const [frame, ...more] = got.value;
      assert.deepEqual(more, []);
      assert.deepEqual([frame.code, frame.ecu, [...frame.values.keys()], frame.failed], ['P0133', '7E8', [0x04], row.sentence]);
    },
  },
  {
    name: 'the freeze frame: a later page of what it holds',
    script: FREEZE_PAGES,
    target: '022000',
    run: (s) => s.readFreezeFrame(),
    check: (got, row) => {
      const [frame, ...more] = got.value;
      assert.deepEqual(more, []);
      assert.deepEqual([frame.code, [...frame.values.keys()], frame.failed], ['P0133', [0x04, 0x05], row.sentence]);
    },
  },
  {
    name: 'the on-board tests: their support page',
    script: MODE6,
    target: '0600',
    run: (s) => s.readMonitors(),
    check: (got, row) => assert.deepEqual(got, failsWith(row)),
  },
  {
    name: 'the on-board tests: one test',
    script: MODE6,
    target: '0602',
    run: (s) => s.readMonitors(),
    check: (got, row) => {
      assert.deepEqual(got.value.map((r) => [r.ecu, r.mid, r.value]), [['7E8', 0x01, 700]]);
      assert.equal(got.value.failed, row.sentence);
    },
  },
  {
    name: 'the vehicle information: the VIN',
    script: MODE9,
    target: '0902',
    run: (s) => s.readVehicleInfo(),
    check: (got, row) => {
      const { vin, calIds, cvns } = got.value;
      assert.deepEqual([vin, calIds.map((c) => c.value), cvns.map((c) => c.value)], [null, ['KK31-12A650-DB'], ['6B1EC20F']]);
      assert.deepEqual(got.value.failed, { vin: row.sentence });
    },
  },
  {
    name: 'the vehicle information: the calibration ids after the VIN',
    script: MODE9,
    target: '0904',
    run: (s) => s.readVehicleInfo(),
    check: (got, row) => {
      const { vin, calIds, cvns } = got.value;
      assert.deepEqual([vin, calIds, cvns.map((c) => c.value)], [VIN, [], ['6B1EC20F']]);
      assert.deepEqual(got.value.failed, { calIds: row.sentence });
    },
  },
  {
    name: 'the Ford module scan: one module',
    script: {
      '760:1902AF': lines('768 07 59 02 FF 40 35 1C 20'),
      '726:1902AF': lines('72E 10 0B 59 02 FF 91 31 11', '72E 21 09 92 34 13 08 AA AA'),
    },
    target: '726:1902AF',
    run: (s) => import('../../web/js/uds.js').then(({ scanModules }) => scanModules(s, 'ford')),
    check: (got, row) => {
      assert.equal(got.value.length, FORD.length);
      const [abs, bcm] = [got.value[2], got.value[5]];
      assert.deepEqual(abs.codes, [{ code: 'C0035', ftb: 0x1c, status: 0x20 }]);
      if (row.id === 'short') {
        // What came of a module's list shows (no whole record here), with the word that it is
        // not all of it.
        assert.deepEqual([bcm.present, bcm.codes, bcm.error], [true, [], CUT_SHORT]);
        return;
      }
      // Not read, never "not fitted": with the reason, and the scan went on to the next module.
      assert.deepEqual({ present: bcm.present, notRead: bcm.notRead, codes: bcm.codes, error: bcm.error },
        { present: false, notRead: true, codes: [], error: row.timed ? BCM_LATE : row.sentence });
    },
  },
  {
    name: 'the warning light (readiness status)',
    script: { '0101': lines('7E8 10 08 41 01 81 07 65 04', '7E8 21 AA AA AA AA AA AA AA') },
    target: '0101',
    run: (s) => s.readStatus(),
    check: (got, row) => assert.deepEqual(got, failsWith(row)),
  },
  {
    name: 'the clear (Mode 04)',
    script: { '04': lines('7E8 10 08 44 AA AA AA AA AA', '7E8 21 AA AA AA AA AA AA AA') },
    target: '04',
    run: (s) => s.clearDtcs(),
    // Asked once, whatever came back.
    check: (got, row, s, sent) => {
      assert.deepEqual(got, failsWith(row));
      assert.equal(sent.filter((c) => c === '04').length, 1);
    },
  },
];

for (const reader of READERS) {
  test(`odd replies to ${reader.name}`, async (t) => {
    for (const row of ROWS) {
      await t.test(row.name, async () => {
        const a = adapter(reader.script, reader.target, row);
        const s = new Session(a);
        s.proto = '6';
        // A voltage read first, as the live loop makes: the adapter's last command before the read.
        await s.readVoltage();
        const got = await reader.run(s).then((value) => ({ value }), (e) => ({ error: e.message }));
        await reader.check(got, row, s, a.sent);
        assert.ok(a.sent.every((c) => c.trim() !== ''), 'an empty command was sent');
        // The request that met the reply is in the adapter log, and one whose time ran out says so.
        const [cmd, header] = reader.target.split(':').reverse();
        const from = header ? s.log.findIndex((e) => e.cmd === `ATSH${header}`) : 0;
        const entry = s.log.slice(from).find((e) => e.cmd === cmd);
        assert.ok(entry, `${cmd} is in the log`);
        if (row.timed) assert.equal(entry.failed, CUT);
      });
    }
  });
}
