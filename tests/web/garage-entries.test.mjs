// Which entry of the shared garage list is which, from one read to the next.
import test from 'node:test';
import assert from 'node:assert/strict';
import { entryRefs, findEntry, followEntry } from '../../web/js/vehicles.js';

const VAN = { nickname: 'Van', registration: 'AB12 CDE', mileage: 100 };
const VAN_B = { nickname: 'Second van', registration: 'ab12cde', mileage: 5 };
const CAR = { nickname: 'Car', registration: 'KM19 XYZ', mileage: 7 };
const WITH_ID = { id: 'v-1', registration: 'AB12 CDE' };
const miles = (v, n) => ({ ...v, mileage: n });

test('an entry with an id is named by it; one without by its plate and its place among those of that plate', () => {
  const list = [VAN, WITH_ID, CAR, VAN_B, { id: 7 }, null, { id: null, registration: '' }];
  const refs = entryRefs(list);
  assert.equal(new Set(refs.filter(Boolean)).size, 6, 'no two entries share a name');
  assert.equal(refs[5], null);
  for (const [at, ref] of refs.entries()) if (ref !== null) assert.equal(findEntry(list, ref), at, ref);
  // A new mileage, a new nickname: the same name.
  assert.deepEqual(entryRefs([miles(VAN, 200), WITH_ID, { ...CAR, nickname: 'Runabout' }]), entryRefs([VAN, WITH_ID, CAR]));
  assert.equal(findEntry(null, refs[0]), -1);
  assert.equal(findEntry(list, null), -1);
});

// Each: the list the user saw, the entry meant there, the list read now, and where that entry
// stands in it (-1: gone), for the active mark and, `exact`, for a removal.
const FOLLOWS = [
  { what: 'a new mileage', before: [CAR, VAN], at: 1, after: [CAR, miles(VAN, 150)], mark: 1, exact: 1 },
  { what: 'moved in the list', before: [CAR, VAN], at: 1, after: [VAN, CAR], mark: 0, exact: 0 },
  { what: 'removed', before: [CAR, VAN], at: 1, after: [CAR], mark: -1, exact: -1 },
  { what: 'an identical copy before it removed', before: [VAN, VAN, CAR], at: 1, after: [VAN, CAR], mark: 0, exact: -1 },
  { what: 'an identical copy added', before: [VAN, CAR], at: 0, after: [VAN, VAN, CAR], mark: 0, exact: 0 },
  { what: 'another of its plate removed', before: [VAN_B, VAN], at: 1, after: [VAN], mark: 0, exact: 0 },
  { what: 'another of its plate removed, it changed', before: [VAN_B, VAN], at: 1, after: [miles(VAN, 150)], mark: -1, exact: -1 },
  { what: 'both of its plate changed', before: [VAN, VAN_B], at: 1, after: [miles(VAN, 1), miles(VAN_B, 2)], mark: 1, exact: 1 },
  { what: 'its plate changed', before: [VAN], at: 0, after: [{ ...VAN, registration: 'AB12 CDF' }], mark: -1, exact: -1 },
  { what: 'one with an id, changed and moved', before: [WITH_ID, VAN], at: 0, after: [VAN, { ...WITH_ID, mileage: 9 }], mark: 1, exact: 1 },
  { what: 'one with an id, removed', before: [WITH_ID, VAN], at: 0, after: [VAN], mark: -1, exact: -1 },
];

test('an entry followed from the list the user saw into a fresh read', () => {
  for (const c of FOLLOWS) {
    const ref = entryRefs(c.before)[c.at];
    assert.equal(followEntry(c.before, ref, c.after), c.mark, c.what);
    assert.equal(followEntry(c.before, ref, c.after, true), c.exact, `${c.what}, for a removal`);
  }
  // With no list seen before (a mark stored at an earlier start), the name alone.
  assert.equal(followEntry(null, entryRefs([CAR, VAN])[1], [miles(VAN, 3)]), 0);
  assert.equal(followEntry(null, 'nothing', [VAN]), -1);
  assert.equal(followEntry([VAN], entryRefs([VAN])[0], null), -1);
});
