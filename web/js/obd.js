// The engine's OBD knowledge, all of it pure: the Mode 01 PID table with its decoders,
// unit conversion and display format, the support-bitmap reader, and the decoders of the
// other SAE J1979 services (fault codes, readiness, Mode 09 vehicle information, Mode 06
// test results). It imports nothing; the Session in elm.js sends the requests and builds
// its reads on these.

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
    // Small lengths follow the distance choice: inches with miles.
    case 'mm': return u.speed === 'mph' ? { value: value / 25.4, unit: 'in' } : { value, unit: 'mm' };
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

// The PIDs set in the four-byte support bitmap of the page that starts at `base`, ascending;
// Mode 01, Mode 02 and Mode 06 bitmaps alike.
export function bitmapPids(base, d) {
  const out = [];
  for (let i = 0; i < 32; i++) {
    if (((d[i >> 3] ?? 0) >> (7 - (i & 7))) & 1) out.push(base + i + 1);
  }
  return out;
}

// ---- The other services' decoders ----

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

// Mode 06 unit and scaling ids: unit, multiplier and offset (SAE J1979). The ids 0x01 to
// 0x41 carry unsigned 16-bit numbers, 0x81 to 0xFE signed ones; 0x42 to 0x7F are reserved,
// so their numbers are shown raw. Temperatures, pressures, speeds, distances and lengths
// carry the unit codes of `convert` ("C", "kPa", "kmh", "km", "mm") and its steps, so that
// they follow the user's units as live readings do: 0xFE's 0.25 Pa is a small pressure
// ("kPa_s") of 0.00025 kPa, and 0x32's length step is 0.0007747 mm (0.0000305 in).
const UASID = {
  0x01: ['', 1], 0x02: ['', 0.1], 0x03: ['', 0.01], 0x04: ['', 0.001],
  0x05: ['', 0.0000305], 0x06: ['', 0.000305],
  0x07: ['rpm', 0.25], 0x08: ['kmh', 0.01], 0x09: ['kmh', 1],
  0x0A: ['mV', 0.122], 0x0B: ['V', 0.001], 0x0C: ['V', 0.01],
  0x0D: ['mA', 0.00390625], 0x0E: ['A', 0.001], 0x0F: ['A', 0.01],
  0x10: ['ms', 1], 0x11: ['s', 0.1], 0x12: ['s', 1],
  0x13: ['mΩ', 1], 0x14: ['Ω', 1], 0x15: ['kΩ', 1],
  0x16: ['C', 0.1, -40], 0x17: ['kPa', 0.01], 0x18: ['kPa', 0.0117], 0x19: ['kPa', 0.079],
  0x1A: ['kPa', 1], 0x1B: ['kPa', 10], 0x1C: ['°', 0.01], 0x1D: ['°', 0.5],
  0x1E: ['λ', 0.0000305], 0x1F: ['A/F', 0.05], 0x20: ['', 0.0039062],
  0x21: ['mHz', 1], 0x22: ['Hz', 1], 0x23: ['kHz', 1],
  0x24: ['counts', 1], 0x25: ['km', 1], 0x26: ['mV/ms', 0.1],
  0x27: ['g/s', 0.01], 0x28: ['g/s', 1], 0x29: ['Pa/s', 0.25], 0x2A: ['kg/h', 0.001],
  0x2B: ['switches', 1], 0x2C: ['g/cyl', 0.01], 0x2D: ['mg/stroke', 0.01], 0x2E: ['', 1],
  0x2F: ['%', 0.01], 0x30: ['%', 0.001526], 0x31: ['L', 0.001], 0x32: ['mm', 0.0007747],
  0x33: ['λ', 0.00024414], 0x34: ['min', 1], 0x35: ['s', 0.01],
  0x36: ['g', 0.01], 0x37: ['g', 0.1], 0x38: ['g', 1], 0x39: ['%', 0.01, -327.68],
  0x3A: ['g', 0.001], 0x3B: ['g', 0.0001], 0x3C: ['µs', 0.1], 0x3D: ['mA', 0.01],
  0x3E: ['mm²', 0.00006103516], 0x3F: ['L', 0.01], 0x40: ['ppm', 1], 0x41: ['µA', 0.01],
  0x81: ['', 1], 0x82: ['', 0.1], 0x83: ['', 0.01], 0x84: ['', 0.001],
  0x85: ['', 0.0000305], 0x86: ['', 0.000305], 0x87: ['ppm', 1],
  0x8A: ['mV', 0.122], 0x8B: ['V', 0.001], 0x8C: ['V', 0.01],
  0x8D: ['mA', 0.00390625], 0x8E: ['A', 0.001], 0x90: ['ms', 1],
  0x96: ['C', 0.1], 0x99: ['kPa', 0.1], 0x9C: ['°', 0.01], 0x9D: ['°', 0.5],
  0xA8: ['g/s', 1], 0xA9: ['Pa/s', 0.25], 0xAD: ['mg/stroke', 0.01], 0xAE: ['mg/stroke', 0.1],
  0xAF: ['%', 0.01], 0xB0: ['%', 0.003052], 0xB1: ['mV/s', 2],
  0xFC: ['kPa', 0.01], 0xFD: ['kPa', 0.001], 0xFE: ['kPa_s', 0.00025],
};
const signedUas = (uas) => uas >= 0x81 && uas <= 0xFE;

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
  0xA1: 'Misfire, general data',
  0xB0: 'Particulate filter',
});
for (let c = 1; c <= 12; c++) MID_NAMES[0xA1 + c] = `Misfire, cylinder ${c}`;

const h2 = (n) => (n & 0xFF).toString(16).toUpperCase().padStart(2, '0');

export function dtcFromBytes(a, b) {
  return LETTERS[(a >> 6) & 3] + ((a >> 4) & 3) + (a & 0x0F).toString(16).toUpperCase() + h2(b);
}

// The code that stored a freeze frame, from the data of one answer to Mode 02 PID 02 (42 02,
// the frame number, the code's two bytes); null when the frame holds no code.
export function freezeCode(data) {
  if (!data || data[0] !== 0x42 || data[1] !== 0x02 || data.length < 5) return null;
  return data[3] || data[4] ? dtcFromBytes(data[3], data[4]) : null;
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

// `units` are the display preferences that `convert` reads; the value and both limits are
// converted alike, and the verdict stays the car's own, on the raw numbers.
export function scaleMonitor(r, units) {
  const row = UASID[r.uas];
  // A signed id's numbers are 16-bit two's complement, and so is the verdict.
  const num = signedUas(r.uas) ? (n) => ((n & 0xFFFF) ^ 0x8000) - 0x8000 : (n) => n;
  const [value, min, max] = [num(r.value), num(r.min), num(r.max)];
  const shown = (n) => convert(n * row[1] + (row[2] ?? 0), row[0], units);
  const scale = (n) => (row ? Number(shown(n).value.toPrecision(6)) : n);
  return {
    mid: r.mid,
    tid: r.tid,
    name: MID_NAMES[r.mid] ?? `Monitor 0x${h2(r.mid)}`,
    test: `Test 0x${h2(r.tid)}`,
    unit: row ? convert(1, row[0], units).unit : '',
    raw: !row,
    value: scale(value),
    min: scale(min),
    max: scale(max),
    pass: value >= min && value <= max,
  };
}
