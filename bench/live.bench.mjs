// Live data throughput. In Chromium: readings per second, Mode 01 requests per
// cycle and the page's main-thread time per polling cycle with six tiles and the big
// graph on show, over a transport that answers at once from the demo van (a car that
// takes six PIDs a request) and from the same van answering several PIDs with NO
// DATA. Through the real program: readings per second and requests per cycle over
// the pseudo-terminal simulator, beside the simulator's raw round trip. Each rate is
// measured again while a recording runs (started with the page's own Record), and
// printed beside the rate without.
// Prints figures only.
import { execFileSync } from 'node:child_process';
import { openSync, closeSync, readSync, writeSync, existsSync } from 'node:fs';
import { startWebServer } from '../tests/support/web-server.mjs';
import { launchBrowser, openPage } from '../tests/support/browser.mjs';
import { startProgram, startElmSim, ELM_SIM, PROGRAM } from '../tests/support/program-driver.mjs';

const SECONDS = 3;
const SIX = [0x0c, 0x0d, 0x05, 0x04, 0x11, 0x0f];

// Installs counting wrappers on the session's readPids and send. `busy` adds up the
// script time from each answer to the loop's pause that follows it (its call of
// setTimeout), which covers storing the readings, painting and drawing the graph.
async function countReads(run) {
  return run(async () => {
    const { S } = await import('/js/frame.js');
    const c = { cycles: 0, readings: 0, requests: 0, busy: 0 };
    const send = S.session.send.bind(S.session);
    S.session.send = (cmd, timeout) => {
      if (cmd.startsWith('01')) c.requests += 1;
      return send(cmd, timeout);
    };
    const read = S.session.readPids.bind(S.session);
    let t0 = null;
    const timer = window.setTimeout;
    window.setTimeout = (fn, ms, ...rest) => {
      if (t0 !== null) { c.busy += performance.now() - t0; t0 = null; }
      return timer(fn, ms, ...rest);
    };
    S.session.readPids = async (pids) => {
      const got = await read(pids);
      c.cycles += 1;
      c.readings += got.size;
      t0 = performance.now();
      return got;
    };
    window.__count = c;
    return true;
  });
}

// Starts a recording of the live selection through the page's own Record action.
const startRecording = (run) => run(async () => {
  const { ACTIONS, S } = await import('/js/frame.js');
  ACTIONS.record();
  return !!S.rec;
});

const recordingLine = (without, withRec) =>
  `  while recording: ${withRec.toFixed(0)} readings/s beside ${without.toFixed(0)} without (${((withRec / without) * 100).toFixed(1)} %)`;

const perCycle = (c0, c1) => `${((c1.requests - c0.requests) / (c1.cycles - c0.cycles)).toFixed(2)} Mode 01 requests per cycle of ${SIX.length} PIDs`;

async function chromium(label, noDataToSeveral) {
  const server = await startWebServer();
  const browser = await launchBrowser();
  try {
    const { page } = await openPage(browser.context, server.url);
    await page.evaluate(async ({ six, noDataToSeveral }) => {
      const { S, prefs, render } = await import('/js/frame.js');
      const { Session } = await import('/js/elm.js');
      const { DemoCar } = await import('/js/demo.js');
      const car = new DemoCar();
      const several = /^01([0-9A-F]{2}){2,}$/;
      const answer = (cmd) => (noDataToSeveral && several.test(cmd) ? 'NO DATA\r\r>' : car.respond(cmd));
      const instant = { send: async (cmd) => answer(cmd), close: async () => {} };
      const s = new Session(instant);
      await s.init();
      Object.assign(S, { session: s, transport: instant, conn: { kind: 'demo', target: '', label: 'Instant van', baud: null } });
      S.values = new Map();
      S.hist = new Map();
      prefs.selected = six;
      S.expanded = six[0];
      S.page = 'live';
      render();
    }, { six: SIX, noDataToSeveral });
    await countReads((fn) => page.evaluate(fn));
    const cdp = await page.context().newCDPSession(page);
    await cdp.send('Performance.enable');
    const metric = async () => Object.fromEntries((await cdp.send('Performance.getMetrics')).metrics.map((m) => [m.name, m.value]));
    const c0 = await page.evaluate(() => ({ ...window.__count }));
    const m0 = await metric();
    await page.waitForTimeout(SECONDS * 1000);
    const c1 = await page.evaluate(() => ({ ...window.__count }));
    const m1 = await metric();
    const secs = m1.Timestamp - m0.Timestamp;
    const cycles = c1.cycles - c0.cycles;
    const task = (m1.TaskDuration - m0.TaskDuration) * 1000;
    const script = (m1.ScriptDuration - m0.ScriptDuration) * 1000;
    const layout = (m1.LayoutDuration + m1.RecalcStyleDuration - m0.LayoutDuration - m0.RecalcStyleDuration) * 1000;
    console.log(`chromium, ${label}, 6 tiles + graph: ${((c1.readings - c0.readings) / secs).toFixed(0)} readings/s, ${(cycles / secs).toFixed(1)} cycles/s, ${perCycle(c0, c1)}`);
    console.log(`  page script per cycle (store, paint, graph): ${((c1.busy - c0.busy) / cycles).toFixed(3)} ms`);
    console.log(`  main thread per cycle: ${(task / cycles).toFixed(3)} ms in all (script ${(script / cycles).toFixed(3)} ms, style+layout ${(layout / cycles).toFixed(3)} ms, the rest rendering)`);
    const without = (c1.readings - c0.readings) / secs;
    await startRecording((fn) => page.evaluate(fn));
    const m2 = await metric();
    const c2 = await page.evaluate(() => ({ ...window.__count }));
    await page.waitForTimeout(SECONDS * 1000);
    const c3 = await page.evaluate(() => ({ ...window.__count }));
    const m3 = await metric();
    console.log(recordingLine(without, (c3.readings - c2.readings) / (m3.Timestamp - m2.Timestamp)));
  } finally {
    await browser.close();
    await server.close();
  }
}

// One command's round trip on the simulator's tty, straight from this process.
function rawRoundTrip(path, n = 200) {
  execFileSync('stty', ['-F', path, 'raw', '-echo']);
  const fd = openSync(path, 'r+');
  const buf = Buffer.alloc(4096);
  const ask = (cmd) => {
    writeSync(fd, cmd + '\r');
    let text = '';
    while (!text.includes('>')) text += buf.toString('latin1', 0, readSync(fd, buf, 0, buf.length, null));
    return text;
  };
  try {
    ask('ATE0');
    ask('ATH1');
    const start = process.hrtime.bigint();
    for (let i = 0; i < n; i++) ask('010C0D05040F11');
    return Number(process.hrtime.bigint() - start) / 1e6 / n;
  } finally {
    closeSync(fd);
  }
}

async function realProgram() {
  if (!existsSync(PROGRAM) || !ELM_SIM) {
    console.log('real program: not built, skipped');
    return;
  }
  // The raw round trip gets a simulator of its own: closing its tty afterwards hangs that one up.
  const rawSim = await startElmSim();
  let raw;
  try {
    raw = rawRoundTrip(rawSim.path);
  } finally {
    await rawSim.stop();
  }
  const sim = await startElmSim();
  let app;
  try {
    app = await startProgram({ xvfb: !process.env.DISPLAY });
    await app.run(async (path, six) => {
      const { S, prefs } = await import('/js/frame.js');
      while (S.ports === null || S.portsBusy) await new Promise((r) => setTimeout(r, 50));
      prefs.selected = six;
      await import('/js/connection.js').then((m) => m.connect('serial', path, 'Simulated ELM327'));
      while (!S.session) {
        if (S.connecting && S.connecting.error) throw new Error(S.connecting.error);
        await new Promise((r) => setTimeout(r, 50));
      }
      // The first reads share the link with the loop: the rates are of the loop alone.
      while (!S.firstReads.dtcs) await new Promise((r) => setTimeout(r, 50));
      return true;
    }, sim.path, SIX);
    await app.click('#nav button[data-page="live"]');
    await countReads((fn) => app.run(fn));
    const sample = () => app.run(async () => ({ ...window.__count, t: performance.now() }));
    // The window's first seconds of reading run slower (the page warming up), which would
    // make the rate without a recording look low beside the one with it.
    await new Promise((r) => setTimeout(r, SECONDS * 1000));
    const a = await sample();
    await new Promise((r) => setTimeout(r, SECONDS * 1000));
    const b = await sample();
    const secs = (b.t - a.t) / 1000;
    console.log(`real program + pty simulator, 6 tiles: ${((b.readings - a.readings) / secs).toFixed(0)} readings/s, ${((b.cycles - a.cycles) / secs).toFixed(1)} cycles/s, ${perCycle(a, b)}`);
    await startRecording((fn) => app.run(fn));
    const c = await sample();
    await new Promise((r) => setTimeout(r, SECONDS * 1000));
    const d = await sample();
    console.log(recordingLine((b.readings - a.readings) / secs, (d.readings - c.readings) / ((d.t - c.t) / 1000)));
    console.log(`  simulator raw round trip (6-PID request): ${raw.toFixed(3)} ms`);
  } finally {
    await app?.stop();
    await sim.stop();
  }
}

await chromium('instant van, six PIDs a request', false);
await chromium('instant van, NO DATA to several PIDs', true);
await realProgram().catch((e) => console.log(`real program: skipped (${e.message})`));
