import test from 'node:test';
import assert from 'node:assert/strict';
import { parseFrames, ecuName, hex, PROTOCOLS } from '../../web/js/elm.js';

const b = (s) => s.split(' ').filter(Boolean).map((x) => parseInt(x, 16));
const msg = (ecu, data) => ({ ecu, data: b(data) });
const VIN = '49 02 01 57 46 30 58 58 58 54 54 47 58 4B 41 30 30 30 30 31';
const ERR = {
  connect: "The adapter couldn't talk to the car. Check the ignition is on.",
  init: "The adapter couldn't start talking to the car. Turn the ignition off and on, then try again.",
  can: "The car's network didn't respond as expected. Check the adapter is pushed fully into the socket.",
  busy: 'The car network is busy or noisy. Try again.',
  volt: 'The adapter reset because the voltage dropped.',
  full: 'The adapter was overloaded. Try again.',
};

// [name, reply, proto, opts, messages, error, noData, interrupted (false when absent)]
const cases = [
  ['11-bit single frame after the search', 'SEARCHING...\r7E8 06 41 00 BE 3F A8 13 00\r\r>', '6', {}, [msg('7E8', '41 00 BE 3F A8 13')], null, false],
  ['unspaced 11-bit line (odd length: three then pairs)', '7E8064100BE3FA81300\r>', '6', {}, [msg('7E8', '41 00 BE 3F A8 13')], null, false],
  ['line feeds and lower case are tolerated', '7e8 06 41 00 be 3f a8 13 00\n\n>', 6, {}, [msg('7E8', '41 00 BE 3F A8 13')], null, false],
  ['29-bit frame takes the source address', '18 DA F1 10 06 41 00 BE 3F A8 13 00\r>', '7', {}, [msg('10', '41 00 BE 3F A8 13')], null, false],
  ['29-bit unspaced (even length: pairs)', '18DAF110064100BE3FA81300\r>', '9', {}, [msg('10', '41 00 BE 3F A8 13')], null, false],
  ['29-bit line with a null protocol reads as an older frame', '18 DA F1 10 06 41 00 BE 3F A8 13 00', null, {}, [msg('F1', '10 06 41 00 BE 3F A8 13')], null, false],
  ['ISO 9141 frame drops the checksum', '48 6B 10 41 00 BE 3F A8 13 C5\r>', '3', {}, [msg('10', '41 00 BE 3F A8 13')], null, false],
  ['four tokens on an older protocol give nothing', '48 6B 10 41\r>', '3', {}, [], null, false],
  ['J1939 counts as an older protocol', '18 F0 00 41 0C 1A F8 00', 'A', {}, [msg('00', '41 0C 1A F8')], null, false],
  ['CAN frame without a header is ignored', '06 41 00 BE 3F A8 13 00\r>', '6', {}, [], null, false],
  ['echo, OK, identification and BUS INIT OK are ignored', '0100\rOK\rELM327 v2.3\rBUS INIT: ...OK\r7E8\r>', '6', {}, [], null, false],
  ['a ? line marks a request the adapter did not take', '0100\rOK\r?\r>', '6', {}, [], null, false, true],
  ['VIN in three frames', `7E8 10 14 49 02 01 57 46 30\r7E8 21 58 58 58 54 54 47 58\r7E8 22 4B 41 30 30 30 30 31\r>`, '6', {}, [msg('7E8', VIN)], null, false],
  ['two ECUs interleaved keep their first frame places', '7E8 10 0B 41 00 BE 3F A8 13\r7E9 06 41 00 80 08 00 01 AA\r7E8 21 0C 1A F8 0D 3C AA AA\r>', '6', {},
    [msg('7E8', '41 00 BE 3F A8 13 0C 1A F8 0D 3C'), msg('7E9', '41 00 80 08 00 01')], null, false],
  ['consecutive frames of two ECUs both interleaved', '7E8 10 08 49 0A 01 41 42 43\r7E9 10 08 49 0A 01 58 59 5A\r7E9 21 31 32 AA AA AA AA AA\r7E8 21 44 45 AA AA AA AA AA\r>', '6', {},
    [msg('7E8', '49 0A 01 41 42 43 44 45'), msg('7E9', '49 0A 01 58 59 5A 31 32')], null, false],
  ['orphan consecutive frame gives nothing', '7E8 21 58 58 58 54 54 47 58\r>', '6', {}, [], null, false],
  ['first frame of 20 bytes with three consecutive frames gives exactly 20', '7E8 10 14 49 02 01 57 46 30\r7E8 21 58 58 58 54 54 47 58\r7E8 22 4B 41 30 30 30 30 31\r7E8 23 AA AA AA AA AA AA AA\r>', '6', {}, [msg('7E8', VIN)], null, false],
  ['a short multi-frame message stays short', '7E8 10 14 49 02 01 57 46 30\r>', '6', {}, [msg('7E8', '49 02 01 57 46 30')], null, false],
  ['a new first frame replaces the open one, which stays as far as it got', '7E8 10 09 01 02 03 04 05 06\r7E8 10 08 11 12 13 14 15 16\r7E8 21 17 18 AA AA AA AA AA\r>', '6', {},
    [msg('7E8', '01 02 03 04 05 06'), msg('7E8', '11 12 13 14 15 16 17 18')], null, false],
  ['flow control frames are dropped', '7E8 30 00 00 AA AA AA AA AA\r>', '6', {}, [], null, false],
  ['NO DATA', 'NO DATA\r\r>', '6', {}, [], null, true],
  ['UNABLE TO CONNECT', 'SEARCHING...\rUNABLE TO CONNECT\r>', null, {}, [], ERR.connect, false],
  ['BUS INIT error', 'BUS INIT: ...ERROR\r>', null, {}, [], ERR.init, false],
  ['the last error line counts', 'CAN ERROR\r7E8 03 41 0D 3C AA AA AA AA\rBUS BUSY\r>', '6', {}, [msg('7E8', '41 0D 3C')], ERR.busy, false],
  ['BUS ERROR', 'BUS ERROR', '6', {}, [], ERR.busy, false],
  ['LV RESET', 'LV RESET', '6', {}, [], ERR.volt, false],
  ['LP ALERT', 'LP ALERT', '6', {}, [], ERR.volt, false],
  ['BUFFER FULL', 'BUFFER FULL', '6', {}, [], ERR.full, false],
  ['BMW extended address dropped with ext', '612 F1 03 59 02 AF\r>', '6', { ext: true }, [msg('612', '59 02 AF')], null, false],
  ['BMW frame without ext gives nothing', '612 F1 03 59 02 AF\r>', '6', {}, [], null, false],
  ['BMW multi-frame with ext', '612 F1 10 0A 59 02 FF 48 0A\r612 F1 21 12 2F 01 02 03 04\r>', '6', { ext: true }, [msg('612', '59 02 FF 48 0A 12 2F 01 02 03')], null, false],
  ['STOPPED marks a request the adapter broke off', '7E8 03 41 0D 3C AA AA AA AA\rSTOPPED\r>', '6', {}, [msg('7E8', '41 0D 3C')], null, false, true],
  ['nothing recognisable', 'OK\r>', '6', {}, [], null, false],
  ['empty reply', '', '6', {}, [], null, false],
];

test('parseFrames', async (t) => {
  for (const [name, raw, proto, opts, messages, error, noData, interrupted = false] of cases) {
    await t.test(name, () => assert.deepEqual(parseFrames(raw, proto, opts), { messages, error, noData, interrupted }));
  }
});

test('ecuName, hex and the protocol names', () => {
  for (const [id, name] of [['7E8', 'Engine'], ['10', 'Engine'], ['7E4', 'ECU 7E4'], ['F1', 'Tester'], ['7EC', 'Hybrid / battery'], ['19', 'Transmission 2']]) {
    assert.equal(ecuName(id), name);
  }
  assert.equal(hex(5), '05');
  assert.equal(hex(0xe0), 'E0');
  assert.equal(hex(0x1f4), '1F4');
  assert.equal(PROTOCOLS['6'], 'CAN 11-bit 500k');
  assert.equal(PROTOCOLS.A, 'SAE J1939 CAN');
});
