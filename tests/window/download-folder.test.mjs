// Where the real program saves (run under xvfb-run): in the desktop's download folder, the one
// that ~/.config/user-dirs.dirs names, else ~/Downloads, each made as the user's own when it is
// missing. The health report is saved from the page and its toast names the path.
import test from 'node:test';
import assert from 'node:assert/strict';
import { mkdirSync, readFileSync, readdirSync, rmSync, statSync, writeFileSync } from 'node:fs';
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
