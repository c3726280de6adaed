// The update road in the real program: the updater finds a newer bundle on a loopback update
// server, the page shows it, and after "Restart" the window runs the new bundle at zep://localhost/.
import test from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import { join } from 'node:path';
import { startProgram, startElmSim, waitUntil, ROOT, TEST_KEY_PROGRAM } from '../support/program-driver.mjs';
import { startUpdateServer, signedBundle, folderFiles, TEST_PUBLIC_KEY } from '../support/update-server.mjs';

test('a newer bundle is found, shown on the page and run after the restart', async () => {
  const server = await startUpdateServer();
  // The new version is the page as it stands plus one file that only it has.
  const files = folderFiles(join(ROOT, 'web'));
  files['js/update-marker.js'] = Buffer.from("export const marker = '1.8.0 is running';\n");
  server.publish(signedBundle('1.8.0', files));
  // The updater's first check waits on the server until the page is there to hear of it.
  server.hold();
  const app = await startProgram({ program: TEST_KEY_PROGRAM, env: { ZEP_UPDATE_URL: server.url, ZEP_TEST_BUNDLE_KEY: TEST_PUBLIC_KEY } });
  try {
    const info = () => app.run(async () => (await import('/js/native.js')).call('bundle_info'));
    assert.deepEqual(await info(), { loader: '0.2.0', running: '1.7.0', built_in: '1.7.0', from_server: false, pending: null });
    await waitUntil(() => server.requests.length > 0, "the updater's first request");
    server.release();

    // The updater's first check, 3 s after setup, announces the version to the page.
    await app.waitFor('#toasts', { text: 'Version 1.8.0 is ready.' });
    assert.equal(await app.text('#toasts button'), 'Restart now');
    assert.equal((await info()).pending, '1.8.0');
    const bundles = join(app.home, 'data', 'com.tressidor.diagnostics', 'bundles');
    assert.equal(readFileSync(join(bundles, 'current'), 'utf8'), '1.8.0');
    assert.ok(server.requests.every((r) => r.userAgent === 'TressidorDiagnostics/0.2.0'));

    // The card as the Settings page places it.
    const card = await app.run(async () => (await import('/js/frame.js')).hooks.updateCard());
    assert.match(card, /App version 1\.7\.0/);
    assert.match(card, /Built in · loader 0\.2\.0/);
    assert.match(card, /Restart to update to 1\.8\.0/);

    await app.click('#toasts button');
    // The page may load only its own scripts: a module that only the new bundle has.
    await waitUntil(async () => (await app.run(async () => (await import('/js/update-marker.js')).marker).catch(() => null)) === '1.8.0 is running',
      'the new bundle to start', { every: 100 });
    assert.equal(await app.url(), 'zep://localhost/index.html');
    await app.waitFor('#nav button');
    assert.deepEqual(await info(), { loader: '0.2.0', running: '1.8.0', built_in: '1.7.0', from_server: true, pending: null });
    // Applying twice: nothing is waiting any more.
    const again = await app.run(async () => (await import('/js/native.js')).call('bundle_apply').then(() => 'ok', (e) => String(e)));
    assert.equal(again, 'No update waiting.');
  } finally {
    await app.stop();
    await server.close();
  }
});

test('Restart with an adapter connected closes the link, and a failed apply leaves the red toast', async () => {
  const sim = await startElmSim();
  const app = await startProgram();
  try {
    await app.run(async (path) => { (await import('/js/frame.js')).hooks.connect('serial', path, 'Simulated ELM327'); }, sim.path);
    await app.waitFor('[data-gauge="12"] .v', { text: '1,000' });
    await app.click('#nav button[data-page="settings"]');
    await app.until(async () => !(await import('/js/frame.js')).S.loop, 'the loop to end');
    // As the loader's announcement would; the loader has nothing waiting, so the apply fails.
    await app.run(async () => {
      const { S, render } = await import('/js/frame.js');
      S.update.pending = '1.8.0';
      render();
    });
    await app.click('#page [data-act="apply-update"]');
    await app.waitFor('#toasts .toast.bad', { text: 'No update waiting.' });
    const after = await app.run(async () => {
      const { call } = await import('/js/native.js');
      return call('adapter_send', { cmd: 'ATI', timeoutMs: 500 }).then(() => 'sent', (e) => String(e));
    });
    assert.equal(after, 'Not connected to an adapter.');
    assert.equal(await app.text('#toasts'), 'No update waiting.');
  } finally {
    await app.stop();
    await sim.stop();
  }
});
