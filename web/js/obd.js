// Live engine data: the Mode 01 PID table, its decoders, unit conversion and
// display format, and the Session's live reads.
// Session methods are added with Object.assign(Session.prototype, {...}) in the
// module that owns them, so importing this module equips every Session with the
// live reads; obd-services.js, which builds on this module, adds the other services.
import { Session, hex, bitmapPids } from './elm.js';

export { bitmapPids };

// PID number -> row, in ascending PID order; A, B, C... are d[0], d[1], d[2]...
export const PIDS = new Map();

add(0x04, 'Engine load', '%', 1, 'engine', (d) => pct(d[0]));
add(0x05, 'Coolant temperature', 'C', 1, 'engine', (d) => d[0] - 40);
add(0x06, 'Short term fuel trim, bank 1', '%', 1, 'fuel', (d) => trim(d[0]));
add(0x07, 'Long term fuel trim, bank 1', '%', 1, 'fuel', (d) => trim(d[0]));
add(0x08, 'Short term fuel trim, bank 2', '%', 1, 'fuel', (d) => trim(d[0]));
add(0x09, 'Long term fuel trim, bank 2', '%', 1, 'fuel', (d) => trim(d[0]));
add(0x0a, 'Fuel pressure', 'kPa', 1, 'fuel', (d) => d[0] * 3);
add(0x0b, 'Intake manifold pressure', 'kPa', 1, 'air', (d) => d[0]);
add(0x0c, 'Engine speed', 'rpm', 2, 'engine', (d) => u16(d, 0) / 4);
add(0x0d, 'Vehicle speed', 'kmh', 1, 'vehicle', (d) => d[0]);
add(0x0e, 'Timing advance', 'deg', 1, 'engine', (d) => d[0] / 2 - 64);
add(0x0f, 'Intake air temperature', 'C', 1, 'air', (d) => d[0] - 40);
add(0x10, 'Mass air flow', 'g/s', 2, 'air', (d) => u16(d, 0) / 100);
add(0x11, 'Throttle position', '%', 1, 'engine', (d) => pct(d[0]));
add(0x1f, 'Run time since start', 's', 2, 'status', (d) => u16(d, 0));
add(0x21, 'Distance with warning light on', 'km', 2, 'status', (d) => u16(d, 0));
add(0x22, 'Fuel rail pressure (vs manifold)', 'kPa', 2, 'fuel', (d) => u16(d, 0) * 0.079);
add(0x23, 'Fuel rail pressure', 'kPa', 2, 'fuel', (d) => u16(d, 0) * 10);
add(0x2c, 'Commanded EGR', '%', 1, 'exhaust', (d) => pct(d[0]));
add(0x2d, 'EGR error', '%', 1, 'exhaust', (d) => trim(d[0]));
add(0x2e, 'Commanded evaporative purge', '%', 1, 'fuel', (d) => pct(d[0]));
add(0x2f, 'Fuel tank level', '%', 1, 'fuel', (d) => pct(d[0]));
add(0x30, 'Warm-ups since codes cleared', '', 1, 'status', (d) => d[0]);
add(0x31, 'Distance since codes cleared', 'km', 2, 'status', (d) => u16(d, 0));
add(0x33, 'Barometric pressure', 'kPa', 1, 'air', (d) => d[0]);
add(0x3c, 'Catalyst temperature B1 S1', 'C', 2, 'exhaust', (d) => u16(d, 0) / 10 - 40);
add(0x3d, 'Catalyst temperature B2 S1', 'C', 2, 'exhaust', (d) => u16(d, 0) / 10 - 40);
add(0x3e, 'Catalyst temperature B1 S2', 'C', 2, 'exhaust', (d) => u16(d, 0) / 10 - 40);
add(0x3f, 'Catalyst temperature B2 S2', 'C', 2, 'exhaust', (d) => u16(d, 0) / 10 - 40);
add(0x42, 'Control module voltage', 'V', 2, 'electrical', (d) => u16(d, 0) / 1000);
add(0x43, 'Absolute engine load', '%', 2, 'engine', (d) => (u16(d, 0) * 100) / 255);
add(0x44, 'Commanded lambda', '', 2, 'fuel', (d) => (u16(d, 0) * 2) / 65536);
add(0x45, 'Relative throttle position', '%', 1, 'engine', (d) => pct(d[0]));
add(0x46, 'Outside air temperature', 'C', 1, 'air', (d) => d[0] - 40);
add(0x47, 'Throttle position B', '%', 1, 'engine', (d) => pct(d[0]));
add(0x49, 'Accelerator pedal D', '%', 1, 'engine', (d) => pct(d[0]));
add(0x4a, 'Accelerator pedal E', '%', 1, 'engine', (d) => pct(d[0]));
add(0x4c, 'Commanded throttle', '%', 1, 'engine', (d) => pct(d[0]));
add(0x4d, 'Time run with warning light on', 'min', 2, 'status', (d) => u16(d, 0));
add(0x4e, 'Time since codes cleared', 'min', 2, 'status', (d) => u16(d, 0));
add(0x51, 'Fuel type', '', 1, 'status', (d) => d[0], { text: (v) => FUEL_TYPES[v] ?? `Type ${v}` });
add(0x52, 'Ethanol content', '%', 1, 'fuel', (d) => pct(d[0]));
add(0x59, 'Fuel rail absolute pressure', 'kPa', 2, 'fuel', (d) => u16(d, 0) * 10);
add(0x5a, 'Relative accelerator pedal', '%', 1, 'engine', (d) => pct(d[0]));
add(0x5b, 'Hybrid battery remaining', '%', 1, 'electrical', (d) => pct(d[0]));
add(0x5c, 'Engine oil temperature', 'C', 1, 'engine', (d) => d[0] - 40);
add(0x5d, 'Fuel injection timing', 'deg', 2, 'fuel', (d) => u16(d, 0) / 128 - 210);
add(0x5e, 'Engine fuel rate', 'L/h', 2, 'fuel', (d) => u16(d, 0) / 20);
add(0x61, 'Driver demanded torque', '%', 1, 'engine', (d) => d[0] - 125);
add(0x62, 'Actual engine torque', '%', 1, 'engine', (d) => d[0] - 125);
add(0x63, 'Engine reference torque', 'Nm', 2, 'engine', (d) => u16(d, 0));
add(0x6b, 'EGR temperature', 'C', 5, 'exhaust', (d) => multi(d[0], [[0, 'B1 S1', d[1] - 40], [1, 'B1 S2', d[2] - 40], [2, 'B2 S1', d[3] - 40], [3, 'B2 S2', d[4] - 40]]));
add(0x70, 'Boost pressure', 'kPa', 10, 'diesel', (d) => multi(d[0], [[1, 'Actual', u16(d, 3) / 32], [0, 'Wanted', u16(d, 1) / 32], [3, 'Actual B', u16(d, 7) / 32], [2, 'Wanted B', u16(d, 5) / 32]]));
add(0x73, 'Exhaust pressure', 'kPa', 5, 'exhaust', (d) => multi(d[0], [[0, 'Bank 1', u16(d, 1) / 100], [1, 'Bank 2', u16(d, 3) / 100]]));
add(0x7a, 'DPF pressure, bank 1', 'kPa_s', 7, 'diesel', (d) => dpfPressure(d));
add(0x7b, 'DPF pressure, bank 2', 'kPa_s', 7, 'diesel', (d) => dpfPressure(d));
add(0x7c, 'DPF temperature', 'C', 9, 'diesel', (d) => multi(d[0], [[0, 'Inlet', u16(d, 1) / 10 - 40], [1, 'Outlet', u16(d, 3) / 10 - 40], [2, 'Inlet B2', u16(d, 5) / 10 - 40], [3, 'Outlet B2', u16(d, 7) / 10 - 40]]));
add(0x8b, 'DPF regeneration', '', 7, 'diesel', (d) => dpfRegen(d), { textOnly: true });
add(0x9d, 'Engine fuel rate', 'g/s', 4, 'fuel', (d) => u16(d, 0) / 50);
add(0x9e, 'Exhaust flow rate', 'kg/h', 2, 'exhaust', (d) => u16(d, 0) / 5);
add(0xa4, 'Gear', '', 4, 'vehicle', (d) => (d[0] & 0x02 ? d[1] >> 4 : NaN));
add(0xa6, 'Odometer', 'km', 4, 'vehicle', (d) => (d[0] * 16777216 + d[1] * 65536 + d[2] * 256 + d[3]) / 10);

export const FUEL_TYPES = {
  0: 'Not available',
  1: 'Petrol',
  2: 'Methanol',
  3: 'Ethanol',
  4: 'Diesel',
  5: 'LPG',
  6: 'CNG',
  7: 'Propane',
  8: 'Electric',
  9: 'Bi-fuel petrol',
  10: 'Bi-fuel methanol',
  11: 'Bi-fuel ethanol',
  12: 'Bi-fuel LPG',
  13: 'Bi-fuel CNG',
  14: 'Bi-fuel propane',
  15: 'Bi-fuel electric',
  16: 'Bi-fuel petrol/electric',
  17: 'Hybrid petrol',
  18: 'Hybrid ethanol',
  19: 'Hybrid diesel',
  20: 'Hybrid electric',
  21: 'Hybrid mixed fuel',
  22: 'Hybrid regenerative',
};

export const CATEGORIES = {
  engine: 'Engine',
  fuel: 'Fuel',
  air: 'Air intake',
  exhaust: 'Exhaust & EGR',
  diesel: 'Diesel & DPF',
  vehicle: 'Vehicle',
  electrical: 'Electrical',
  status: 'Status & counters',
};

function add(pid, name, unit, len, cat, v, more = {}) {
  PIDS.set(pid, { pid, name, unit, len, cat, v, ...more });
}

function pct(a) { return (a * 100) / 255; }
function trim(a) { return a / 1.28 - 100; }
function u16(d, i) { return d[i] * 256 + d[i + 1]; }
function s16(d, i) { const n = u16(d, i); return n >= 32768 ? n - 65536 : n; }

// Keeps label -> value for every part whose support bit is set, in the listed order.
function multi(support, parts) {
  const out = {};
  for (const [bit, label, value] of parts) if ((support >> bit) & 1) out[label] = value;
  return out;
}

function dpfPressure(d) {
  return multi(d[0], [[0, 'Difference', s16(d, 1) / 100], [1, 'Inlet', u16(d, 3) / 100], [2, 'Outlet', u16(d, 5) / 100]]);
}

function dpfRegen(d) {
  return multi(d[0], [
    [0, 'Regenerating now', d[1] & 0x01 ? 'Yes' : 'No'],
    [1, 'Type', d[1] & 0x02 ? 'Active' : 'Passive'],
    [4, 'Regen trigger level', `${Math.round(pct(d[2]))}%`],
    [5, 'Average time between', `${u16(d, 3)} min`],
    [6, 'Average distance between', `${u16(d, 5)} km`],
  ]);
}

// A text-only reading's parts as one line ("Regenerating now: No · Type: Passive").
export const partsText = (parts) => Object.entries(parts).map(([label, text]) => `${label}: ${text}`).join(' · ');

export function decodePid(pid, data) {
  const row = PIDS.get(pid);
  if (!row || !data || data.length < row.len) return null;
  const out = row.v(data);
  if (row.textOnly) {
    const text = partsText(out);
    return { parts: out, text: text || 'No data' };
  }
  if (typeof out === 'object') {
    const values = Object.values(out);
    return { value: values.length ? values[0] : NaN, parts: out };
  }
  if (Number.isNaN(out)) return null;
  return { value: out, text: row.text ? row.text(out) : undefined };
}

// One message's data (service byte first) -> Map of PID -> its data bytes, in reply order.
export function splitMulti(data, sid = 0x41) {
  const out = new Map();
  if (!data || data[0] !== sid) return out;
  let i = 1;
  while (i < data.length) {
    const pid = data[i];
    const row = PIDS.get(pid);
    const len = pid % 0x20 === 0 ? 4 : row ? row.len : -1;
    // An unknown PID hides where the next one starts, so nothing after it can be read.
    if (len < 0 || data.length - i - 1 < len) break;
    out.set(pid, data.slice(i + 1, i + 1 + len));
    i += 1 + len;
  }
  return out;
}

export function convert(value, unit, units) {
  if (typeof value !== 'number' || Number.isNaN(value)) return { value, unit };
  const u = units || {};
  switch (unit) {
    case 'C': return u.temp === 'F' ? { value: value * 1.8 + 32, unit: '°F' } : { value, unit: '°C' };
    case 'kmh': return u.speed === 'mph' ? { value: value * 0.621371, unit: 'mph' } : { value, unit: 'km/h' };
    case 'km': return u.speed === 'mph' ? { value: value * 0.621371, unit: 'miles' } : { value, unit: 'km' };
    case 'kPa':
      if (u.pressure === 'bar') return { value: value / 100, unit: 'bar' };
      if (u.pressure === 'psi') return { value: value * 0.145038, unit: 'psi' };
      return { value, unit: 'kPa' };
    case 'kPa_s':
      if (u.pressure === 'bar') return { value: value * 10, unit: 'mbar' };
      if (u.pressure === 'psi') return { value: value * 0.145038, unit: 'psi' };
      return { value, unit: 'kPa' };
    case 'deg': return { value, unit: '°' };
    default: return { value, unit };
  }
}

const formats = new Map();
function formatter(min, max) {
  const key = min * 10 + max;
  let f = formats.get(key);
  if (!f) {
    f = new Intl.NumberFormat('en-GB', { minimumFractionDigits: min, maximumFractionDigits: max });
    formats.set(key, f);
  }
  return f;
}

export function fmt(value, unit) {
  if (typeof value !== 'number' || Number.isNaN(value)) return '–';
  const a = Math.abs(value);
  let min = 1;
  let max = 1;
  if (unit === 'rpm') min = max = 0;
  else if (unit === 'V' || unit === 'bar' || unit === '') { if (a < 10) max = 2; }
  else if (a >= 100) min = max = 0;
  const s = formatter(min, max).format(value);
  // A small negative number that rounds to zero must not show as "-0" or "-0.0".
  return /^-[0.]*$/.test(s) ? s.slice(1) : s;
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

Object.assign(Session.prototype, {
  livePids() {
    return [...this.supported].filter((p) => PIDS.has(p) && p % 0x20 !== 0 && p !== 0x01 && p !== 0x02);
  },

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
      const reply = await this.request('01' + group.map((p) => hex(p)).join(''), 2500);
      if (reply.error) throw new Error(reply.error);
      const found = new Map();
      for (const m of reply.messages) {
        for (const [pid, d] of splitMulti(m.data)) if (!found.has(pid)) found.set(pid, d);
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
  },
});
