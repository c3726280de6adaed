// Where the engine's names live. Each module is loaded alone in a process of its own, so a
// name or a Session method that exists only once some other module has been loaded is caught;
// and the page's modules import each other in one direction only.
import test from 'node:test';
import assert from 'node:assert/strict';
import { execFile } from 'node:child_process';
import { readFileSync, readdirSync } from 'node:fs';
import { fileURLToPath } from 'node:url';

const JS = fileURLToPath(new URL('../../web/js/', import.meta.url));

// Runs `body` as an ES module in a fresh Node process and answers what it prints as JSON.
function alone(body) {
  return new Promise((resolve, reject) => {
    execFile(process.execPath, ['--input-type=module', '-e', body], { cwd: JS }, (err, stdout, stderr) => {
      if (err) reject(new Error(`${err.message}\n${stderr}`));
      else resolve(JSON.parse(stdout));
    });
  });
}

const SESSION_METHODS = [
  'send', 'raw', 'request', 'exclusive', 'init', 'loadSupported', 'readVoltage',
  'livePids', 'readPids',
  'readDtcs', 'readStatus', 'readFreezeFrame', 'clearDtcs', 'readVehicleInfo', 'readMonitors',
];

test('elm.js alone: its five names, and a Session with every read', async () => {
  const got = await alone(`
    import * as elm from './elm.js';
    const s = new elm.Session({
      send: async (cmd) => ({ '03': '7E8 04 43 01 01 33\\r\\r>', '0100': '7E8 06 41 00 18 00 00 00\\r\\r>' })[cmd] ?? 'NO DATA\\r\\r>',
      close: async () => {},
    });
    s.proto = '6';
    s.supported = new Set([0x04, 0x05]);
    const codes = await s.readDtcs();
    const live = await s.readPids([0x0C]);
    console.log(JSON.stringify({
      exports: Object.keys(elm).sort(),
      methods: Object.getOwnPropertyNames(elm.Session.prototype).filter((k) => typeof elm.Session.prototype[k] === 'function'),
      stored: codes.stored,
      livePids: s.livePids(),
      live: live.size,
    }));
  `);
  assert.deepEqual(got.exports, ['PROTOCOLS', 'Session', 'ecuName', 'hex', 'parseFrames']);
  for (const m of SESSION_METHODS) assert.ok(got.methods.includes(m), `Session.${m}`);
  assert.deepEqual(got.stored, [{ code: 'P0133', ecu: '7E8' }]);
  assert.deepEqual(got.livePids, [0x04, 0x05]);
  assert.equal(got.live, 0);
});

test('obd.js alone: the tables and decoders exported, the tables they name kept private', async () => {
  const got = await alone(`
    import * as obd from './obd.js';
    console.log(JSON.stringify({
      exports: Object.keys(obd),
      code: obd.dtcFromBytes(0x01, 0x33),
      bitmap: obd.bitmapPids(0x20, [0x80, 0, 0, 1]),
      test: obd.scaleMonitor({ mid: 1, tid: 1, uas: 0x0B, value: 700, min: 100, max: 1000 }).name,
    }));
  `);
  const exported = [
    'PIDS', 'FUEL_TYPES', 'CATEGORIES', 'decodePid', 'splitMulti', 'convert', 'fmt', 'bitmapPids',
    'dtcFromBytes', 'parseDtcs', 'describeCodeKind', 'parseStatus', 'joinMode9', 'parseVin',
    'parseStrings', 'parseCvns', 'parseMonitors', 'scaleMonitor',
  ];
  for (const name of exported) assert.ok(got.exports.includes(name), `obd.js exports ${name}`);
  for (const name of ['LETTERS', 'SYSTEMS', 'P_AREAS', 'SPARK', 'DIESEL', 'UASID', 'MID_NAMES', 'ascii', 'add', 'multi', 'Session']) {
    assert.ok(!got.exports.includes(name), `obd.js keeps ${name} to itself`);
  }
  assert.deepEqual(got, { ...got, code: 'P0133', bitmap: [0x21, 0x40], test: 'Oxygen sensor, bank 1 sensor 1' });
});

// The static imports of each page module (dynamic ones load later, on demand, and cannot
// make a module see another half-built).
function importsOf(file) {
  const src = readFileSync(JS + file, 'utf8');
  return [...src.matchAll(/^\s*(?:import|export)\s[^;]*?from\s+['"]\.\/([^'"]+)['"]|^\s*import\s+['"]\.\/([^'"]+)['"]/gm)]
    .map((m) => m[1] || m[2]);
}

test('the page modules import in one direction: no circle, and obd.js imports nothing', () => {
  const files = readdirSync(JS).filter((f) => f.endsWith('.js'));
  const graph = new Map(files.map((f) => [f, importsOf(f)]));
  assert.deepEqual(graph.get('obd.js'), []);
  assert.ok(graph.get('elm.js').includes('obd.js'));
  // Depth-first walk; a module met again while it is still on the path closes a circle.
  const done = new Set();
  const circles = [];
  const walk = (f, path) => {
    if (path.includes(f)) { circles.push([...path.slice(path.indexOf(f)), f].join(' -> ')); return; }
    if (done.has(f)) return;
    for (const g of graph.get(f) || []) walk(g, [...path, f]);
    done.add(f);
  };
  for (const f of files) walk(f, []);
  assert.deepEqual(circles, []);
});
