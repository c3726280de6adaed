// A stand-in for the loader's bridge (window.__ZEP__), installed before the page
// loads, for driving the page's adapter code in Chromium. Adapter replies come
// from the demo van's own simulated adapter; a test steers the link through
// window.__bridge: `rules` (first match wins) turn a command's reply into an
// error, a different text or a held call that the test releases later.
//
//   rules: [{ match: '^010C', error: 'text' } | { match, reply: 'text' } | { match, hold: true }]
//   each rule may carry `times` (how many calls it applies to; unlimited when absent)
//   sent: every adapter_send command, in order
//   held: [{ cmd, release(err, reply) }]  -- calls waiting on a hold rule
//   saves: the stand-in for the loader's save_text (save-stand-in.mjs: its limits, diskFull,
//     gone, open(), sweep()), which answers as the loader does; its idle sweep runs every second
//   saved: [{ name, path, contents }] the files it named, a text saved in parts once its last
//     part is in; saveCalls: [{ name, length, part, more }] every save_text call, its contents as
//     a length; lastPartErrors: each save_text call that ends a save (no `more`) fails with the
//     next text in turn, the save left as it was: a failure at Stop; holdSaves: each save_text
//     call waits in `held` until released, then is answered
//   As the loader does, a call over 64 MiB as JSON is refused with "The page's call is too large
//   to read."
//   openErrors: adapter_open fails with each text in turn, then opens
//   holdClose: adapter_close is held like a command (its release answers null)
//   no42: the car does not report PID 0x42 (its bit is cleared in the 0140 reply)
//   late: the car answers one command behind: each send resolves with the answer to the command
//     before it, as a link does whose every answer comes after its command's time-out
//   ended: the link is gone. As the loader does, a send that fails other than by a time-out,
//     an over-long reply or a refusal before the exchange ends the link, and every later send
//     answers "Not connected to an adapter." until the next adapter_open
//   info: bundle_info's answer; checks: the answers of bundle_check in turn; applyError: bundle_apply fails
//   emit(name, payload): sends a loader event to the page's listeners

import { makeSaveStandIn } from './save-stand-in.mjs';

export const PORTS = [
  { name: '/dev/ttyUSB0', label: 'OBDLink SX', kind: 'usb', likely: true },
  { name: '/dev/rfcomm0', label: 'OBDII', kind: 'bluetooth', likely: false },
];

// `ports` is the answer of adapter_ports, or an error text to reject it with; `info` is
// bundle_info's answer.
export function installBridge(page, { ports = PORTS, info = null } = {}) {
  // Put in as a text, so that the save stand-in's source goes in with it.
  const script = ({ ports, info }, makeSaveStandIn) => {
    const saves = makeSaveStandIn();
    const b = { rules: [], sent: [], held: [], calls: [], openErrors: [], no42: false, late: false, ended: false, car: null, checks: [], applyError: null, listeners: {} };
    Object.assign(b, { saves, saved: saves.saved, saveCalls: saves.calls, lastPartErrors: saves.lastPartErrors });
    b.info = info || { loader: '0.2.0', running: '1.7.0', built_in: '1.7.0', from_server: false, pending: null };
    // What the loader would send: b.emit('bundle-update-ready', '1.9.0').
    b.emit = (name, payload) => (b.listeners[name] || []).forEach((cb) => cb(payload));
    window.__bridge = b;

    // The loader's failures of adapter_send that leave its link in place.
    const KEPT = [
      'No reply from the adapter.',
      'Only part of the answer came before the time ran out, so it was not used. Try again.',
      'Operation timed out',
      'The adapter sent far more than any reply holds (over 64 KiB), so the reply was dropped. If this keeps happening, restart the adapter.',
      'Invalid adapter command.',
      'The adapter is busy.',
    ];
    const failed = (err) => {
      if (!KEPT.includes(String(err))) b.ended = true;
      return err;
    };

    async function adapterSend(cmd) {
      b.sent.push(cmd);
      if (b.ended) throw 'Not connected to an adapter.';
      const rule = b.rules.find((r) => new RegExp(r.match).test(cmd) && (r.times === undefined || r.times > 0));
      if (rule && rule.times !== undefined) rule.times -= 1;
      if (rule && rule.hold) {
        return new Promise((resolve, reject) => {
          b.held.push({ cmd, release: (err, reply) => (err ? reject(failed(err)) : resolve(reply ?? '')) });
        });
      }
      if (rule && rule.error) throw failed(rule.error);
      if (rule && rule.reply !== undefined) return behind(rule.reply);
      if (!b.car) {
        const { DemoCar } = await import('/js/demo.js');
        b.car = new DemoCar();
      }
      let reply = b.car.respond(cmd);
      if (b.no42 && cmd === '0140') {
        // The first data byte after "41 40" holds PIDs 41 to 48; 0x42 is its second bit.
        reply = reply.replace(/(41 40 )([0-9A-F]{2})/g, (_, head, byte) =>
          head + (parseInt(byte, 16) & ~0x40).toString(16).toUpperCase().padStart(2, '0'));
      }
      return behind(reply);
    }

    // The answer to the command before this one, when the car answers late.
    let previous = '';
    function behind(reply) {
      const out = b.late ? previous : reply;
      previous = reply;
      return out;
    }

    const answers = {
      adapter_ports: async () => {
        if (typeof ports === 'string') throw ports;
        return ports;
      },
      adapter_open: async (args) => {
        b.opened = args;
        b.ended = true;
        if (b.openErrors.length) throw b.openErrors.shift();
        b.ended = false;
        return { baud: args.kind === 'serial' ? 115200 : null, ident: 'ELM327 v1.5' };
      },
      adapter_send: (args) => adapterSend(args.cmd),
      adapter_close: () => (b.holdClose
        ? new Promise((resolve) => b.held.push({ cmd: 'adapter_close', release: () => resolve(null) }))
        : Promise.resolve(null)),
      app_log: async () => null,
      bundle_info: async () => b.info,
      // Each check takes the next entry of b.checks: { value } or { error }, or { hold: true }.
      bundle_check: () => {
        const next = b.checks.shift() || { value: null };
        if (next.hold) return new Promise((resolve, reject) => b.held.push({ cmd: 'bundle_check', release: (err, v) => (err ? reject(err) : resolve(v ?? null)) }));
        return next.error ? Promise.reject(next.error) : Promise.resolve(next.value);
      },
      bundle_apply: async () => { if (b.applyError) throw b.applyError; return null; },
      // One call, or the parts of one save, answered as the loader answers them.
      save_text: async (args) => {
        // The loader's sweeper runs by itself: so does the stand-in's, from the first save on
        // (after any clock a test installs).
        sweeper ||= setInterval(() => saves.sweep(), 1000);
        if (b.holdSaves) await new Promise((resolve) => b.held.push({ cmd: 'save_text', release: resolve }));
        const answer = saves.call(args);
        if ('error' in answer) throw answer.error;
        return answer.value;
      },
    };

    let sweeper = null;
    const LIMIT = 64 * 1024 * 1024;
    const tooLarge = (cmd, args) => {
      const text = JSON.stringify({ key: '', cmd, args });
      // Three bytes at most per code unit: only a text that long needs counting.
      return text.length * 3 > LIMIT && new TextEncoder().encode(text).length > LIMIT;
    };

    window.__ZEP__ = {
      invoke(cmd, args = {}) {
        b.calls.push(cmd);
        if (tooLarge(cmd, args)) return Promise.reject("The page's call is too large to read.");
        const answer = answers[cmd];
        if (!answer) return Promise.reject(`Unknown command ${cmd}.`);
        return answer(args);
      },
      event: { listen(name, cb) { (b.listeners[name] ||= []).push(cb); } },
    };
  };
  return page.addInitScript({ content: `(${script})(${JSON.stringify({ ports, info })}, ${makeSaveStandIn});` });
}

// Releases every held call: with an error text, or else with the reply text.
export function releaseHeld(page, { error, reply } = {}) {
  return page.evaluate(({ error, reply }) => {
    const list = window.__bridge.held.splice(0);
    for (const h of list) h.release(error, reply);
    return list.map((h) => h.cmd);
  }, { error, reply });
}
