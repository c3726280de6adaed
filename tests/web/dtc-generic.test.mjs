import test from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import { MODULES, SOURCE_URL, GENERIC_RANGE, MAKER_RANGE, generate, parseTitles, moduleText } from '../../tools/gen-dtc-generic.mjs';
import GENERIC from '../../web/js/dtc-generic.js';
import FORD_TITLES from '../../web/js/dtc-ford.js';

test('the committed modules are exactly what the generator makes from data/dtc-database', () => {
  for (const mod of MODULES) {
    const committed = readFileSync(mod.path, 'utf8');
    assert.equal(committed, generate(mod), `${mod.path} is stale: run node tools/gen-dtc-generic.mjs`);
    const lines = committed.split('\n');
    assert.equal(lines.length, 3); // comment, data, final newline
    assert.match(lines[0], /^\/\/ .*dtc-database \(MIT licence\)/);
    assert.ok(lines[0].includes(SOURCE_URL));
  }
});

test('the generic list holds the generic ranges only, the Ford list the maker ranges only, each sorted', () => {
  const lists = [
    ['generic', GENERIC, GENERIC_RANGE, 9249, ['B0', 'C0', 'P0', 'P2', 'P3', 'U0', 'U3']],
    ['Ford', FORD_TITLES, MAKER_RANGE, 2620, ['B1', 'B2', 'C1', 'P1', 'U1', 'U2']],
  ];
  for (const [name, list, range, size, prefixes] of lists) {
    const keys = Object.keys(list);
    assert.equal(keys.length, size, name);
    assert.deepEqual(keys, [...keys].sort(), name);
    for (const k of keys) assert.match(k, range, `${name}: ${k}`);
    assert.deepEqual([...new Set(keys.map((k) => k.slice(0, 2)))], prefixes, name);
    for (const [code, title] of Object.entries(list)) assert.match(title, /^\S(.*\S)?$/, `${name}: ${code}`);
  }
  // P3 splits at P3400: below it the maker's, from it on generic.
  assert.ok(!Object.keys(GENERIC).some((k) => k < 'P3400' && k >= 'P3000'));
  assert.equal(GENERIC.P3400, 'Cylinder Deactivation System Bank 1');
});

// What SAE J2012 fixes about these codes' meaning: a list whose texts stand one
// code or more away from their own fails here at once.
const nth = (from, to, want) => Array.from({ length: to - from + 1 }, (_, i) => {
  const n = from + i;
  return [`P${n.toString().padStart(4, '0')}`, want(i + 1)];
});
// A title holding every one of `parts` as whole words, in any case, and none of `not`.
const words = (parts, not = []) => new RegExp(
  (not.length ? `^(?!.*\\b(?:${not.join('|')})\\b)` : '') + parts.map((p) => `(?=.*\\b${p}\\b)`).join(''), 'i');
// Oxygen sensors: banks 1 and 2, sensors 1 to 3, six codes each (the circuit, low
// voltage, high voltage, slow response, no activity, the heater); P0148 and P0149
// between them are fuel codes.
const O2_FAULTS = ['Circuit', 'Circuit Low Voltage', 'Circuit High Voltage', 'Circuit Slow Response', 'Circuit No Activity', 'Heater Circuit'];
const O2_OTHERS = ['Low', 'High', 'Slow', 'Activity', 'Heater'];
const oxygen = [[130, 1, 1], [136, 1, 2], [142, 1, 3], [150, 2, 1], [156, 2, 2], [162, 2, 3]].flatMap(([start, bank, sensor]) =>
  nth(start, start + 5, (k) => words([`O2 Sensor ${O2_FAULTS[k - 1]}`, `Bank ${bank} Sensor ${sensor}`], k === 1 ? O2_OTHERS : [])));
const STRUCTURE = [
  ['P0300', /random.*multiple.*misfire/i],
  ...nth(301, 312, (n) => words([`Cylinder ${n}`, 'Misfire'])),
  ...nth(201, 212, (n) => words([`Cylinder ${n}`, 'Injector', 'Circuit'])),
  ['P0420', words(['Catalyst System Efficiency', 'Bank 1'])],
  ['P0430', words(['Catalyst System Efficiency', 'Bank 2'])],
  ['P0171', words(['Too Lean', 'Bank 1'])],
  ['P0174', words(['Too Lean', 'Bank 2'])],
  ['P0172', words(['Too Rich', 'Bank 1'])],
  ['P0175', words(['Too Rich', 'Bank 2'])],
  ...oxygen,
  ['P0148', /fuel delivery/i],
  ['P0149', /fuel timing/i],
  ['P0700', words(['Transmission Control System', 'MIL Request'])],
];

function structureFaults(list) {
  return STRUCTURE.filter(([code, want]) => !want.test(list[code] ?? '')).map(([code]) => `${code}: ${list[code]}`);
}

test('the generic titles follow the SAE J2012 code structure', () => {
  assert.deepEqual(structureFaults(GENERIC), []);
  // No cylinder, bank or sensor number but its own: "Cylinder 1" is not "Cylinder 12".
  for (const [code, title] of Object.entries(GENERIC).filter(([c]) => c >= 'P0201' && c <= 'P0212')) {
    assert.equal(title.match(/Cylinder \d+/g).length, 1, code);
  }
  // The same checks on the list with its texts one code off fail on every row.
  const keys = Object.keys(GENERIC);
  const shifted = Object.fromEntries(keys.map((k, i) => [k, GENERIC[keys[i + 1]]]));
  assert.equal(structureFaults(shifted).length, STRUCTURE.length);
});

test('the maker ranges keep the old list\'s Ford texts, with the rows it cut short at a comma made whole', () => {
  const whole = [
    ['B1992', 'Driver Side, Side mount Airbag Circuit Short to Vbatt'],
    ['B1993', 'Driver Sid, Side mount Airbag Circuit Short to Ground'],
    ['B1994', 'Driver Sid, Side mount Airbag Circuit Open'],
    ['B1995', 'Driver Sid, Side mount Airbag Low resistance on Squib'],
    ['B1996', 'Passenger Sid, Side mount Airbag Circuit Short to Vbatt'],
    ['B1997', 'Passenger Sid, Side mount Airbag Circuit Short to Ground'],
    ['B1998', 'Passenger Sid, Side mount Airbag Circuit Open'],
    ['B1999', 'Passenger Sid, Side mount Airbag Low resistance on Squib'],
    ['B2117', 'Driver Side, Side mount Airbag Low capacitance on Squib'],
    ['B2118', 'Passenger Sid, Side mount Airbag Low capacitance on Squib'],
    ['B2440', 'Passenger Sid, Side crash sensor mount fault'],
    ['B2441', 'Driver Sid, Side crash sensor mount fault'],
    ['U1451', 'SCP (J1850) Invalid or Missing Data for Function Read Audible Warnings / Anti-Theft Module, Vehicle Immobilized'],
  ];
  for (const [code, title] of whole) assert.equal(FORD_TITLES[code], title, code);
  const known = [
    ['B1200', 'Climate Control Pushbutton Circuit Failure'],
    ['B1318', 'Battery Voltage Low'],
    ['P1131', 'Lack Of HO2S Switch - Sensor Indicates Lean'],
    ['U2500', '(CAN) Lack of Acknowledgement From Engine Management'],
  ];
  for (const [code, title] of known) assert.equal(FORD_TITLES[code], title, code);
});

const src = (name, ...lines) => ({ name, text: lines.join('\n') });
const titles = (list) => Object.fromEntries([...list].map(([code, { title }]) => [code, title]));

test('the generator skips range headings, other ranges and blank lines, and sorts', () => {
  const cases = [
    ['a heading before the real entry',
      [src('p', 'P1516 - IMRC Input Error (Bank 1)', 'P1682 - P1684', 'P1682 - Metering Oil Pump Malfunction')], MAKER_RANGE,
      { P1516: 'IMRC Input Error (Bank 1)', P1682: 'Metering Oil Pump Malfunction' }],
    ['a heading with hex digits',
      [src('p', 'P3400 - P34C8', 'P3400 - Cylinder Deactivation System Bank 1')], GENERIC_RANGE,
      { P3400: 'Cylinder Deactivation System Bank 1' }],
    ['the maker lines among the generic ones',
      [src('p', 'P0001 - A', 'P1000 - B', 'P2000 - C', 'P3000 - D', 'P33FF - E', 'P3400 - F', 'P3FFF - G'),
        src('b', 'B0001 - H', 'B1000 - I', 'B3000 - B3000-B3999 ISO/SAE Reserved', 'B3A00 - J'),
        src('c', 'C0001 - K', 'C1000 - L', 'C2000 - M'), src('u', 'U0001 - N', 'U1000 - O', 'U2000 - P', 'U3000 - Q')],
      GENERIC_RANGE, { B0001: 'H', C0001: 'K', P0001: 'A', P2000: 'C', P3400: 'F', P3FFF: 'G', U0001: 'N', U3000: 'Q' }],
    ['the generic lines among the maker ones',
      [src('other', 'P0100 - A', 'P1100 - B', 'P3000 - C', 'B1200 - D', 'B3000 - E', 'C3000 - F', 'U0100 - G', 'U2000 - H')],
      MAKER_RANGE, { B1200: 'D', B3000: 'E', C3000: 'F', P1100: 'B', P3000: 'C', U2000: 'H' }],
    ['blank lines, a last line of one blank, carriage returns, blanks round a title',
      [src('other', 'P1101 - A', '', 'P1100 - B  \r', ' ')], MAKER_RANGE, { P1100: 'B', P1101: 'A' }],
    ['hex digits sort after decimal ones',
      [src('p', 'P0A00 - A', 'P0999 - B', 'P00FF - C', 'P0100 - D')], GENERIC_RANGE,
      { P00FF: 'C', P0100: 'D', P0999: 'B', P0A00: 'A' }],
  ];
  for (const [name, sources, range, want] of cases) {
    const text = moduleText(parseTitles(sources, range), 'Test');
    assert.equal(text.split('\n')[1], `export default ${JSON.stringify(want)};`, name);
  }
  assert.deepEqual(titles(parseTitles([src('u', 'U0100 - Lost Communication With "ECM"')], GENERIC_RANGE)),
    { U0100: 'Lost Communication With "ECM"' });
});

test('the generator refuses a line it cannot read, naming the file and line', () => {
  const bad = [
    [['P0100 - A', 'P0100 Missing dash'], /^p line 2: expected "CODE - Title", found "P0100 Missing dash"$/],
    [['p0100 - lower case'], /^p line 1: expected/],
    [['P4100 - not a code'], /^p line 1: expected/],
    [['P0100 - A', '', 'P0100 - B'], /^p line 3: P0100 appears twice \(first at p line 1\)$/],
    [['P0100 -  '], /^p line 1: P0100 has no title$/],
    [['\tP0100 - A'], /^p line 1: expected/],
  ];
  for (const [lines, message] of bad) assert.throws(() => parseTitles([src('p', ...lines)], GENERIC_RANGE), { message }, lines.join(' | '));
});
