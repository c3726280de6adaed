import test from 'node:test';
import assert from 'node:assert/strict';
import { helpFor, polish } from '../../web/js/dtc-help.js';
import GENERIC from '../../web/js/dtc-generic.js';
import FORD_TITLES from '../../web/js/dtc-ford.js';
import EXTRA from '../../web/js/dtc-extra.js';

test('polish rewrites Title Case descriptions as plain sentences', () => {
  const cases = [
    ['Exhaust Gas Recirculation Flow Malfunction', 'Exhaust gas recirculation (EGR) flow fault'],
    ['Exhaust Gas Recirculation (EGR) Position Sensor Performance', 'Exhaust gas recirculation (EGR) position sensor performance'],
    ['Fuel Trim Malfunction (Bank 1)', 'Fuel trim fault (bank 1)'],
    ['EIC Switch-1 Assembly Circuit Failure', 'EIC Switch-1 assembly circuit failure'],
    ['SCP (J1850) Invalid or Missing Data for Primary Id', 'SCP (J1850) invalid or missing data for primary id'],
    ['IAT - B Circuit Malfunction/ Exhaust Gas Recirculation Closed Position Performance',
      'IAT - B circuit fault/ exhaust gas recirculation (EGR) closed position performance'],
    ['Anti-Theft Number of Programmed Keys Is Below Minimum', 'Anti-Theft number of programmed keys is below minimum'],
    ['Mass or Volume Air Flow Circuit Range/Performance Problem', 'Mass or volume air flow circuit range/performance problem'],
    // two spaces in a row stay two spaces
    ['Evap  Emission Control Sys  Leak Detected (Gross Leak/No Flow)', 'Evap  emission control sys  leak detected (gross leak/no flow)'],
    // already marked, in any case: no second mark
    ['Exhaust Gas Recirculation (Egr) Valve Position', 'Exhaust gas recirculation (egr) valve position'],
    // only the first unmarked place is marked
    ['Exhaust Gas Recirculation Valve/Exhaust Gas Recirculation Sensor', 'Exhaust gas recirculation (EGR) valve/exhaust gas recirculation sensor'],
    ['Injection Pump Fuel Metering Control "A" Malfunction (Cam/Rotor/Injector)', 'Injection pump fuel metering control "A" fault (cam/rotor/injector)'],
    // the warning lamp keeps its own name, and a title starts with a capital
    ['Malfunction Indicator Lamp (MIL) Control Circuit Malfunction', 'Malfunction indicator lamp (MIL) control circuit fault'],
    ['Malfunction in Sensor Circuit', 'Fault in sensor circuit'],
    ['Malfunctioning Lamp', 'Malfunctioning lamp'],
    ['', ''],
  ];
  for (const [text, want] of cases) assert.equal(polish(text), want, text);
});

test('every polished generic and Ford title starts with a capital and says "fault" for "Malfunction"', () => {
  for (const [code, text] of [...Object.entries(GENERIC), ...Object.entries(FORD_TITLES)]) {
    const title = polish(text);
    assert.match(title, /^[A-Z0-9(]/, code);
    assert.doesNotMatch(title.replace(/^Malfunction indicator lamp/, ''), /\bMalfunction\b/, code);
    // words are only re-cased, and at most one "(EGR)" is added
    const marks = (t) => (t.match(/\(EGR\)/gi) ?? []).length;
    const added = marks(title) - marks(text);
    assert.ok(added === 0 || added === 1, code);
    assert.equal(title.split(' ').length, text.split(' ').length + added, code);
  }
});

test('helpFor finds the rule for a code at the edges of every rule, and null outside them', () => {
  const cases = {
    Misfire: ['P0300', 'P0312'],
    Overheating: ['P0217'],
    'Oil pressure': ['P0524'],
    'Diesel particulate filter': ['P2002', 'P2003', 'P2463', 'P242F', 'P244A', 'P244B', 'P2458', 'P2459'],
    'DPF pressure sensor': ['P2452', 'P2455'],
    'Turbo / boost': ['P0299', 'P0234', 'P2263', 'P2562', 'P2563'],
    'Boost sensor': ['P0236', 'P0238'],
    'Fuel pressure': ['P0087', 'P0089', 'P0093', 'P0190', 'P0193'],
    'Glow plugs': ['P0380', 'P0381', 'P0670', 'P0679', 'P0683', 'P0684'],
    'AdBlue / emissions': ['P203F', 'P204F', 'P20E8', 'P20EE', 'P2BAD'],
    EGR: ['P0400', 'P0401', 'P0409', 'P2413', 'P2457', 'P2425'],
    'Catalytic converter': ['P0420', 'P0439'],
    'Fuel vapour (EVAP)': ['P0440', 'P0459'],
    'Air flow sensor': ['P0100', 'P0104'],
    'Running lean': ['P0171', 'P0174'],
    'Running rich': ['P0172', 'P0175'],
    'Oxygen sensor': ['P0130', 'P0159', 'P0160', 'P0161', 'P2195', 'P2196', 'P2270', 'P2271'],
    Thermostat: ['P0125', 'P0128'],
    'Coolant sensor': ['P0115', 'P0119'],
    'Air temperature sensor': ['P0110', 'P0114', 'P0070', 'P0074'],
    'Throttle / pedal': ['P0120', 'P0124', 'P0220', 'P0229', 'P2135', 'P2138', 'P2122', 'P2128', 'P2101', 'P2111', 'P2112', 'P2119'],
    'Speed sensor': ['P0500', 'P0503'],
    'Battery / charging': ['P0562', 'P0563'],
    Gearbox: ['P0700', 'P0999'],
    'Module communication': ['U0000', 'U0100', 'U0999'],
  };
  for (const [area, codes] of Object.entries(cases)) {
    for (const code of codes) assert.equal(helpFor(code)?.area, area, code);
  }
  const none = [
    'P0313', 'P030A', 'p0300', 'P0216', 'P0218', 'P0523', 'P0525', 'P2004', 'P242E', 'P2451', 'P2456',
    'P2561', 'P2564', 'P0235', 'P0239', 'P0086', 'P0090', 'P0092', 'P0194', 'P0382', 'P0680', 'P0685',
    'P203E', 'p2bad', 'P040A', 'P0410', 'P0419', 'P043A', 'P0460', 'P0105', 'P0170', 'P0173', 'P0176',
    'P0129', 'P0162', 'P2197', 'P2272', 'P0126', 'P0069', 'P0075', 'P2121', 'P2129', 'P2110', 'P2113',
    'P2136', 'P0504', 'P0561', 'P0564', 'P0699', 'P1700', 'P07A0', 'U1000', 'U0A00', 'C0100', 'B0100',
    'P0300 ', '', undefined,
    // extra-list codes that no rule covers
    'P2032', 'P2033', 'P2080', 'P2084', 'P2096', 'P2097', 'P2177', 'P2178', 'P2181', 'P2187', 'P2188',
    'P219A', 'P2227', 'P2228', 'P2229', 'P2279', 'P2500', 'P2501', 'P2610',
  ];
  for (const code of none) assert.equal(helpFor(code), null, String(code));

  const misfire = helpFor('P0300');
  assert.equal(misfire.urgent, true);
  assert.deepEqual(misfire.causes, ['Worn spark plugs or a failing ignition coil (petrol)',
    'Sticking or leaking injector', 'Air leak, or low compression in a cylinder']);
  assert.match(misfire.tip, /^If the check engine light is flashing/);
  assert.ok(!helpFor('P0401').urgent);
  assert.equal(helpFor('P0401').tip, undefined);
});

test('no two advice rules cover the same code, and every rule is reachable', () => {
  const rules = new Set();
  const codes = [];
  for (const letter of 'PCBU') {
    for (let n = 0; n < 0x10000; n++) codes.push(letter + n.toString(16).toUpperCase().padStart(4, '0'));
  }
  for (const code of codes) {
    const rule = helpFor(code);
    if (rule) rules.add(rule);
  }
  assert.equal(rules.size, 25);
  const all = [...rules];
  for (const code of codes) {
    const hits = all.filter((r) => r.re.test(code));
    assert.ok(hits.length <= 1, `${code} is in ${hits.map((r) => r.area).join(' and ')}`);
  }
  assert.deepEqual(all.filter((r) => r.urgent).map((r) => r.area).sort(), ['Misfire', 'Oil pressure', 'Overheating']);
  for (const r of all) assert.ok(r.causes.length >= 2 && r.causes.length <= 4, r.area);
  assert.equal(all.filter((r) => r.tip).length, 10);
});

test('the extra list: finished phrases for generic codes, which the generic list words otherwise', () => {
  const codes = Object.keys(EXTRA);
  assert.equal(codes.length, 88);
  assert.equal(codes.filter((c) => c[0] === 'P').length, 76);
  assert.equal(codes.filter((c) => c[0] === 'U').length, 12);
  for (const [code, text] of Object.entries(EXTRA)) {
    assert.match(code, /^[PU][0-3][0-9A-F]{3}$/);
    assert.match(text, /^[A-Z].*[^.]$/, code);
  }
  // The screen looks here first, so these words stand in for the generic list's own.
  assert.deepEqual(codes.filter((c) => !(c in GENERIC)), []);
  assert.equal(GENERIC.P0234, 'Turbocharger/Supercharger A Overboost Condition');
  assert.equal(EXTRA.P0234, 'Turbo overboost');
  assert.equal(EXTRA.U0422, 'Invalid data received from body control module');
  assert.equal(codes[0], 'P0087');
  assert.equal(codes.at(-1), 'U0422');
});
