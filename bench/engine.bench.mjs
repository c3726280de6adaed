// Parse and decode of typical replies, so the engine never limits the polling rate.
import { parseFrames } from '../web/js/elm.js';
import { splitMulti, decodePid } from '../web/js/obd.js';
import { DemoCar } from '../web/js/demo.js';

const car = new DemoCar(() => 14000);
car.respond('ATE0');
car.respond('ATH1');
const sixPid = car.respond('010C0D05041011');
const long = car.frames('7E8', [0x49, 0x0a, 0x01, ...Array.from({ length: 134 }, (_, i) => 0x41 + (i % 26))]).join('\r') + '\r\r>';

function decodeAll(reply) {
  let n = 0;
  for (const m of parseFrames(reply, '6').messages) {
    for (const [pid, d] of splitMulti(m.data)) if (decodePid(pid, d)) n++;
  }
  return n;
}

function run(name, fn, ms = 1000) {
  for (let i = 0; i < 2000; i++) fn();
  let ops = 0;
  const start = process.hrtime.bigint();
  const end = start + BigInt(ms) * 1000000n;
  let now = start;
  while (now < end) {
    for (let i = 0; i < 500; i++) fn();
    ops += 500;
    now = process.hrtime.bigint();
  }
  const secs = Number(now - start) / 1e9;
  console.log(`${name}: ${Math.round(ops / secs).toLocaleString('en-GB')} ops/s, ${((secs / ops) * 1e6).toFixed(2)} µs each`);
}

console.log(`six-PID CAN reply: ${sixPid.split('\r').filter((l) => l.startsWith('7E')).length} frames; multi-frame reply: ${long.split('\r').filter((l) => l.startsWith('7E')).length} frames`);
run('parse + decode, six-PID CAN reply', () => decodeAll(sixPid));
run('parse + join, 20-frame multi-frame reply', () => parseFrames(long, '6'));
