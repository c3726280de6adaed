// The table of part-save sequences (tests/support/part-saves.json, whose top says how to read
// it) run against the page tests' stand-in loader, as tests/cpp/part_saves_test.cpp runs it
// against the loader's save_text: the stand-in answers each step as the loader does and leaves
// the same files, so the page's tests meet the loader that ships.
import test from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import { makeSaveStandIn } from '../support/save-stand-in.mjs';

const table = JSON.parse(readFileSync(new URL('../support/part-saves.json', import.meta.url), 'utf8'));
const DIR = '/home/driver/Downloads';
const STALE = '0123456789abcdef0123456789abcdef';
// A text as its lines, each with its line end, so a difference shows row by row.
const linesOf = (text) => text.match(/[^\n]*\n|[^\n]+$/g) ?? [];

for (const c of table.cases) {
  test(c.name, () => {
    let clock = 0;
    const saves = makeSaveStandIn({ dir: DIR, now: () => clock });
    const l = c.limits || {};
    Object.assign(saves.limits, { open: l.open ?? 8, bytes: l.bytes ?? 2 ** 30, idle: l.idle_ms ?? 60000 });
    const tokens = {};
    const names = {};
    c.steps.forEach((step, i) => {
      const at = `step ${i + 1} (${step.do})`;
      if (step.do === 'disk') {
        saves.disk = { state: step.state, bytes: step.bytes, cut: step.cut };
        return;
      }
      if (step.do === 'wait') {
        clock += step.ms;
        saves.sweep();
        return;
      }
      if (step.do === 'start') {
        saves.start();
        return;
      }
      assert.ok(['first', 'next', 'last', 'whole', 'stale'].includes(step.do), `${at}: no such step`);
      const save = step.save ?? 'a';
      if (step.do === 'first') names[save] = step.name ?? 'rec.csv';
      const args = { name: step.name ?? names[save] ?? 'rec.csv', contents: step.contents ?? '' };
      if (['first', 'next', 'stale'].includes(step.do)) args.more = true;
      if (step.do === 'next' || step.do === 'last') args.part = tokens[save];
      if (step.do === 'stale') args.part = STALE;
      const got = saves.call(args);
      const want = step.answer;
      if (want === 'part') {
        assert.ok(got.value && typeof got.value.part === 'string', `${at}: ${JSON.stringify(got)}`);
        if (step.do === 'first') tokens[save] = got.value.part;
        else assert.deepEqual(got, { value: { part: tokens[save] } }, at);
      } else if ('path' in want) {
        assert.deepEqual(got, { value: `${DIR}/${want.path}` }, at);
      } else {
        assert.ok(typeof got.error === 'string' && got.error.endsWith(want.error), `${at}: ${JSON.stringify(got)} does not end with ${want.error}`);
      }
    });
    const { files, hidden } = saves.folder();
    const byLine = (f) => Object.fromEntries(Object.entries(f).map(([k, v]) => [k, linesOf(v)]));
    assert.deepEqual(byLine(files), byLine(c.files));
    assert.equal(hidden, c.hidden ?? 0);
  });
}
