// Where the real program saves (run under xvfb-run): in the desktop's download folder, the one
// that ~/.config/user-dirs.dirs names, else ~/Downloads, each made as the user's own when it is
// missing. The health report is saved from the page and its toast names the path. A save in
// parts whose folder is moved away meanwhile ends in that folder, where it went.
import test from 'node:test';
import assert from 'node:assert/strict';
import { existsSync, mkdirSync, readFileSync, readdirSync, renameSync, rmSync, statSync, symlinkSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { startDemo, startProgram } from '../support/program-driver.mjs';

const REPORT = 'tressidor-report-WF0XXXTTGXKA00001.txt';

const cases = [
  {
    name: 'the folder that user-dirs.dirs names, in the desktop\'s language',
    prepareHome: (home) => {
      mkdirSync(join(home, '.config'));
      writeFileSync(join(home, '.config', 'user-dirs.dirs'),
        '# This file is written by xdg-user-dirs-update\nXDG_DESKTOP_DIR="$HOME/Bureau"\nXDG_DOWNLOAD_DIR="$HOME/Téléchargements"\n');
    },
    folder: 'Téléchargements',
  },
  {
    name: 'Downloads, when there is no download folder at all',
    prepareHome: (home) => rmSync(join(home, 'Downloads'), { recursive: true }),
    folder: 'Downloads',
  },
];

for (const c of cases) {
  test(`the report lands in ${c.name}, made for it, and the toast names its path`, async () => {
    const app = await startProgram({ prepareHome: c.prepareHome });
    try {
      await startDemo(app);
      await app.click('#nav button[data-page="info"]');
      await app.click('#top-actions [data-act="report"]');
      const toast = await app.until(async () => {
        const t = document.querySelector('#toasts .toast');
        return t && { kind: t.className, text: t.textContent };
      }, 'the toast of the save');
      const folder = join(app.home, c.folder);
      assert.deepEqual(toast, { kind: 'toast ok', text: `Report saved to ${join(folder, REPORT)}` });
      assert.match(readFileSync(join(folder, REPORT), 'utf8'), /^Tressidor Diagnostics report\n/);
      assert.deepEqual(readdirSync(folder), [REPORT]);
      // The user's own: nobody else may read or write into it.
      assert.equal(statSync(folder).mode & 0o077, 0);
      if (c.folder !== 'Downloads') assert.deepEqual(readdirSync(app.downloads), []);
    } finally {
      await app.stop();
    }
  });
}

// The download folder renamed, or moved and its name given to a link to another folder, while a
// recording's save is open: the save ends in the folder it was begun in, under its name, and the
// answer (which the page shows) is where that folder is now. Every row is there once, in order.
const moves = [
  { name: 'renamed', move: (home) => { renameSync(join(home, 'Downloads'), join(home, 'Old downloads')); return join(home, 'Old downloads'); } },
  {
    name: 'replaced by a link to another folder',
    move: (home) => {
      renameSync(join(home, 'Downloads'), join(home, 'Downloads.old'));
      mkdirSync(join(home, 'elsewhere'));
      symlinkSync(join(home, 'elsewhere'), join(home, 'Downloads'));
      return join(home, 'Downloads.old');
    },
  },
];

for (const c of moves) {
  test(`a recording's save whose download folder is ${c.name} meanwhile ends where the folder went`, async () => {
    const app = await startProgram();
    const NAME = 'tressidor-log-202612170020.csv';
    try {
      const token = await app.run(async (name) => (await window.__ZEP__.invoke('save_text',
        { name, contents: 'time;rpm\n0.0;800\n', more: true })).part, NAME);
      const went = c.move(app.home);
      const path = await app.run(async (name, part) => {
        await window.__ZEP__.invoke('save_text', { name, contents: '1.0;820\n', part, more: true });
        return window.__ZEP__.invoke('save_text', { name, contents: '2.0;840\n', part });
      }, NAME, token);
      assert.equal(path, join(went, NAME));
      assert.deepEqual(readdirSync(went), [NAME]);
      assert.deepEqual(readFileSync(path, 'utf8').split('\n'), ['time;rpm', '0.0;800', '1.0;820', '2.0;840', '']);
      // Nothing went to where the old name leads now, nor was the old folder made again.
      const old = join(app.home, 'Downloads');
      assert.deepEqual(existsSync(old) ? readdirSync(old) : [], []);
    } finally {
      await app.stop();
    }
  });
}
