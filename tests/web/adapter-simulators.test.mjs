// The project's two simulated adapters, the C++ one (elm-sim, on its pseudo-terminal and on
// TCP) and the JavaScript one in front of the fake car (wifi-adapter.mjs), run through one table
// of what is sent and when, so that they answer alike, and as an ELM327 does, where the loader's
// handling of late and cut answers depends on it: a lone carriage return runs the last command
// again, a line feed alone is ignored by an idle adapter, and any byte that comes while an
// answer is under way stops it with "STOPPED" and the prompt. Every wait is on a state: the
// bytes asked for, or the adapter's word that it has a command.
import test from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { connect } from 'node:net';
import { openSync, writeSync, constants } from 'node:fs';
import { createInterface } from 'node:readline';
import tty from 'node:tty';
import { ELM_SIM } from '../support/program-driver.mjs';
import { startWifiAdapter } from '../support/wifi-adapter.mjs';
import { FakeCar } from './fake-car.mjs';

// Long enough that nothing but a byte from the link ends it within a test.
const HELD = 60000;

// The steps of each case, from a freshly started adapter (echo on): `send` writes bytes;
// `answer` waits for exactly these bytes and no more before the next step's; `late` and `split`
// make the next answer to a command come late or split, held HELD ms (or `ms`); `heard` waits
// until the adapter has the command. A case ends with a command whose answer shows that nothing
// else came on the way.
const CASES = [
  {
    name: 'a command is answered with its echo',
    steps: [{ send: 'ATI\r', answer: 'ATI\rELM327 v1.5\r\r>' }],
  },
  {
    name: 'a lone carriage return runs the last command again, echoing only itself',
    steps: [
      { send: 'ATI\r', answer: 'ATI\rELM327 v1.5\r\r>' },
      { send: '\r', answer: '\rELM327 v1.5\r\r>' },
      { send: 'ATE0\r', answer: 'OK\r\r>' },
      { send: '\r', answer: 'OK\r\r>' },
      { send: 'ATI\r', answer: 'ELM327 v1.5\r\r>' },
    ],
  },
  {
    name: 'a line feed alone is ignored by an idle adapter',
    steps: [
      { send: 'ATE0\r', answer: 'OK\r\r>' },
      { send: '\n' },
      { send: 'ATI\r', answer: 'ELM327 v1.5\r\r>' },
      { send: '\n' },
      { send: '\r', answer: 'ELM327 v1.5\r\r>' },
    ],
  },
  {
    name: 'a late answer that is let be comes whole',
    steps: [
      { send: 'ATE0\r', answer: 'OK\r\r>' },
      { late: 'ATI', ms: 200 },
      { send: 'ATI\r', answer: 'ELM327 v1.5\r\r>' },
      { send: 'ATI\r', answer: 'ELM327 v1.5\r\r>' },
    ],
  },
  {
    name: 'a line feed stops a late answer, and the next command is answered at once',
    steps: [
      { send: 'ATE0\r', answer: 'OK\r\r>' },
      { late: 'ATI' },
      { send: 'ATI\r', heard: 'ATI' },
      { send: '\n', answer: 'STOPPED\r\r>' },
      { send: 'ATI\r', answer: 'ELM327 v1.5\r\r>' },
    ],
  },
  {
    name: 'a carriage return that stops an answer is taken by the stop, not run as a repeat',
    steps: [
      { send: 'ATE0\r', answer: 'OK\r\r>' },
      { late: 'ATI' },
      { send: 'ATI\r', heard: 'ATI' },
      { send: '\r', answer: 'STOPPED\r\r>' },
      { send: 'ATE1\r', answer: 'ATE1\rOK\r\r>' },
    ],
  },
  {
    name: 'what follows the byte that stops an answer is the next command',
    steps: [
      { send: 'ATE0\r', answer: 'OK\r\r>' },
      { late: 'ATI' },
      { send: 'ATI\r', heard: 'ATI' },
      { send: '\nATE1\r', answer: 'STOPPED\r\r>ATE1\rOK\r\r>' },
    ],
  },
  {
    name: 'a split answer: its first line at once, the rest and the prompt later',
    steps: [
      { split: 'ATZ', ms: 200 },
      { send: 'ATZ\r', answer: 'ATZ\r\r' },
      { answer: 'ELM327 v1.5\r\r>' },
      { send: 'ATE0\r', answer: 'OK\r\r>' },
    ],
  },
  {
    name: 'a line feed after the first line of a split answer stops the rest',
    steps: [
      { send: 'ATE0\r', answer: 'OK\r\r>' },
      { split: 'ATI' },
      { send: 'ATI\r', answer: 'ELM327 v1.5\r' },
      { send: '\n', answer: 'STOPPED\r\r>' },
      { send: '\r', answer: 'ELM327 v1.5\r\r>' },
    ],
  },
];

// A byte stream to an adapter: `write(text)`, `read(n)` (the next n characters, once there).
function byteStream(onData, write) {
  let buffer = '';
  let want = null;
  const check = () => {
    if (want && buffer.length >= want.n) {
      const { n, resolve } = want;
      want = null;
      const out = buffer.slice(0, n);
      buffer = buffer.slice(n);
      resolve(out);
    }
  };
  onData((chunk) => { buffer += chunk; check(); });
  return {
    write,
    // A wrong answer fails here, rather than keeping the test waiting for ever.
    read: (n) => new Promise((resolve, reject) => {
      const timer = setTimeout(() => { want = null; reject(new Error(`only ${JSON.stringify(buffer)} came`)); }, 30000);
      want = { n, resolve: (v) => { clearTimeout(timer); resolve(v); } };
      check();
    }),
    // What came beyond everything read, once the next read has been asked for.
    left: () => buffer,
  };
}

// elm-sim with its events on standard output; `link` opens the byte stream to it.
async function startElmSim(args, link) {
  if (!ELM_SIM) throw new Error('elm-sim is not built (scripts/build.sh builds it)');
  const child = spawn(ELM_SIM, ['--events', ...args], { stdio: ['pipe', 'pipe', 'inherit'] });
  const lines = [];
  const waits = [];
  const rl = createInterface({ input: child.stdout });
  rl.on('line', (l) => {
    lines.push(l);
    for (const w of waits.splice(0)) if (!w()) waits.push(w);
  });
  const until = (test) => new Promise((resolve) => {
    const w = () => (test() ? (resolve(), true) : false);
    if (!w()) waits.push(w);
  });
  await until(() => lines.length > 0);
  const opened = await link(lines[0]);
  let acks = 0;
  const mode = async (how, cmd, ms) => {
    child.stdin.write(`${how} ${cmd} ${ms}\n`);
    const want = ++acks;
    await until(() => lines.filter((l) => l === 'ok').length >= want);
  };
  return {
    stream: opened.stream,
    late: (cmd, ms) => mode('late', cmd, ms),
    split: (cmd, ms) => mode('split', cmd, ms),
    heard: (cmd) => until(() => lines.includes(`recv ${cmd}`)),
    stop: async () => {
      opened.close();
      if (child.exitCode === null) {
        const exited = new Promise((r) => child.once('exit', r));
        child.kill('SIGTERM');
        await exited;
      }
    },
  };
}

function tcpLink(address) {
  const [host, port] = address.split(':');
  return new Promise((resolve) => {
    const socket = connect({ host, port: Number(port) }, () => {
      socket.setEncoding('latin1');
      socket.setNoDelay(true);
      resolve({
        stream: byteStream((f) => socket.on('data', f), (t) => socket.write(t, 'latin1')),
        close: () => socket.destroy(),
      });
    });
  });
}

// The pseudo-terminal as the loader opens it: a tty, already raw on the simulator's side.
function ptyLink(path) {
  const fd = openSync(path, constants.O_RDWR | constants.O_NOCTTY);
  const input = new tty.ReadStream(fd);
  input.setEncoding('latin1');
  return {
    stream: byteStream((f) => input.on('data', f), (t) => writeSync(fd, t, null, 'latin1')),
    close: () => input.destroy(),
  };
}

const SIMULATORS = [
  {
    name: 'wifi-adapter.mjs in front of the fake car',
    start: async () => {
      const adapter = await startWifiAdapter(new FakeCar());
      const opened = await tcpLink(adapter.address);
      return {
        stream: opened.stream,
        late: async (cmd, ms) => { adapter.answerLate(cmd, ms); },
        split: async (cmd, ms) => { adapter.answerSplit(cmd, ms); },
        heard: (cmd) => adapter.whenReceived(cmd),
        stop: async () => { opened.close(); await adapter.close(); },
      };
    },
  },
  { name: 'elm-sim on TCP', start: () => startElmSim(['--tcp'], tcpLink) },
  { name: 'elm-sim on its pseudo-terminal', start: () => startElmSim([], ptyLink) },
];

for (const sim of SIMULATORS) {
  test(`${sim.name} answers as an ELM327 does`, async (t) => {
    for (const c of CASES) {
      await t.test(c.name, async () => {
        const adapter = await sim.start();
        try {
          for (const step of c.steps) {
            if (step.late) await adapter.late(step.late, step.ms ?? HELD);
            if (step.split) await adapter.split(step.split, step.ms ?? HELD);
            if (step.send) adapter.stream.write(step.send);
            if (step.heard) await adapter.heard(step.heard);
            if (step.answer !== undefined) {
              const got = await adapter.stream.read(step.answer.length);
              assert.equal(JSON.stringify(got), JSON.stringify(step.answer), JSON.stringify(step));
            }
          }
          // The last answer was all there was.
          assert.equal(JSON.stringify(adapter.stream.left()), '""');
        } finally {
          await adapter.stop();
        }
      });
    }
  });
}
