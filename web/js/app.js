// The web application's entry module: the frame's listeners and its start-up block.
//
// How a screen joins the frame: it is a module that imports what it needs from
// frame.js (S, prefs, render, modal, toast, ...) and ui.js ($, esc, icon, ...), and
// when it loads it registers itself:
//   Object.assign(S, { its fields with their initial values });
//   pages.live = pageLive;                 // page id -> function returning HTML text
//   Object.assign(ACTIONS, { pause, record });  // data-act name -> handler(el, event)
//   Object.assign(hooks, { paint, ensureLoop }); // what the frame asks of it (frame.js)
// and is imported below, before the listeners and the start-up block run.
import './report.js';
import { isNative, call, on, log } from './native.js';
import { $$, errText, keyName, readJson, readStored } from './ui.js';
import { S, prefs, savePrefs, render, refreshLive, toast, endToast, hooks, ACTIONS, dialogKey, clearOfToasts } from './frame.js';
// Screens (each registers itself on import):
import './connection.js';
import './codes.js';
import './update.js';
import './closing.js';
import './vehicle.js';
import './settings.js';
import './account.js';
import './garage.js';
import './assistant.js';

// One delegated click handler for everything that carries a data-act.
document.addEventListener('click', (ev) => {
  const el = ev.target instanceof Element ? ev.target.closest('[data-act]') : null;
  if (!el || el.disabled) return;
  const handler = ACTIONS[el.dataset.act];
  if (typeof handler !== 'function') return;
  handler(el, ev);
  // A toast's button has done its work: its toast goes with it.
  const t = el.closest('#toasts .toast');
  if (t) endToast(t);
});

// The live page's reading picker.
document.addEventListener('change', (ev) => {
  const t = ev.target;
  if (!(t instanceof HTMLInputElement) || t.type !== 'checkbox' || !('pid' in t.dataset)) return;
  const pid = Number(t.dataset.pid);
  const sel = hooks.selected().filter((p) => p !== pid);
  if (t.checked) sel.push(pid);
  prefs.selected = sel;
  savePrefs();
  const label = t.closest('label');
  if (label) label.classList.toggle('on', t.checked);
  refreshLive();
});

// Typed text is mirrored into S so that a re-render keeps it.
const MIRRORED = { search: 'search', wifi: 'wifi', 'auth-email': 'authEmail', 'chat-input': 'chatDraft', 'add-reg': 'addReg' };

document.addEventListener('input', (ev) => {
  const t = ev.target;
  const field = t && t.id && MIRRORED[t.id];
  if (!field) return;
  S[field] = t.value;
  if (t.id === 'search') {
    const q = t.value.toLowerCase();
    for (const label of $$('.picker label')) label.hidden = q !== '' && !(label.dataset.name || '').includes(q);
    // A group heading goes when none of its readings is left under it.
    for (const grp of $$('.picker .grp')) {
      let left = false;
      for (let el = grp.nextElementSibling; el && !el.classList.contains('grp'); el = el.nextElementSibling) left ||= !el.hidden;
      grp.hidden = !left;
    }
  }
});

window.addEventListener('resize', () => {
  if (S.expanded !== null && S.expanded !== undefined) hooks.drawChart();
  clearOfToasts();
});

// A control that takes the focus never stays under a toast.
document.addEventListener('focusin', () => clearOfToasts());

document.addEventListener('keydown', (ev) => {
  // A key that confirms an input method's composition is not meant for the page.
  if (ev.isComposing || dialogKey(ev)) return;
  // An element that stands as a button (a live tile) acts on Enter and Space, as a button does:
  // a click, through the one click dispatcher.
  const t = ev.target instanceof Element ? ev.target : null;
  const key = keyName(ev);
  if ((key === 'Enter' || key === ' ') && t && t.matches('[role="button"][data-act]:not(button)')) {
    ev.preventDefault();
    t.click();
    return;
  }
  if (key !== 'Enter') return;
  const id = ev.target && ev.target.id;
  if (id === 'wifi') {
    ev.preventDefault();
    ACTIONS['connect-wifi']();
  } else if (id === 'chat-input' && !S.chatBusy) {
    ev.preventDefault();
    hooks.sendChat(ev.target.value.trim());
  } else if (id === 'auth-email' || id === 'auth-pass') {
    // The sign-in fields stand in no form of their own: Enter sends them, as the button does.
    ev.preventDefault();
    ACTIONS['auth-submit']();
  } else if (id === 'add-reg') {
    ev.preventDefault();
    ACTIONS['add-lookup']();
  }
});

// Start-up.
on('bundle-update-ready', (v) => {
  S.update.pending = v;
  toast(`Version ${v} is ready.`, 'ok', { act: 'apply-update', label: 'Restart now' });
  if (S.page === 'settings') render();
});
S.chat = readJson('fx.chat', Array.isArray) || [];
S.activeVid = readStored('fx.activeVehicle') || null;

(async () => {
  render();
  if (isNative) {
    try {
      const info = await call('bundle_info');
      S.update.info = info;
      S.update.pending = info.pending;
      log(`app ${info.running} started (${info.from_server ? 'from server' : 'built in'})`);
    } catch (e) {
      log('bundle_info failed: ' + errText(e));
    }
  }
  hooks.loadAccount();
  if (new URLSearchParams(location.search).has('demo')) hooks.connect('demo', '', 'Demo van');
})();
