// The Assistant page against a loopback account service: questions and answers, the
// waiting state, failures, suggestions, clearing and the stored conversation.
import test from 'node:test';
import assert from 'node:assert/strict';
import { useBrowser, restart, text } from '../support/browser.mjs';
import { stored, goTo, signIn, calls, holdNext } from '../support/account-bed.mjs';
import { SMALLEST, longWord, sideways, outside, focused } from '../support/layout.mjs';

const bed = useBrowser({ account: true });

const bubbles = (page) => page.$$eval('#chat-scroll .bubble:not(:has(.typing))', (els) =>
  els.map((e) => `${e.classList.contains('me') ? 'me' : 'bot'}: ${e.querySelector('.btext').innerHTML}`));
const storedChat = async (page) => JSON.parse(await stored(page, 'fx.chat'));
const lastAsked = () => bed.service.requests.filter((r) => r.path === '/v1/ai').at(-1).body.contents;

async function ask(page, question) {
  await page.fill('#chat-input', question);
  await page.press('#chat-input', 'Enter');
  await page.waitForSelector('#chat-input:not(:disabled)');
}

test('a question and its answer, the waiting state, and Enter while waiting', async () => {
  const { page, problems } = await bed.open();
  await goTo(page, 'assistant');
  assert.equal(await text(page, '.chat-empty b'), 'Your AI mechanic');
  assert.equal(await text(page, '.asst-head .pill'), 'Pick a vehicle');
  assert.equal(await page.$('[data-act="chat-clear"]'), null);

  const release = holdNext(bed.service, 'POST', '/v1/ai', { status: 200, body: { text: 'Check the **EGR valve**.\n<script>x</script> Then **retest**.' } });
  const aiFrom = bed.service.requests.length;
  await page.fill('#chat-input', '  Why does it judder?  ');
  await page.press('#chat-input', 'Enter');
  await page.waitForSelector('.typing');
  assert.ok(await page.$('#chat-input:disabled'));
  assert.ok(await page.$('[data-act="chat-send"]:disabled'));
  assert.equal(await page.inputValue('#chat-input'), '');
  // Enter while a question waits sends nothing more. Counted once the answer is in: a second
  // question would have gone out before the held answer was let go.
  await page.$eval('#chat-input', (el) => { el.disabled = false; el.value = 'again'; });
  await page.press('#chat-input', 'Enter');
  release();
  await page.waitForSelector('.typing', { state: 'detached' });
  assert.equal(bed.service.requests.slice(aiFrom).filter((r) => r.path === '/v1/ai').length, 1);
  assert.deepEqual(await bubbles(page), [
    'me: Why does it judder?',
    'bot: Check the <b>EGR valve</b>.<br>&lt;script&gt;x&lt;/script&gt; Then <b>retest</b>.',
  ]);
  assert.equal(await page.$$eval('.bubble.bot .asst-mini', (els) => els.length), 1);
  assert.equal(await page.$('.typing'), null);
  const asked = lastAsked();
  assert.equal(asked.length, 3);
  assert.deepEqual(asked[2], { role: 'user', parts: [{ text: 'Why does it judder?' }] });
  assert.equal(bed.service.requests.filter((r) => r.path === '/v1/ai').at(-1).token, await stored(page, 'fx.token'));
  assert.deepEqual(await storedChat(page), [
    { role: 'user', text: 'Why does it judder?' },
    { role: 'assistant', text: 'Check the **EGR valve**.\n<script>x</script> Then **retest**.' },
  ]);

  // A click on a suggestion sends its text exactly; the send button sends the input.
  await page.click('[data-act="chat-clear"]');
  assert.deepEqual(await storedChat(page), []);
  assert.equal(await page.$('[data-act="chat-clear"]'), null);
  await page.click('[data-act="chat-suggest"][data-q="What does fault code P0401 mean?"]');
  await page.waitForSelector('#chat-input:not(:disabled)');
  assert.deepEqual(await bubbles(page), ['me: What does fault code P0401 mean?', 'bot: You asked: What does fault code P0401 mean?']);
  await page.fill('#chat-input', 'Thanks');
  await page.click('[data-act="chat-send"]');
  await page.waitForSelector('.bubble.bot:nth-child(4)');
  assert.equal((await bubbles(page)).length, 4);
  assert.deepEqual(problems.list(), []);
  await page.close();
});

test('failures: the service\'s error or the busy message, the question kept and sent again', async () => {
  const { page, problems } = await bed.open();
  await goTo(page, 'assistant');
  for (const [reply, note] of [
    [{ status: 429, body: { error: 'You have asked a lot today. Try again tomorrow.' } }, 'You have asked a lot today. Try again tomorrow.'],
    [{ status: 503, text: '<h1>Bad gateway</h1>' }, 'The assistant is busy. Please try again.'],
  ]) {
    bed.service.next('POST', '/v1/ai', reply);
    await ask(page, 'Is my turbo failing?');
    assert.equal(await text(page, '.note.chat-err'), note);
  }
  assert.deepEqual(await bubbles(page), ['me: Is my turbo failing?', 'me: Is my turbo failing?']);
  await ask(page, 'Hello?');
  assert.equal(await page.$('.chat-err'), null, 'the next send clears the note');
  assert.deepEqual(lastAsked().slice(2).map((t) => t.parts[0].text), ['Is my turbo failing?', 'Is my turbo failing?', 'Hello?']);

  // A rejected token: registered anew and asked once more.
  const before = bed.service.requests.length;
  bed.service.next('POST', '/v1/ai', { status: 401, body: {} });
  await ask(page, 'Still there?');
  assert.deepEqual(calls(bed.service, before), ['POST /v1/ai', 'POST /v1/devices', 'POST /v1/ai']);
  assert.equal((await bubbles(page)).at(-1), 'bot: You asked: Still there?');

  // No device can be registered.
  bed.service.next('POST', '/v1/ai', { status: 401, body: {} });
  bed.service.next('POST', '/v1/devices', { status: 500, body: {} });
  await ask(page, 'And now?');
  assert.equal(await text(page, '.note.chat-err'), "Couldn't connect to Ferranox. Check your internet connection.");
  assert.deepEqual(problems.list(), []);
  await page.close();
});

// Clear, and a sign-out, end the conversation under way: the question waiting for its reply
// no longer holds the composer or the suggestions, and its reply, when it comes, is dropped.
test('Clear or a sign-out while a reply is awaited: the chat works at once and the late reply is dropped', async () => {
  const ending = {
    Clear: async (page) => page.click('[data-act="chat-clear"]'),
    'a sign-out': async (page) => {
      await goTo(page, 'account');
      await page.click('[data-act="signout"]');
      await page.waitForSelector('#auth-email');
      await goTo(page, 'assistant');
    },
  };
  for (const [how, end] of Object.entries(ending)) {
    const { page, problems } = await bed.open();
    if (how === 'a sign-out') await signIn(bed, page, 'late-reply@example.com');
    await goTo(page, 'assistant');
    const release = holdNext(bed.service, 'POST', '/v1/ai', { status: 200, body: { text: 'The late reply.' } });
    await page.fill('#chat-input', 'Asked before the end');
    await page.press('#chat-input', 'Enter');
    await page.waitForSelector('.typing');
    await end(page);
    assert.equal(await page.$('.typing'), null, how);
    assert.ok(await page.$('#chat-input:not(:disabled)'), how);
    assert.ok(await page.$('[data-act="chat-send"]:not(:disabled)'), how);
    assert.deepEqual(await storedChat(page), [], how);

    // The late reply has been read by the page before the next question goes out.
    const late = page.waitForEvent('requestfinished', (r) => r.method() === 'POST' && r.url().endsWith('/v1/ai'));
    release();
    await late;
    await page.click('[data-act="chat-suggest"][data-q="Why is my DPF light on?"]');
    await page.waitForSelector('#chat-scroll .bubble.bot:not(:has(.typing))');
    assert.deepEqual(await bubbles(page), ['me: Why is my DPF light on?', 'bot: You asked: Why is my DPF light on?'], how);
    assert.deepEqual(lastAsked().slice(2), [{ role: 'user', parts: [{ text: 'Why is my DPF light on?' }] }], how);
    assert.deepEqual(await storedChat(page), [
      { role: 'user', text: 'Why is my DPF light on?' },
      { role: 'assistant', text: 'You asked: Why is my DPF light on?' },
    ], how);
    assert.ok(await page.$('#chat-input:not(:disabled)'), how);
    assert.deepEqual(problems.list(), []);
    await page.close();
  }
});

test('the active vehicle goes with the question and names the page', async () => {
  const email = 'chat@example.com';
  const { page, problems } = await bed.open();
  await signIn(bed, page, email);
  bed.service.state.users.get(email).sync = {
    vehicles: { data: [{ id: 'v1', nickname: '', year: '2019', make: 'Ford', model: 'Transit', fuel: 'Diesel', engine: '1995cc', mileage: 84512, registration: 'AB12CDE' }] },
  };
  await goTo(page, 'garage');
  await page.click('[data-act="set-active"][data-id="v1"]');
  await goTo(page, 'assistant');
  assert.equal(await text(page, '#subtitle'), 'Answers tailored to 2019 Ford Transit.');
  assert.equal(await text(page, '.asst-head .pill.on'), '2019 Ford Transit');
  await ask(page, 'Service interval?');
  assert.ok(lastAsked()[0].parts[0].text.endsWith(" The user's vehicle is a 2019 Ford Transit, Diesel, 1995cc, 84,512 miles."));
  assert.deepEqual(problems.list(), []);
  await page.close();
});

test('storage keeps the last 40 messages for the next start', async () => {
  const chat = Array.from({ length: 44 }, (_, i) => ({ role: i % 2 ? 'assistant' : 'user', text: `m${i}` }));
  const { page, problems } = await bed.open({ storage: { 'fx.chat': JSON.stringify(chat) } });
  await goTo(page, 'assistant');
  assert.equal((await bubbles(page)).length, 44);
  await ask(page, 'm44');
  assert.equal(lastAsked().length, 18);
  assert.deepEqual(lastAsked().slice(2).map((t) => t.parts[0].text), [...chat.slice(-15).map((m) => m.text), 'm44']);
  const kept = await storedChat(page);
  assert.equal(kept.length, 40);
  assert.equal(kept[0].text, 'm6');
  await restart(page);
  await goTo(page, 'assistant');
  const shown = await bubbles(page);
  assert.equal(shown.length, 40);
  assert.equal(shown[0], 'me: m6');
  assert.equal(shown.at(-1), 'bot: You asked: m44');
  assert.deepEqual(problems.list(), []);
  await page.close();
});

const PROMPT = 'You are the Ferranox AI mechanic assistant. Give clear, practical, concise help about cars and OBD-II ' +
  'diagnostics for a UK vehicle owner, in plain English. Keep answers focused. If something affects safety, say so ' +
  'plainly. You are not a substitute for a professional inspection.';
const turn = (role, text) => ({ role, parts: [{ text }] });

test('the request for 0, 20 and 45 messages, without and then with the active vehicle', async () => {
  const van = { id: 'v1', nickname: '', year: '2019', make: 'Ford', model: 'Transit', fuel: 'Diesel', engine: '1995cc', mileage: 84512, registration: 'AB12CDE' };
  for (const n of [0, 20, 45]) {
    const chat = Array.from({ length: n }, (_, i) => ({ role: i % 2 ? 'assistant' : 'user', text: `m${i}` }));
    // The active vehicle is stored, but until the garage is read there is none to describe.
    const { page, problems } = await bed.open({ storage: { 'fx.chat': JSON.stringify(chat), 'fx.activeVehicle': 'v1' } });
    const expect = (sentence) => [
      turn('user', PROMPT + sentence),
      turn('model', 'Understood — how can I help with your vehicle?'),
      ...chat.slice(-16).map((m) => turn(m.role === 'assistant' ? 'model' : 'user', m.text)),
    ];
    await goTo(page, 'assistant');
    await ask(page, `first question after ${n}`);
    chat.push({ role: 'user', text: `first question after ${n}` });
    assert.deepEqual(lastAsked(), expect(''), `${n} messages, no vehicle`);
    chat.push({ role: 'assistant', text: `You asked: first question after ${n}` });

    const email = `chat${n}@example.com`;
    await signIn(bed, page, email);
    bed.service.state.users.get(email).sync = { vehicles: { data: [van] } };
    await goTo(page, 'garage');
    await page.waitForSelector('.vcard.active');
    await goTo(page, 'assistant');
    await ask(page, 'and with the van?');
    chat.push({ role: 'user', text: 'and with the van?' });
    assert.deepEqual(lastAsked(), expect(" The user's vehicle is a 2019 Ford Transit, Diesel, 1995cc, 84,512 miles."), `${n} messages, the van`);
    assert.equal((await storedChat(page)).length, Math.min(n + 4, 40));
    assert.deepEqual(problems.list(), []);
    await page.close();
  }
});

test('an answer without a reply text is an error, not an empty bubble', async () => {
  const { page, problems } = await bed.open();
  await goTo(page, 'assistant');
  for (const reply of [{ status: 200, text: '' }, { status: 200, body: { text: '' } }, { status: 200, body: { reply: 'hi' } }, { status: 200, body: { text: 'cut short' }, cut: true }]) {
    bed.service.next('POST', '/v1/ai', reply);
    await ask(page, 'Hello?');
    assert.equal(await text(page, '.note.chat-err'), "The assistant's answer couldn't be read. Please try again.", JSON.stringify(reply));
  }
  assert.equal(await page.$('.bubble.bot'), null);
  assert.deepEqual(problems.list().filter((p) => !p.includes('/v1/ai')), []);
  await page.close();
});

test('the keyboard is back in the composer once the reply or its error has arrived', async () => {
  const { page, problems } = await bed.open();
  await page.setViewportSize(SMALLEST);
  await goTo(page, 'assistant');
  const send = {
    Enter: async (q) => { await page.fill('#chat-input', q); await page.press('#chat-input', 'Enter'); },
    'the send button': async (q) => { await page.fill('#chat-input', q); await page.click('[data-act="chat-send"]'); },
  };
  for (const [how, reply, shown] of [
    ['Enter', { status: 200, body: { text: 'Probably the EGR valve.' } }, '.bubble.bot'],
    ['Enter', { status: 503, body: { error: 'The assistant is resting.' } }, '.note.chat-err'],
    ['the send button', { status: 200, body: { text: 'Every 12,000 miles.' } }, '.bubble.bot'],
    ['the send button', { status: 429, body: {} }, '.note.chat-err'],
  ]) {
    const release = holdNext(bed.service, 'POST', '/v1/ai', reply);
    await send[how](`asked by ${how}, ${reply.status}`);
    await page.waitForSelector('.typing');
    release();
    await page.waitForSelector('.typing', { state: 'detached' });
    await page.waitForSelector(shown);
    assert.equal(await focused(page), '#chat-input', `${how}, ${reply.status}`);
    assert.ok(await page.$('#chat-input:not(:disabled)'));
  }
  // A suggestion too; and the next question goes with Enter straight away.
  await page.click('[data-act="chat-clear"]');
  await page.click('[data-act="chat-suggest"][data-q="How often should I change the oil?"]');
  // The reply itself, not the bubble that holds the typing dots.
  await page.waitForSelector('#chat-scroll .bubble.bot:not(:has(.typing))');
  assert.equal(await focused(page), '#chat-input');
  await page.keyboard.type('And the brake fluid?');
  await page.keyboard.press('Enter');
  await page.waitForSelector('#chat-scroll .bubble.bot:nth-child(4):not(:has(.typing))');
  assert.equal((await bubbles(page)).at(-1), 'bot: You asked: And the brake fluid?');
  assert.equal(await focused(page), '#chat-input');
  assert.deepEqual(problems.list(), []);
  await page.close();
});

test('a vehicle name, a question and an error of several hundred characters: the badge, the composer and the page stay in the window', async () => {
  const email = 'long-chat@example.com';
  const { page, problems } = await bed.open();
  await page.setViewportSize(SMALLEST);
  await signIn(bed, page, email);
  const name = longWord(600, 'Ford Transit Custom Limited ');
  bed.service.state.users.get(email).sync = {
    vehicles: { data: [{ id: 'v1', nickname: name, fuel: longWord(300, 'D'), engine: '', mileage: 0, registration: longWord(300, 'AB12CDE') }] },
  };
  await goTo(page, 'garage');
  await page.click('[data-act="set-active"][data-id="v1"]');
  await goTo(page, 'assistant');
  assert.equal(await page.getAttribute('.asst-head .pill.on', 'title'), name.trim());
  await ask(page, `${longWord(300, 'why ')} ${longWord(300, 'W')}`);
  bed.service.next('POST', '/v1/ai', { status: 503, body: { error: longWord(500, 'E') } });
  await ask(page, longWord(500, 'Q'));
  await page.waitForSelector('.note.chat-err');
  for (const sel of ['.asst-head .pill', '.composer', '#chat-input', '[data-act="chat-send"]', '.asst-note', '.top', '#subtitle']) {
    assert.deepEqual(await outside(page, sel), [], sel);
  }
  for (const [sel, box, scrolled] of [['.bubble', '.chat', true], ['.note.chat-err', '.chat', true], ['.asst-head .pill', '.asst-head', false]]) {
    assert.deepEqual(await outside(page, sel, { within: box, scrolled }), [], sel);
  }
  assert.deepEqual(await sideways(page), []);
  assert.deepEqual(problems.list().filter((p) => !p.includes('/v1/ai')), []);
  await page.close();
});
