// The adapter session: one ELM327/STN conversation at a time, its start-up, the
// parser that turns an adapter's text reply into one message per ECU, and the
// session's reads of the OBD services. What the answers mean (the PID table, the
// bitmaps, the service decoders) is obd.js's, which knows nothing of the session.
import {
  PIDS, decodePid, splitMulti, bitmapPids,
  freezeCode, parseDtcs, parseStatus, joinMode9, parseVin, parseStrings, parseCvns, parseMonitors,
} from './obd.js';
import { adapterLost, timedOut, CUT_REPLY } from './native.js';
import { errText } from './ui.js';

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
  // The rest of the adapter's own error lines: each is a read that failed, never an answer.
  [/DATA ERROR/, "The car's answer was damaged on the way, so it was not used. Try again."],
  [/RX ERROR/, "The adapter couldn't make out the car's answer, so it was not used. Try again."],
  [/FB ERROR/, "The adapter couldn't send on the car's network. Check the adapter is pushed fully into the socket."],
  [/ACT ALERT/, 'The adapter saw no activity on the car\'s network and is going to sleep. Check the ignition is on.'],
  [/^ERR\d\d$/, 'The adapter reported an internal error. Try again.'],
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
  // A reply without its prompt: the loader's own sentence for it.
  cut: CUT_REPLY,
  short: "Only part of the car's answer came through, so it was not used. Try again.",
  badCommand: 'Invalid adapter command.',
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

// The messages of a parsed reply that answer `cmd`. A reply the adapter broke off (STOPPED, ?),
// an adapter error line in place of any answer, or a reply that holds only another request's
// answer (a late one, an AT command's "OK") is a read that failed: taken as this request's answer
// it would show another reading, list or status as this one. A car's own answer is a message of
// its own or NO DATA; each reader decides what an error line beside its messages costs it.
function ownAnswer(cmd, reply) {
  if (reply.interrupted) throw new Error(MSG.interrupted);
  const messages = reply.messages.filter((m) => answers(cmd, m.data));
  if (!messages.length && reply.error) throw new Error(reply.error);
  if (!messages.length && !reply.noData) throw new Error(MSG.otherAnswer);
  return { ...reply, messages };
}

// A reply of which every message came whole: a list, a VIN or a record set read from a message
// that lost frames on the way would be taken for all there is.
function whole(reply) {
  if (reply.messages.some((m) => m.short)) throw new Error(MSG.short);
  return reply;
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

// The Mode 09 information types and the fields of the vehicle info they fill.
const MODE9_TYPES = [0x02, 0x04, 0x06, 0x0A];
const MODE9_FIELDS = { 0x02: 'vin', 0x04: 'calIds', 0x06: 'cvns', 0x0A: 'ecuNames' };

// Every read goes through the queue. A request whose reply is no answer of its own (no answer in
// time, an error line, another request's answer, frames lost) fails the read it belongs to: the
// whole read where the read is one list or value (the warning light, a clear), only that part
// where the read is made of parts (a live reading, a code list, a Mode 09 type, a test, a module).
// A link that is gone fails every read at once.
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

  // A command that got no answer is logged too, with the reason (`failed`): after a slow car the
  // log must show what was asked and not answered, not only what was. A reply whose prompt did
  // not come is only part of the answer, whatever part came.
  async send(cmd, timeout) {
    // An empty command would go out as a lone carriage return, on which an ELM327 repeats its
    // last command: a second clear, a second reset.
    if (!String(cmd ?? '').trim()) throw new Error(MSG.badCommand);
    let reply = '';
    try {
      reply = await this.t.send(cmd, timeout);
      if (!String(reply ?? '').includes('>')) throw new Error(MSG.cut);
    } catch (e) {
      this.#note({ at: Date.now(), cmd, reply: String(reply ?? ''), failed: errText(e) });
      throw e;
    }
    this.#note({ at: Date.now(), cmd, reply });
    return reply;
  }

  #note(entry) {
    this.log.push(entry);
    // Trimmed in steps of 100 so a long poll does not shift the array on every command.
    if (this.log.length > 400) this.log.splice(0, 100);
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

    // The adapter has answered every setup command: a request of the car that runs out of time
    // is the car not answering, not the adapter.
    const ofCar = (p) => p.catch((e) => { throw timedOut(e) ? new Error(MSG.noAnswer) : e; });

    step('search', 'Finding how your car talks');
    const search = parseFrames(await ofCar(this.raw('0100', 15000)), null);
    if (search.error) throw new Error(search.error);
    this.proto = protoFromDpn(await setup('ATDPN', false));

    const again = parseFrames(await ofCar(this.raw('0100', 6000)), this.proto);
    if (again.error) throw new Error(again.error);
    const first = again.messages.filter((m) => m.data[0] === 0x41 && m.data[1] === 0x00);
    if (!first.length) throw new Error(MSG.noAnswer);
    this.ecus = [...new Set(first.map((m) => m.ecu))];

    step('pids', 'Reading what your car supports');
    await ofCar(this.loadSupported(first));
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
  //
  // A request that fails (an adapter error line, a reply that answers none of its PIDs, no
  // answer in time) leaves its own PIDs unanswered and no other: the read keeps every PID that
  // was answered and goes on. The PIDs of a group that failed by its reply are asked alone, as
  // one of them may be the cause; a group whose time ran out is not, since each would wait as
  // long. A message that lost frames on the way gives no PID at all (what came after a lost
  // frame would stand in its place): its PIDs count as left out. Only a read in which nothing
  // answered and something failed fails, with that failure, so a car that stopped answering
  // altogether is still told as such. A link that is gone ends the read at once. The map carries
  // `asked`, how many requests went out (none when every PID sat out its turn).
  async readPids(pids) {
    const wanted = pids.filter((p) => PIDS.has(p) && due(this, p));
    const out = new Map();
    const heard = new Set();
    const failures = [];
    let asked = 0;
    // One request: 'answered', 'refused' (answered without one PID, such as 7F 01 12, or only in
    // messages that lost frames), 'failed' (by its reply) or 'silent' (no answer in time).
    const ask = async (group) => {
      const cmd = '01' + group.map((p) => hex(p)).join('');
      asked += 1;
      let text;
      try {
        text = await this.raw(cmd, 2500);
      } catch (e) {
        if (adapterLost(e)) throw e;
        failures.push(e);
        return 'silent';
      }
      let reply;
      try {
        reply = ownAnswer(cmd, parseFrames(text, this.proto));
      } catch (e) {
        failures.push(e);
        return 'failed';
      }
      const found = new Map();
      for (const m of reply.messages) {
        if (m.short) continue;
        for (const [pid, d] of splitMulti(m.data)) if (group.includes(pid) && !found.has(pid)) found.set(pid, d);
      }
      if (found.size < group.length && reply.messages.some((m) => m.short)) failures.push(new Error(MSG.short));
      for (const [pid, d] of found) {
        heard.add(pid);
        const v = decodePid(pid, d);
        if (v !== null && !out.has(pid)) out.set(pid, v);
      }
      // An error line beside the answers: the PIDs that did not come are a read that failed.
      if (reply.error && found.size < group.length) {
        failures.push(new Error(reply.error));
        return 'failed';
      }
      return reply.messages.length > 0 && !found.size ? 'refused' : 'answered';
    };
    for (let i = 0; i < wanted.length;) {
      const size = this.isCan && this.multiOk ? 6 : 1;
      const group = wanted.slice(i, i + size);
      i += size;
      const outcome = await ask(group);
      if (group.length === 1 || outcome === 'silent') continue;
      if (outcome === 'refused') this.multiOk = false;
      for (const p of group.filter((x) => !heard.has(x))) {
        await ask([p]);
        // A group that failed by its reply says nothing of grouping itself.
        if (outcome !== 'failed' && heard.has(p)) this.multiOk = false;
      }
    }
    for (const p of wanted) heardFrom(this, p, heard.has(p));
    if (!heard.size && failures.length) throw failures[0];
    return Object.defineProperty(out, 'asked', { value: asked });
  }

  // ---- The other OBD services ----

  // `ecus`: the computers that answered any of the three reads, with codes or without;
  // `unanswered`: the lists no computer answered (NO DATA, a refusal), which are no empty lists.
  // Each list is a read of its own: a list whose reply failed (no answer in time, an adapter
  // error line, another request's answer, frames lost) is named in `failed` (list -> the
  // failure's sentence; not enumerable, so the lists read as before) and is no list of none,
  // while the lists that came are kept. A car that answered none of the three has given no list
  // at all: the read fails, with the first failure when one failed; a link that is gone ends it
  // at once.
  async readDtcs(onStep = () => {}) {
    const lists = { unanswered: [] };
    const failed = {};
    const answered = new Set();
    let first = null;
    for (const [key, cmd, answer] of [['stored', '03', 0x43], ['pending', '07', 0x47], ['permanent', '0A', 0x4A]]) {
      onStep(key);
      lists[key] = [];
      let reply;
      try {
        reply = whole(await this.ask(cmd, 5000));
        if (reply.error) throw new Error(reply.error);
      } catch (e) {
        if (adapterLost(e)) throw e;
        failed[key] = errText(e);
        first ||= e;
        continue;
      }
      const list = lists[key];
      const own = reply.messages.filter((m) => m.data[0] === answer);
      for (const m of own) {
        answered.add(m.ecu);
        for (const code of parseDtcs(m.data, this.isCan)) {
          if (!list.some((x) => x.code === code && x.ecu === m.ecu)) list.push({ code, ecu: m.ecu });
        }
      }
      if (!own.length) lists.unanswered.push(key);
    }
    if (!answered.size && first) throw first;
    if (!answered.size) throw Object.assign(new Error(MSG.noCodeAnswer), { noAnswer: true });
    lists.ecus = [...answered];
    return Object.defineProperty(lists, 'failed', { value: failed, enumerable: false });
  }

  // Null when the car answered without a status (NO DATA, a refusal); an adapter error in place
  // of any answer is a read that failed, and rejects with its sentence.
  async readStatus() {
    const reply = whole(await this.ask('0101', 3000));
    const byEcu = reply.messages
      .filter((m) => begins(m.data, 0x41, 0x01) && m.data.length >= 6)
      .map((m) => ({ ecu: m.ecu, ...parseStatus(m.data.slice(2, 6)) }));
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
  // each frame takes its bitmaps and values from its own computer's answers only. The code and
  // the first page of what the frame holds are the read: one that fails fails it. A later page
  // or a value whose own read fails leaves out what it would have given, from the frames it
  // was asked for alone, and each such frame says so in `failed`.
  async readFreezeFrame() {
    const codes = new Map(); // computer -> the code that stored its frame
    const head = whole(await this.ask('020200', 3000));
    for (const m of head.messages) {
      const code = freezeCode(m.data);
      if (code && !codes.has(m.ecu)) codes.set(m.ecu, code);
    }
    const own = (reply, ecu, ...lead) => reply.messages.find((m) => m.ecu === ecu && begins(m.data, ...lead));
    const pids = new Map([...codes.keys()].map((ecu) => [ecu, []]));
    const pageFailed = new Map(); // computer -> why a later page of its frame was not read
    let asking = [...codes.keys()];
    for (let base = 0x00; asking.length; base += 0x20) {
      let reply;
      try {
        reply = whole(await this.ask(`02${hex(base)}00`, 3000));
      } catch (e) {
        if (base === 0x00 || adapterLost(e)) throw e;
        for (const ecu of asking) pageFailed.set(ecu, errText(e));
        break;
      }
      const next = [];
      for (const ecu of asking) {
        const m = own(reply, ecu, 0x42, base);
        // An error line beside the other computers' answers: this one's page did not come.
        if (!m && reply.error) pageFailed.set(ecu, reply.error);
        if (!m) continue;
        pids.get(ecu).push(...bitmapPids(base, m.data.slice(3, 7)));
        if ((m.data[6] & 1) && base < 0xC0) next.push(ecu);
      }
      asking = next;
    }
    const frames = [...codes].map(([ecu, code]) => {
      const frame = { code, ecu, values: new Map() };
      if (pageFailed.has(ecu)) frame.failed = pageFailed.get(ecu);
      return frame;
    });
    const wanted = [...new Set([...pids.values()].flat())]
      .filter((pid) => PIDS.has(pid) && pid % 0x20 !== 0 && pid > 0x02)
      .sort((a, b) => a - b);
    for (const pid of wanted) {
      const mine = frames.filter((f) => pids.get(f.ecu).includes(pid));
      let reply;
      try {
        reply = whole(await this.ask(`02${hex(pid)}00`, 2500));
      } catch (e) {
        if (adapterLost(e)) throw e;
        for (const f of mine) f.failed ||= errText(e);
        continue;
      }
      for (const f of mine) {
        const m = own(reply, f.ecu, 0x42, pid);
        if (!m && reply.error) f.failed ||= reply.error;
        const v = m && decodePid(pid, m.data.slice(3));
        if (v) f.values.set(pid, v);
      }
    }
    return frames;
  }

  async clearDtcs() {
    const reply = whole(await this.ask('04', 8000));
    if (reply.error) throw new Error(reply.error);
    // Silence is not a refusal: the car may never have heard the request.
    if (!reply.messages.length) throw new Error(MSG.noClearAnswer);
    if (!reply.messages.some((m) => m.data[0] === 0x44)) throw new Error(MSG.refusedClear);
  }

  // Each information type is a read of its own: what came is kept, and a type whose read failed
  // (no answer in time, an adapter error line, another request's answer, frames lost) is named in
  // `failed` (field -> the failure's sentence; not enumerable, so the info reads as its four
  // fields) and its field stays empty, not "not reported". `types` reads only those, as a read
  // again of the ones that failed does. Only when every type failed does the read fail; a link
  // that is gone ends it at once.
  async readVehicleInfo(types = MODE9_TYPES) {
    const info = { vin: null, calIds: [], cvns: [], ecuNames: [] };
    const failed = {};
    let answered = 0;
    let first = null;
    for (const type of types) {
      const field = MODE9_FIELDS[type];
      let reply;
      try {
        reply = whole(await this.ask(`09${hex(type)}`, 5000));
      } catch (e) {
        if (adapterLost(e)) throw e;
        failed[field] = errText(e);
        first ||= e;
        continue;
      }
      answered += 1;
      const groups = new Map();
      for (const m of reply.messages) {
        if (!begins(m.data, 0x49, type)) continue;
        if (!groups.has(m.ecu)) groups.set(m.ecu, []);
        groups.get(m.ecu).push(m.data);
      }
      const byEcu = [...groups].map(([ecu, msgs]) => ({ ecu, bytes: joinMode9(msgs, this.isCan, type) }));
      const texts = (parse) => byEcu.flatMap(({ ecu, bytes }) => parse(bytes).map((value) => ({ ecu, value })));
      if (type === 0x02) info.vin = byEcu.map(({ bytes }) => parseVin(bytes)).find((v) => v !== null) ?? null;
      else if (type === 0x04) info.calIds = texts((b) => parseStrings(b, 16));
      else if (type === 0x06) info.cvns = texts(parseCvns);
      else info.ecuNames = texts((b) => parseStrings(b, 20));
      // An error line beside the answers: some computer's answer did not come, so the list is
      // not all there is (a VIN that came is the car's VIN all the same).
      if (reply.error && !(type === 0x02 && info.vin)) failed[field] = reply.error;
    }
    if (!answered && first) throw first;
    return Object.defineProperty(info, 'failed', { value: failed, enumerable: false });
  }

  // The first support page is the read: one that fails fails it. A later page or a test whose
  // own read fails leaves out what it would have given, and the records say so in `failed` (the
  // first such failure's sentence, else null; not enumerable, so they read as a plain list).
  async readMonitors() {
    // Each computer's own support pages are followed to their end: an engine with one
    // computer per cylinder bank has a list on each, and a computer whose first page only
    // announces the next still has tests there. Every test that any computer supports is
    // asked once; each record keeps the computer that sent it.
    let failed = null;
    const miss = (e) => {
      if (adapterLost(e)) throw e;
      failed ||= errText(e);
    };
    const mids = new Set();
    let following = null; // the computers whose last page announced the next; null on page 00
    for (let base = 0x00; base < 0xE0; base += 0x20) {
      let reply;
      try {
        reply = whole(await this.ask(`06${hex(base)}`, 3000));
      } catch (e) {
        if (base === 0x00) throw e;
        miss(e);
        break;
      }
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
      // An error line beside the answers: some computer's page, and its tests, did not come.
      if (reply.error) failed ||= reply.error;
      if (!next.size) break;
      following = next;
    }
    const records = [];
    for (const mid of mids) {
      let reply;
      try {
        reply = whole(await this.ask(`06${hex(mid)}`, 3000));
      } catch (e) {
        miss(e);
        continue;
      }
      for (const m of reply.messages) {
        if (m.data[0] !== 0x46) continue;
        for (const r of parseMonitors(m.data)) if (r.mid === mid) records.push({ ecu: m.ecu, ...r });
      }
      if (reply.error) failed ||= reply.error;
    }
    return Object.defineProperty(records, 'failed', { value: failed, enumerable: false });
  }
}

// "A6" (found by the automatic search) and "6" both mean protocol 6.
function protoFromDpn(reply) {
  const s = String(reply ?? '').replace(/[^0-9A-C]/gi, '').replace(/^a/i, '');
  return s ? s.slice(-1).toUpperCase() : null;
}
