// Layout checks for the account, garage and assistant tests: what a long text from the service
// may do to the window. Each check resolves with a list of what is wrong, as text lines, so a
// test compares it with [] and a failure names the culprit.

// The smallest window the program allows.
export const SMALLEST = { width: 1000, height: 660 };

// Text of `n` characters without a single blank, so nothing can wrap it at a word boundary.
export const longWord = (n, stem = 'X') => stem.repeat(Math.ceil(n / stem.length)).slice(0, n);

// Nothing scrolls sideways: not the document, not the page area, not any other scrolling box
// (the chat, a dialog).
export const sideways = (page) => page.evaluate(() => {
  const out = [];
  const scrollers = [...document.querySelectorAll('*')].filter((e) => ['auto', 'scroll'].includes(getComputedStyle(e).overflowX));
  for (const e of [document.scrollingElement, ...scrollers]) {
    const name = e === document.scrollingElement ? 'the document' : `${e.tagName.toLowerCase()}#${e.id}.${[...e.classList].join('.')}`;
    if (e.scrollWidth > e.clientWidth) out.push(`${name} scrolls sideways: ${e.scrollWidth} > ${e.clientWidth}`);
  }
  return out;
});

// Every element matching `sel` lies inside the window; with `within`, also inside the width of
// its nearest ancestor matching `within` (its card, toast or badge). Descendants count too: a
// text that spills out of its box while the box stays put is caught. `scrolled`: the elements
// stand in a box that scrolls up and down (the chat), so only the window's sides count.
export const outside = (page, sel, { within = null, scrolled = false } = {}) => page.evaluate(([s, w, sc]) => {
  const out = [];
  const vw = document.documentElement.clientWidth;
  const vh = document.documentElement.clientHeight;
  const name = (e) => `${e.tagName.toLowerCase()}.${[...e.classList].join('.')}`;
  const elements = [...document.querySelectorAll(s)];
  if (!elements.length) out.push(`nothing matches ${s}`);
  for (const e of elements) {
    // Fade-ins end where they stand; a pulse that never ends moves nothing.
    e.getAnimations({ subtree: true }).filter((a) => a.effect?.getComputedTiming().endTime !== Infinity).forEach((a) => a.finish());
    const box = w ? e.closest(w) : null;
    const frame = box ? box.getBoundingClientRect() : null;
    for (const x of [e, ...e.querySelectorAll('*')]) {
      // What a box cuts off (with an ellipsis) is not out of it; scrolling boxes are checked
      // by sideways().
      let clipped = false;
      for (let p = x.parentElement; x !== e && p; p = p === e ? null : p.parentElement) {
        if (getComputedStyle(p).overflowX !== 'visible') clipped = true;
      }
      if (clipped) continue;
      const r = x.getBoundingClientRect();
      if (!r.width && !r.height) continue;
      if (r.left < -0.5 || r.right > vw + 0.5 || (!sc && (r.top < -0.5 || r.bottom > vh + 0.5))) {
        out.push(`${name(x)} in ${s} leaves the window: ${Math.round(r.left)},${Math.round(r.top)} to ${Math.round(r.right)},${Math.round(r.bottom)}`);
      }
      if (frame && (r.left < frame.left - 0.5 || r.right > frame.right + 0.5)) {
        out.push(`${name(x)} in ${s} leaves its ${w}: ${Math.round(r.left)} to ${Math.round(r.right)}, the box ${Math.round(frame.left)} to ${Math.round(frame.right)}`);
      }
    }
  }
  return out;
}, [sel, within, scrolled]);

// The height of the tallest element matching `sel`, once its animations are done.
export const tallest = (page, sel) => page.$$eval(sel, (els) => Math.max(0, ...els.map((e) => {
  e.getAnimations({ subtree: true }).forEach((a) => a.finish());
  return e.getBoundingClientRect().height;
})));

// The id (or tag) of the element that has the keyboard focus.
export const focused = (page) => page.evaluate(() => {
  const a = document.activeElement;
  if (!a || a === document.body) return 'body';
  return a.id ? `#${a.id}` : a.dataset.act ? `[data-act="${a.dataset.act}"]` : a.tagName.toLowerCase();
});

// Every text inside the elements matching `sel` shows whole: each line of it lies inside the
// window and inside every box between it and that element that cuts what overflows it (a
// text cut after so many lines is laid out on, beyond the box that hides it).
export const cutOff = (page, sel) => page.evaluate((s) => {
  const out = [];
  const vw = document.documentElement.clientWidth;
  const vh = document.documentElement.clientHeight;
  const elements = [...document.querySelectorAll(s)];
  if (!elements.length) out.push(`nothing matches ${s}`);
  for (const e of elements) {
    e.getAnimations({ subtree: true }).forEach((a) => a.finish());
    const walker = document.createTreeWalker(e, NodeFilter.SHOW_TEXT);
    for (let n = walker.nextNode(); n; n = walker.nextNode()) {
      if (!n.textContent.trim()) continue;
      const boxes = [];
      for (let p = n.parentElement; p; p = p === e ? null : p.parentElement) {
        const st = getComputedStyle(p);
        if (st.overflowX !== 'visible' || st.overflowY !== 'visible') boxes.push(p.getBoundingClientRect());
      }
      const range = document.createRange();
      range.selectNodeContents(n);
      const what = `"${n.textContent.trim().slice(0, 40)}…" in ${s}`;
      for (const r of range.getClientRects()) {
        if (r.left < -0.5 || r.top < -0.5 || r.right > vw + 0.5 || r.bottom > vh + 0.5) out.push(`${what} leaves the window`);
        if (boxes.some((b) => r.left < b.left - 0.5 || r.top < b.top - 0.5 || r.right > b.right + 0.5 || r.bottom > b.bottom + 0.5)) {
          out.push(`${what} is cut off at line top ${Math.round(r.top)}`);
        }
      }
    }
  }
  return out;
}, sel);

// Run in the page (a browser page's evaluate, the real window's run): where toasts and the
// page's controls meet. The boxes of the toasts against the focused control's, and against the
// page's last control once the page is scrolled to its end; gives what overlaps.
export async function toastsCover() {
  const out = [];
  const boxes = [...document.querySelectorAll('#toasts .toast')].map((t) => t.getBoundingClientRect());
  const meets = (a, b) => a.left < b.right && b.left < a.right && a.top < b.bottom && b.top < a.bottom;
  const name = (e) => `${e.tagName.toLowerCase()} "${e.textContent.trim()}"`;
  const focused = document.activeElement;
  if (focused && boxes.some((b) => meets(b, focused.getBoundingClientRect()))) out.push(`the focused ${name(focused)}`);
  const area = document.querySelector('#page');
  area.scrollTop = area.scrollHeight;
  const controls = [...area.querySelectorAll('button, input, select, textarea, [href], [tabindex="0"]')].filter((e) => e.getClientRects().length);
  const last = controls[controls.length - 1];
  if (last && boxes.some((b) => meets(b, last.getBoundingClientRect()))) out.push(`the last control ${name(last)}`);
  return out;
}
