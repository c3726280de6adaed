// The assistant's request and bubbles; the module loads under Node with no page.
import test from 'node:test';
import assert from 'node:assert/strict';
import { buildAiContents, chatBubble } from '../../web/js/assistant.js';

const PROMPT = 'You are the Ferranox AI mechanic assistant. Give clear, practical, concise help about cars and OBD-II diagnostics for a UK vehicle owner, in plain English. Keep answers focused. If something affects safety, say so plainly. You are not a substitute for a professional inspection.';

test('the first turn is the prompt and the active vehicle', () => {
  for (const [vehicle, want] of [
    [null, PROMPT],
    [{ year: '2019', make: 'Ford', model: 'Transit', fuel: 'Diesel', engine: '1995cc', mileage: 84512 },
      `${PROMPT} The user's vehicle is a 2019 Ford Transit, Diesel, 1995cc, 84,512 miles.`],
    [{ nickname: 'Van', fuel: 'Unknown', engine: '', mileage: 0 }, `${PROMPT} The user's vehicle is a Van.`],
  ]) {
    const contents = buildAiContents([], vehicle);
    assert.deepEqual(contents, [
      { role: 'user', parts: [{ text: want }] },
      { role: 'model', parts: [{ text: 'Understood — how can I help with your vehicle?' }] },
    ]);
  }
});

test('the request carries the last 16 messages, replies as model', () => {
  const chat = Array.from({ length: 20 }, (_, i) => ({ role: i % 2 ? 'assistant' : 'user', text: `m${i}` }));
  const contents = buildAiContents(chat, null);
  assert.equal(contents.length, 18);
  assert.deepEqual(contents.slice(2).map((t) => [t.role, t.parts[0].text]),
    chat.slice(4).map((m) => [m.role === 'assistant' ? 'model' : 'user', m.text]));
});

test('bubbles escape the text, then show **bold** and line breaks', () => {
  for (const [m, cls, body] of [
    [{ role: 'assistant', text: 'Check the **EGR valve** and **DPF**.\nThen drive.' }, 'bot',
      'Check the <b>EGR valve</b> and <b>DPF</b>.<br>Then drive.'],
    [{ role: 'assistant', text: 'Stars **** stay' }, 'bot', 'Stars **** stay'],
    [{ role: 'assistant', text: '<img src=x onerror=alert(1)> **<i>**' }, 'bot',
      '&lt;img src=x onerror=alert(1)&gt; <b>&lt;i&gt;</b>'],
    [{ role: 'user', text: 'a & b' }, 'me', 'a &amp; b'],
  ]) {
    const html = chatBubble(m);
    assert.ok(html.startsWith(`<div class="bubble ${cls}">`), html);
    assert.equal(html.includes('asst-mini'), m.role === 'assistant');
    assert.ok(html.includes(`<div class="btext">${body}</div>`), html);
  }
});
