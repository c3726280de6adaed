import test from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import { generate, CSV_PATH, MODULE_PATH, SOURCE_URL } from '../../tools/gen-dtc-generic.mjs';
import GENERIC from '../../web/js/dtc-generic.js';

test('the committed module is exactly what the generator makes from the CSV', () => {
  const committed = readFileSync(MODULE_PATH, 'utf8');
  assert.equal(committed, generate(readFileSync(CSV_PATH, 'utf8')),
    'web/js/dtc-generic.js is stale: run node tools/gen-dtc-generic.mjs');
  const lines = committed.split('\n');
  assert.equal(lines.length, 3); // comment, data, final newline
  assert.match(lines[0], /^\/\/ .*obd-trouble-codes/);
  assert.ok(lines[0].includes(SOURCE_URL));
});

test('the list holds every row, in ascending code order, with the known ranges', () => {
  const keys = Object.keys(GENERIC);
  assert.equal(keys.length, 3071);
  assert.deepEqual(keys, [...keys].sort());
  for (const k of keys) assert.match(k, /^[BCPU]\d{4}$/);
  const ranges = [
    ['B1', 780, 'B1200', 'B1999'], ['B2', 367, 'B2100', 'B2606'],
    ['C1', 486, 'C1091', 'C1963'], ['C2', 1, 'C2767', 'C2767'],
    ['P0', 483, 'P0100', 'P0804'], ['P1', 655, 'P1100', 'P1918'],
    ['U1', 272, 'U1000', 'U1950'], ['U2', 27, 'U2000', 'U2500'],
  ];
  for (const [prefix, count, first, last] of ranges) {
    const group = keys.filter((k) => k.startsWith(prefix));
    assert.deepEqual([group.length, group[0], group.at(-1)], [count, first, last], prefix);
  }
  assert.equal(ranges.reduce((n, r) => n + r[1], 0), keys.length, 'no other prefix');

  const texts = Object.values(GENERIC);
  assert.equal(Math.min(...texts.map((t) => t.length)), 3);
  assert.equal(Math.max(...texts.map((t) => t.length)), 115);
  assert.equal(texts.filter((t) => t.includes('Malfunction')).length, 324);
  assert.equal(GENERIC.B1200, 'Climate Control Pushbutton Circuit Failure');
  assert.equal(GENERIC.U2500, '(CAN) Lack of Acknowledgement From Engine Management');
  assert.equal(GENERIC.P0234, 'Fuel Pump Secondary Circuit Intermittent');
  assert.equal(GENERIC.P0252, 'Injection Pump Fuel Metering Control "A" Malfunction (Cam/Rotor/Injector)');
});

test('the generator sorts, unquotes, and refuses a broken CSV with the row named', () => {
  const out = generate('"P0101","Second"\r\n"B1200","Has ""A"" in it, and a comma"\n');
  assert.equal(out.split('\n')[1], 'export default {"B1200":"Has \\"A\\" in it, and a comma","P0101":"Second"};');
  const bad = [
    ['"P0100","A","B"\n', /row 1: expected 2 fields, found 3/],
    ['"P0100","A"\n"p0101","B"\n', /row 2: "p0101" is not a fault code/],
    ['"P0100","A"\n"P0100","B"\n', /row 2: P0100 appears twice/],
    ['"P0100"," "\n', /row 1: P0100 has no description/],
    ['"P0100","A\n', /not closed/],
    ['"P0100","A"x\n', /line 1: text after a closing quote/],
  ];
  for (const [csv, error] of bad) assert.throws(() => generate(csv), error, JSON.stringify(csv));
});
