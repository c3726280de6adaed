// A recording's CSV read as its user reads it, line by line, against the rows the page
// recorded: for the page tests (the stand-in's files) and the window tests (the files on disk).
//
//   await page.evaluate(watchRows)  /  await app.run(watchRows)   // once S.rec is there, before
//                                                                 // its first row
//   const rows = await page.evaluate(recordedRows)                // the rows so far
//   checkRecording(files, rows, { start, pids, units, parts })
//
// `files` are the texts of the recording's files in order; `start` the recording's start;
// `pids` its readings; `units` the units chosen at Record ({ speed, temp, pressure }); `parts`
// the columns expected of a reading with parts ({ [pid]: ['Inlet', 'Outlet'] }). Every file
// opens with the same header, naming each reading in those units, and the files' lines after
// it are the recorded rows, each once and in order, each cell the row's reading in the header's
// unit (empty where the row has none).
import assert from 'node:assert/strict';
import { PIDS } from '../../web/js/obd.js';

// Run in the page: every row pushed into the recording under way from now on is kept, as
// [time, [[pid, reading], ...]], in window.__recorded.
export async function watchRows() {
  const { S } = await import('/js/frame.js');
  const rec = S.rec;
  window.__recorded = [];
  const watch = (list) => {
    if (list.__watched) return list;
    const push = list.push;
    Object.defineProperty(list, 'push', {
      value(...rows) {
        window.__recorded.push(...rows.map(([t, m]) => [t, [...m]]));
        return push.apply(this, rows);
      },
    });
    Object.defineProperty(list, '__watched', { value: true });
    return list;
  };
  let rows = watch(rec.rows);
  Object.defineProperty(rec, 'rows', { configurable: true, enumerable: true, get: () => rows, set: (v) => { rows = watch(v); } });
  return true;
}

export async function recordedRows() {
  return window.__recorded;
}

// The unit a reading of this unit code is written in, under the units chosen.
function unitOf(code, units) {
  switch (code) {
    case 'kmh': return units.speed === 'mph' ? 'mph' : 'km/h';
    case 'C': return units.temp === 'F' ? '°F' : '°C';
    case 'kPa': return { bar: 'bar', psi: 'psi' }[units.pressure] ?? 'kPa';
    case 'kPa_s': return { bar: 'mbar', psi: 'psi' }[units.pressure] ?? 'kPa';
    case 'deg': return '°';
    default: return code;
  }
}

// A reading's number in the header's unit, as the CSV writes it (three decimals at most).
function cell(code, unit, v) {
  if (typeof v !== 'number' || Number.isNaN(v)) return '';
  const factor = {
    mph: 0.621371, '°F': 1.8, bar: 0.01, psi: 0.145038, mbar: 10,
  }[unit];
  let out = factor === undefined ? v : v * factor;
  if (unit === '°F') out += 32;
  out = Math.round(out * 1000) / 1000;
  return String(Object.is(out, -0) ? 0 : out);
}

const unquote = (field) => {
  assert.match(field, /^"(?:[^"]|"")*"$/, field);
  return field.slice(1, -1).replace(/""/g, '"');
};

// The line's fields: time, seconds, then the quoted cells (which hold no comma here).
const fields = (line) => line.split(',');

export function checkRecording(files, rows, { start, pids, units, parts = {} }) {
  assert.ok(files.length >= 1, 'no file');
  const cols = [];
  for (const pid of pids) {
    const row = PIDS.get(pid);
    const unit = unitOf(row.unit, units);
    if (parts[pid]) for (const part of parts[pid]) cols.push({ head: `${row.name} - ${part} (${unit})`, pid, part, code: row.unit, unit });
    else cols.push({ head: `${row.name} (${unit})`, pid, code: row.unit, unit });
  }
  const head = ['Time', 'Seconds', ...cols.map((c) => c.head)].map((h) => `"${h}"`).join(',');
  const lines = [];
  files.forEach((text, i) => {
    const [first, ...rest] = text.split('\n');
    assert.equal(first, head, `the header of file ${i + 1}`);
    assert.ok(rest.length, `file ${i + 1} holds no row`);
    lines.push(...rest);
  });
  assert.equal(lines.length, rows.length, `${lines.length} lines for ${rows.length} recorded rows`);
  lines.forEach((line, i) => {
    const [t, readings] = rows[i];
    const m = new Map(readings);
    const [time, secs, ...cells] = fields(line);
    const want = cols.map((c) => {
      const r = m.get(c.pid);
      if (!r) return '';
      return cell(c.code, c.unit, c.part ? r.parts && r.parts[c.part] : r.value);
    });
    assert.deepEqual([time, secs, ...cells.map(unquote)], [new Date(t).toISOString(), ((t - start) / 1000).toFixed(2), ...want], `row ${i + 1}`);
  });
}
