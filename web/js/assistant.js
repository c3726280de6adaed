// The Assistant page: a chat with the AI mechanic that the account service runs.
// The conversation stays on this computer (fx.chat); each question goes with the
// instruction prompt, the active vehicle and the last messages.
import { $, esc, icon, errText, writeStored } from './ui.js';
import { S, pages, ACTIONS, hooks, render, focusFree } from './frame.js';
import * as FX from './ferranox.js';
import { activeVehicle } from './garage.js';
import { vehicleName, vehicleFacts } from './vehicles.js';

Object.assign(S, {
  chat: [], // the start-up block reads fx.chat into it
  chatBusy: false,
  chatErr: '',
  chatDraft: '',
});

const CHAT_KEY = 'fx.chat';
const STORED_MESSAGES = 40;
const SENT_MESSAGES = 16;

const PROMPT = 'You are the Ferranox AI mechanic assistant. Give clear, practical, concise help about cars and OBD-II ' +
  'diagnostics for a UK vehicle owner, in plain English. Keep answers focused. If something affects safety, say so ' +
  'plainly. You are not a substitute for a professional inspection.';
const UNDERSTOOD = 'Understood — how can I help with your vehicle?';

const SUGGESTIONS = [
  'Why is my DPF light on?',
  'What does fault code P0401 mean?',
  'My van is juddering at idle — what could it be?',
  'How often should I change the oil?',
];

const textOf = (m) => (m && m.text !== null && m.text !== undefined ? String(m.text) : '');

function vehicleSentence(v) {
  const facts = vehicleFacts(v).map((f) => `, ${f.text}${f.kind === 'mileage' ? ' miles' : ''}`);
  return ` The user's vehicle is a ${vehicleName(v)}${facts.join('')}.`;
}

const turn = (role, text) => ({ role, parts: [{ text }] });

export function buildAiContents(chat = S.chat, vehicle = activeVehicle()) {
  return [
    turn('user', PROMPT + (vehicle ? vehicleSentence(vehicle) : '')),
    turn('model', UNDERSTOOD),
    ...chat.slice(-SENT_MESSAGES).map((m) => turn(m && m.role === 'assistant' ? 'model' : 'user', textOf(m))),
  ];
}

function saveChat() {
  writeStored(CHAT_KEY, JSON.stringify(S.chat.slice(-STORED_MESSAGES)));
}

function scrollChat() {
  requestAnimationFrame(() => {
    const el = $('#chat-scroll');
    if (el) el.scrollTop = el.scrollHeight;
  });
}

// The composer is disabled while a question waits, which leaves the keyboard focus on the
// page area: give it back for the next question, unless the user has put it somewhere else.
function focusComposer() {
  if (!focusFree()) return;
  const input = $('#chat-input');
  if (input && !input.disabled) input.focus({ preventScroll: true });
}

// Counts the conversations this page has held: a reply to a question of one that has ended
// (Clear, a sign-out, a change of account) is dropped.
let talk = 0;

// Ends the conversation under way: a question still waiting no longer holds the composer.
function endTalk() {
  talk += 1;
  S.chat = [];
  S.chatErr = '';
  S.chatBusy = false;
  saveChat();
}

// Sign-out or another account: the conversation was the previous account's.
export function forgetChat() {
  endTalk();
  S.chatDraft = '';
}

async function sendChat(text) {
  if (!text || S.chatBusy) return;
  const mine = talk;
  S.chat.push({ role: 'user', text });
  S.chatDraft = '';
  S.chatErr = '';
  S.chatBusy = true;
  saveChat();
  render();
  scrollChat();
  let reply = null;
  let err = '';
  try {
    reply = (await FX.ai(buildAiContents())).text;
  } catch (e) {
    err = errText(e);
  }
  // The conversation it belonged to has ended: the composer is already another question's.
  if (mine !== talk) return;
  S.chatBusy = false;
  if (reply !== null) S.chat.push({ role: 'assistant', text: reply });
  S.chatErr = err;
  saveChat();
  render();
  scrollChat();
  focusComposer();
}

// Escaped first, so the only markup is what is added here: **bold** and line breaks.
export function chatBubble(m) {
  const html = esc(textOf(m)).replace(/\*\*([^*]+)\*\*/g, '<b>$1</b>').replace(/\n/g, '<br>');
  const me = m && m.role === 'user';
  const avatar = m && m.role === 'assistant' ? `<span class="asst-mini">${icon('robot')}</span>` : '';
  return `<div class="bubble ${me ? 'me' : 'bot'}">${avatar}<div class="btext">${html}</div></div>`;
}

function pageAssistant() {
  const v = activeVehicle();
  const name = v ? esc(vehicleName(v)) : '';
  const pill = v
    ? `<span class="pill on" title="${name}"><span class="dot"></span><b>${name}</b></span>`
    : `<button type="button" class="pill" data-act="go" data-page="garage">${icon('car')}Pick a vehicle</button>`;
  const clear = S.chat.length ? '<button type="button" class="btn sm ghost" data-act="chat-clear">Clear</button>' : '';
  let chat;
  if (S.chat.length) {
    chat = S.chat.map(chatBubble).join('');
  } else {
    chat = `<div class="chat-empty"><span class="asst-avatar">${icon('robot')}</span><b>Your AI mechanic</b>` +
      '<p class="muted">Ask anything about your car — faults, warning lights, servicing, what a noise might be.</p>' +
      `<div class="suggest">${SUGGESTIONS.map((q) => `<button type="button" class="chip-btn" data-act="chat-suggest" data-q="${esc(q)}">${esc(q)}</button>`).join('')}</div></div>`;
  }
  if (S.chatBusy) chat += '<div class="bubble bot"><span class="asst-mini">' + icon('robot') + '</span><div class="btext"><span class="typing"><span></span><span></span><span></span></span></div></div>';
  if (S.chatErr) chat += `<div class="note chat-err">${icon('info')}<span>${esc(S.chatErr)}</span></div>`;
  const busy = S.chatBusy ? ' disabled' : '';
  return '<div class="assistant">' +
    `<div class="asst-head">${pill}<span class="spacer"></span>${clear}</div>` +
    `<div class="chat" id="chat-scroll">${chat}</div>` +
    '<div class="composer">' +
    `<input id="chat-input" class="field" placeholder="Ask about your car…" autocomplete="off" value="${esc(S.chatDraft)}"${busy}>` +
    `<button type="button" class="btn primary send" data-act="chat-send" title="Send"${busy}>${icon('send')}</button></div>` +
    `<p class="hint asst-note">${icon('info')} The assistant can be wrong — always double-check before acting on your vehicle.</p>` +
    '</div>';
}

pages.assistant = pageAssistant;
hooks.sendChat = sendChat;

Object.assign(ACTIONS, {
  'chat-send'() {
    const input = $('#chat-input');
    sendChat(input ? input.value.trim() : '');
  },
  'chat-suggest'(el) {
    sendChat(el.dataset.q || '');
  },
  'chat-clear'() {
    endTalk();
    render();
  },
});
