// Garage vehicle records: reading a plate look-up into the record the phone app
// shares with us, and naming and describing a vehicle. No DOM; runs under Node.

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
