// A Wi-Fi ELM327 on a loopback TCP port in front of a fake car: each command the program ends
// with a carriage return is answered by the car's adapter, prompt and all, in the order it came.
// As a real ELM327 it ignores line feeds and blanks, and a lone carriage return runs the last
// command again (echoing only that carriage return); the last command outlives a connection.
// `vanishAfter(cmd)`: the next answer to `cmd` is the adapter's last; once it is written the
// adapter loses power (the connection is reset, nothing listens any more) and the promise
// resolves. `hangUpOn(cmd)`: when `cmd` next comes, the adapter answers nothing and closes that
// connection in good order (one that serves another app already, say); the promise resolves
// once it is closed. `connections()`: how many of its connections are still open.
// `answerLate(cmd, ms)`: the next answer to `cmd` is held back `ms`; `answerSplit(cmd, ms)`: its
// first line (after the echo) comes at once and the rest with the prompt `ms` later. A byte that
// comes in the meantime stops the answer as it stops a real adapter: that byte is taken,
// "STOPPED" and the prompt are what is left of the answer, and what follows the byte is the next
// command. The promise resolves with 'answered' or 'stopped' once the answer is written.
// `received`: every command as the adapter ran it (a repeat too), in order; `whenReceived(cmd)`
// resolves once `cmd` is among them. `given`: every command and the answer the adapter wrote for
// it, in order.
import { createServer } from 'node:net';

export function startWifiAdapter(car) {
  const sockets = new Set();
  let last = null;
  let hangUp = null;
  const held = new Map();  // command -> { how: 'late' | 'split', ms, done }
  const given = [];
  const received = [];
  const waiting = [];  // [cmd, resolve] of whenReceived calls not yet met
  let lastCmd = null;
  const server = createServer((socket) => {
    sockets.add(socket);
    socket.on('close', () => sockets.delete(socket));
    socket.on('error', () => {});
    socket.setEncoding('latin1');
    let pending = '';
    let answering = Promise.resolve();
    let busy = null;  // stops the answer held back on this connection
    const write = (text) => new Promise((written) => socket.write(text, 'latin1', written));
    socket.on('data', (chunk) => {
      if (busy) {
        busy();
        chunk = chunk.slice(1);
      }
      pending += chunk;
      const lines = pending.split('\r');
      pending = lines.pop();
      for (const line of lines) {
        let cmd = line.replace(/\s+/g, '').toUpperCase();
        const repeat = cmd === '' && lastCmd !== null;
        if (cmd === '' && !repeat) {
          answering = answering.then(() => (socket.destroyed ? null : write('>')));
          continue;
        }
        if (repeat) cmd = lastCmd;
        lastCmd = cmd;
        received.push(cmd);
        for (const w of waiting.filter(([c]) => c === cmd)) {
          waiting.splice(waiting.indexOf(w), 1);
          w[1]();
        }
        // The car's own answer, with a repeat's echo being its carriage return alone.
        const answer = async () => {
          const reply = await car.send(cmd);
          return repeat && reply.startsWith(`${cmd}\r`) ? reply.slice(cmd.length) : reply;
        };
        if (hangUp && hangUp.cmd === cmd) {
          const { done } = hangUp;
          hangUp = null;
          answering = answering.then(() => new Promise((closed) => { socket.once('close', closed); socket.end(); })).then(done);
          continue;
        }
        const hold = held.get(cmd);
        if (hold) {
          held.delete(cmd);
          answering = answering.then(async () => {
            const reply = await answer();
            let first = '';
            if (hold.how === 'split') {
              const echo = !repeat && reply.startsWith(`${cmd}\r`) ? cmd.length + 1 : 0;
              const cr = reply.indexOf('\r', echo);
              first = cr < 0 ? reply : reply.slice(0, cr + 1);
            }
            if (socket.destroyed) return;
            // Busy from before the first line goes, so a byte sent on seeing it stops the rest.
            const stopped = new Promise((settle) => {
              const timer = setTimeout(() => { busy = null; settle(false); }, hold.ms);
              busy = () => { busy = null; clearTimeout(timer); settle(true); };
            });
            if (first) write(first);
            const wasStopped = await stopped;
            if (socket.destroyed) return;
            const rest = wasStopped ? 'STOPPED\r\r>' : reply.slice(first.length);
            given.push({ cmd, reply: first + rest });
            await write(rest);
            hold.done(wasStopped ? 'stopped' : 'answered');
          });
          continue;
        }
        answering = answering.then(async () => {
          const reply = await answer();
          if (socket.destroyed) return;
          const end = last && last.cmd === cmd ? last : null;
          if (end) last = null;
          given.push({ cmd, reply });
          await write(reply);
          if (!end) return;
          for (const s of sockets) s.resetAndDestroy();
          server.close(end.done);
        });
      }
    });
  });
  return new Promise((resolve) => server.listen(0, '127.0.0.1', () => resolve({
    address: `127.0.0.1:${server.address().port}`,
    connections: () => sockets.size,
    vanishAfter: (cmd) => new Promise((done) => { last = { cmd, done }; }),
    hangUpOn: (cmd) => new Promise((done) => { hangUp = { cmd, done }; }),
    answerLate: (cmd, ms) => new Promise((done) => { held.set(cmd, { how: 'late', ms, done }); }),
    answerSplit: (cmd, ms) => new Promise((done) => { held.set(cmd, { how: 'split', ms, done }); }),
    given,
    received,
    whenReceived: (cmd) => (received.includes(cmd) ? Promise.resolve() : new Promise((r) => { waiting.push([cmd, r]); })),
    close: () => new Promise((done) => {
      for (const s of sockets) s.destroy();
      server.close(() => done());
    }),
  })));
}
