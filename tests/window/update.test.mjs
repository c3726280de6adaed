// The update road in the real program: the updater finds a newer bundle on a loopback update
// server, the page shows it, and after "Restart" the window runs the new bundle at zep://localhost/.
import test from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync, readdirSync, mkdirSync, writeFileSync } from 'node:fs';
import { dirname } from 'node:path';
import { join } from 'node:path';
import { startProgram, startElmSim, waitUntil, ROOT, TEST_KEY_PROGRAM } from '../support/program-driver.mjs';
import { startUpdateServer, signedBundle, folderFiles, TEST_PUBLIC_KEY } from '../support/update-server.mjs';

// The page as it stands, with a mark in the files that every bundle has (the entry module, a
// module it imports and the style sheet), so the page can tell which copy of each it runs, and
// a module of the version's own.
function markedBundle(version) {
  const files = folderFiles(join(ROOT, 'web'));
  const mark = (path, text) => { files[path] = Buffer.concat([files[path], Buffer.from(text)]); };
  for (const path of ['js/app.js', 'js/ui.js'])
    mark(path, `\nglobalThis.bundleMarks = { ...globalThis.bundleMarks, '${path}': '${version}' };\n`);
  mark('app.css', `\n:root { --bundle-mark: "${version}"; }\n`);
  // And one file that only this version has.
  files['js/update-marker.js'] = Buffer.from(`export const marker = '${version} is running';\n`);
  return signedBundle(version, files);
}

// Which copy of each marked file the page on show runs ('' for the built-in one); run in the page.
const runningMarks = async () => ({
  'js/app.js': globalThis.bundleMarks?.['js/app.js'] ?? '',
  'js/ui.js': globalThis.bundleMarks?.['js/ui.js'] ?? '',
  'app.css': getComputedStyle(document.documentElement).getPropertyValue('--bundle-mark').trim().replaceAll('"', ''),
});
const allMarked = (version) => ({ 'js/app.js': version, 'js/ui.js': version, 'app.css': version });

// Clicks "Restart now" and waits for the page that replaces this one to have run its scripts.
async function restartInto(app) {
  await app.run(async () => { window.replacedPage = true; });
  await app.click('#toasts button');
  await app.until(async () => !window.replacedPage && document.readyState === 'complete' && !!document.querySelector('#nav button'),
    'the new page to start');
}

test('a newer bundle is found, shown on the page and run after the restart, all of its files', async () => {
  const server = await startUpdateServer();
  server.publish(markedBundle('1.8.0'));
  // The updater's first check waits on the server until the page is there to hear of it.
  server.hold();
  const app = await startProgram({ program: TEST_KEY_PROGRAM, env: { ZEP_UPDATE_URL: server.url, ZEP_TEST_BUNDLE_KEY: TEST_PUBLIC_KEY } });
  try {
    const info = () => app.run(async () => (await import('/js/native.js')).call('bundle_info'));
    assert.deepEqual(await info(), { loader: '0.2.0', running: '1.7.0', built_in: '1.7.0', from_server: false, pending: null, busy: null });
    assert.deepEqual(await app.run(runningMarks), allMarked(''));
    // The page's local storage lives at its origin, which an update keeps.
    await app.run(async () => { localStorage.setItem('update-test', 'kept'); });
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

    // Every file of the new page is the new bundle's, not a copy the web view kept of the old one.
    await restartInto(app);
    assert.equal(await app.url(), 'zep://localhost/index.html');
    assert.deepEqual(await app.run(runningMarks), allMarked('1.8.0'));
    // The page may load only its own scripts: a module that only the new bundle has.
    assert.equal(await app.run(async () => (await import('/js/update-marker.js')).marker), '1.8.0 is running');
    assert.equal(await app.run(async () => localStorage.getItem('update-test')), 'kept');
    assert.deepEqual(await info(), { loader: '0.2.0', running: '1.8.0', built_in: '1.7.0', from_server: true, pending: null, busy: null });
    // Applying twice: nothing is waiting any more.
    const again = await app.run(async () => (await import('/js/native.js')).call('bundle_apply').then(() => 'ok', (e) => String(e)));
    assert.equal(again, 'No update waiting.');

    // A second update in the same run replaces the files of the first.
    server.publish(markedBundle('1.9.0'));
    assert.equal(await app.run(async () => (await import('/js/native.js')).call('bundle_check')), '1.9.0');
    await app.waitFor('#toasts', { text: 'Version 1.9.0 is ready.' });
    await restartInto(app);
    assert.deepEqual(await app.run(runningMarks), allMarked('1.9.0'));
    assert.equal(await app.run(async () => (await import('/js/update-marker.js')).marker), '1.9.0 is running');
    assert.equal(await app.run(async () => localStorage.getItem('update-test')), 'kept');
    assert.deepEqual(await info(), { loader: '0.2.0', running: '1.9.0', built_in: '1.7.0', from_server: true, pending: null, busy: null });
  } finally {
    await app.stop();
    await server.close();
  }
});

// A version installed in the store as a check leaves it.
function install(bundles, bundle) {
  const dir = join(bundles, bundle.version);
  for (const [path, bytes] of Object.entries(bundle.files)) {
    mkdirSync(dirname(join(dir, path)), { recursive: true });
    writeFileSync(join(dir, path), bytes);
  }
  writeFileSync(join(dir, 'manifest.json'), bundle.manifest);
  writeFileSync(join(dir, 'manifest.sig'), bundle.signature);
  writeFileSync(join(bundles, 'current'), bundle.version);
}

test('a store that cannot be locked (NFS, CIFS, a .lock folder): the start on the downloaded version, a check that installs, the restart that runs it', async () => {
  const SHIM = join(ROOT, 'build', 'tests', 'cpp', 'libflock-refused.so');
  const cases = [
    { name: 'a folder named .lock', env: {}, lockFolder: true, log: "[loader] the bundle store can't be locked here (Is a directory); updates go on without the lock" },
    { name: 'flock refused for want of a file open for writing, as on NFS', env: { LD_PRELOAD: SHIM, FLOCK_REFUSED: 'nfs' }, lockFolder: false, log: null },
  ];
  for (const c of cases) {
    const server = await startUpdateServer();
    server.publish(markedBundle('1.9.0'));
    server.hold();
    const app = await startProgram({
      program: TEST_KEY_PROGRAM,
      env: { ZEP_UPDATE_URL: server.url, ZEP_TEST_BUNDLE_KEY: TEST_PUBLIC_KEY, ...c.env },
      prepareHome: (home) => {
        const bundles = join(home, 'data', 'com.tressidor.diagnostics', 'bundles');
        mkdirSync(bundles, { recursive: true });
        if (c.lockFolder) mkdirSync(join(bundles, '.lock'));
        install(bundles, markedBundle('1.8.0'));
      },
    });
    try {
      const info = () => app.run(async () => (await import('/js/native.js')).call('bundle_info'));
      assert.deepEqual(await info(), { loader: '0.2.0', running: '1.8.0', built_in: '1.7.0', from_server: true, pending: null, busy: null }, c.name);
      assert.deepEqual(await app.run(runningMarks), allMarked('1.8.0'), c.name);
      await waitUntil(() => server.requests.length > 0, "the updater's first request");
      server.release();
      await app.waitFor('#toasts', { text: 'Version 1.9.0 is ready.' });
      await restartInto(app);
      assert.deepEqual(await app.run(runningMarks), allMarked('1.9.0'), c.name);
      assert.deepEqual(await info(), { loader: '0.2.0', running: '1.9.0', built_in: '1.7.0', from_server: true, pending: null, busy: null }, c.name);
      const loader = app.stderr().split('\n').filter((l) => l.startsWith('[loader] ') && !l.includes('running app'));
      assert.deepEqual(loader, [...(c.log ? [c.log] : []), '[loader] update 1.9.0 downloaded and verified'], c.name);
    } finally {
      await app.stop();
      await server.close();
    }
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

// The restart for an update replaces the page: a recording's save it has open is finished under
// its own name before the new page loads, and the new page's address names where it went (as
// the page loaded again after a crash is told), for it to say so.
test('Restart with a recording\'s save open keeps the save under its own name and tells the new page where', async () => {
  const server = await startUpdateServer();
  server.publish(markedBundle('1.8.0'));
  // The updater's first check waits on the server until the page is there to hear of it.
  server.hold();
  const app = await startProgram({ program: TEST_KEY_PROGRAM, env: { ZEP_UPDATE_URL: server.url, ZEP_TEST_BUNDLE_KEY: TEST_PUBLIC_KEY } });
  const NAME = 'tressidor-log-202612170050.csv';
  try {
    await waitUntil(() => server.requests.length > 0, "the updater's first request");
    server.release();
    await app.waitFor('#toasts', { text: 'Version 1.8.0 is ready.' });
    await app.run(async (name) => {
      const begun = await window.__ZEP__.invoke('save_text', { name, contents: 'time;rpm\n0.0;800\n', more: true });
      await window.__ZEP__.invoke('save_text', { name, contents: '1.0;820\n', part: begun.part, more: true });
    }, NAME);
    await restartInto(app);
    assert.deepEqual(await app.run(runningMarks), allMarked('1.8.0'));
    const path = join(app.home, 'Downloads', NAME);
    // The address the new page was loaded at, whatever it does with it since.
    const loaded = await app.run(async () => performance.getEntriesByType('navigation')[0].name);
    assert.equal(loaded, `zep://localhost/index.html?saved=${encodeURIComponent(path)}`);
    assert.ok(app.stderr().includes(`[loader] a save the page left open for the update was finished as ${path}\n`), app.stderr());
    assert.deepEqual(readdirSync(join(app.home, 'Downloads')), [NAME]);
    assert.deepEqual(readFileSync(path, 'utf8').split('\n'), ['time;rpm', '0.0;800', '1.0;820', '']);
  } finally {
    await app.stop();
    await server.close();
  }
});
