// The Updates card of the Settings page and its two actions. The frame's start-up block
// fills `S.update` from bundle_info and listens for bundle-update-ready; this module
// draws what they found and lets the user check again or switch to the waiting version.
import { isNative, call } from './native.js';
import { esc, errText, icon } from './ui.js';
import { S, render, toast, hooks, ACTIONS } from './frame.js';
import { handOver, takeBack } from './recording.js';
import { disconnect } from './connection.js';

const OUTSIDE = 'Updates are handled by the Tressidor Diagnostics app.';
const LATEST = "You're on the latest version.";
const WAITS = 'The update waits until the recording is saved. Save it, then restart.';
const SIGNED = "New features and fixes download automatically and are checked for Tressidor's signature before use.";

function updateButton(u) {
  if (u.pending) {
    return `<button type="button" class="btn primary sm" data-act="apply-update">${icon('sparkle')}Restart to update to ${esc(u.pending)}</button>`;
  }
  if (u.checking) {
    return '<button type="button" class="btn sm" data-act="check-update" disabled><span class="spin"></span>Checking…</button>';
  }
  return `<button type="button" class="btn sm" data-act="check-update">${icon('refresh')}Check for updates</button>`;
}

// The card's whole HTML text, placed by the Settings page.
export function updateCard() {
  const u = S.update;
  if (!isNative || !u.info) {
    return `<div class="card"><h2>Updates</h2><p class="muted">${esc(OUTSIDE)}</p></div>`;
  }
  const { running, loader, from_server: fromServer } = u.info;
  return '<div class="card"><h2>Updates</h2>' +
    `<div class="set-row"><div><b>App version ${esc(running)}</b>` +
    `<small>${fromServer ? 'Downloaded from Tressidor' : 'Built in'} · loader ${esc(loader)}</small></div>` +
    `${updateButton(u)}</div>` +
    (u.msg ? `<p class="hint mt">${esc(u.msg)}</p>` : '') +
    `<p class="hint">${esc(SIGNED)}</p></div>`;
}

export async function checkUpdate() {
  S.update.checking = true;
  S.update.msg = '';
  render();
  try {
    const v = await call('bundle_check');
    if (typeof v === 'string') S.update.pending = v;
    else S.update.msg = LATEST;
  } catch (e) {
    S.update.msg = errText(e);
  }
  S.update.checking = false;
  render();
}

// Why the loader could not switch now (its store is being written, by this copy's updater or
// another copy), or null; asked before anything is ended for the switch.
async function storeBusy() {
  try {
    return (await call('bundle_info')).busy ?? null;
  } catch {
    return null;  // bundle_apply answers for itself
  }
}

export async function applyUpdate() {
  // A switch that cannot be made now leaves the recording and the adapter link as they are.
  const busy = await storeBusy();
  if (busy) {
    toast(busy, 'bad');
    return;
  }
  // The new page starts without the recording and the adapter link: every recording's rows go
  // to the loader first (a recording under way ends), or the restart waits. The loader names
  // those saves as the page goes, and the new page says where they are.
  if (!(await handOver())) {
    toast(WAITS, 'bad');
    return;
  }
  const t = S.transport;
  if (t) {
    try { await t.close(); } catch { /* closing never fails the caller */ }
  }
  try {
    await call('bundle_apply');
  } catch (e) {
    // No switch: the page names the saves it handed over itself.
    await takeBack();
    // The card offers what the loader still has waiting: a version that failed its check is no
    // longer pending, and the next check fetches it again.
    try { S.update.pending = (await call('bundle_info')).pending; } catch { /* the card stays as it is */ }
    // The adapter is closed: the connection ends as a lost link ends it, so the page never
    // shows a car it can no longer read.
    if (t && S.transport === t) {
      S.transport = null;
      await disconnect(errText(e));
      return;
    }
    if (S.page === 'settings') render();
    toast(errText(e), 'bad');
  }
}

hooks.updateCard = updateCard;
Object.assign(ACTIONS, {
  'check-update': () => checkUpdate(),
  'apply-update': () => applyUpdate(),
});
