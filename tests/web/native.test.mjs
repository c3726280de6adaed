import test from 'node:test'; import assert from 'node:assert/strict'; import * as native from '../../web/js/native.js';
test('outside the loader every call is refused', async () => {
  assert.equal(native.isNative, false);
  await assert.rejects(native.call('app_log', { msg: 'x' }), { message: 'Only available in the app.' });
  assert.equal(native.on('bundle-update-ready', () => {}), undefined);
  assert.equal(native.log('x'), undefined);
});
