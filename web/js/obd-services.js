// The SAE J1979 services besides live data: fault codes (Modes 03, 07, 0A),
// clearing them (04), readiness (01 PID 01), the freeze frame (02), vehicle
// information (09) and on-board test results (06). Pure decoders first; the
// Session reads that use them are at the bottom.

import { PIDS, decodePid } from './obd.js';
import { Session, hex, bitmapPids } from './elm.js';

const LETTERS = ['P', 'C', 'B', 'U'];

const SYSTEMS = { P: 'Powertrain', C: 'Chassis', B: 'Body', U: 'Network' };

const P_AREAS = {
  0: 'Fuel, air & emissions',
  1: 'Fuel & air metering',
  2: 'Fuel & air metering',
  3: 'Ignition & misfire',
  4: 'Emission controls',
  5: 'Speed, idle & cruise control',
  6: 'Computer & output circuits',
  7: 'Transmission',
  8: 'Transmission',
  9: 'Transmission',
  A: 'Hybrid / electric drive',
  B: 'Hybrid / electric drive',
  C: 'Hybrid / electric drive',
};

const CONTINUOUS = ['Misfire', 'Fuel system', 'Components'];

// Non-continuous monitors by bit of bytes C and D; null where the bit means nothing.
const SPARK = ['Catalyst', 'Heated catalyst', 'Evaporative system', 'Secondary air',
  'A/C refrigerant', 'Oxygen sensor', 'Oxygen sensor heater', 'EGR / VVT system'];
const DIESEL = ['NMHC catalyst', 'NOx / SCR system', null, 'Boost pressure',
  null, 'Exhaust gas sensor', 'Particulate filter (DPF)', 'EGR / VVT system'];

// Mode 06 unit and scaling ids: unit text, multiplier and offset (SAE J1979).
const UASID = {
  0x01: ['', 1], 0x02: ['', 0.1], 0x03: ['', 0.01], 0x04: ['', 0.001],
  0x05: ['', 0.0000305], 0x06: ['', 0.000305],
  0x07: ['rpm', 0.25], 0x08: ['km/h', 0.01], 0x09: ['km/h', 1],
  0x0A: ['mV', 0.122], 0x0B: ['V', 0.001], 0x0C: ['V', 0.01],
  0x0D: ['mA', 0.00390625], 0x0E: ['A', 0.001], 0x0F: ['A', 0.01],
  0x10: ['ms', 1], 0x13: ['mΩ', 1], 0x16: ['°C', 0.1, -40],
  0x19: ['kPa', 0.079], 0x22: ['Hz', 1],
};

const MID_NAMES = {};
for (let b = 1; b <= 2; b++) {
  for (let s = 1; s <= 4; s++) {
    MID_NAMES[0x01 + (b - 1) * 4 + (s - 1)] = `Oxygen sensor, bank ${b} sensor ${s}`;
    MID_NAMES[0x41 + (b - 1) * 4 + (s - 1)] = `Oxygen sensor heater, bank ${b} sensor ${s}`;
  }
}
for (let b = 1; b <= 4; b++) MID_NAMES[0x20 + b] = `Catalyst, bank ${b}`;
Object.assign(MID_NAMES, {
  0x31: 'EGR / VVT monitor',
  0x32: 'EGR / VVT monitor, bank 2',
  0x39: 'Evaporative system',
  0xA2: 'Misfire data',
  0xA3: 'Misfire data',
  0xA4: 'Misfire data',
  0xB0: 'Particulate filter',
});

const REFUSED_CLEAR = "The car refused to clear the codes. Turn the engine off (ignition on) and try again.";

const h2 = (n) => (n & 0xFF).toString(16).toUpperCase().padStart(2, '0');

export function dtcFromBytes(a, b) {
  return LETTERS[(a >> 6) & 3] + ((a >> 4) & 3) + (a & 0x0F).toString(16).toUpperCase() + h2(b);
}

export function parseDtcs(data, isCan) {
  const codes = [];
  for (let i = isCan ? 2 : 1; i + 1 < data.length; i += 2) {
    if (data[i] === 0 && data[i + 1] === 0) continue;
    codes.push(dtcFromBytes(data[i], data[i + 1]));
  }
  return codes;
}

// Generic codes mean the same on every make (SAE J2012): second character 0 on
// every system, 2 on powertrain only, and P34xx to P3Fxx.
export function describeCodeKind(code) {
  const c = String(code).toUpperCase();
  const [letter, second, third] = c;
  const generic = second === '0' || (letter === 'P' && second === '2')
    || (letter === 'P' && second === '3' && third >= '4' && /^[0-9A-F]$/.test(third));
  return {
    system: SYSTEMS[letter] ?? 'Unknown',
    generic,
    area: letter === 'P' ? (P_AREAS[third] ?? null) : null,
  };
}

export function parseStatus(d) {
  const [a = 0, b = 0, c = 0, e = 0] = d;
  const diesel = !!(b & 0x08);
  const monitors = [];
  for (let bit = 0; bit < 3; bit++) {
    if (b & (1 << bit)) monitors.push({ name: CONTINUOUS[bit], continuous: true, complete: !(b & (0x10 << bit)) });
  }
  const names = diesel ? DIESEL : SPARK;
  for (let bit = 0; bit < 8; bit++) {
    if (names[bit] && (c & (1 << bit))) monitors.push({ name: names[bit], continuous: false, complete: !(e & (1 << bit)) });
  }
  return { mil: !!(a & 0x80), dtcCount: a & 0x7F, diesel, monitors };
}

// CAN carries one ISO 15765-2 message, its payload after the service byte, the
// information type and a count of data items that some ECUs leave out; the older
// protocols send one frame per record with a sequence number in the count's place.
export function joinMode9(msgs, isCan, type) {
  if (isCan) return msgs.length ? msgs[0].slice(hasCount(msgs[0], type) ? 3 : 2) : [];
  return msgs.flatMap((m) => m.slice(3));
}

// A count is a small number where a text (VIN, calibration id, ECU name) begins with
// a printable character; verification numbers are four binary bytes each, so there
// only the length tells: a payload of whole records has no count before it.
function hasCount(data, type) {
  if (type === 0x06) return (data.length - 2) % 4 !== 0;
  return !(data[2] >= 0x20 && data[2] <= 0x7e);
}

function ascii(bytes) {
  return bytes.filter((x) => x >= 0x20 && x <= 0x7E).map((x) => String.fromCharCode(x)).join('').trim();
}

export function parseVin(bytes) {
  const text = ascii(bytes).replace(/[^A-HJ-NPR-Z0-9]/g, '');
  return text.length >= 17 ? text.slice(-17) : null;
}

export function parseStrings(bytes, size) {
  const out = [];
  for (let i = 0; i + size <= bytes.length; i += size) {
    const text = ascii(bytes.slice(i, i + size));
    if (text) out.push(text);
  }
  return out;
}

export function parseCvns(bytes) {
  const out = [];
  for (let i = 0; i + 4 <= bytes.length; i += 4) out.push(bytes.slice(i, i + 4).map(h2).join(''));
  return out;
}

export function parseMonitors(data) {
  const out = [];
  const u16 = (i) => data[i] * 256 + data[i + 1];
  for (let i = 1; i + 9 <= data.length; i += 9) {
    const [mid, tid, uas] = data.slice(i, i + 3);
    if (mid === 0 && tid === 0) continue;
    out.push({ mid, tid, uas, value: u16(i + 3), min: u16(i + 5), max: u16(i + 7) });
  }
  return out;
}

export function scaleMonitor(r) {
  const row = UASID[r.uas];
  const scale = (n) => (row ? Number((n * row[1] + (row[2] ?? 0)).toPrecision(6)) : n);
  return {
    mid: r.mid,
    tid: r.tid,
    name: MID_NAMES[r.mid] ?? `Monitor 0x${h2(r.mid)}`,
    test: `Test 0x${h2(r.tid)}`,
    unit: row ? row[0] : '',
    raw: !row,
    value: scale(r.value),
    min: scale(r.min),
    max: scale(r.max),
    pass: r.value >= r.min && r.value <= r.max,
  };
}

// ---- Session reads -------------------------------------------------------
// Each request goes through the session's queue, so a transport failure
// rejects the whole read and nothing partial is delivered.

const fail = (msg) => { throw new Error(msg); };
const begins = (data, ...head) => head.every((b, i) => data[i] === b);
// The first message that passes, from the ECU `ecu` when it sent one, else from any.
const preferring = (reply, ecu, ok) =>
  reply.messages.find((m) => m.ecu === ecu && ok(m)) ?? reply.messages.find(ok);

Object.assign(Session.prototype, {
  async readDtcs(onStep = () => {}) {
    const lists = {};
    for (const [key, cmd, answer] of [['stored', '03', 0x43], ['pending', '07', 0x47], ['permanent', '0A', 0x4A]]) {
      onStep(key);
      const reply = await this.request(cmd, 5000);
      if (reply.error) fail(reply.error);
      const list = [];
      for (const m of reply.messages) {
        if (m.data[0] !== answer) continue;
        for (const code of parseDtcs(m.data, this.isCan)) {
          if (!list.some((x) => x.code === code && x.ecu === m.ecu)) list.push({ code, ecu: m.ecu });
        }
      }
      lists[key] = list;
    }
    return lists;
  },

  async readStatus() {
    const reply = await this.request('0101', 3000);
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
  },

  async readFreezeFrame() {
    // Two computers answer in no fixed order; the frame is the one that holds a code,
    // and its bitmaps and values come from that computer when it answers them.
    const head = (await this.request('020200', 3000)).messages
      .find((m) => begins(m.data, 0x42, 0x02) && (m.data[3] || m.data[4]));
    if (!head) return null;
    const code = dtcFromBytes(head.data[3] ?? 0, head.data[4] ?? 0);
    const first = (reply, ...lead) => preferring(reply, head.ecu, (m) => begins(m.data, ...lead));
    const pids = [];
    for (let base = 0x00; ; base += 0x20) {
      const m = first(await this.request(`02${hex(base)}00`, 3000), 0x42, base);
      if (!m) break;
      pids.push(...bitmapPids(base, m.data.slice(3, 7)));
      if (!(m.data[6] & 1) || base >= 0xC0) break;
    }
    const values = new Map();
    for (const pid of pids) {
      if (!PIDS.has(pid) || pid % 0x20 === 0 || pid <= 0x02) continue;
      const m = first(await this.request(`02${hex(pid)}00`, 2500), 0x42, pid);
      const v = m && decodePid(pid, m.data.slice(3));
      if (v) values.set(pid, v);
    }
    return { code, ecu: head.ecu, values };
  },

  async clearDtcs() {
    const reply = await this.request('04', 8000);
    if (reply.error) fail(reply.error);
    if (!reply.messages.some((m) => m.data[0] === 0x44)) fail(REFUSED_CLEAR);
  },

  async readVehicleInfo() {
    const byType = {};
    for (const type of [0x02, 0x04, 0x06, 0x0A]) {
      const reply = await this.request(`09${hex(type)}`, 5000);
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
  },

  async readMonitors() {
    // The bitmaps are one computer's, never merged: the first page from the first
    // computer that supports any test, later pages from that one when it answers them.
    const mids = [];
    let ecu = null;
    for (let base = 0x00; base < 0xE0; base += 0x20) {
      const reply = await this.request(`06${hex(base)}`, 3000);
      const page = reply.messages.filter((x) => begins(x.data, 0x46, base));
      const m = ecu === null
        ? page.find((x) => x.data.slice(2, 6).some(Boolean)) ?? page[0]
        : preferring(reply, ecu, (x) => begins(x.data, 0x46, base));
      if (!m) break;
      ecu ??= m.ecu;
      mids.push(...bitmapPids(base, m.data.slice(2, 6)));
      if (!(m.data[5] & 1)) break;
    }
    const records = [];
    for (const mid of mids) {
      if (mid % 0x20 === 0) continue;
      const reply = await this.request(`06${hex(mid)}`, 3000);
      for (const m of reply.messages) {
        if (m.data[0] !== 0x46) continue;
        for (const r of parseMonitors(m.data)) if (r.mid === mid) records.push({ ecu: m.ecu, ...r });
      }
    }
    return records;
  },
});
