// The adapter session: one ELM327/STN conversation at a time, its start-up,
// and the parser that turns an adapter's text reply into one message per ECU.
// Service modules (obd.js, uds.js, ...) add their reads as methods on
// Session.prototype, so this module imports none of them.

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
};

const SPACED = /^[0-9A-F]{2,3}( [0-9A-F]{2})+$/;
const UNSPACED = /^[0-9A-F]{5,}$/;

export function hex(n) {
  return n.toString(16).toUpperCase().padStart(2, '0');
}

export function ecuName(id) {
  return Object.hasOwn(ECU_NAMES, id) ? ECU_NAMES[id] : `ECU ${id}`;
}

// The PIDs set in a four-byte support bitmap of the page starting at base; obd.js re-exports it.
export function bitmapPids(base, d) {
  const out = [];
  for (let i = 0; i < 32; i++) {
    if (((d[i >> 3] ?? 0) >> (7 - (i & 7))) & 1) out.push(base + i + 1);
  }
  return out;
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
  for (const rawLine of text.split(/[\r\n]+/)) {
    const line = rawLine.trim().toUpperCase();
    if (!line) continue;
    // A line of hex tokens can hold neither "NO DATA" nor an error text, so it is tried first.
    const tk = tokens(line);
    if (!tk) {
      if (line.startsWith('NO DATA')) noData = true;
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
  return { messages: reassemble(frames), error, noData };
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

  exclusive(fn) {
    const io = {
      raw: (cmd, timeout = 4000) => this.send(cmd, timeout),
      request: async (cmd, timeout = 4000, ext = false) => parseFrames(await this.send(cmd, timeout), this.proto, { ext }),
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
    try { await this.raw('ATZ', 3000); } catch { /* a clone may drop the line while it resets */ }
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

  async readVoltage() {
    let reply = '';
    try { reply = await this.raw('ATRV', 1500); } catch { /* no reading this time */ }
    const m = /(\d+(\.\d+)?)\s*V/i.exec(String(reply ?? ''));
    this.voltage = m ? Number(m[1]) : null;
    return this.voltage;
  }
}

// "A6" (found by the automatic search) and "6" both mean protocol 6.
function protoFromDpn(reply) {
  const s = String(reply ?? '').replace(/[^0-9A-C]/gi, '').replace(/^a/i, '');
  return s ? s.slice(-1).toUpperCase() : null;
}
