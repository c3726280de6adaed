// The adapter session: one ELM327/STN conversation at a time, its start-up, the
// parser that turns an adapter's text reply into one message per ECU, and the
// session's reads of the OBD services. What the answers mean (the PID table, the
// bitmaps, the service decoders) is obd.js's, which knows nothing of the session.
import {
  PIDS, decodePid, splitMulti, bitmapPids,
  freezeCode, parseDtcs, parseStatus, joinMode9, parseVin, parseStrings, parseCvns, parseMonitors,
} from './obd.js';
import { adapterLost } from './native.js';

export const PROTOCOLS = {
  1: 'SAE J1850 PWM',
  2: 'SAE J1850 VPW',
  3: 'ISO 9141-2',
  4: 'ISO 14230-4 KWP (slow)',
  5: 'ISO 14230-4 KWP (fast)',
  6: 'CAN 11-bit 500k',
  7: 'CAN 29-bit 500k',
  8: 'CAN 11-bit 250k',
  9: 'CAN 29-bit 250k',
  A: 'SAE J1939 CAN',
};

// Adapter error lines, tried in this order; each pattern is sought anywhere in the upper-cased line.
const ERRORS = [
  [/UNABLE TO CONNECT/, "The adapter couldn't talk to the car. Check the ignition is on."],
  [/BUS INIT:?\s*\.*\s*ERROR/, "The adapter couldn't start talking to the car. Turn the ignition off and on, then try again."],
  [/CAN ERROR/, "The car's network didn't respond as expected. Check the adapter is pushed fully into the socket."],
  [/BUS ERROR|BUS BUSY/, 'The car network is busy or noisy. Try again.'],
  [/LV RESET|LP ALERT/, 'The adapter reset because the voltage dropped.'],
  [/BUFFER FULL/, 'The adapter was overloaded. Try again.'],
];

const ECU_NAMES = {
  '7E8': 'Engine',
  '7E9': 'Transmission',
  '7EA': 'ECU 3',
  '7EB': 'ECU 4',
  '7EC': 'Hybrid / battery',
  '7ED': 'ECU 6',
  '7EE': 'ECU 7',
  '7EF': 'ECU 8',
  10: 'Engine',
  11: 'Engine 2',
  18: 'Transmission',
  19: 'Transmission 2',
  28: 'ABS',
  40: 'Body',
  F1: 'Tester',
};

const MSG = {
  refused: (cmd) => `The adapter refused a setup command (${cmd}). It may be a faulty clone.`,
  noAnswer: "The car didn't answer. Check the ignition is on (engine running is best).",
  refusedClear: 'The car refused to clear the codes. Turn the engine off (ignition on) and try again.',
  noClearAnswer: "The car didn't answer the request to clear the codes. Check the ignition is on (engine off) and try again.",
  interrupted: 'The adapter broke off before the car answered. Try again.',
  otherAnswer: 'The answer that came back was for another request, so it was not used. Try again.',
  noCodeAnswer: "The car didn't answer the request for its fault codes. Check the ignition is on, then press Scan again.",
};

// How many request bytes after the service byte a positive answer repeats: the PID and frame
// of Mode 02, the test id of Mode 06, the info type of Mode 09, a UDS sub-function or DID.
const ECHOED = { 0x02: 2, 0x06: 1, 0x09: 1, 0x10: 1, 0x19: 1, 0x22: 2 };

const SPACED = /^[0-9A-F]{2,3}( [0-9A-F]{2})+$/;
const UNSPACED = /^[0-9A-F]{5,}$/;

export function hex(n) {
  return n.toString(16).toUpperCase().padStart(2, '0');
}

// Whether a message answers the request `cmd` (hex text): the service plus 0x40 with the request's
// own PID, test id, info type, sub-function or DID, or a refusal (7F) of that service. Mode 01
// answers a request for several PIDs with any of them first.
function answers(cmd, data) {
  const req = [];
  for (let i = 0; i + 1 < cmd.length; i += 2) req.push(parseInt(cmd.slice(i, i + 2), 16));
  const sid = req[0];
  if (!data || !data.length) return false;
  if (data[0] === 0x7F) return data[1] === sid;
  if (data[0] !== sid + 0x40) return false;
  if (sid === 0x01) return req.slice(1).includes(data[1]);
  return req.slice(1, 1 + (ECHOED[sid] ?? 0)).every((b, i) => data[1 + i] === b);
}

// The messages of a parsed reply that answer `cmd`. A reply the adapter broke off (STOPPED, ?)
// or that holds only another request's answer (a late one, an AT command's "OK") is a read that
// failed: taken as this request's answer it would show another reading, list or status as this
// one. A car's own answer is a message, NO DATA or an error line.
function ownAnswer(cmd, reply) {
  if (reply.interrupted) throw new Error(MSG.interrupted);
  const messages = reply.messages.filter((m) => answers(cmd, m.data));
  if (!messages.length && !reply.noData && !reply.error) throw new Error(MSG.otherAnswer);
  return { ...reply, messages };
}

export function ecuName(id) {
  return Object.hasOwn(ECU_NAMES, id) ? ECU_NAMES[id] : `ECU ${id}`;
}

// A frame line as its first token (two or three hex digits) and the byte values
// of the tokens after it; null for any other line.
function tokens(line) {
  let head;
  let i;
  let step;
  if (SPACED.test(line)) {
    head = line[2] === ' ' ? 2 : 3;
    i = head + 1;
    step = 3;
  } else if (UNSPACED.test(line)) {
    head = line.length % 2 ? 3 : 2;
    i = head;
    step = 2;
  } else {
    return null;
  }
  const rest = [];
  for (; i < line.length; i += step) rest.push(nibble(line.charCodeAt(i)) * 16 + nibble(line.charCodeAt(i + 1)));
  return { first: line.slice(0, head), rest };
}

const nibble = (c) => (c <= 57 ? c - 48 : c - 55);

export function parseFrames(raw, proto, opts = {}) {
  const text = String(raw ?? '').replaceAll('>', '').replaceAll('SEARCHING...', '');
  const p = proto == null ? '' : String(proto);
  const can = /^[6-9]$/.test(p);
  const ext29 = p === '7' || p === '9';
  const frames = [];
  let error = null;
  let noData = false;
  let interrupted = false;
  for (const rawLine of text.split(/[\r\n]+/)) {
    const line = rawLine.trim().toUpperCase();
    if (!line) continue;
    // A line of hex tokens can hold neither "NO DATA" nor an error text, so it is tried first.
    const tk = tokens(line);
    if (!tk) {
      if (line.startsWith('NO DATA')) noData = true;
      // The adapter's words for a request it broke off or did not take.
      else if (line === 'STOPPED' || line === '?') interrupted = true;
      else { const err = ERRORS.find(([re]) => re.test(line)); if (err) error = err[1]; }
      continue;
    }
    const { first, rest } = tk;
    if (first.length === 3) {
      if (opts?.ext && rest[0] === 0xf1) rest.shift();
      frames.push({ ecu: first, bytes: rest, can: true });
    } else if (ext29 && rest.length > 3) {
      // Header: priority, format, target, source.
      frames.push({ ecu: hex(rest[2]), bytes: rest.slice(3), can: true });
    } else if (!can && rest.length > 3) {
      // Header: priority, target, source; the last byte is the checksum.
      frames.push({ ecu: hex(rest[1]), bytes: rest.slice(2, -1), can: false });
    }
  }
  return { messages: reassemble(frames), error, noData, interrupted };
}

// ISO 15765-2: single frames stand alone; a first frame opens its ECU's message
// and consecutive frames of that ECU extend it, so interleaved ECUs stay apart.
function reassemble(frames) {
  const messages = [];
  const open = new Map();
  const firsts = [];
  for (const f of frames) {
    if (!f.can) { messages.push({ ecu: f.ecu, data: f.bytes }); continue; }
    const b = f.bytes;
    if (!b.length) continue;
    const pci = b[0] >> 4;
    if (pci === 0) {
      messages.push({ ecu: f.ecu, data: b.slice(1, 1 + (b[0] & 0x0f)) });
    } else if (pci === 1) {
      const msg = { ecu: f.ecu, data: b.slice(2) };
      messages.push(msg);
      open.set(f.ecu, msg);
      firsts.push([msg, (b[0] & 0x0f) * 256 + (b[1] ?? 0)]);
    } else if (pci === 2) {
      const msg = open.get(f.ecu);
      if (msg) for (let i = 1; i < b.length; i++) msg.data.push(b[i]);
    }
  }
  for (const [msg, len] of firsts) {
    if (len && msg.data.length > len) msg.data.length = len;
    // Frames lost on the way: kept as far as they got, marked (not enumerable) for
    // readers that must not take a part for the whole, such as the module scan.
    else if (msg.data.length < len) Object.defineProperty(msg, 'short', { value: true });
  }
  return messages;
}

// A PID that answered in no form sits out 1, 2, 4 ... and at most this many reads.
const QUIET_MAX = 32;

// Whether a read asks for the PID; a quiet PID's turn to sit out is used up here.
function due(s, pid) {
  const q = s.quiet.get(pid);
  if (!q || q.skip === 0) return true;
  q.skip -= 1;
  return false;
}

function heardFrom(s, pid, heard) {
  if (heard) {
    s.quiet.delete(pid);
    return;
  }
  const next = Math.min(QUIET_MAX, 2 * (s.quiet.get(pid)?.next ?? 0) || 1);
  s.quiet.set(pid, { skip: next, next });
}

const begins = (data, ...head) => head.every((b, i) => data[i] === b);

// A reply that holds an adapter error line (CAN ERROR, UNABLE TO CONNECT...) and no message at
// all: the request never reached an answer, so the read fails with the error's sentence.
function failedRead(reply) {
  if (reply.error && !reply.messages.length) throw new Error(reply.error);
}

// Every read goes through the queue, so a transport failure rejects the whole read
// and nothing partial is delivered.
export class Session {
  constructor(transport) {
    this.t = transport;
    this.queue = Promise.resolve();
    this.proto = null;
    this.ident = '';
    this.voltage = null;
    this.ecus = [];
    this.supported = new Set();
    this.multiOk = true;
    // PID -> { skip, next }: a PID that answered in no form sits out its next `skip` reads.
    this.quiet = new Map();
    this.log = [];
  }

  get isCan() {
    return /^[6-9]$/.test(String(this.proto));
  }

  get protocolName() {
    return this.proto != null && Object.hasOwn(PROTOCOLS, this.proto) ? PROTOCOLS[this.proto] : 'Unknown';
  }

  async send(cmd, timeout) {
    const reply = await this.t.send(cmd, timeout);
    this.log.push({ at: Date.now(), cmd, reply });
    // Trimmed in steps of 100 so a long poll does not shift the array on every command.
    if (this.log.length > 400) this.log.splice(0, 100);
    return reply;
  }

  // Chains work behind everything queued so far; a failure reaches its caller but never stalls the queue.
  #enqueue(work) {
    const run = this.queue.then(work);
    this.queue = run.catch(() => {});
    return run;
  }

  raw(cmd, timeout = 4000) {
    return this.#enqueue(() => this.send(cmd, timeout));
  }

  async request(cmd, timeout = 4000) {
    const reply = await this.raw(cmd, timeout);
    return parseFrames(reply, this.proto);
  }

  // A request whose reply keeps only the messages that answer it (see ownAnswer).
  async ask(cmd, timeout = 4000) {
    return ownAnswer(cmd, await this.request(cmd, timeout));
  }

  exclusive(fn) {
    const io = {
      raw: (cmd, timeout = 4000) => this.send(cmd, timeout),
      request: async (cmd, timeout = 4000, ext = false) => parseFrames(await this.send(cmd, timeout), this.proto, { ext }),
      ask: async (cmd, timeout = 4000, ext = false) => ownAnswer(cmd, await io.request(cmd, timeout, ext)),
    };
    return this.#enqueue(() => fn(io));
  }

  async init(step = () => {}) {
    const setup = async (cmd, checked) => {
      const reply = await this.raw(cmd, 1500);
      if (checked && !String(reply).includes('OK')) throw new Error(MSG.refused(cmd));
      return reply;
    };
    step('reset', 'Waking the adapter');
    // A clone may go quiet or print garbage while it resets, so a failed reset is passed
    // over; an adapter that is gone (its socket closed, its port unplugged) ends here.
    try { await this.raw('ATZ', 3000); } catch (e) { if (adapterLost(e)) throw e; }
    await setup('ATE0', true);
    await setup('ATL0', false);
    await setup('ATS1', false);
    await setup('ATH1', true);
    await setup('ATAT1', false);
    await setup('ATSP0', true);
    this.ident = String(await setup('ATI', false)).replace(/[>\r\n]+/g, ' ').trim();

    step('search', 'Finding how your car talks');
    const search = parseFrames(await this.raw('0100', 15000), null);
    if (search.error) throw new Error(search.error);
    this.proto = protoFromDpn(await setup('ATDPN', false));

    const again = parseFrames(await this.raw('0100', 6000), this.proto);
    if (again.error) throw new Error(again.error);
    const first = again.messages.filter((m) => m.data[0] === 0x41 && m.data[1] === 0x00);
    if (!first.length) throw new Error(MSG.noAnswer);
    this.ecus = [...new Set(first.map((m) => m.ecu))];

    step('pids', 'Reading what your car supports');
    await this.loadSupported(first);
    await this.readVoltage();
    step('done', 'Connected');
  }

  async loadSupported(first) {
    this.supported = new Set();
    let base = 0x00;
    let page = first;
    for (;;) {
      let more = false;
      for (const m of page) {
        if (m.data[0] !== 0x41 || m.data[1] !== base) continue;
        for (const pid of bitmapPids(base, m.data.slice(2, 6))) this.supported.add(pid);
        if ((m.data[5] ?? 0) & 1) more = true;
      }
      // Page E0 is never asked for: C0 is the last page this system reads.
      if (!more || base >= 0xc0) return;
      base += 0x20;
      const reply = await this.request('01' + hex(base), 4000);
      if (!reply.messages.length) return;
      page = reply.messages;
    }
  }

  // No reading this time is no failure; a link that is gone is, so that whoever reads the
  // voltage learns of it at once.
  async readVoltage() {
    let reply = '';
    try {
      reply = await this.raw('ATRV', 1500);
    } catch (e) {
      this.voltage = null;
      if (adapterLost(e)) throw e;
    }
    const m = /(\d+(\.\d+)?)\s*V/i.exec(String(reply ?? ''));
    this.voltage = m ? Number(m[1]) : null;
    return this.voltage;
  }

  // ---- Live reads ----

  livePids() {
    return [...this.supported].filter((p) => PIDS.has(p) && p % 0x20 !== 0 && p !== 0x01 && p !== 0x02);
  }

  // Six PIDs a request on CAN. The PIDs that a grouped answer left out (NO DATA, a
  // refusal, only the first PID, only what fits one frame) are asked alone in the
  // same read; when one answers alone, grouping is what loses readings, so this
  // session asks one PID a request from then on. A PID that answers in no form sits
  // out a growing number of reads: a car that lists PIDs it never answers costs no
  // request for them on every cycle, and a car that falls silent is heard again.
  async readPids(pids) {
    const wanted = pids.filter((p) => PIDS.has(p) && due(this, p));
    const out = new Map();
    const heard = new Set();
    // One request; true when the car answered it without one PID (a refusal such as 7F 01 12).
    const ask = async (group) => {
      const reply = await this.ask('01' + group.map((p) => hex(p)).join(''), 2500);
      if (reply.error) throw new Error(reply.error);
      const found = new Map();
      for (const m of reply.messages) {
        for (const [pid, d] of splitMulti(m.data)) if (group.includes(pid) && !found.has(pid)) found.set(pid, d);
      }
      for (const [pid, d] of found) {
        heard.add(pid);
        const v = decodePid(pid, d);
        if (v !== null && !out.has(pid)) out.set(pid, v);
      }
      return reply.messages.length > 0 && !found.size;
    };
    for (let i = 0; i < wanted.length;) {
      const size = this.isCan && this.multiOk ? 6 : 1;
      const group = wanted.slice(i, i + size);
      i += size;
      const refused = await ask(group);
      if (group.length === 1) continue;
      if (refused) this.multiOk = false;
      for (const p of group.filter((x) => !heard.has(x))) {
        await ask([p]);
        if (heard.has(p)) this.multiOk = false;
      }
    }
    for (const p of wanted) heardFrom(this, p, heard.has(p));
    return out;
  }

  // ---- The other OBD services ----

  // `ecus`: the computers that answered any of the three reads, with codes or without;
  // `unanswered`: the lists no computer answered (NO DATA, a refusal), which are no empty lists.
  // A car that answered none of the three has given no list at all: the read fails.
  async readDtcs(onStep = () => {}) {
    const lists = { unanswered: [] };
    const answered = new Set();
    for (const [key, cmd, answer] of [['stored', '03', 0x43], ['pending', '07', 0x47], ['permanent', '0A', 0x4A]]) {
      onStep(key);
      const reply = await this.ask(cmd, 5000);
      if (reply.error) throw new Error(reply.error);
      const list = [];
      const own = reply.messages.filter((m) => m.data[0] === answer);
      for (const m of own) {
        answered.add(m.ecu);
        for (const code of parseDtcs(m.data, this.isCan)) {
          if (!list.some((x) => x.code === code && x.ecu === m.ecu)) list.push({ code, ecu: m.ecu });
        }
      }
      if (!own.length) lists.unanswered.push(key);
      lists[key] = list;
    }
    if (!answered.size) throw Object.assign(new Error(MSG.noCodeAnswer), { noAnswer: true });
    lists.ecus = [...answered];
    return lists;
  }

  // Null when the car answered without a status (NO DATA, a refusal); an adapter error in place
  // of any answer is a read that failed, and rejects with its sentence.
  async readStatus() {
    const reply = await this.ask('0101', 3000);
    const byEcu = reply.messages
      .filter((m) => begins(m.data, 0x41, 0x01) && m.data.length >= 6)
      .map((m) => ({ ecu: m.ecu, ...parseStatus(m.data.slice(2, 6)) }));
    failedRead(reply);
    if (!byEcu.length) return null;
    const main = byEcu.find((e) => e.monitors.length) ?? byEcu[0];
    return {
      ...main,
      mil: byEcu.some((e) => e.mil),
      dtcCount: byEcu.reduce((n, e) => n + e.dtcCount, 0),
      byEcu,
    };
  }

  // Frame 0 of every computer that names a code in 02 02: the engine and the gearbox may
  // both hold one, and answer in no fixed order. Each request goes to all of them at once, and
  // each frame takes its bitmaps and values from its own computer's answers only.
  async readFreezeFrame() {
    const codes = new Map(); // computer -> the code that stored its frame
    const head = await this.ask('020200', 3000);
    for (const m of head.messages) {
      const code = freezeCode(m.data);
      if (code && !codes.has(m.ecu)) codes.set(m.ecu, code);
    }
    // An adapter error in place of an answer is a read that failed, not a car without a frame.
    failedRead(head);
    const own = (reply, ecu, ...lead) => reply.messages.find((m) => m.ecu === ecu && begins(m.data, ...lead));
    const pids = new Map([...codes.keys()].map((ecu) => [ecu, []]));
    let asking = [...codes.keys()];
    for (let base = 0x00; asking.length; base += 0x20) {
      const reply = await this.ask(`02${hex(base)}00`, 3000);
      const next = [];
      for (const ecu of asking) {
        const m = own(reply, ecu, 0x42, base);
        if (!m) continue;
        pids.get(ecu).push(...bitmapPids(base, m.data.slice(3, 7)));
        if ((m.data[6] & 1) && base < 0xC0) next.push(ecu);
      }
      asking = next;
    }
    const frames = [...codes].map(([ecu, code]) => ({ code, ecu, values: new Map() }));
    const wanted = [...new Set([...pids.values()].flat())]
      .filter((pid) => PIDS.has(pid) && pid % 0x20 !== 0 && pid > 0x02)
      .sort((a, b) => a - b);
    for (const pid of wanted) {
      const reply = await this.ask(`02${hex(pid)}00`, 2500);
      for (const f of frames) {
        if (!pids.get(f.ecu).includes(pid)) continue;
        const m = own(reply, f.ecu, 0x42, pid);
        const v = m && decodePid(pid, m.data.slice(3));
        if (v) f.values.set(pid, v);
      }
    }
    return frames;
  }

  async clearDtcs() {
    const reply = await this.ask('04', 8000);
    if (reply.error) throw new Error(reply.error);
    // Silence is not a refusal: the car may never have heard the request.
    if (!reply.messages.length) throw new Error(MSG.noClearAnswer);
    if (!reply.messages.some((m) => m.data[0] === 0x44)) throw new Error(MSG.refusedClear);
  }

  async readVehicleInfo() {
    const byType = {};
    for (const type of [0x02, 0x04, 0x06, 0x0A]) {
      const reply = await this.ask(`09${hex(type)}`, 5000);
      // A VIN that could not be asked for is not a VIN the car doesn't have.
      if (type === 0x02) failedRead(reply);
      const groups = new Map();
      for (const m of reply.messages) {
        if (!begins(m.data, 0x49, type)) continue;
        if (!groups.has(m.ecu)) groups.set(m.ecu, []);
        groups.get(m.ecu).push(m.data);
      }
      byType[type] = [...groups].map(([ecu, msgs]) => ({ ecu, bytes: joinMode9(msgs, this.isCan, type) }));
    }
    const texts = (type, parse) => byType[type].flatMap(({ ecu, bytes }) => parse(bytes).map((value) => ({ ecu, value })));
    return {
      vin: byType[0x02].map(({ bytes }) => parseVin(bytes)).find((v) => v !== null) ?? null,
      calIds: texts(0x04, (b) => parseStrings(b, 16)),
      cvns: texts(0x06, parseCvns),
      ecuNames: texts(0x0A, (b) => parseStrings(b, 20)),
    };
  }

  async readMonitors() {
    // Each computer's own support pages are followed to their end: an engine with one
    // computer per cylinder bank has a list on each, and a computer whose first page only
    // announces the next still has tests there. Every test that any computer supports is
    // asked once; each record keeps the computer that sent it.
    const mids = new Set();
    let following = null; // the computers whose last page announced the next; null on page 00
    for (let base = 0x00; base < 0xE0; base += 0x20) {
      const reply = await this.ask(`06${hex(base)}`, 3000);
      // The first page failing with an adapter error is no answer at all: a failed read.
      if (base === 0x00) failedRead(reply);
      const seen = new Set();
      const next = new Set();
      const page = [];
      for (const m of reply.messages) {
        if (!begins(m.data, 0x46, base) || seen.has(m.ecu) || (following && !following.has(m.ecu))) continue;
        seen.add(m.ecu);
        page.push(...bitmapPids(base, m.data.slice(2, 6)));
        if (m.data[5] & 1) next.add(m.ecu);
      }
      for (const mid of page.sort((x, y) => x - y)) if (mid % 0x20 !== 0) mids.add(mid);
      if (!next.size) break;
      following = next;
    }
    const records = [];
    for (const mid of mids) {
      const reply = await this.ask(`06${hex(mid)}`, 3000);
      for (const m of reply.messages) {
        if (m.data[0] !== 0x46) continue;
        for (const r of parseMonitors(m.data)) if (r.mid === mid) records.push({ ecu: m.ecu, ...r });
      }
    }
    return records;
  }
}

// "A6" (found by the automatic search) and "6" both mean protocol 6.
function protoFromDpn(reply) {
  const s = String(reply ?? '').replace(/[^0-9A-C]/gi, '').replace(/^a/i, '');
  return s ? s.slice(-1).toUpperCase() : null;
}
