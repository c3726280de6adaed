// A car behind an ELM327 adapter, as a page transport for the Session. The adapter
// keeps its echo, header and space settings; the car's ECUs frame every answer as
// real ones do (ISO 15765-2 single frames, or a first frame and consecutive frames,
// on CAN 11-bit, padded to eight bytes or cut to their length; ISO 9141-2 frames with
// a checksum), and they have habits of real ECUs that the engine must live with.
// Written apart from the demo van, so a framing fault there cannot hide here.
//
//   proto   '6' (CAN 11-bit 500k) or '3' (ISO 9141-2)
//   ecus    ECU id -> { PID: data bytes } for Mode 01
//   multi   how a request for several PIDs is answered: 'all', 'nodata', 'refuse'
//           (7F 01 12), 'first' (only the first PID), 'oneFrame' (only the PIDs that
//           fit one single frame), 'firstFrame' (a multi-frame answer's first frame only)
//   silent  PIDs the support bitmaps list that no request ever gets an answer to
//   pad     the padding byte of CAN frames, or null for frames cut to their length
//   info    ECU id -> { vin, calIds, cvns, names } for Mode 09
//   count   whether Mode 09 answers on CAN carry the count of data items

const hx = (n) => n.toString(16).toUpperCase().padStart(2, '0');
const chars = (s, size = s.length) => [...s.padEnd(size, '\0')].map((c) => c.charCodeAt(0));

export class FakeCar {
  constructor({ proto = '6', ecus, multi = 'all', silent = [], pad = 0xaa, info = {}, count = true } = {}) {
    Object.assign(this, { proto, multi, pad, info, count });
    this.ecus = ecus ?? { [proto === '6' ? '7E8' : '10']: {} };
    this.silent = new Set(silent);
    this.echo = true;
    this.headers = false;
    this.spaces = true;
    this.searched = false;
    this.sent = [];
  }

  get isCan() {
    return this.proto === '6';
  }

  // The Mode 01 requests sent so far, in order.
  get requests() {
    return this.sent.filter((c) => c.startsWith('01'));
  }

  async send(cmd) {
    this.sent.push(cmd);
    const lines = cmd.startsWith('AT') ? [this.at(cmd.slice(2))] : this.obd(cmd);
    return (this.echo ? `${cmd}\r` : '') + lines.join('\r') + '\r\r>';
  }

  async close() {}

  at(c) {
    if (c === 'Z') {
      Object.assign(this, { echo: true, headers: false, spaces: true });
      return '\rELM327 v1.5';
    }
    if (c === 'I') return 'ELM327 v1.5';
    if (c === 'RV') return '12.4V';
    if (c === 'DPN') return `A${this.proto}`;
    if (/^E[01]$/.test(c)) this.echo = c === 'E1';
    else if (/^H[01]$/.test(c)) this.headers = c === 'H1';
    else if (/^S[01]$/.test(c)) this.spaces = c === 'S1';
    else if (!/^(L[01]|AT[012]|SP\w)$/.test(c)) return '?';
    return 'OK';
  }

  obd(cmd) {
    if (!/^([0-9A-F]{2})+$/.test(cmd)) return ['?'];
    const [mode, ...args] = cmd.match(/../g).map((p) => parseInt(p, 16));
    const search = this.searched ? [] : ['SEARCHING...'];
    this.searched = true;
    const answers = mode === 0x01 ? this.mode1(args) : mode === 0x09 ? this.mode9(args[0]) : [];
    const lines = answers.flatMap(([ecu, data, cut]) => this.frames(ecu, data).slice(0, cut ? 1 : undefined));
    return [...search, ...(lines.length ? lines : ['NO DATA'])];
  }

  // [ECU id, message bytes, cut to the first frame] for each ECU that answers.
  mode1(pids) {
    const several = pids.length > 1;
    if (several && this.multi === 'nodata') return [];
    const out = [];
    for (const [ecu, table] of Object.entries(this.ecus)) {
      if (several && this.multi === 'refuse') {
        out.push([ecu, [0x7f, 0x01, 0x12]]);
        continue;
      }
      const data = [0x41];
      for (const pid of pids) {
        const part = pid % 0x20 === 0 ? this.bitmap(table, pid) : table[pid] && !this.silent.has(pid) ? table[pid] : null;
        if (!part) continue;
        if (several && this.multi === 'first' && data.length > 1) break;
        if (several && this.multi === 'oneFrame' && data.length + 1 + part.length > 7) break;
        data.push(pid, ...part);
      }
      if (data.length > 1) out.push([ecu, data, several && this.multi === 'firstFrame']);
    }
    return out;
  }

  // The support bitmap of one page, silent PIDs included; bit 0 of the last byte
  // announces a next page when the ECU has a PID beyond this one.
  bitmap(table, base) {
    const pids = Object.keys(table).map(Number);
    const bits = new Array(32).fill(0);
    for (const p of pids) if (p > base && p <= base + 32) bits[p - base - 1] = 1;
    if (pids.some((p) => p > base + 32)) bits[31] = 1;
    if (!bits.some(Boolean)) return null;
    return [0, 1, 2, 3].map((i) => parseInt(bits.slice(i * 8, i * 8 + 8).join(''), 2));
  }

  mode9(type) {
    const out = [];
    for (const [ecu, i] of Object.entries(this.info)) {
      const items = {
        0x02: i.vin && [chars(i.vin)],
        0x04: i.calIds && i.calIds.map((c) => chars(c, 16)),
        0x06: i.cvns,
        0x0a: i.names && i.names.map((n) => chars(n, 20)),
      }[type];
      if (!items || !items.length) continue;
      if (this.isCan) {
        out.push([ecu, [0x49, type, ...(this.count ? [items.length] : []), ...items.flat()]]);
        continue;
      }
      // The older protocols send four bytes a frame behind a sequence number; a VIN
      // is led by three zero bytes to fill its five frames.
      const payload = type === 0x02 ? [0, 0, 0, ...items.flat()] : items.flat();
      for (let n = 0; n * 4 < payload.length; n++) out.push([ecu, [0x49, type, n + 1, ...payload.slice(n * 4, n * 4 + 4)]]);
    }
    return out;
  }

  // One message as the lines the adapter prints for it.
  frames(ecu, data) {
    if (!this.isCan) {
      const frame = [0x48, 0x6b, parseInt(ecu, 16), ...data];
      return [this.line(null, this.headers ? [...frame, frame.reduce((a, b) => a + b, 0) & 0xff] : data)];
    }
    const padded = (f) => (this.pad === null ? f : [...f, ...new Array(Math.max(0, 8 - f.length)).fill(this.pad)]);
    if (data.length <= 7) return [this.line(ecu, padded([data.length, ...data]))];
    const out = [this.line(ecu, [0x10 | (data.length >> 8), data.length & 0xff, ...data.slice(0, 6)])];
    for (let i = 6, n = 1; i < data.length; i += 7, n++) out.push(this.line(ecu, padded([0x20 | (n & 0x0f), ...data.slice(i, i + 7)])));
    return out;
  }

  line(ecu, bytes) {
    const tokens = [...(this.headers && ecu ? [ecu] : []), ...bytes.map(hx)];
    return tokens.join(this.spaces ? ' ' : '');
  }
}
