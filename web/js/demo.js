// A pretend ELM327 adapter plugged into a diesel van on CAN 11-bit 500k. It
// answers in the adapter's own text protocol so every screen runs without
// hardware, and its clock can be supplied so tests get reproducible values.

export const DEMO_VIN = 'WF0XXXTTGXKA00001';

// Mode 06 test records by MID: MID, TID, UASID, value, min, max (16-bit high first).
export const DEMO_M6 = {
  0x01: [[0x01, 0x01, 0x0b, 0x02, 0xbc, 0x00, 0x64, 0x03, 0xe8], [0x01, 0x07, 0x10, 0x00, 0x2d, 0x00, 0x00, 0x00, 0x64]],
  0x05: [[0x05, 0x01, 0x0b, 0x02, 0x58, 0x00, 0x64, 0x03, 0xe8], [0x05, 0x07, 0x10, 0x00, 0x51, 0x00, 0x00, 0x00, 0x64]],
  0x21: [[0x21, 0x80, 0x03, 0x1b, 0x58, 0x00, 0x00, 0x27, 0x10]],
  0x31: [[0x31, 0x01, 0x0c, 0x00, 0x38, 0x00, 0x14, 0x00, 0x96]],
};

const IDENT = 'ELM327 v2.3';
const LETTERS = 'PCBU';
const UDS_MODES = new Set([0x19, 0x14, 0x10, 0x3e, 0x18]);

const hx = (n) => n.toString(16).toUpperCase().padStart(2, '0');
const clamp = (v, lo, hi) => Math.min(hi, Math.max(lo, v));
const w16 = (v) => { const n = clamp(Math.round(v), 0, 0xffff); return [n >> 8, n & 0xff]; };
const u32 = (n) => [Math.floor(n / 2 ** 24) & 0xff, (n >>> 16) & 0xff, (n >>> 8) & 0xff, n & 0xff];
const b8 = (v) => clamp(Math.round(v), 0, 0xff);
const text = (s, size) => [...s.padEnd(size, '\0')].map((c) => c.charCodeAt(0));

// Mode 01 data of the engine ECU 7E8, by PID, from the driving-cycle state s.
const ENGINE = {
  0x04: (s) => [b8(s.load * 2.55)],
  0x05: (s) => [b8(s.coolant + 40)],
  0x0b: (s) => [b8(s.boost)],
  0x0c: (s) => w16(s.rpm * 4),
  0x0d: (s) => [b8(s.speed)],
  0x0f: (s) => [b8(s.iat + 40)],
  0x10: (s) => w16(s.maf * 100),
  0x11: (s) => [b8(s.pedal * 2.55)],
  0x1f: (s) => w16(s.t),
  0x21: () => w16(184),
  0x23: (s) => w16(s.rail / 10),
  0x2c: (s) => [b8(clamp(40 - s.load / 2, 0, 100) * 2.55)],
  0x2f: () => [b8(62 * 2.55)],
  0x30: () => [37],
  0x31: () => w16(2140),
  0x33: () => [101],
  0x42: (s) => w16(s.volts * 1000),
  0x46: () => [52],
  0x49: (s) => [b8(s.pedal * 2.55)],
  0x4d: () => w16(312),
  0x4e: () => w16(4415),
  0x51: () => [4],
  0x5c: (s) => [b8(s.coolant - 4 + 40)],
  0x5e: (s) => w16(s.fuel * 20),
  0x61: (s) => [b8(s.load * 0.9 + 125)],
  0x62: (s) => [b8(s.load * 0.85 + 125)],
  0x63: () => w16(385),
  0x70: (s) => [0x03, ...w16((s.boost + 12) * 32), ...w16(s.boost * 32), 0, 0, 0, 0, 0x08],
  0x7a: (s) => { const dp = Math.round(s.dpf * 100) & 0xffff; return [0x07, dp >> 8, dp & 0xff, ...w16((s.dpf + 103) * 100), ...w16(103 * 100)]; },
  0x7c: (s) => [0x03, ...w16((s.egt + 40) * 10), ...w16((s.egt - 25 + 40) * 10), 0, 0, 0, 0],
  0x8b: (s) => [0x73, s.t % 120 > 100 ? 0x03 : 0x02, b8(48 * 2.55), ...w16(412), ...w16(486)],
  0xa6: () => u32(1186420),
};

// Mode 01 data of the transmission ECU 7E9.
const TRANS = {
  0x0d: (s) => [b8(s.speed)],
  0xa4: (s) => [0x02, s.gear * 16, 0x00, 0x00],
};

// Fault codes of the van's other modules by request header: [code, FTB, UDS status].
const MODULES = {
  760: [['C0035', 0x1c, 0x20]],
  726: [['U3003', 0x16, 0x28]],
  737: [],
  720: [],
  730: [],
  716: [],
  '7D0': [],
};

// Frozen with the fault: the live formulas at these values.
const FREEZE = { rpm: 2210, speed: 61, load: 71, coolant: 86, boost: 162 };
const FREEZE_PIDS = [0x04, 0x05, 0x0b, 0x0c, 0x0d];

export class DemoCar {
  constructor(now = () => Date.now()) {
    this.now = now;
    this.t0 = now();
    this.header = '7DF';
    this.headersOn = false;
    this.echo = true;
    this.stored = ['P0401', 'P2463'];
    this.pending = ['P0299'];
    this.permanent = ['P0401'];
    this.modules = Object.fromEntries(Object.entries(MODULES).map(([h, codes]) => [h, codes.map((c) => [...c])]));
    this.engine = { ...ENGINE };
    this.trans = { ...TRANS };
  }

  // The 30 s driving cycle: idle, speed up, ease off, slow down.
  state() {
    const t = (this.now() - this.t0) / 1000;
    const cyc = ((t % 30) + 30) % 30;
    const drive = cyc < 6 ? 0 : cyc < 14 ? (cyc - 6) / 8 : cyc < 22 ? 1 - (cyc - 14) / 16 : 0.5 - (cyc - 22) / 16;
    const d = clamp(drive, 0, 1);
    const wobble = 0.5 * Math.sin(3.1 * t) + 0.3 * Math.sin(7.3 * t);
    const speed = clamp(74 * d + 2 * Math.sin(t / 5), 0, 200);
    return {
      t: Math.floor(t),
      rpm: 790 + 1900 * d + 18 * wobble,
      speed,
      load: clamp(18 + 55 * d + 2 * wobble, 0, 100),
      coolant: Math.min(24 + 0.6 * t, 88),
      iat: 31 + 6 * d,
      maf: 9 + 70 * d + wobble,
      pedal: clamp(42 * d, 0, 100),
      boost: 101 + 95 * d,
      rail: 32000 + 98000 * d + 400 * wobble,
      volts: 14.25 + 0.04 * wobble,
      fuel: 0.9 + 9.5 * d,
      dpf: 0.6 + 7.5 * d + 0.1 * wobble,
      egt: 190 + 260 * d,
      gear: speed < 2 ? 0 : clamp(Math.ceil(speed / 13), 1, 6),
    };
  }

  respond(cmdRaw) {
    const raw = String(cmdRaw ?? '');
    const cmd = raw.replace(/\s+/g, '').toUpperCase();
    if (!cmd) return '>';
    let lines;
    if (cmd.startsWith('AT')) {
      lines = [this.at(cmd.slice(2))];
    } else if (!/^([0-9A-F]{2})+$/.test(cmd)) {
      lines = ['?'];
    } else {
      const bytes = cmd.match(/../g).map((p) => parseInt(p, 16));
      const answers = this.obd(bytes);
      lines = answers.length ? answers.flatMap(([ecu, data]) => this.frames(ecu, data)) : ['NO DATA'];
    }
    // An AT command takes effect before its reply is formed: ATE0 is answered without echo.
    return (this.echo ? raw + '\r' : '') + lines.join('\r') + '\r\r>';
  }

  at(c) {
    if (c === 'Z') { this.echo = true; this.headersOn = false; return '\r' + IDENT; }
    if (c === 'I') return IDENT;
    if (c === '@1') return 'Tressidor demo adapter';
    if (c === 'E0' || c === 'E1') { this.echo = c === 'E1'; return 'OK'; }
    if (c === 'H0' || c === 'H1') { this.headersOn = c === 'H1'; return 'OK'; }
    if (c === 'RV') return `${this.state().volts.toFixed(1)}V`;
    if (c === 'DPN') return 'A6';
    if (c === 'DP') return 'AUTO, ISO 15765-4 (CAN 11/500)';
    if (c.startsWith('SH') && c.length > 2) { this.header = c.slice(2); return 'OK'; }
    return 'OK';
  }

  // A list of [ECU id, message bytes] for one request; empty means NO DATA.
  obd(bytes) {
    const [mode, ...rest] = bytes;
    if (UDS_MODES.has(mode)) return this.uds(mode, rest);
    switch (mode) {
      case 0x01: return this.mode1(rest);
      case 0x02: return this.mode2(rest[0]);
      case 0x03: return this.codes(0x43, this.stored);
      case 0x07: return this.codes(0x47, this.pending);
      case 0x0a: return this.codes(0x4a, this.permanent);
      case 0x04:
        this.stored = [];
        this.pending = [];
        return [['7E8', [0x44]], ['7E9', [0x44]]];
      case 0x06: return this.mode6(rest[0]);
      case 0x09: return this.mode9(rest[0]);
      default: return [];
    }
  }

  mode1(pids) {
    const s = this.state();
    const out = [];
    for (const [ecu, table] of this.ecus()) {
      const data = [0x41];
      for (const pid of pids) {
        if (pid % 0x20 === 0) {
          const bm = this.bitmap(table, pid);
          if (bm.some((x) => x)) data.push(pid, ...bm);
        } else if (pid === 0x01) {
          data.push(0x01, ...this.status(ecu));
        } else if (table[pid]) {
          data.push(pid, ...table[pid](s));
        }
      }
      if (data.length > 1) out.push([ecu, data]);
    }
    return out;
  }

  mode2(pid) {
    if (!this.stored.length) return [];
    if (pid === 0x00) return [['7E8', [0x42, 0x00, 0x00, 0x58, 0x38, 0x00, 0x00]]];
    if (pid === 0x02) return [['7E8', [0x42, 0x02, 0x00, ...this.codeBytes(this.stored[0])]]];
    if (FREEZE_PIDS.includes(pid)) return [['7E8', [0x42, pid, 0x00, ...this.engine[pid]({ ...this.state(), ...FREEZE })]]];
    return [];
  }

  codes(sid, list) {
    return [['7E8', [sid, list.length, ...list.flatMap((c) => this.codeBytes(c))]], ['7E9', [sid, 0x00]]];
  }

  mode6(mid) {
    if (mid === undefined) return [];
    if (mid === 0x00) return [['7E8', [0x46, 0x00, 0x88, 0x00, 0x00, 0x01]]];
    if (mid === 0x20) return [['7E8', [0x46, 0x20, 0x80, 0x00, 0x80, 0x00]]];
    if (DEMO_M6[mid]) return [['7E8', [0x46, ...DEMO_M6[mid].flat()]]];
    return [['7E8', [0x46, mid, 0, 0, 0, 0, 0, 0, 0, 0]]];
  }

  mode9(pid) {
    switch (pid) {
      case 0x00: return [['7E8', [0x49, 0x00, 0x55, 0x40, 0x00, 0x00]]];
      case 0x02: return [['7E8', [0x49, 0x02, 0x01, ...text(DEMO_VIN, 17)]]];
      case 0x04: return [['7E8', [0x49, 0x04, 0x01, ...text('KK31-12A650-DB', 16)]], ['7E9', [0x49, 0x04, 0x01, ...text('JK21-14C337-AC', 16)]]];
      case 0x06: return [['7E8', [0x49, 0x06, 0x01, 0x6b, 0x1e, 0xc2, 0x0f]]];
      case 0x0a: return [['7E8', [0x49, 0x0a, 0x01, ...text('ECM-EngineControl', 20)]], ['7E9', [0x49, 0x0a, 0x01, ...text('TCM-TransmissionCtrl', 20)]]];
      default: return [];
    }
  }

  // UDS goes to whoever the current header addresses and is answered from header + 8.
  uds(mode, rest) {
    let codes;
    if (this.header === '7E0') codes = this.pcmDtcs();
    else if (Object.hasOwn(this.modules, this.header)) codes = this.modules[this.header];
    else return [];
    const ecu = hx(parseInt(this.header, 16) + 8);
    if (mode === 0x19 && rest[0] === 0x02) {
      const mask = rest[1] ?? 0;
      const recs = codes.filter(([, , st]) => st & mask).flatMap(([code, ftb, st]) => [...this.codeBytes(code), ftb, st]);
      return [[ecu, [0x59, 0x02, 0xff, ...recs]]];
    }
    if (mode === 0x14) {
      if (this.header === '7E0') { this.stored = []; this.pending = []; } else this.modules[this.header] = [];
      return [[ecu, [0x54]]];
    }
    if (mode === 0x10) return [[ecu, [0x50, rest[0] ?? 0, 0x00, 0x32, 0x01, 0xf4]]];
    if (mode === 0x3e) return [[ecu, [0x7e, 0x00]]];
    return [[ecu, [0x7f, mode, 0x11]]];
  }

  // Mode 01 goes to both ECUs on the functional header 7DF, else to the one whose id is header + 8.
  ecus() {
    const all = [['7E8', this.engine], ['7E9', this.trans]];
    if (this.header === '7DF') return all;
    const h = parseInt(this.header, 16);
    return all.filter(([id]) => parseInt(id, 16) - 8 === h);
  }

  frames(ecu, data) {
    const line = (bytes) => {
      const frame = [...bytes];
      while (frame.length < 8) frame.push(0xaa);
      return (this.headersOn ? ecu + ' ' : '') + frame.map(hx).join(' ');
    };
    const len = data.length;
    if (len <= 7) return [line([len, ...data])];
    const out = [line([0x10 + (len >> 8), len & 0xff, ...data.slice(0, 6)])];
    for (let i = 6, n = 1; i < len; i += 7, n++) out.push(line([0x20 + (n & 0x0f), ...data.slice(i, i + 7)]));
    return out;
  }

  // Support bitmap of one page over the table's PIDs plus PID 01, which both ECUs report.
  bitmap(table, base) {
    const pids = [0x01, ...Object.keys(table).map(Number)];
    let n = 0;
    for (const p of pids) if (p > base && p <= base + 32) n += 2 ** (32 - (p - base));
    if (pids.some((p) => p > base + 32)) n += 1;
    return u32(n);
  }

  // Readiness (Mode 01 PID 01): MIL and count, diesel monitors, and which are still incomplete.
  status(ecu) {
    if (ecu !== '7E8') return [0, 0, 0, 0];
    const n = this.stored.length;
    return [n + (n ? 0x80 : 0), 0x0f, 0xeb, n ? 0x42 : 0xe9];
  }

  pcmDtcs() {
    const stored = this.stored.map((c) => [c, 0x00, c === 'P2463' ? 0xaf : 0xab]);
    const pending = this.pending.filter((c) => !this.stored.includes(c)).map((c) => [c, 0x00, 0x24]);
    return [...stored, ...pending];
  }

  codeBytes(code) {
    const first = LETTERS.indexOf(code[0]) * 64 + parseInt(code[1], 16) * 16 + parseInt(code[2], 16);
    return [first, parseInt(code.slice(3, 5), 16)];
  }
}

export class DemoTransport {
  constructor(car = new DemoCar()) {
    this.car = car;
  }

  // Answers after about as long as a real adapter takes; the time-out is never reached.
  async send(cmd, _timeout) {
    const text = String(cmd ?? '');
    const ms = text.startsWith('AT') ? 15 : 35 + Math.random() * 25;
    await new Promise((resolve) => setTimeout(resolve, ms));
    return this.car.respond(text);
  }

  async close() {}
}
