// The style sheet's layout rules, measured in Chromium at the window sizes that matter.
import test from 'node:test';
import assert from 'node:assert/strict';
import { useBrowser, waitState, texts } from '../support/browser.mjs';

const bed = useBrowser();

// A page whose blocks carry the classes under test, shown as `id`.
async function show(page, id, html) {
  await page.evaluate(async ([pid, h]) => {
    const f = await import('/js/frame.js');
    f.pages[pid] = () => h;
    f.S.page = pid;
    f.render();
  }, [id, html]);
}

const columns = (page, sel) => page.$eval(sel, (e) => getComputedStyle(e).gridTemplateColumns.split(' ').length);
const GRIDS = '<div class="grid g4" id="g4"><div>1</div><div>2</div><div>3</div><div>4</div></div>' +
  '<div class="vehicle" id="vehicle"><div class="card vh">a</div><div class="card">b</div></div>';

const CASES = [
  ['wide window: four gauges in a row, the vehicle block in two columns', { width: 1320, height: 840 }, async (page) => {
    await show(page, 'settings', GRIDS);
    assert.deepEqual([await columns(page, '#g4'), await columns(page, '#vehicle')], [4, 2]);
  }],
  ['1180 px or less: two gauge columns, the vehicle block in one', { width: 1180, height: 840 }, async (page) => {
    await show(page, 'settings', GRIDS);
    assert.deepEqual([await columns(page, '#g4'), await columns(page, '#vehicle')], [2, 1]);
  }],
  ['760 px tall or more: the connect page is centred vertically', { width: 1320, height: 840 }, async (page) => {
    await show(page, 'connect', '<div class="card" id="box">Pick an adapter</div>');
    const { box, area } = await page.evaluate(() => ({
      box: document.querySelector('#box').getBoundingClientRect().toJSON(),
      area: document.querySelector('#page').getBoundingClientRect().toJSON(),
    }));
    assert.ok(box.top - area.top > 150, `content starts ${box.top - area.top}px down`);
  }],
  ['shorter than 760 px: the connect page lays out from the top and a tall page scrolls', { width: 1320, height: 700 }, async (page) => {
    await show(page, 'connect', '<div class="card" id="box">Pick an adapter</div><div id="tall"></div>');
    await page.evaluate(() => { document.querySelector('#tall').style.height = '2000px'; });
    const r = await page.evaluate(() => {
      const area = document.querySelector('#page');
      return { gap: document.querySelector('#box').getBoundingClientRect().top - area.getBoundingClientRect().top, scrolls: area.scrollHeight > area.clientHeight };
    });
    assert.ok(r.gap < 10, `content starts ${r.gap}px down`);
    assert.equal(r.scrolls, true);
  }],
  ['text cannot be selected except monospace values, fields, key-value values, the VIN, the log and code chips', { width: 1320, height: 840 }, async (page) => {
    await show(page, 'settings', '<p id="plain">text</p><span class="mono">7E8</span><input class="field">' +
      '<div class="kv"><div><div class="l">VIN</div><div class="v">x</div></div></div><div class="vin-big">WF0</div><div class="logbox">ATZ</div><span class="c">P0300</span>');
    const sel = await page.evaluate(() => ['#plain', '.mono', '.field', '.kv .v', '.vin-big', '.logbox', '.c']
      .map((s) => getComputedStyle(document.querySelector(s)).userSelect));
    assert.deepEqual(sel, ['none', 'text', 'text', 'text', 'text', 'text', 'text']);
  }],
  ['a disabled navigation entry shows at .35 and does not react to hovering', { width: 1320, height: 840 }, async (page) => {
    const sel = '#nav button[data-page="overview"]';
    await page.hover(sel, { force: true });
    const s = await page.$eval(sel, (e) => ({ opacity: getComputedStyle(e).opacity, bg: getComputedStyle(e).backgroundColor }));
    assert.deepEqual(s, { opacity: '0.35', bg: 'rgba(0, 0, 0, 0)' });
  }],
  ['of five toasts the last three stack upwards from the bottom-right corner, newest at the bottom', { width: 1320, height: 840 }, async (page) => {
    await page.evaluate(async () => {
      const f = await import('/js/frame.js');
      for (let i = 1; i <= 5; i++) f.toast(`toast ${i}`);
    });
    assert.deepEqual(await texts(page, '.toast'), ['toast 3', 'toast 4', 'toast 5']);
    const boxes = await page.$$eval('.toast', (els) => els.map((e) => {
      e.getAnimations().forEach((a) => a.finish());
      return e.getBoundingClientRect().toJSON();
    }));
    for (let i = 1; i < 3; i++) assert.ok(boxes[i].top > boxes[i - 1].bottom);
    assert.equal(Math.round(1320 - boxes[2].right), 22);
    assert.equal(Math.round(840 - boxes[2].bottom), 22);
  }],
];

for (const [name, viewport, run] of CASES) {
  test(name, async () => {
    const { page, problems } = await bed.open();
    try {
      await page.setViewportSize(viewport);
      await run(page);
      assert.deepEqual(problems.list(), []);
    } finally {
      await page.close();
    }
  });
}

// At the smallest window, with the demo van: a badge, pill, tag or chip that wraps turns into
// a cramped two-line capsule (the readiness page's "Diesel engine" and "Warning light off"
// did). Each text inside one must lie on one line.
test('at 1000 x 660 every badge, pill, tag and chip of the vehicle pages stays on one line', async () => {
  const { page, problems } = await bed.open({ query: '?demo' });
  try {
    await page.setViewportSize({ width: 1000, height: 660 });
    await waitState(page, "S.page === 'overview' && S.status !== null && S.dtcs !== null && S.info !== null");
    const wrapped = () => page.$$eval('.badge, .pill, .tag, .chip', (els) => els.flatMap((e) => {
      const out = [];
      const walk = document.createTreeWalker(e, NodeFilter.SHOW_TEXT);
      for (let t = walk.nextNode(); t; t = walk.nextNode()) {
        if (!t.data.trim()) continue;
        const r = document.createRange();
        r.selectNodeContents(t);
        if (r.getClientRects().length > 1) out.push(`${e.className}: ${e.textContent.trim()}`);
      }
      return out;
    }));
    for (const [id, ready] of [
      ['overview', 'true'],
      ['codes', '!S.dtcBusy && S.modules !== null'],
      ['readiness', 'S.monitors !== null'],
      ['info', 'true'],
    ]) {
      await page.click(`#nav button[data-page="${id}"]`);
      await waitState(page, ready);
      if (id === 'readiness') assert.deepEqual(await texts(page, '.banner .badge'), ['Diesel engine', 'Warning light on']);
      assert.deepEqual(await wrapped(), [], id);
    }
    assert.deepEqual(problems.list(), []);
  } finally {
    await page.close();
  }
});

// The subtitle is cut when a name from the service makes it long; the pages' own subtitles
// must stay whole at the smallest window, also beside the fault-code page's header buttons.
test('at 1000 x 660 every page\'s own subtitle shows whole', async () => {
  const { page, problems } = await bed.open({ query: '?demo' });
  try {
    await page.setViewportSize({ width: 1000, height: 660 });
    await waitState(page, "S.page === 'overview' && S.status !== null && S.dtcs !== null && S.info !== null");
    const cut = [];
    for (const id of ['overview', 'live', 'codes', 'readiness', 'info', 'garage', 'assistant', 'account', 'settings']) {
      await page.click(`#nav button[data-page="${id}"]`);
      await waitState(page, `S.page === ${JSON.stringify(id)}`);
      // The mode pill at its widest: a polling rate of two digits.
      await page.evaluate(async () => {
        const f = await import('/js/frame.js');
        f.S.hz = 88.8;
        f.renderChrome();
      });
      const s = await page.$eval('#subtitle', (e) => ({ text: e.textContent, w: e.scrollWidth > e.clientWidth, h: e.scrollHeight > e.clientHeight }));
      if (s.w || s.h) cut.push(`${id}: ${s.text}`);
    }
    assert.deepEqual(cut, []);
    assert.deepEqual(problems.list(), []);
  } finally {
    await page.close();
  }
});

// The page hides rows with the `hidden` attribute (the reading picker's search). A component
// rule that gives an element a display of its own must not bring it back: for every such rule
// of the style sheet, an element built to match it and carrying `hidden` has no box.
test('an element the page hides with the hidden attribute has no box, whatever display its rule gives it', async () => {
  const { page, problems } = await bed.open();
  try {
    const seen = await page.evaluate(() => {
      const sheet = [...document.styleSheets].find((s) => s.href && new URL(s.href).pathname.endsWith('/app.css'));
      const selectors = [];
      const walk = (rules) => {
        for (const r of rules) {
          if (r instanceof CSSStyleRule && r.style.display && r.style.display !== 'none') selectors.push(...r.selectorText.split(','));
          else if (r.cssRules) walk(r.cssRules);
        }
      };
      walk(sheet.cssRules);
      // One element per compound of a selector, each inside the one before; pseudo-classes
      // are left out and a rule for a pseudo-element or the document itself is skipped.
      const build = (sel) => {
        const plain = sel.trim().replace(/:[\w-]+(\([^)]*\))?/g, '');
        const root = document.createElement('div');
        let at = root;
        for (const part of plain.split(/\s*>\s*|\s+/)) {
          const tag = (part.match(/^[a-z][\w-]*/i) || ['div'])[0];
          const el = document.createElement(tag);
          for (const [, c] of part.matchAll(/\.([\w-]+)/g)) el.classList.add(c);
          for (const [, id] of part.matchAll(/#([\w-]+)/g)) el.id = id;
          for (const [, k, v] of part.matchAll(/\[([\w-]+)(?:=['"]?([^'"\]]*)['"]?)?\]/g)) el.setAttribute(k, v ?? '');
          at.append(el);
          at = el;
        }
        return { root, el: at, plain };
      };
      const out = { tried: [], shown: [], unbuilt: [] };
      for (const sel of selectors) {
        if (sel.includes('::') || /^\s*(html|body|:root|\*)\b/.test(sel)) continue;
        const { root, el, plain } = build(sel);
        document.body.append(root);
        if (!el.matches(plain)) out.unbuilt.push(sel.trim());
        else {
          el.hidden = true;
          out.tried.push(plain);
          if (getComputedStyle(el).display !== 'none' || el.checkVisibility()) out.shown.push(sel.trim());
        }
        root.remove();
      }
      return out;
    });
    assert.deepEqual(seen.unbuilt, []);
    // The rule the picker's rows carry is among those tried.
    assert.ok(seen.tried.includes('.picker label'), seen.tried.join(' | '));
    assert.deepEqual(seen.shown, []);
    assert.deepEqual(problems.list(), []);
  } finally {
    await page.close();
  }
});
