// A Wi-Fi ELM327 on a loopback TCP port in front of a fake car: each command the program ends
// with a carriage return is answered by the car's adapter, prompt and all, in the order it came.
// `vanishAfter(cmd)`: the next answer to `cmd` is the adapter's last; once it is written the
// adapter loses power (the connection is reset, nothing listens any more) and the promise
// resolves. `hangUpOn(cmd)`: when `cmd` next comes, the adapter answers nothing and closes that
// connection in good order (one that serves another app already, say); the promise resolves
// once it is closed. `connections()`: how many of its connections are still open.
// `answerLate(cmd, ms)`: the next answer to `cmd` is held back `ms`, and a byte that comes in
// the meantime stops it as it stops a real adapter: that byte is taken, "STOPPED" and the prompt
// are the answer, and what follows the byte is the next command. The promise resolves with
// 'answered' or 'stopped' once the answer is written. `given`: every command and the answer
// the adapter wrote for it, in order.
import { createServer } from 'node:net';

export function startWifiAdapter(car) {
  const sockets = new Set();
  let last = null;
  let hangUp = null;
  let late = null;
  const given = [];
  const server = createServer((socket) => {
    sockets.add(socket);
    socket.on('close', () => sockets.delete(socket));
    socket.on('error', () => {});
    socket.setEncoding('latin1');
    let pending = '';
    let answering = Promise.resolve();
    let busy = null;  // stops the answer held back on this connection
    socket.on('data', (chunk) => {
      if (busy) {
        busy();
        chunk = chunk.slice(1);
      }
      pending += chunk;
      const lines = pending.split('\r');
      pending = lines.pop();
      for (const line of lines) {
        const cmd = line.replace(/\s+/g, '').toUpperCase();
        if (hangUp && hangUp.cmd === cmd) {
          const { done } = hangUp;
          hangUp = null;
          answering = answering.then(() => new Promise((closed) => { socket.once('close', closed); socket.end(); })).then(done);
          continue;
        }
        if (late && late.cmd === cmd) {
          const held = late;
          late = null;
          answering = answering.then(async () => {
            const reply = await car.send(cmd);
            const stopped = await new Promise((settle) => {
              const timer = setTimeout(() => { busy = null; settle(false); }, held.ms);
              busy = () => { busy = null; clearTimeout(timer); settle(true); };
            });
            if (socket.destroyed) return;
            const answer = stopped ? 'STOPPED\r\r>' : reply;
            given.push({ cmd, reply: answer });
            socket.write(answer, 'latin1', () => held.done(stopped ? 'stopped' : 'answered'));
          });
          continue;
        }
        answering = answering.then(async () => {
          const reply = await car.send(cmd);
          if (socket.destroyed) return;
          const end = last && last.cmd === cmd ? last : null;
          if (end) last = null;
          given.push({ cmd, reply });
          socket.write(reply, 'latin1', () => {
            if (!end) return;
            for (const s of sockets) s.resetAndDestroy();
            server.close(end.done);
          });
        });
      }
    });
  });
  return new Promise((resolve) => server.listen(0, '127.0.0.1', () => resolve({
    address: `127.0.0.1:${server.address().port}`,
    connections: () => sockets.size,
    vanishAfter: (cmd) => new Promise((done) => { last = { cmd, done }; }),
    hangUpOn: (cmd) => new Promise((done) => { hangUp = { cmd, done }; }),
    answerLate: (cmd, ms) => new Promise((done) => { late = { cmd, ms, done }; }),
    given,
    close: () => new Promise((done) => {
      for (const s of sockets) s.destroy();
      server.close(() => done());
    }),
  })));
}
