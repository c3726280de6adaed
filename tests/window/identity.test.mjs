// The program as the desktop sees it: installed with a desktop entry and an icon named after the
// application identifier, and a window whose class is that identifier, so menus, task bars and
// window lists match the window to the entry and show its icon.
import test, { before, after } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { existsSync, mkdtempSync, readFileSync, rmSync, statSync, constants } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { startProgram, waitUntil, ROOT } from '../support/program-driver.mjs';

const APP_ID = 'com.tressidor.diagnostics';
let prefix;

before(() => {
  prefix = mkdtempSync(join(tmpdir(), 'tressidor-install-'));
  execFileSync('cmake', ['--install', join(ROOT, 'build'), '--prefix', prefix], { stdio: ['ignore', 'ignore', 'inherit'] });
});
after(() => rmSync(prefix, { recursive: true, force: true }));

// The keys of a desktop entry's [Desktop Entry] group.
function desktopEntry(text) {
  const lines = text.split('\n');
  assert.equal(lines[0], '[Desktop Entry]');
  const keys = {};
  for (const line of lines.slice(1)) {
    if (line.startsWith('[')) break;
    if (line === '' || line.startsWith('#')) continue;
    const m = /^([A-Za-z0-9-]+)=(.*)$/.exec(line);
    assert.ok(m, `a key=value line: ${line}`);
    assert.ok(!(m[1] in keys), `${m[1]} given once`);
    keys[m[1]] = m[2];
  }
  return keys;
}

// The program's top-level windows (by their title) with their X11 class.
function programWindows(title) {
  const out = execFileSync('xwininfo', ['-root', '-children'], { encoding: 'utf8' });
  return [...out.matchAll(/^\s+(0x[0-9a-f]+) "([^"]*)": \("([^"]*)" "([^"]*)"\)\s+(\d+)x(\d+)/gm)]
    .filter((m) => m[2] === title)
    .map((m) => ({ id: m[1], name: m[3], class: m[4], width: Number(m[5]) }));
}

test('the install puts the program, its desktop entry and its icon where the desktop looks', () => {
  const program = join(prefix, 'bin', 'tressidor-diagnostics');
  assert.ok(statSync(program).mode & constants.S_IXUSR, 'the program is executable');
  assert.deepEqual(readFileSync(program), readFileSync(join(ROOT, 'build', 'tressidor-diagnostics')));

  const entry = desktopEntry(readFileSync(join(prefix, 'share', 'applications', `${APP_ID}.desktop`), 'utf8'));
  assert.deepEqual(
    entry,
    {
      Type: 'Application',
      Name: 'Ferranox',
      Comment: 'Tressidor Diagnostics loader',
      Exec: 'tressidor-diagnostics',
      Icon: APP_ID,
      Terminal: 'false',
      Categories: 'Utility;',
      StartupWMClass: APP_ID,
    },
  );
  // Exec names the installed program.
  assert.ok(existsSync(join(prefix, 'bin', entry.Exec.split(' ')[0])));

  // The icon theme's places for the entry's icon: the favicon at its own size, and the mark drawn
  // to scale.
  const png = readFileSync(join(prefix, 'share', 'icons', 'hicolor', '32x32', 'apps', `${entry.Icon}.png`));
  assert.deepEqual(png, readFileSync(join(ROOT, 'web', 'favicon.png')));
  assert.deepEqual([png.readUInt32BE(16), png.readUInt32BE(20)], [32, 32], 'a 32 x 32 image');
  const svg = readFileSync(join(prefix, 'share', 'icons', 'hicolor', 'scalable', 'apps', `${entry.Icon}.svg`), 'utf8');
  assert.match(svg, /^<svg xmlns="http:\/\/www\.w3\.org\/2000\/svg" /);
});

test("the installed program's window has the identifier as its class and the installed icon", async () => {
  const entry = desktopEntry(readFileSync(join(prefix, 'share', 'applications', `${APP_ID}.desktop`), 'utf8'));
  const dataDirs = process.env.XDG_DATA_DIRS || '/usr/local/share:/usr/share';
  const app = await startProgram({
    program: join(prefix, 'bin', 'tressidor-diagnostics'),
    env: { XDG_DATA_DIRS: `${join(prefix, 'share')}:${dataDirs}` },
  });
  try {
    const windows = programWindows('Ferranox');
    const main = windows.find((w) => w.width >= 1000);
    assert.ok(main, `the main window among ${JSON.stringify(windows)}`);
    // Both parts of WM_CLASS, on every window of the program: the name is also what GTK gives
    // Wayland as the application id.
    for (const w of windows) assert.deepEqual([w.name, w.class], [APP_ID, entry.StartupWMClass]);
    const props = execFileSync('xprop', ['-id', main.id, 'WM_CLASS', '_NET_WM_ICON'], { encoding: 'utf8' });
    assert.match(props, /^WM_CLASS\(STRING\) = "com\.tressidor\.diagnostics", "com\.tressidor\.diagnostics"$/m);
    assert.match(props, /^_NET_WM_ICON\(CARDINAL\) = \s*Icon \(\d+ x \d+\):/m, 'the window shows the installed icon');
  } finally {
    await app.stop();
  }
});

test("the page's local storage stays in the folder it has always had", async () => {
  const app = await startProgram();
  try {
    await app.run(async () => { localStorage.setItem('identity-test', 'kept'); });
    // WebKit's folder is named after the program file, beside the identifier's own folder.
    const kept = join(app.home, 'data', 'tressidor-diagnostics', 'localstorage', 'zep_localhost_0.localstorage');
    const moved = join(app.home, 'data', APP_ID, 'localstorage', 'zep_localhost_0.localstorage');
    await waitUntil(() => existsSync(kept) || existsSync(moved), 'the local storage file');
    assert.ok(existsSync(kept), `local storage at ${kept}`);
    assert.ok(!existsSync(moved));
  } finally {
    await app.stop();
  }
});
