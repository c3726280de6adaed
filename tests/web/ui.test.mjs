import test from 'node:test';
import assert from 'node:assert/strict';
import { esc, errText, clamp, icon } from '../../web/js/ui.js';
import { ICONS } from '../../web/js/icons.js';

test('esc replaces the five markup characters and gives empty text for null and undefined', () => {
  for (const [input, want] of [
    [`<a href="x" title='y'>&</a>`, '&lt;a href=&quot;x&quot; title=&#39;y&#39;&gt;&amp;&lt;/a&gt;'],
    [null, ''],
    [undefined, ''],
    [0, '0'],
    [false, 'false'],
    ['plain', 'plain'],
  ]) assert.equal(esc(input), want, String(input));
});

test('errText: a text as it is, else a non-empty message, else the fallback', () => {
  for (const [input, want] of [
    ['The adapter didn\'t answer.', 'The adapter didn\'t answer.'],
    ['', ''],
    [new Error('busy'), 'busy'],
    [new Error(''), 'Something went wrong.'],
    [null, 'Something went wrong.'],
    [undefined, 'Something went wrong.'],
    [{ message: 42 }, 'Something went wrong.'],
  ]) assert.equal(errText(input), want);
});

test('clamp limits to the range', () => {
  assert.deepEqual([clamp(5, 0, 10), clamp(-1, 0, 10), clamp(11, 0, 10)], [5, 0, 10]);
});

test('icon draws a 24 x 24 SVG hidden from assistive technology; an unknown name is empty', () => {
  assert.equal(Object.keys(ICONS).length, 33);
  assert.equal(icon('check'), `<svg class="i" viewBox="0 0 24 24" aria-hidden="true">${ICONS.check}</svg>`);
  assert.equal(icon('plug', 'big'), `<svg class="i big" viewBox="0 0 24 24" aria-hidden="true">${ICONS.plug}</svg>`);
  assert.equal(icon('nope'), '<svg class="i" viewBox="0 0 24 24" aria-hidden="true"></svg>');
  assert.equal(icon('toString'), '<svg class="i" viewBox="0 0 24 24" aria-hidden="true"></svg>');
});
