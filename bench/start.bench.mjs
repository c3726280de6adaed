// The page's start and the first use of the fault-code titles. Per fresh load of
// the page: the time from navigation to the end of DOMContentLoaded (the modules
// have run and the frame has drawn its first page) and, in Chromium, the main
// thread's script time over the load and the script bytes loaded; then, on the
// demo van with the engine-only scan, the time from pressing "Fault codes" to the
// first titled card. In Chromium at full speed and with the CPU slowed four times,
// and in the real program's window. Prints figures only.
//
//   node bench/start.bench.mjs [subject ...]
//
// A subject is a web folder (served to Chromium) or a built program (its window
// shows its built-in bundle); by default web/ and build/tressidor-diagnostics.
// Several subjects of a kind are loaded in turn, so an uneven load on the machine
// falls on each of them alike.
import { existsSync, statSync } from 'node:fs';
import { resolve } from 'node:path';
import { fileURLToPath } from 'node:url';
import { startWebServer, WEB_ROOT } from '../tests/support/web-server.mjs';
import { launchBrowser, openPage } from '../tests/support/browser.mjs';
import { startProgram, PROGRAM } from '../tests/support/program-driver.mjs';

const LOADS = 15;
const WINDOW_LOADS = 8;

// In the page: the load's figures from the navigation and resource timings.
async function loadFigures() {
  const nav = performance.getEntriesByType('navigation')[0];
  const scripts = performance.getEntriesByType('resource').filter((r) => r.name.endsWith('.js'));
  return {
    ready: nav.domContentLoadedEventEnd,
    files: scripts.length,
    bytes: scripts.reduce((n, r) => n + (r.decodedBodySize || 0), 0),
  };
}

// In the page: connect the demo van, choose the engine-only scan (the first reads'
// codes then show at once, without a module scan), press "Fault codes" and time it
// until a card's title is drawn.
async function firstTitles() {
  const { S, hooks } = await import('/js/frame.js');
  hooks.connect('demo', '', 'Demo van');
  for (let i = 0; !(S.session && S.dtcs && S.info !== null); i++) {
    if (i > 400) throw new Error('the demo van did not connect');
    await new Promise((r) => setTimeout(r, 25));
  }
  S.scanMake = 'obd';
  const drawn = () => {
    const b = document.querySelector('#page .dtc-title b');
    return b && b.textContent !== '';
  };
  const t0 = performance.now();
  await new Promise((done) => {
    const seen = new MutationObserver(() => { if (drawn()) { seen.disconnect(); done(); } });
    seen.observe(document.getElementById('page'), { childList: true, subtree: true, characterData: true });
    document.querySelector('#nav button[data-page="codes"]').click();
    if (drawn()) { seen.disconnect(); done(); }
  });
  return { titles: performance.now() - t0, first: document.querySelector('#page .dtc-title b').textContent };
}

const median = (xs) => {
  const s = [...xs].sort((a, b) => a - b);
  const m = s.length >> 1;
  return s.length % 2 ? s[m] : (s[m - 1] + s[m]) / 2;
};
const ms = (xs) => `median ${median(xs).toFixed(1)} ms, min ${Math.min(...xs).toFixed(1)}, max ${Math.max(...xs).toFixed(1)}`;

function print(name, runs) {
  const { files, bytes } = runs[0];
  console.log(`${name}: ${runs.length} loads` + (files ? `, ${files} script files, ${(bytes / 1024).toFixed(0)} KiB of script at start` : ''));
  console.log(`  navigation to first frame drawn: ${ms(runs.map((r) => r.ready))}`);
  if (runs[0].script !== undefined) console.log(`  main-thread script time during the load: ${ms(runs.map((r) => r.script))}`);
  console.log(`  "Fault codes" pressed to first titled card: ${ms(runs.map((r) => r.titles))} ("${runs[0].first}")`);
}

// Loads each subject in turn, `loads` times, after one load each that is not counted.
async function alternate(subjects, loads, once) {
  const runs = subjects.map(() => []);
  for (let i = 0; i <= loads; i++) {
    for (const [k, subject] of subjects.entries()) {
      const run = await once(subject);
      if (i > 0) runs[k].push(run);
    }
  }
  return runs;
}

async function chromium(roots, slowdown) {
  const servers = await Promise.all(roots.map((root) => startWebServer({ root })));
  const browser = await launchBrowser();
  try {
    const runs = await alternate(servers, LOADS, async (server) => {
      let cdp;
      const { page } = await openPage(browser.context, server.url, {
        before: async (p) => {
          cdp = await p.context().newCDPSession(p);
          await cdp.send('Performance.enable');
          if (slowdown > 1) await cdp.send('Emulation.setCPUThrottlingRate', { rate: slowdown });
        },
      });
      const metrics = Object.fromEntries((await cdp.send('Performance.getMetrics')).metrics.map((m) => [m.name, m.value]));
      const run = { ...(await page.evaluate(loadFigures)), script: metrics.ScriptDuration * 1000 };
      Object.assign(run, await page.evaluate(firstTitles));
      await page.close();
      return run;
    });
    for (const [k, root] of roots.entries()) print(`chromium${slowdown > 1 ? `, CPU slowed ${slowdown}x` : ''}, ${name(root)}`, runs[k]);
  } finally {
    await browser.close();
    await Promise.all(servers.map((s) => s.close()));
  }
}

async function realWindow(programs) {
  const apps = [];
  try {
    for (const program of programs) apps.push(await startProgram({ program, xvfb: !process.env.DISPLAY }));
    const runs = await alternate(apps, WINDOW_LOADS, async (app) => {
      const before = await app.run(async () => performance.timeOrigin);
      await app.run(async () => { setTimeout(() => location.reload(), 0); });
      for (let j = 0; ; j++) {
        const origin = await app.run(async () => (document.querySelector('#nav button') ? performance.timeOrigin : null)).catch(() => null);
        if (origin !== null && origin !== before) break;
        if (j > 400) throw new Error('the page did not load again');
        await new Promise((r) => setTimeout(r, 25));
      }
      const run = await app.run(loadFigures);
      Object.assign(run, await app.run(firstTitles));
      return run;
    });
    for (const [k, program] of programs.entries()) print(`real program window, ${name(program)}`, runs[k]);
  } finally {
    await Promise.all(apps.map((a) => a.stop()));
  }
}

const HERE = resolve(fileURLToPath(new URL('..', import.meta.url)));
const name = (p) => (p.startsWith(HERE + '/') ? p.slice(HERE.length + 1) : p);

const subjects = process.argv.length > 2 ? process.argv.slice(2).map((p) => resolve(p)) : [WEB_ROOT.replace(/\/$/, ''), PROGRAM];
const roots = subjects.filter((p) => existsSync(p) && statSync(p).isDirectory());
const programs = subjects.filter((p) => existsSync(p) && statSync(p).isFile());
for (const p of subjects) if (!roots.includes(p) && !programs.includes(p)) console.log(`${name(p)}: not found, skipped`);

if (roots.length) {
  await chromium(roots, 1);
  await chromium(roots, 4);
}
if (programs.length) await realWindow(programs).catch((e) => console.log(`real program: skipped (${e.message})`));
