import test from 'node:test';
import assert from 'node:assert/strict';
import { decodeVin, WMI, COUNTRY, YEAR_CODES } from '../../web/js/vin.js';

// Clocks on either side of a new year, in the device's local time.
const LATE_2025 = new Date(2025, 11, 31, 23, 59, 59);
const EARLY_2026 = new Date(2026, 0, 1, 0, 0, 0);

// A 17-character VIN with the given start and tenth character.
const vin = (start, tenth = 'A') => (start + 'X'.repeat(9)).slice(0, 9) + tenth + '0000001';

test('decodeVin reads make, country and model year', () => {
  const cases = [
    ['Ford from Germany, no year from W', 'WF0XXXTTGXKA00001', 'Ford', 'Germany', null],
    ['BMW year K', vin('WBA', 'K'), 'BMW', 'Germany', 2019],
    ['BMW year V, still 2025', vin('WBA', 'V'), 'BMW', 'Germany', 1997, LATE_2025],
    ['BMW year V, from 2026', vin('WBA', 'V'), 'BMW', 'Germany', 2027, EARLY_2026],
    ['BMW M year Y, from 2026', vin('WBS', 'Y'), 'BMW M', 'Germany', 2000, EARLY_2026],
    ['Ford US year 9', vin('1FA', '9'), 'Ford', 'United States', 2009],
    ['Z is no year', vin('1FA', 'Z'), 'Ford', 'United States', null],
    ['0 is no year', vin('1FA', '0'), 'Ford', 'United States', null],
    ['U5 before U', vin('U5Y', 'N'), 'Kia', 'Slovakia', null],
    ['Dacia', vin('UU1'), 'Dacia', 'Romania', null],
    ['Tesla from the Netherlands', vin('XP7', 'P'), 'Tesla', 'Netherlands', 2023],
    ['Toyota from France', vin('VNK'), 'Toyota', 'France', null],
    ['unknown maker, known country', vin('SAR'), null, 'United Kingdom', null],
    ['Japan reads a year', vin('JTD', 'S'), 'Toyota', 'Japan', 2025],
    ['no country', vin('9BW'), null, null, null],
    ['lower case is not folded', 'wba000000k0000001', null, null, null],
  ];
  for (const [name, text, make, country, year, now = LATE_2025] of cases) {
    assert.deepEqual(decodeVin(text, now), { make, country, year }, name);
  }
});

test('every model-year character, judged in late 2025 and early 2026', () => {
  const base = {
    A: 2010, B: 2011, C: 2012, D: 2013, E: 2014, F: 2015, G: 2016, H: 2017, J: 2018, K: 2019, L: 2020,
    M: 2021, N: 2022, P: 2023, R: 2024, S: 2025, T: 2026, V: 2027, W: 2028, X: 2029, Y: 2030,
    1: 2001, 2: 2002, 3: 2003, 4: 2004, 5: 2005, 6: 2006, 7: 2007, 8: 2008, 9: 2009,
  };
  assert.deepEqual(Object.keys(base).sort(), [...YEAR_CODES].sort());
  for (const [ch, year] of Object.entries(base)) {
    assert.equal(decodeVin(vin('1FT', ch), LATE_2025).year, year > 2026 ? year - 30 : year, `${ch} in 2025`);
    assert.equal(decodeVin(vin('1FT', ch), EARLY_2026).year, year > 2027 ? year - 30 : year, `${ch} in 2026`);
  }
});

test('anything but a 17-character text is no VIN', () => {
  for (const bad of [null, undefined, '', 'WBA00000K000000', 'WBA000000K00000001', vin('WBA').slice(1), 12345678901234567]) {
    assert.equal(decodeVin(bad), null, String(bad));
  }
});

test('without a clock the device clock is used', () => {
  assert.equal(decodeVin(vin('WBA', 'A')).year, 2010);
});

test('the tables have their full size', () => {
  assert.equal(Object.keys(WMI).length, 78);
  assert.equal(COUNTRY.length, 20);
  assert.equal(YEAR_CODES.length, 30);
});
