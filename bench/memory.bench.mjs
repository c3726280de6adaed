// Memory with the demo van on the overview: the whole program (the loader and WebKit's web and
// network processes) beside Chromium's processes on the same page. Each page of memory is
// counted once: the sum of PSS from /proc/<pid>/smaps_rollup. Prints figures only.
import { readFileSync, readdirSync, readlinkSync, realpathSync, existsSync } from 'node:fs';
import { basename } from 'node:path';
import { startWebServer } from '../tests/support/web-server.mjs';
import { launchBrowser, openPage } from '../tests/support/browser.mjs';
import { startProgram, waitUntil, PROGRAM } from '../tests/support/program-driver.mjs';

// How long the van runs on the overview before memory is read.
const SETTLE_MS = 5000;
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

// Every process as { pid, ppid, exe, name }.
function processes() {
  const out = [];
  for (const entry of readdirSync('/proc')) {
    if (!/^\d+$/.test(entry)) continue;
    try {
      const stat = readFileSync(`/proc/${entry}/stat`, 'utf8');
      const ppid = Number(stat.slice(stat.lastIndexOf(')') + 2).split(' ')[1]);
      let exe = '';
      try { exe = readlinkSync(`/proc/${entry}/exe`); } catch { /* not ours to read */ }
      out.push({ pid: Number(entry), ppid, exe, name: basename(exe) || stat.slice(stat.indexOf('(') + 1, stat.lastIndexOf(')')) });
    } catch { /* gone meanwhile */ }
  }
  return out;
}

// The process and all its descendants.
function tree(all, root) {
  const found = [root];
  for (let i = 0; i < found.length; i++) found.push(...all.filter((p) => p.ppid === found[i].pid));
  return found;
}

function pssKiB(pid) {
  try {
    const m = /^Pss:\s+(\d+) kB/m.exec(readFileSync(`/proc/${pid}/smaps_rollup`, 'utf8'));
    return m ? Number(m[1]) : 0;
  } catch {
    return 0;
  }
}

const mib = (kib) => (kib / 1024).toFixed(1);

// "total MiB (name a, name b, ...)" for a set of processes, grouped by program name.
function describe(procs) {
  const by = new Map();
  let total = 0;
  for (const p of procs) {
    const k = pssKiB(p.pid);
    total += k;
    by.set(p.name, (by.get(p.name) || 0) + k);
  }
  const parts = [...by].sort((a, b) => b[1] - a[1]).map(([n, k]) => `${n} ${mib(k)}`);
  return `${mib(total)} MiB PSS in ${procs.length} processes (${parts.join(', ')})`;
}

const onOverview = async (run) => {
  try {
    return await run(async () => {
      const { S } = await import('/js/frame.js');
      return S.page === 'overview' && S.info !== null && S.dtcs !== null;
    });
  } catch {
    return false;  // the page is being replaced
  }
};

async function loader() {
  if (!existsSync(PROGRAM)) return console.log('loader: not built, skipped');
  const app = await startProgram({ xvfb: !process.env.DISPLAY });
  try {
    await app.go('zep://localhost/index.html?demo');
    await waitUntil(() => onOverview(app.run), 'the demo van on the overview', { every: 50 });
    await sleep(SETTLE_MS);
    const program = realpathSync(PROGRAM);
    const all = processes();
    const root = all.find((p) => p.exe === program);
    if (!root) throw new Error('the program\'s process was not found');
    console.log(`loader, demo van on the overview: ${describe(tree(all, root))}`);
  } finally {
    await app.stop();
  }
}

async function chromium() {
  const server = await startWebServer();
  const browser = await launchBrowser();
  try {
    const { page } = await openPage(browser.context, `${server.url}?demo`);
    await waitUntil(() => onOverview((fn) => page.evaluate(fn)), 'the demo van on the overview', { every: 50 });
    await sleep(SETTLE_MS);
    const all = processes();
    const roots = all.filter((p) => p.ppid === process.pid && /chrom/.test(p.name));
    console.log(`chromium, the same page: ${describe(roots.flatMap((r) => tree(all, r)))}`);
  } finally {
    await browser.close();
    await server.close();
  }
}

await loader().catch((e) => console.log(`loader: skipped (${e.message})`));
await chromium();
