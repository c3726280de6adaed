// Distances in the user's units: the figures themselves and the ones a text-only reading carries.
import { prefs } from './frame.js';
import { convert, partsText } from './obd.js';

export function fmtDist(km, units = prefs) {
  const c = convert(km, 'km', units);
  return `${Math.round(c.value).toLocaleString('en-GB')} ${c.unit}`;
}

// A text-only reading carries its distances as text ("486 km"): they follow the unit
// preference like every other distance (`units`, the page's own unless given).
const KM_TEXT = /^(\d+(?:\.\d+)?) km$/;

export function textInUnits(r, units = prefs) {
  const parts = r.parts ? Object.entries(r.parts) : [];
  if (!parts.length) return r.text;
  return partsText(Object.fromEntries(parts.map(([label, text]) => {
    const km = KM_TEXT.exec(text);
    return [label, km ? fmtDist(Number(km[1]), units) : text];
  })));
}
