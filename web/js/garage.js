// The Garage page: the signed-in user's vehicles, shared with the phone app, with
// plate look-up, removal and the active vehicle the assistant talks about. The list
// is written whole, so every change re-reads it from the service first.
import { $, esc, icon, errText, writeStored, removeStored, isPlainObject, plural } from './ui.js';
import { S, pages, ACTIONS, hooks, render, modal, closeModal, dialog, toast, serviceText, errPart } from './frame.js';
import * as FX from './ferranox.js';
import {
  titleCase, makeName, fuelRaw, lookupYear, buildVehicle, samePlate, vehicleName, vehicleFacts, entryRef, entryRefs, findEntry, followEntry,
} from './vehicles.js';

Object.assign(S, {
  garage: null,
  garageBusy: false,
  garageErr: '',
  activeVid: null, // the start-up block reads fx.activeVehicle into it
  addReg: '',
  addBusy: false,
  addErr: '',
  addResult: null,
});

const ACTIVE_KEY = 'fx.activeVehicle';

const MSG = {
  noPlate: 'Enter a number plate.',
  duplicate: 'That vehicle is already in your garage.',
  added: (name) => [serviceText(name), ' added to your garage.'],
  notAdded: (name, e) => [serviceText(name), ' was not added to your garage: ', errPart(e)],
  removed: 'Vehicle removed.',
  notRemoved: (name) => [serviceText(name), ' was not removed: your garage changed on another device. Check it and try again.'],
  activeGone: 'Your active vehicle is no longer in your garage.',
  accountChanged: 'Your account changed while this was under way. Please try again.',
};

// The vehicle list of a sync document, as read: entries are written back untouched.
function syncedVehicles(doc) {
  const list = isPlainObject(doc) && isPlainObject(doc.vehicles) ? doc.vehicles.data : null;
  return Array.isArray(list) ? list : [];
}

const shown = (list) => list.filter(isPlainObject);

export function activeVehicle() {
  const at = findEntry(S.garage, S.activeVid);
  return at < 0 ? null : S.garage[at];
}

function storeActive(id) {
  S.activeVid = id;
  if (id === null) removeStored(ACTIVE_KEY);
  else writeStored(ACTIVE_KEY, String(id));
}

// Counts the accounts this page has held: an answer that arrives after a sign-out or a switch
// of account belongs to the account before and is dropped.
let owner = 0;

// Sign-out or another account: the garage and the active vehicle were the previous account's.
export function forgetGarage() {
  owner += 1;
  S.garage = null;
  S.garageErr = '';
  storeActive(null);
}

// Each change reads the list from the service, edits it and writes it back whole: two at once
// would each write a list without the other's change, so they run one after the other.
let changing = Promise.resolve();
function oneAtATime(change) {
  const run = changing.then(change);
  changing = run.catch(() => {});
  return run;
}

// A list read for one account is never written for, or shown to, the next one.
function stillMine(mine) {
  if (mine !== owner) throw new Error(MSG.accountChanged);
}

// Counts the lists an add or a remove has written: each read the service just before its
// write, so a load that began before one is older than what it wrote and must not replace it.
let listWrites = 0;

function keepList(list) {
  listWrites += 1;
  S.garage = list;
}

// The active mark on the entry at `at` of `list`, a fresh read. With none there the vehicle has
// left the garage on another device: the mark is dropped, and the page says so (sayGone).
function markActive(list, at) {
  if (at >= 0) storeActive(entryRef(list, at));
  else if (S.activeVid !== null) {
    storeActive(null);
    return true;
  }
  return false;
}

const sayGone = (gone) => gone && toast(MSG.activeGone, 'bad');

// A fresh read takes the place of `before`, the list the active vehicle was marked on (none
// before the first read): the mark follows its vehicle into the new list.
function followActive(before, list) {
  return S.activeVid !== null && markActive(list, followEntry(before, S.activeVid, list));
}

// `kept` is what a failed load leaves: Refresh clears the list first but must not lose it.
export async function loadGarage(kept = S.garage) {
  if (S.garageBusy) return;
  const mine = owner;
  const writes = listWrites;
  S.garageBusy = true;
  S.garageErr = '';
  let list = null;
  let err = '';
  try {
    list = syncedVehicles(await FX.getSync());
  } catch (e) {
    err = errText(e);
  }
  S.garageBusy = false;
  if (mine === owner && writes === listWrites) {
    if (list) sayGone(followActive(kept, list));
    S.garage = list || (Array.isArray(kept) ? kept : []);
    S.garageErr = err;
  }
  if (S.page === 'garage') render();
}

function setActive(id) {
  storeActive(S.activeVid === id ? null : id);
  render();
}

// A detail as a chip: cut to its card by the style sheet, the whole text in its tooltip.
const chip = (t) => `<span class="chip" title="${esc(t)}">${esc(t)}</span>`;

function vehicleCard(v, ref) {
  const active = ref === S.activeVid;
  const reg = typeof v.registration === 'string' && v.registration ? v.registration : '';
  const facts = vehicleFacts(v).map((f) => chip(`${f.text}${f.kind === 'mileage' ? ' mi' : ''}`));
  return `<div class="card vcard${active ? ' active' : ''}">` +
    '<div class="vcard-top"><div>' +
    `<b title="${esc(vehicleName(v))}">${esc(vehicleName(v))}</b>` +
    (active ? ` <span class="badge ok">${icon('star')}Active</span>` : '') +
    `</div><span class="plate"${reg ? ` title="${esc(reg)}"` : ''}>${reg ? esc(reg) : '—'}</span></div>` +
    `<div class="chips">${facts.length ? facts.join('') : '<span class="faint">No details</span>'}</div>` +
    '<div class="vcard-actions">' +
    `<button type="button" class="btn sm${active ? ' ghost' : ''}" data-act="set-active" data-id="${esc(ref)}">${active ? 'Active vehicle' : 'Set as active'}</button>` +
    '<span class="spacer"></span>' +
    `<button type="button" class="btn sm ghost danger" title="Remove" data-act="remove-vehicle" data-id="${esc(ref)}">${icon('trash')}</button>` +
    '</div></div>';
}

function pageGarage() {
  const pending = hooks.accountPending();
  if (pending !== null) return pending;
  if (!FX.isSignedIn(S.account)) {
    return `<div class="card empty">${icon('robot')}<b>Sign in to see your garage</b>` +
      '<p>Your vehicles sync from the Ferranox phone app. Sign in on the Account page.</p>' +
      '<button type="button" class="btn primary" data-act="go" data-page="account">Go to Account</button></div>';
  }
  if (S.garage === null) {
    if (!S.garageBusy) setTimeout(() => loadGarage(), 0);
    return '<div class="card"><div class="row-flex"><span class="spin"></span><span>Loading your garage…</span></div></div>';
  }
  const refs = entryRefs(S.garage);
  const cards = S.garage.map((v, i) => (refs[i] === null ? '' : vehicleCard(v, refs[i])));
  const n = shown(S.garage).length;
  const note = S.garageErr ? `<div class="note">${icon('info')}<span>${esc(S.garageErr)}</span></div>` : '';
  const bar = '<div class="row-flex garage-bar">' +
    (n || !note ? `<span class="badge">${plural(n, 'vehicle')}</span>` : '') + '<span class="spacer"></span>' +
    `<button type="button" class="btn sm" data-act="garage-refresh">${icon('refresh')}Refresh</button>` +
    `<button type="button" class="btn primary" data-act="add-open">${icon('plus')}Add a vehicle</button></div>`;
  // A garage that could not be read is not an empty one: with an error and nothing kept
  // from before, the note stands alone.
  let list = '';
  if (n) list = `<div class="grid g2${note ? ' mt' : ''}">${cards.join('')}</div>`;
  else if (!note) list = `<div class="card empty">${icon('car')}<b>No vehicles yet</b><p>Add your van or car by its number plate — it syncs to your phone too.</p></div>`;
  return bar + note + list;
}

function resultTitle(r) {
  const parts = [r._year, makeName(r.make), titleCase(r.model)].filter(Boolean);
  return parts.length ? parts.join(' ') : 'Vehicle';
}

// Counts the add dialogs opened: an answer that arrives after its dialog was closed (Cancel,
// Escape, a click beside it) or opened anew belongs to a dialog that is gone.
let addRound = 0;

// The remove dialog on show: the entry it names and the list it was named on.
let removal = null;

function addModal() {
  const busy = S.addBusy ? ' disabled' : '';
  const r = S.addResult;
  let found = '';
  if (r) {
    const chips = [fuelRaw(r)];
    if (r.engineSize) chips.push(`${r.engineSize}cc`);
    if (r.primaryColour) chips.push(r.primaryColour);
    if (r.registration) chips.push(r.registration);
    found = `<div class="found mt"><b>${esc(resultTitle(r))}</b>` +
      `<div class="chips mt">${chips.map(chip).join('')}</div></div>`;
  }
  modal('<h2>Add a vehicle</h2><p>Enter a UK number plate and we\'ll look it up.</p>' +
    '<div class="add-row mt">' +
    `<input id="add-reg" class="field plate-input" placeholder="AB12 CDE" autocomplete="off" value="${esc(S.addReg)}"${busy}>` +
    `<button type="button" class="btn" data-act="add-lookup"${busy}>${S.addBusy ? '<span class="spin"></span>' : icon('scan')}Look up</button></div>` +
    (S.addErr ? `<div class="err">${esc(S.addErr)}</div>` : '') +
    found +
    '<div class="actions"><button type="button" class="btn ghost" data-act="close-modal">Cancel</button>' +
    (r ? `<button type="button" class="btn primary" data-act="add-confirm"${busy}>${icon('plus')}Add to garage</button>` : '') +
    '</div>');
}

Object.assign(pages, { garage: pageGarage });
Object.assign(hooks, { activeVehicle, vehicleName });

Object.assign(ACTIONS, {
  'garage-refresh'() {
    const kept = S.garage;
    S.garage = null;
    loadGarage(kept);
  },
  'set-active'(el) {
    setActive(el.dataset.id);
  },
  'add-open'() {
    addRound += 1;
    S.addBusy = false;
    S.addReg = '';
    S.addErr = '';
    S.addResult = null;
    addModal();
  },
  async 'add-lookup'() {
    if (S.addBusy) return;
    const input = $('#add-reg');
    const plate = (input && input.value ? input.value : S.addReg).trim();
    S.addReg = plate;
    if (!plate) {
      S.addErr = MSG.noPlate;
      addModal();
      return;
    }
    const round = addRound;
    S.addBusy = true;
    S.addErr = '';
    S.addResult = null;
    addModal();
    let result = null;
    let err = '';
    try {
      const data = await FX.lookupVehicle(plate);
      const v = isPlainObject(data) && isPlainObject(data.vehicle) ? data.vehicle : {};
      result = { ...v, _year: lookupYear(v) };
    } catch (e) {
      err = errText(e);
    }
    // A dialog the user closed stays closed; one opened since has a look-up of its own.
    if (round !== addRound) return;
    S.addBusy = false;
    S.addResult = result;
    S.addErr = err;
    if (!$('#modal-root #add-reg')) return;
    addModal();
    // A keyboard user goes on from the result to adding it, or from an error to the plate.
    if (dialog() && dialog().contains(document.activeElement)) {
      const next = $(S.addResult ? '.modal [data-act="add-confirm"]' : '#add-reg');
      if (next) next.focus({ preventScroll: true });
    }
  },
  async 'add-confirm'() {
    const r = S.addResult;
    if (!r) return;
    // The plate and the dialog are this add's own: a dialog opened while it waits types into
    // S.addReg and has its own busy state.
    const plate = S.addReg;
    const round = addRound;
    S.addBusy = true;
    addModal();
    const mine = owner;
    const ours = () => round === addRound;
    let done;
    try {
      done = await oneAtATime(async () => {
        const fresh = syncedVehicles(await FX.getSync());
        // A list read after a sign-out or a switch of account is not this account's.
        stillMine(mine);
        const found = shown(fresh).find((v) => samePlate(v.registration, r.registration || plate));
        if (found) return { list: fresh, vehicle: found, duplicate: true };
        const made = buildVehicle(plate, r);
        fresh.push(made);
        await FX.putVehicles(fresh);
        return { list: fresh, vehicle: made, duplicate: false };
      });
    } catch (e) {
      if (ours()) {
        S.addBusy = false;
        S.addErr = errText(e);
      }
      // The dialog still on show gets its error, so "Add to garage" can be tried again; one the
      // user closed or another dialog replaced stays as it is, and a toast says it, naming the
      // vehicle as a success would have.
      if (ours() && mine === owner && $('#modal-root #add-reg')) addModal();
      else toast(MSG.notAdded(vehicleName(buildVehicle(plate, r)), e), 'bad');
      return;
    }
    const { list, vehicle, duplicate } = done;
    // What the service confirmed is done, for the account it was made for; the list and the
    // active vehicle are that account's, not the one signed in since.
    if (mine === owner) {
      keepList(list);
      storeActive(entryRef(list, list.indexOf(vehicle)));
    }
    // Another dialog opened since is left as it is.
    if (ours() && $('#modal-root #add-reg')) closeModal();
    if (ours()) S.addBusy = false;
    toast(duplicate ? MSG.duplicate : MSG.added(vehicleName(vehicle)), 'ok');
    render();
  },
  'remove-vehicle'(el) {
    const at = findEntry(S.garage, el.dataset.id);
    if (at < 0) return;
    const v = S.garage[at];
    removal = { ref: el.dataset.id, list: S.garage };
    modal(`<h2>Remove ${esc(vehicleName(v))}?</h2>` +
      '<p>This removes it from your garage on every device. Service history and reminders on it are removed too.</p>' +
      '<div class="actions"><button type="button" class="btn ghost" data-act="close-modal">Cancel</button>' +
      `<button type="button" class="btn danger solid" data-act="confirm-remove" data-id="${esc(el.dataset.id)}">Remove</button></div>`);
  },
  async 'confirm-remove'(el) {
    const ref = el.dataset.id;
    // The entry is named as the list on show when the dialog opened named it, and followed from
    // there into the list read now, which the phone app may have changed since.
    const seen = removal && removal.ref === ref ? removal.list : S.garage;
    const seenAt = findEntry(seen, ref);
    const name = seenAt < 0 ? 'That vehicle' : vehicleName(seen[seenAt]);
    closeModal();
    const mine = owner;
    let done;
    try {
      done = await oneAtATime(async () => {
        const read = syncedVehicles(await FX.getSync());
        stillMine(mine);
        const at = followEntry(seen, ref, read, true);
        // Nothing to remove: nothing is written, and the list as read is shown.
        if (at < 0) return { read, list: read, removed: false };
        const refs = entryRefs(read);
        const list = read.filter((v, i) => refs[i] !== refs[at]);
        await FX.putVehicles(list);
        return { read, list, removed: true };
      });
    } catch (e) {
      toast(errPart(e), 'bad');
      return;
    }
    const { read, list, removed } = done;
    // Confirmed by the service: removed, whoever is signed in now; the page's list and the
    // active vehicle change only for the account it was removed from.
    let gone = false;
    if (mine === owner) {
      const activeAt = S.activeVid === null ? -1 : followEntry(S.garage, S.activeVid, read);
      const active = activeAt < 0 ? null : read[activeAt];
      keepList(list);
      // The active vehicle removed here leaves none active; gone elsewhere, the page says so.
      if (active && !list.includes(active)) storeActive(null);
      else if (S.activeVid !== null) gone = markActive(list, list.indexOf(active));
    }
    if (removed) toast(MSG.removed, 'ok');
    else toast(MSG.notRemoved(name), 'bad');
    sayGone(gone);
    render();
  },
});
