// Reads the fault codes of every control module of a Ford or a BMW/MINI over
// UDS (ISO 14229) on CAN 11-bit 500k, with a KWP2000 fall-back for older Ford
// modules, and clears one module. Apart from the clear it only reads.

import { dtcFromBytes } from './obd.js';
import { adapterLost, timedOut } from './native.js';
import { errText } from './ui.js';

const ford = (tx, name, short) => ({ tx, rx: tx + 8, name, short });
// BMW requests go out under the tester id 6F1 with the module's address as an
// extended-address byte; every reply frame starts with the tester's address F1.
const bmw = (addr, name, short) => ({ tx: 0x6F1, rx: 0x600 + addr, name, short, addr });

export const FORD = [
  ford(0x7E0, 'Engine', 'PCM'),
  ford(0x7E1, 'Gearbox', 'TCM'),
  ford(0x760, 'ABS & stability', 'ABS'),
  ford(0x737, 'Airbags', 'RCM'),
  ford(0x720, 'Instrument cluster', 'IPC'),
  ford(0x726, 'Body control', 'BCM'),
  ford(0x730, 'Power steering', 'PSCM'),
  ford(0x716, 'Gateway', 'GWM'),
  ford(0x7D0, 'SYNC / infotainment', 'APIM'),
  ford(0x727, 'Audio', 'ACM'),
  ford(0x733, 'Climate control', 'HVAC'),
  ford(0x736, 'Parking aid', 'PAM'),
  ford(0x706, 'Front camera', 'IPMA'),
  ford(0x764, 'Adaptive cruise', 'CCM'),
  ford(0x724, 'Steering column', 'SCCM'),
  ford(0x751, 'Tyre pressure & remote', 'RTM'),
  ford(0x7A7, 'Front controls', 'FCIM'),
  ford(0x740, 'Driver door', 'DDM'),
  ford(0x741, 'Passenger door', 'PDM'),
  ford(0x7E2, 'Powertrain module 2', ''),
  ford(0x7E4, 'Battery energy', 'BECM'),
  ford(0x7E6, 'Powertrain module 3', ''),
];

export const BMW = [
  bmw(0x01, 'Airbags', 'ACSM'),
  bmw(0x10, 'Gateway', 'ZGW'),
  bmw(0x12, 'Engine', 'DME/DDE'),
  bmw(0x13, 'Engine 2', 'DME2'),
  bmw(0x17, 'Fuel pump', 'EKPS'),
  bmw(0x18, 'Gearbox', 'EGS'),
  bmw(0x19, 'Transfer box', 'VTG'),
  bmw(0x1C, 'Chassis', 'ICM'),
  bmw(0x29, 'Stability control', 'DSC'),
  bmw(0x30, 'Power steering', 'EPS'),
  bmw(0x40, 'Body', 'FEM/BDC'),
  bmw(0x56, 'Roof', 'FZD'),
  bmw(0x60, 'Instrument cluster', 'KOMBI'),
  bmw(0x63, 'Head unit', 'HU'),
  bmw(0x64, 'Parking', 'PDC'),
  bmw(0x67, 'Controller', 'ZBE'),
  bmw(0x72, 'Footwell & lights', 'FRM'),
  bmw(0x78, 'Climate', 'IHKA'),
];

// Failure-type bytes (ISO 15031-6 / SAE J2012 categories), in our own words.
export const FTB = {
  0x00: 'No further detail',
  0x01: 'General electrical failure',
  0x02: 'General signal failure',
  0x03: 'Frequency or PWM signal failure',
  0x04: 'Internal system failure',
  0x05: 'Programming failure',
  0x06: 'Algorithm failure',
  0x07: 'Mechanical failure',
  0x08: 'Network signal or message failure',
  0x09: 'Component failure',
  0x11: 'Circuit short to ground',
  0x12: 'Circuit short to battery',
  0x13: 'Circuit open',
  0x14: 'Circuit short to ground or open',
  0x15: 'Circuit short to battery or open',
  0x16: 'Circuit voltage below threshold',
  0x17: 'Circuit voltage above threshold',
  0x18: 'Circuit current below threshold',
  0x19: 'Circuit current above threshold',
  0x1A: 'Circuit resistance below threshold',
  0x1B: 'Circuit resistance above threshold',
  0x1C: 'Circuit voltage out of range',
  0x1D: 'Circuit current out of range',
  0x1E: 'Circuit resistance out of range',
  0x1F: 'Circuit intermittent',
  0x21: 'Signal too weak',
  0x22: 'Signal too strong',
  0x23: 'Signal stuck low',
  0x24: 'Signal stuck high',
  0x25: 'Signal shape wrong',
  0x26: 'Signal changing too slowly',
  0x27: 'Signal changing too quickly',
  0x28: 'Signal offset or zero adjustment wrong',
  0x29: 'Signal invalid',
  0x2A: 'Signal stuck in range',
  0x2F: 'Signal erratic',
  0x31: 'No signal',
  0x32: 'Signal low time too short',
  0x33: 'Signal low time too long',
  0x34: 'Signal high time too short',
  0x35: 'Signal high time too long',
  0x36: 'Signal frequency too low',
  0x37: 'Signal frequency too high',
  0x38: 'Signal frequency wrong',
  0x39: 'Too few pulses',
  0x3A: 'Too many pulses',
  0x41: 'Checksum failure',
  0x42: 'Memory failure',
  0x43: 'Special memory failure',
  0x44: 'Data memory failure',
  0x45: 'Program memory failure',
  0x46: 'Calibration memory failure',
  0x47: 'Watchdog or safety processor failure',
  0x48: 'Supervision software failure',
  0x49: 'Internal electronic failure',
  0x4A: 'Wrong component fitted',
  0x4B: 'Over temperature',
  0x51: 'Not programmed',
  0x52: 'Not activated',
  0x53: 'Deactivated',
  0x54: 'Missing calibration',
  0x55: 'Not configured',
  0x61: 'Signal calculation failure',
  0x62: 'Signal comparison failure',
  0x63: 'Protection time-out',
  0x64: 'Signal not plausible',
  0x65: 'Too few events',
  0x66: 'Too many events',
  0x67: 'Signal wrong after event',
  0x68: 'Event information',
  0x71: 'Actuator stuck',
  0x72: 'Actuator stuck open',
  0x73: 'Actuator stuck closed',
  0x74: 'Actuator slipping',
  0x75: 'Emergency position not reachable',
  0x76: 'Wrong mounting position',
  0x77: 'Commanded position not reachable',
  0x78: 'Alignment or adjustment wrong',
  0x79: 'Mechanical linkage failure',
  0x7A: 'Fluid leak or seal failure',
  0x7B: 'Low fluid level',
  0x81: 'Invalid data received',
  0x82: 'Message counter wrong or not updating',
  0x83: 'Message protection check wrong',
  0x84: 'Signal below allowed range',
  0x85: 'Signal above allowed range',
  0x86: 'Signal invalid',
  0x87: 'Missing message',
  0x88: 'Network off (bus off)',
  0x8F: 'Erratic',
  0x91: 'Out of specification',
  0x92: 'Performance or wrong operation',
  0x93: 'No operation',
  0x94: 'Unexpected operation',
  0x95: 'Assembled incorrectly',
  0x96: 'Component internal failure',
  0x97: 'Operation blocked or obstructed',
  0x98: 'Component over temperature',
};

// Negative response codes; the same words serve reads and clears.
const NRC = {
  0x11: 'This module does not support reading codes this way.',
  0x12: 'This module does not support reading codes this way.',
  0x22: 'The module refused (conditions not right). Try with the engine off and ignition on.',
  0x31: 'The module rejected the request.',
  0x33: 'The module needs a security unlock to read codes.',
  0x7E: 'Not available in this session.',
  0x7F: 'Not available in this session.',
};

const MSG = {
  needCan: (name) => `A full module scan needs a CAN 500k connection. This car is using ${name}.`,
  noBmw: "This adapter can't reach BMW modules (it doesn't support extended addressing). An OBDLink adapter can.",
  readError: (code) => `The module answered with error ${code}.`,
  cutShort: 'The module\'s answer was cut short, so its codes could not all be read. Try the scan again.',
  silent: (name) => `${name} didn't answer.`,
  late: (name) => `${name} didn't answer in time, so its codes were not read. Try the scan again.`,
  refused: (name, reason) => `${name} refused to clear: ${reason}`,
};

const h2 = (n) => (n & 0xFF).toString(16).toUpperCase().padStart(2, '0');
const idHex = (n) => n.toString(16).toUpperCase();

export const rxHex = (module) => idHex(module.rx);

export const modulesFor = (make) => (make === 'bmw' ? BMW : FORD);

export function statusInfo(status) {
  const stored = !!(status & 0x08);
  const pending = !!(status & 0x04) || (!!(status & 0x01) && !stored);
  const kinds = [];
  if (stored) kinds.push('stored');
  if (pending) kinds.push('pending');
  if (!stored && !pending && (status & 0x20)) kinds.push('history');
  return { kinds, active: !!(status & 0x01), warning: !!(status & 0x80) };
}

export function parseUdsDtcs(data, isBmw) {
  const codes = [];
  for (let i = 3; i + 4 <= data.length; i += 4) {
    const [a, b, c, status] = data.slice(i, i + 4);
    if (!a && !b && !c) continue;
    codes.push(isBmw
      ? { code: h2(a) + h2(b) + h2(c), ftb: null, status }
      : { code: dtcFromBytes(a, b), ftb: c, status });
  }
  return codes;
}

function parseKwpDtcs(data) {
  const codes = [];
  for (let i = 2; i + 3 <= data.length; i += 3) {
    const [a, b] = data.slice(i, i + 2);
    if (!a && !b) continue;
    codes.push({ code: dtcFromBytes(a, b), ftb: null, status: 0x08 });
  }
  return codes;
}

// The answer to a request for service sid among the messages that answer it: a
// positive one wins; else the last negative one; else none ("NO DATA": the module is
// not there). A reply that holds only another request's answer, an adapter error line
// in place of any answer, or one the adapter broke off fails that module's read (io.ask),
// so no module shows another module's codes or none.
function pick(reply, sid) {
  const pos = reply.messages.find((m) => m.data[0] === sid + 0x40);
  if (pos) return { data: pos.data, short: !!pos.short };
  const neg = reply.messages.filter((m) => m.data[0] === 0x7F && m.data[1] === sid).pop();
  return neg ? { nrc: neg.data[2] ?? 0 } : null;
}

async function ask(io, cmd, sid, ext) {
  let answer = pick(await io.ask(cmd, 1500, ext), sid);
  // 78: response pending; one longer wait, not a third try. A module that then
  // says nothing more is there all the same: its last word stands, marked unfinished.
  if (answer?.nrc === 0x78) answer = pick(await io.ask(cmd, 4000, ext), sid) ?? { nrc: 0x78, unfinished: true };
  // Refused in the default session: switch to the extended session once.
  if ([0x22, 0x7E, 0x7F].includes(answer?.nrc)) {
    await io.raw('1003', 1500);
    answer = pick(await io.ask(cmd, 2500, ext), sid);
  }
  return answer;
}

// A module whose read failed (no answer in time, an error line, another request's answer) is
// not read: neither fitted nor not, with the reason, and the scan goes on to the next. A link
// that is gone ends the scan.
async function readModule(io, ext, row) {
  try {
    return await readCodes(io, ext);
  } catch (e) {
    if (adapterLost(e)) throw e;
    return { present: false, notRead: true, codes: [], error: timedOut(e) ? MSG.late(row.name) : errText(e) };
  }
}

async function readCodes(io, ext) {
  const answer = await ask(io, '1902AF', 0x19, ext);
  if (!answer) return { present: false, codes: [] };
  if (answer.nrc === 0x11 || answer.nrc === 0x12) {
    const kwp = await ask(io, '1802FF00', 0x18, ext);
    if (kwp?.data) return withShort({ present: true, codes: parseKwpDtcs(kwp.data) }, kwp);
  }
  if (!answer.data) return { present: true, codes: [], error: NRC[answer.nrc] ?? MSG.readError(h2(answer.nrc)) };
  return withShort({ present: true, codes: parseUdsDtcs(answer.data, ext) }, answer);
}

// An answer cut short (frames lost on the way) must not pass for a clean module.
const withShort = (entry, answer) => (answer.short ? { ...entry, error: MSG.cutShort } : entry);

async function address(io, make, module) {
  if (make === 'bmw') {
    const reply = await io.raw(`ATCEA${h2(module.addr)}`, 1000);
    if (!String(reply).includes('OK')) throw new Error(MSG.noBmw);
  } else {
    await io.raw(`ATSH${idHex(module.tx)}`, 1000);
  }
  await io.raw(`ATCRA${idHex(module.rx)}`, 1000);
}

// Back to the OBD settings: no extended address, no receive filter, header 7DF.
async function restore(io, make) {
  const cmds = make === 'bmw' ? ['ATCEA', 'ATCRA', 'ATSH7DF'] : ['ATCRA', 'ATSH7DF'];
  for (const cmd of cmds) {
    try { await io.raw(cmd, 1000); } catch { /* the restore goes on whatever fails */ }
  }
}

function checkCan(session) {
  if (String(session.proto) !== '6') throw new Error(MSG.needCan(session.protocolName));
}

// Runs fn inside the session's exclusive slot with the make's addressing set
// up, and always puts the adapter back, failure included.
function withModules(session, make, fn) {
  checkCan(session);
  return session.exclusive(async (io) => {
    try {
      if (make === 'bmw') await io.raw('ATSH6F1', 1000);
      return await fn(io);
    } finally {
      await restore(io, make);
    }
  });
}

export async function scanModules(session, make, onProgress = () => {}) {
  const table = modulesFor(make);
  return withModules(session, make, async (io) => {
    const entries = [];
    for (const [i, row] of table.entries()) {
      onProgress(i, table.length, row);
      await address(io, make, row);
      entries.push({ ...row, ...(await readModule(io, make === 'bmw', row)) });
    }
    return entries;
  });
}

export async function clearModule(session, make, module) {
  return withModules(session, make, async (io) => {
    await address(io, make, module);
    const answer = await ask(io, '14FFFFFF', 0x14, make === 'bmw');
    // A clear that never got past "pending" was not confirmed.
    if (!answer || answer.unfinished) throw new Error(MSG.silent(module.name));
    if (!answer.data) throw new Error(MSG.refused(module.name, NRC[answer.nrc] ?? `error ${h2(answer.nrc)}`));
  });
}
