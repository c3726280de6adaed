// Garage vehicle records: reading a plate look-up into the record the phone app
// shares with us, naming and describing a vehicle, and telling which entry of the
// shared list is which from one read to the next. No DOM; runs under Node.

// Text of a field that may be missing or, from the phone app, not a text at all.
const txt = (v) => (v === null || v === undefined ? '' : String(v));

export function titleCase(s) {
  return txt(s).toLowerCase().replace(/\b[a-z]/g, (c) => c.toUpperCase());
}

// Short makes are initials (BMW, MG); longer ones are names (Volkswagen).
export function makeName(s) {
  const t = txt(s).trim();
  return t.length <= 3 ? t.toUpperCase() : titleCase(t);
}

// Odometer of the first MOT test that has a reading; MOT tests come newest first.
export function latestMileage(r) {
  const tests = r && Array.isArray(r.motTests) ? r.motTests : [];
  const withReading = tests.find((t) => t && txt(t.odometerValue) !== '');
  if (!withReading) return 0;
  const digits = txt(withReading.odometerValue).replace(/\D/g, '');
  return digits ? parseInt(digits, 10) : 0;
}

// Tested in this order: a plug-in hybrid's "HYBRID ELECTRIC" is a hybrid, not an electric.
const FUELS = [
  [['diesel'], 'Diesel'],
  [['petrol'], 'Petrol'],
  [['hybrid'], 'Hybrid'],
  [['electric'], 'Electric'],
  [['lpg', 'gas'], 'LPG'],
];

export function fuelRaw(r) {
  const f = txt(r && r.fuelType).toLowerCase();
  const hit = FUELS.find(([words]) => words.some((w) => f.includes(w)));
  return hit ? hit[1] : 'Unknown';
}

// The first four characters of the first date field that is set.
export function lookupYear(r) {
  const field = [r.manufactureDate, r.yearOfManufacture, r.registrationDate].find((v) => txt(v) !== '');
  return txt(field).slice(0, 4);
}

const hasEngine = (cc) => txt(cc) !== '' && Number(cc) !== 0;
const compactPlate = (s) => txt(s).toUpperCase().replace(/\s+/g, '');

function newId() {
  const c = globalThis.crypto;
  if (c && typeof c.randomUUID === 'function') return c.randomUUID();
  return `${Date.now()}-${Math.random().toString(16).slice(2)}`;
}

// A new record in the phone app's form, keys in the phone app's order.
export function buildVehicle(plate, r) {
  const now = new Date().toISOString();
  const year = lookupYear(r);
  return {
    id: newId(),
    nickname: '',
    registration: compactPlate(txt(r.registration) || plate),
    vin: txt(r.vin),
    make: makeName(r.make),
    model: titleCase(r.model),
    year: /^\d{4}$/.test(year) ? year : '',
    engine: hasEngine(r.engineSize) ? `${r.engineSize}cc` : '',
    fuel: fuelRaw(r),
    drivetrain: '',
    transmission: '',
    mileage: latestMileage(r),
    mileageUpdated: now,
    notes: '',
    createdAt: now,
    serviceRecords: [],
    reminders: [],
    replacedParts: [],
    faultHistory: [],
  };
}

// Two registrations name the same vehicle whatever their spacing or case.
export const samePlate = (a, b) => compactPlate(a) === compactPlate(b);

export function vehicleName(v) {
  const nick = txt(v && v.nickname).trim();
  if (nick) return nick;
  const parts = [v.year, v.make, v.model].map((p) => txt(p).trim()).filter(Boolean);
  if (parts.length) return parts.join(' ');
  return txt(v.registration) || 'Vehicle';
}

export const groupMiles = (n) => Number(n).toLocaleString('en-GB');

// What a card and the assistant say about a vehicle beyond its name, in this order:
// fuel (unless unknown), engine, mileage when there is one.
export function vehicleFacts(v) {
  const facts = [];
  const fuel = txt(v.fuel);
  if (fuel && fuel !== 'Unknown') facts.push({ kind: 'fuel', text: fuel });
  if (txt(v.engine)) facts.push({ kind: 'engine', text: txt(v.engine) });
  const miles = Number(v.mileage);
  if (Number.isFinite(miles) && miles !== 0) facts.push({ kind: 'mileage', text: groupMiles(miles) });
  return facts;
}

// Which entry of the garage list is which. An entry with an id is named by its id, as text. The
// phone app may write an entry without one, which is written back as it was read, so such an
// entry is named as a user tells it: by its plate, and by its place among the entries without
// an id that have that plate. The phone app may change any other detail (a new mileage) and the
// entry keeps its name.
const isEntry = (v) => v !== null && typeof v === 'object' && !Array.isArray(v);
const hasOwnId = (v) => v.id !== undefined && v.id !== null;
const plateOf = (v) => compactPlate(v.registration);
const idless = (list, plate) => list.flatMap((v, i) => (isEntry(v) && !hasOwnId(v) && plateOf(v) === plate ? [i] : []));

export function entryRef(list, at) {
  const v = list[at];
  if (!isEntry(v)) return null;
  if (hasOwnId(v)) return String(v.id);
  const plate = plateOf(v);
  return `plate:${idless(list, plate).indexOf(at)}:${plate}`;
}

export const entryRefs = (list) => list.map((v, i) => entryRef(list, i));

// Marks stored by earlier versions named an entry without an id by a hash of all its fields and
// the count of alike entries before it; they still find an entry that has not changed since.
function fnv(text) {
  let h = 0x811c9dc5;
  for (let i = 0; i < text.length; i += 1) h = Math.imul(h ^ text.charCodeAt(i), 0x01000193) >>> 0;
  return h.toString(16);
}

function legacyRef(list, at) {
  const v = list[at];
  if (!isEntry(v) || hasOwnId(v)) return null;
  const h = fnv(JSON.stringify(v));
  const alike = list.slice(0, at).filter((o) => isEntry(o) && !hasOwnId(o) && fnv(JSON.stringify(o)) === h);
  return `no-id:${h}:${alike.length}`;
}

// Where the entry named `ref` stands in `list`: -1 when it is not there.
export function findEntry(list, ref) {
  if (!Array.isArray(list) || typeof ref !== 'string') return -1;
  const at = entryRefs(list).indexOf(ref);
  if (at >= 0 || !ref.startsWith('no-id:')) return at;
  return list.findIndex((v, i) => legacyRef(list, i) === ref);
}

// Where the entry named `ref` in `before` (the list the user saw) stands in `after` (a fresh
// read), -1 when it is gone. An entry without an id follows its plate: an unchanged copy of it
// is the same vehicle, however many copies stood before it; a changed one is the one that
// changed in its place, when as many entries of that plate changed as there were before.
// `exact`, for a removal: when fewer identical copies are left, the one meant may be gone.
export function followEntry(before, ref, after, exact = false) {
  if (!Array.isArray(after)) return -1;
  const was = findEntry(before, ref);
  if (was < 0) return findEntry(after, ref);
  const v = before[was];
  if (hasOwnId(v)) return findEntry(after, String(v.id));
  const plate = plateOf(v);
  const text = (list, i) => JSON.stringify(list[i]);
  const mine = text(before, was);
  const oldGroup = idless(before, plate);
  const newGroup = idless(after, plate);
  const twinsBefore = oldGroup.filter((i) => text(before, i) === mine);
  const twinsAfter = newGroup.filter((i) => text(after, i) === mine);
  if (twinsAfter.length) {
    if (exact && twinsAfter.length < twinsBefore.length) return -1;
    return twinsAfter[Math.min(twinsBefore.indexOf(was), twinsAfter.length - 1)];
  }
  const changedAfter = [...newGroup];
  const changedBefore = oldGroup.filter((i) => {
    const same = changedAfter.findIndex((j) => text(after, j) === text(before, i));
    if (same < 0) return true;
    changedAfter.splice(same, 1);
    return false;
  });
  if (changedBefore.length !== changedAfter.length) return -1;
  return changedAfter[changedBefore.indexOf(was)];
}
