// Offline VIN decoding: the make from the world manufacturer identifier, the
// country of manufacture from the first characters, and the model year from
// position 10 for the makers that reliably put it there. Pure: no DOM, no I/O.

// World manufacturer identifier (the first three characters) to make.
export const WMI = {
  'WF0': 'Ford', 'WF1': 'Ford', 'SFA': 'Ford',
  'NM0': 'Ford', '1FA': 'Ford', '1FT': 'Ford',
  '1FM': 'Ford', '3FA': 'Ford', 'WBA': 'BMW',
  'WBS': 'BMW M', 'WBY': 'BMW i', 'WBX': 'BMW',
  '5UX': 'BMW', '4US': 'BMW', 'WMW': 'MINI',
  'WVW': 'Volkswagen', 'WV1': 'Volkswagen Commercial', 'WV2': 'Volkswagen Commercial',
  'WAU': 'Audi', 'WUA': 'Audi Sport', 'TRU': 'Audi',
  'TMB': 'Škoda', 'VSS': 'SEAT', 'WP0': 'Porsche',
  'WP1': 'Porsche', 'VF1': 'Renault', 'UU1': 'Dacia',
  'VF3': 'Peugeot', 'VR3': 'Peugeot', 'VF7': 'Citroën',
  'VR7': 'Citroën', 'W0L': 'Vauxhall', 'W0V': 'Vauxhall',
  'SAL': 'Land Rover', 'SAJ': 'Jaguar', 'SAD': 'Jaguar',
  'ZFA': 'Fiat', 'ZAR': 'Alfa Romeo', 'WDD': 'Mercedes-Benz',
  'WDB': 'Mercedes-Benz', 'W1K': 'Mercedes-Benz', 'W1N': 'Mercedes-Benz',
  'WDF': 'Mercedes-Benz Vans', 'W1V': 'Mercedes-Benz Vans', 'WME': 'smart',
  'SB1': 'Toyota', 'NMT': 'Toyota', 'VNK': 'Toyota',
  'JTD': 'Toyota', 'JTE': 'Toyota', 'SJN': 'Nissan',
  'JN1': 'Nissan', 'VSK': 'Nissan', 'SHH': 'Honda',
  'JHM': 'Honda', 'KMH': 'Hyundai', 'TMA': 'Hyundai',
  'NLH': 'Hyundai', 'KNA': 'Kia', 'KNE': 'Kia',
  'U5Y': 'Kia', 'YV1': 'Volvo', 'YV4': 'Volvo',
  'JMZ': 'Mazda', 'JMB': 'Mitsubishi', 'JSA': 'Suzuki',
  'TSM': 'Suzuki', 'LSJ': 'MG', 'SCC': 'Lotus',
  'SCF': 'Aston Martin', 'ZFF': 'Ferrari', 'SCB': 'Bentley',
  'SCA': 'Rolls-Royce', '5YJ': 'Tesla', 'LRW': 'Tesla',
  'XP7': 'Tesla', 'WMA': 'MAN', 'VF6': 'Renault Trucks',
};

// Country of manufacture by the start of the VIN; first match wins, so the
// narrower ^U5 comes before ^U.
export const COUNTRY = [
  [/^S[A-M]/, 'United Kingdom'],
  [/^W/, 'Germany'],
  [/^V[F-R]/, 'France'],
  [/^V[S-W]/, 'Spain'],
  [/^V[A-E]/, 'Austria'],
  [/^Z[A-R]/, 'Italy'],
  [/^T[J-P]/, 'Czech Republic'],
  [/^T[R-V]/, 'Hungary'],
  [/^Y[S-W]/, 'Sweden'],
  [/^Y[A-E]/, 'Belgium'],
  [/^U5/, 'Slovakia'],
  [/^U/, 'Romania'],
  [/^N[L-R]/, 'Turkey'],
  [/^J/, 'Japan'],
  [/^K[L-R]/, 'South Korea'],
  [/^L/, 'China'],
  [/^[145]/, 'United States'],
  [/^2/, 'Canada'],
  [/^3/, 'Mexico'],
  [/^X[L-R]/, 'Netherlands'],
];

// The model-year alphabet: I, O, Q, U, Z and 0 never stand for a year.
export const YEAR_CODES = 'ABCDEFGHJKLMNPRSTVWXY123456789';

// VINs whose maker reliably puts the model year in position 10; most
// European makers don't.
export const YEAR_OK = /^([12345JK]|WBA|WBS|WBY|WBX|WMW|WP0|WP1|5YJ|LRW|XP7)/;

// The year code repeats every 30 years; the newest reading that is not past
// next year is the one meant. `now` is the clock to judge by (the device's
// local clock unless a caller fixes it).
function modelYear(vin, now) {
  if (!YEAR_OK.test(vin)) return null;
  const i = YEAR_CODES.indexOf(vin[9]);
  if (i < 0) return null;
  const year = i < 21 ? 2010 + i : 2001 + (i - 21);
  return year > now.getFullYear() + 1 ? year - 30 : year;
}

// {make, country, year} for a 17-character VIN, each null when unknown;
// null for anything else. Characters, case and check digit are not examined.
export function decodeVin(vin, now = new Date()) {
  if (typeof vin !== 'string' || vin.length !== 17) return null;
  return {
    make: Object.hasOwn(WMI, vin.slice(0, 3)) ? WMI[vin.slice(0, 3)] : null,
    country: COUNTRY.find(([re]) => re.test(vin))?.[1] ?? null,
    year: modelYear(vin, now),
  };
}
