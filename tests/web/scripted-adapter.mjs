// A page transport that answers like a real ELM327 from a script of replies,
// recording every command and time-out it is given. A reply may be a string,
// an Error (the transport rejects with it) or a function of the command.
export class ScriptedAdapter {
  constructor(script = {}, fallback = '?\r\r>') {
    this.script = script;
    this.fallback = fallback;
    this.sent = [];
    this.inFlight = 0;
    this.maxInFlight = 0;
  }

  async send(cmd, timeout) {
    this.sent.push([cmd, timeout]);
    this.inFlight++;
    this.maxInFlight = Math.max(this.maxInFlight, this.inFlight);
    await new Promise((r) => setTimeout(r, 1));
    this.inFlight--;
    let reply = Object.hasOwn(this.script, cmd) ? this.script[cmd] : this.fallback;
    if (typeof reply === 'function') reply = reply(cmd, this.sent.length);
    if (Array.isArray(reply)) reply = reply.length > 1 ? reply.shift() : reply[0];
    if (reply instanceof Error) throw reply;
    return reply;
  }

  async close() {}

  get commands() {
    return this.sent.map(([cmd]) => cmd);
  }
}

// Replies of an ELM327 v1.5 clone on a CAN 11-bit 500k car with an engine and a gearbox ECU.
export const goodAdapter = (changes = {}) => ({
  ATZ: 'ATZ\r\r\rELM327 v1.5\r\r>',
  ATE0: 'ATE0\rOK\r\r>',
  ATL0: 'OK\r\r>',
  ATS1: 'OK\r\r>',
  ATH1: 'OK\r\r>',
  ATAT1: 'OK\r\r>',
  ATSP0: 'OK\r\r>',
  ATI: 'ELM327 v1.5\r\r>',
  ATDPN: 'A6\r\r>',
  ATRV: '12.6V\r\r>',
  '0100': [
    'SEARCHING...\r7E8 06 41 00 BE 3F A8 13 00\r\r>',
    '7E8 06 41 00 BE 3F A8 13 00\r7E9 06 41 00 80 08 00 01 00\r\r>',
  ],
  '0120': '7E8 06 41 20 80 00 00 01 00\r\r>',
  '0140': '7E8 06 41 40 40 00 00 00 00\r\r>',
  ...changes,
});
