// The Overview (vehicle, health, four dials, small tiles) and Live data (picker,
// toolbar, big graph, tiles with sparklines) pages, and the painter that writes the
// polling loop's readings into them in place. Recording lives in recording.js.
import { $, $$, esc, icon, clamp, plural } from './ui.js';
import { S, prefs, savePrefs, render, refreshLive, pages, ACTIONS, hooks, rateText } from './frame.js';
import { saveButton, recordingCount, recordingTip } from './recording.js';
import { PIDS, convert, fmt, FUEL_TYPES, CATEGORIES } from './obd.js';
import { decodeVin } from './vin.js';
import { fmtDist, textInUnits } from './units.js';

// Recording's own state and the screens' use of it are in recording.js.

Object.assign(S, { expanded: null, search: '' });

export const DEFAULT_LIVE = [0x0c, 0x0d, 0x05, 0x04, 0x42, 0x0b, 0x70, 0x7a, 0x7c, 0x8b, 0x23, 0x10, 0x11, 0x0f, 0x5e, 0x2f, 0x06, 0x07];

export const PRESETS = {
  Essentials: [0x0c, 0x0d, 0x05, 0x04, 0x42, 0x11, 0x0f, 0x2f],
  'Diesel & DPF': [0x70, 0x7a, 0x7b, 0x7c, 0x8b, 0x23, 0x2c, 0x5e, 0x0b, 0x6b],
  Fuel: [0x06, 0x07, 0x08, 0x09, 0x10, 0x22, 0x23, 0x59, 0x5e, 0x2f, 0x44],
};

export const MINIS = [0x04, 0x70, 0x7a, 0x0b, 0x7c, 0x5e, 0x0f, 0x2f, 0x10, 0x11, 0x5c, 0x46];

// The overview's small tiles: the first six of MINIS that the car supports.
export function minis() {
  const s = S.session;
  if (!s) return [];
  return MINIS.filter((p) => s.supported.has(p)).slice(0, 6);
}

export function isDiesel() {
  return S.fuelType === 4 || S.fuelType === 19 || !!(S.status && S.status.diesel);
}

export function gauges() {
  const max = isDiesel() ? 5000 : 7000;
  const s = S.session;
  return [
    { key: 0x0c, label: 'Engine speed', min: 0, max, warn: Math.round(0.78 * max), hot: Math.round(0.9 * max) },
    { key: 0x0d, label: 'Road speed', min: 0, max: 200 },
    { key: 0x05, label: 'Coolant', min: 0, max: 130, warn: 105, hot: 112 },
    { key: s && s.supported.has(0x42) ? 0x42 : 'rv', label: 'Battery', min: 10, max: 16, warn: 14.9, hot: 15.3, low: 12.2, lowHot: 11.8 },
  ];
}

export function selected() {
  const s = S.session;
  if (!s) return [];
  const list = Array.isArray(prefs.selected) ? prefs.selected : DEFAULT_LIVE;
  return list.filter((p) => s.supported.has(p) && PIDS.has(p));
}

// The unit a reading of this unit code is shown in, under the current prefs.
function dispUnit(code) {
  return convert(0, code, prefs).unit;
}

const isNum = (v) => typeof v === 'number' && !Number.isNaN(v);

// A reading the loop has asked for this long without an answer is no longer shown as live.
export const STALE_MS = 3000;

// The reading of `pid` to show: none once its last answer is STALE_MS old, whatever stopped the
// answers (NO DATA, lost contact, a loop that no longer runs); it comes back with its next answer.
// The user's own Pause keeps the last values, as read up to the pause.
export function current(pid) {
  const r = S.values.get(pid);
  if (!r) return undefined;
  const heard = S.heardAt.get(pid);
  if (heard === undefined) return r;
  const until = S.paused && !S.contactLost ? S.askedAt.get(pid) ?? heard : Date.now();
  return until - heard >= STALE_MS ? undefined : r;
}

// The dials and tiles are painted again when the next shown reading grows stale, so that it goes
// to "–" with no answer arriving to paint it.
let staleTimer = null;
function repaintWhenStale() {
  clearTimeout(staleTimer);
  staleTimer = null;
  if (S.paused && !S.contactLost) return;
  const now = Date.now();
  let next = Infinity;
  for (const t of S.heardAt.values()) if (t + STALE_MS > now && t + STALE_MS < next) next = t + STALE_MS;
  if (next !== Infinity) staleTimer = setTimeout(paint, next - now + 1);
}

export function shown(pid, r) {
  const row = PIDS.get(pid);
  const code = row ? row.unit : '';
  if (!r) return { main: '–', unit: row ? dispUnit(code) : '', parts: [] };
  if (row && row.textOnly) return { text: textInUnits(r), main: '', unit: '', parts: [] };
  if (r.text !== undefined && r.text !== null) return { main: r.text, unit: '', parts: [] };
  const c = convert(r.value, code, prefs);
  const unit = dispUnit(code);
  const names = r.parts ? Object.keys(r.parts) : [];
  const parts = names.slice(1).map((n) => {
    const p = convert(r.parts[n], code, prefs);
    return [n, `${fmt(p.value, unit)} ${unit}`.trim()];
  });
  return { main: fmt(c.value, unit), unit, first: names[0], parts };
}

// ---- Overview ----

function vehicleCard() {
  const s = S.session;
  const vin = S.info && S.info.vin;
  const d = vin ? decodeVin(vin) : null;
  const make = (d && d.make) || 'Vehicle';
  const year = d && d.year ? ` <span class="faint">${esc(d.year)}</span>` : '';
  const infoEnded = S.info || S.firstReads.info;
  let line = 'Reading VIN…';
  if (vin) line = esc(vin);
  else if (S.readFailed.info) line = "VIN couldn't be read";
  else if (infoEnded) line = 'VIN not reported by this car';
  if (d && d.country) line += ` · ${esc(d.country)}`;
  const chips = [];
  const chip = (l, v) => chips.push(`<span class="chip">${esc(l)} <b>${esc(v)}</b></span>`);
  if (S.fuelType !== null && S.fuelType !== undefined) chip('Fuel', Object.hasOwn(FUEL_TYPES, S.fuelType) ? FUEL_TYPES[S.fuelType] : '–');
  if (S.odo !== null && S.odo !== undefined) chip('Odometer', fmtDist(S.odo));
  chip('Protocol', s ? s.protocolName : '–');
  chip('Modules', s ? s.ecus.length : 0);
  if (S.sinceClear !== null && S.sinceClear !== undefined) chip('Since codes cleared', fmtDist(S.sinceClear));
  return `<div class="card vh"><div class="make">${esc(make)}${year}</div><div class="mono muted">${line}</div>` +
    `<div class="chips mt">${chips.join('')}</div></div>`;
}

// The card counts codes as the Fault codes page does (one entry per code and computer,
// module codes included), so its figures match that page's tabs. The warning light's own
// figure is the car's count of confirmed emissions faults, and is worded as that. A status
// read that ended without an answer is shown as not reported, with whatever codes were read;
// codes whose read ended without a list are "not read", never none.
function healthCard() {
  const st = S.status;
  const d = S.dtcs;
  const ended = S.firstReads;
  // Codes being read: the first read or a scan under way, or a clear's new scan about to start.
  const reading = !d && (S.dtcBusy || S.rereading || (!ended.dtcs && !S.dtcError));
  const notRead = !d && !reading && !!(ended.dtcs || S.dtcError);
  const codes = d ? hooks.mergedCodes() : [];
  // The code lists and the modules whose own read failed: not read, never none.
  const failed = (d && d.failed) || {};
  const someUnread = Object.hasOwn(failed, 'stored') || Object.hasOwn(failed, 'pending') || (S.modules || []).some((m) => m.notRead);
  const count = (kind) => codes.filter((c) => c.kinds.includes(kind)).length;
  const confirmed = count('stored');
  const pending = count('pending');
  let ring = '';
  let ic = 'clock';
  let title = 'Checking…';
  let text = 'Reading the warning light and codes.';
  if (st && st.mil) {
    ring = 'bad'; ic = 'alert'; title = 'Check engine light is on';
    text = `${plural(st.dtcCount, 'confirmed emissions fault')} reported by the car.`;
  } else if (st && confirmed + pending > 0) {
    ring = 'warn'; ic = 'alert'; title = 'Codes found';
    text = 'Warning light is off, but there are codes worth a look.';
  } else if (st && notRead) {
    ring = 'warn'; ic = 'info'; title = 'No warning light';
    text = "Warning light is off, but the fault codes couldn't be read.";
  } else if (st && someUnread) {
    ring = 'warn'; ic = 'info'; title = 'No warning light';
    text = "Warning light is off, but some fault codes couldn't be read.";
  } else if (st && reading) {
    ic = 'clock'; title = 'No warning light';
    text = S.rereading ? 'Warning light is off. Reading the fault codes again…' : 'Warning light is off. Reading the fault codes…';
  } else if (st) {
    ring = 'ok'; ic = 'check'; title = 'No warning light';
    text = 'No confirmed faults reported.';
  } else if (S.readFailed.status) {
    // A read that failed is not a car without a warning light.
    ring = 'warn'; ic = 'alert'; title = "Warning light couldn't be read";
    text = `${S.readFailed.status} Open Readiness to try again.`;
  } else if (ended.status) {
    ic = 'info'; title = 'Warning light not reported';
    if (d && confirmed + pending > 0) {
      ring = 'warn';
      text = "The car didn't report its warning light, but there are codes worth a look.";
    } else if (d && someUnread) text = "The car didn't report its warning light, and some fault codes couldn't be read.";
    else if (d) text = "The car didn't report its warning light. No confirmed or pending codes.";
    else if (ended.dtcs) text = "The car reported neither its warning light nor its codes.";
    else text = "The car didn't report its warning light. Reading the codes…";
  }
  const mons = st && st.monitors && st.monitors.length ? `${st.monitors.filter((m) => m.complete).length}/${st.monitors.length}` : '–';
  const stat = (v, l) => `<div class="stat"><div class="v">${esc(v)}</div><div class="l">${esc(l)}</div></div>`;
  // A list no computer answered is not supported, never 0.
  // A list whose read failed is not read: a count in its place would pass for the car's list.
  const codeStat = (n, kind) => (d ? (Object.hasOwn(failed, kind) ? 'Not read' : n === 0 && (d.unanswered || []).includes(kind) ? 'Not supported' : n)
    : notRead ? (S.dtcNoAnswer ? 'Not read (no answer)' : 'Not read') : S.rereading ? 'Reading…' : '–');
  return `<div class="card health"><div class="row-flex"><span class="ring${ring ? ' ' + ring : ''}">${icon(ic)}</span>` +
    `<div><b>${esc(title)}</b><p class="muted">${esc(text)}</p></div></div>` +
    '<div class="stat-row mt">' + stat(codeStat(confirmed, 'stored'), 'Confirmed codes') + stat(codeStat(pending, 'pending'), 'Pending codes') +
    stat(mons, 'Monitors ready') + '</div>' +
    `<button type="button" class="btn mt" data-act="go" data-page="codes">${icon('alert')}View fault codes</button></div>`;
}

function gaugeHtml(g) {
  const circle = (cls, dash) =>
    `<circle class="${cls}" cx="100" cy="100" r="80" pathLength="360" transform="rotate(135 100 100)" stroke-dasharray="${dash}"/>`;
  return `<div class="card gauge" data-gauge="${esc(g.key)}"><div class="dial"><svg viewBox="0 0 200 200">` +
    circle('track', '270 360') + circle('arc', '0.01 360') +
    '</svg><div class="read"><span class="v val">–</span><span class="u unit"></span></div></div>' +
    `<div class="lbl">${esc(g.label)}</div></div>`;
}

// Told to press Resume elsewhere, the user finds the button here too.
function pausedNote() {
  if (!S.paused) return '';
  return `<div class="note mt">${icon('info')}<span>Live reading is paused.</span><span class="spacer"></span>` +
    `<button type="button" class="btn sm" data-act="resume">${icon('play')}Resume</button></div>`;
}

export function pageOverview() {
  const tiles = minis().map((p) =>
    `<div class="card mini" data-mini="${p}"><span class="l">${esc(PIDS.get(p).name)}</span><span class="v">–</span></div>`);
  return `<div class="vehicle">${vehicleCard()}${healthCard()}</div>${pausedNote()}` +
    `<div class="grid g4 mt">${gauges().map(gaugeHtml).join('')}</div>` +
    `<div class="grid g3 mt">${tiles.join('')}</div>`;
}

// ---- Live data ----

const PICK_FIRST = 'Pick a reading to record it.';
const PICK_HINT = 'pick a reading to record';

export function pageLive() {
  const s = S.session;
  const live = s ? s.livePids().sort((a, b) => a - b) : [];
  const sel = new Set(selected());
  const q = (S.search || '').toLowerCase();
  let list = '';
  for (const [cat, name] of Object.entries(CATEGORIES)) {
    const rows = live.filter((p) => PIDS.get(p).cat === cat);
    if (!rows.length) continue;
    let labels = '';
    let left = false;
    for (const p of rows) {
      const n = PIDS.get(p).name;
      const lower = n.toLowerCase();
      const match = !q || lower.includes(q);
      left ||= match;
      labels += `<label${sel.has(p) ? ' class="on"' : ''} data-name="${esc(lower)}"${match ? '' : ' hidden'}>` +
        `<input type="checkbox" data-pid="${p}"${sel.has(p) ? ' checked' : ''}><span>${esc(n)}</span></label>`;
    }
    // A heading with none of its readings left under the kept search goes too.
    list += `<div class="grp"${left ? '' : ' hidden'}>${esc(name)}</div>${labels}`;
  }
  const presets = Object.keys(PRESETS).map((n) => `<button type="button" class="btn sm" data-act="preset" data-preset="${esc(n)}">${esc(n)}</button>`).join('') +
    '<button type="button" class="btn sm ghost" data-act="preset" data-preset="none">Clear</button>';
  return '<div class="live"><div class="card picker">' +
    `<input class="field" id="search" placeholder="Search ${live.length} readings" value="${esc(S.search || '')}">` +
    `<div class="presets">${presets}</div><div class="scroll">${list}</div></div>` +
    `<div id="live-main">${liveMain()}</div></div>`;
}

export function liveMain() {
  const sel = selected();
  const pause = S.paused ? `${icon('play')}Resume` : `${icon('pause')}Pause`;
  // Nothing chosen, nothing to record: Record waits, and says why.
  const idle = !S.rec && !sel.length;
  const why = idle ? ` disabled title="${esc(PICK_FIRST)}"` : '';
  let html = `<div class="toolbar"><button type="button" class="btn" data-act="pause">${pause}</button>` +
    `<button type="button" class="btn rec${S.rec ? ' on' : ''}" data-act="record"${why}><span class="dot"></span>${S.rec ? 'Stop recording' : 'Record'}</button>` +
    (S.rec ? `<span class="muted num" data-rec-count>${recordingCount()}</span>` : '') +
    saveButton() +
    `<span class="spacer"></span><span class="faint">${sel.length} selected · ${idle ? PICK_HINT : 'click a tile for a big graph'}</span></div>`;
  if (S.expanded !== null && S.expanded !== undefined && sel.includes(S.expanded)) {
    html += '<div class="card chart-card"><div class="chart-head" id="chart-head"></div><canvas id="chart"></canvas></div>';
  }
  html += sel.length
    ? `<div class="tiles">${sel.map(tileHtml).join('')}</div>`
    : `<div class="card empty">${icon('activity')}<b>Pick some readings</b><span>Choose from the list on the left.</span></div>`;
  return html;
}

export function tileHtml(pid) {
  const row = PIDS.get(pid);
  const r = S.values.get(pid);
  const first = r && r.parts ? Object.keys(r.parts)[0] : undefined;
  const title = esc(row.name) + (first !== undefined ? ` <span class="faint">· ${esc(first)}</span>` : '');
  if (row.textOnly) {
    return `<div class="card tile" data-tile="${pid}"><div class="l name">${title}</div><div class="txt">Waiting…</div></div>`;
  }
  // A button to the keyboard too: Tab reaches it, Enter or Space opens and closes its graph.
  const open = S.expanded === pid;
  return `<div class="card tile${open ? ' sel' : ''}" data-tile="${pid}" data-act="expand" data-pid="${pid}" role="button" tabindex="0" aria-pressed="${open}">` +
    `<div class="l name">${title}</div><div class="v val">–</div>${row.len > 2 ? '<div class="parts"></div>' : ''}` +
    '<svg class="spark" viewBox="0 0 100 30" preserveAspectRatio="none"><polygon class="ar" points=""/><polyline class="ln" points=""/></svg>' +
    '<div class="mm"></div></div>';
}

// ---- Painter ----

// Writes markup only when it changed, so a steady reading costs no layout.
function put(el, html) {
  if (el && el.__html !== html) {
    el.innerHTML = html;
    el.__html = html;
  }
}

function setText(el, text) {
  if (el && el.textContent !== text) el.textContent = text;
}

// A value followed by its unit in a small element, kept as two nodes whose text
// is swapped in place: cheaper per cycle than parsing markup.
function putValue(el, main, unit) {
  if (!el) return;
  if (!el.__num) {
    el.textContent = '';
    el.__num = document.createTextNode('');
    el.__unit = document.createElement('small');
    el.append(el.__num, el.__unit);
  }
  if (el.__num.data !== main) el.__num.data = main;
  if (el.__unit.textContent !== unit) el.__unit.textContent = unit;
}

export function paint() {
  setText($('[data-hz]'), rateText());
  const volts = S.session && S.session.voltage;
  if (volts) setText($('[data-rv]'), `${volts.toFixed(1)} V`);
  for (const el of $$('[data-gauge]')) paintGauge(el);
  for (const el of $$('[data-mini]')) {
    const pid = Number(el.dataset.mini);
    const d = shown(pid, current(pid));
    putValue($('.v', el), d.main || '–', d.unit);
  }
  for (const el of $$('[data-tile]')) paintTile(el);
  // The recording's counter and tooltip move once a second, not on every cycle: rewriting them
  // costs a layout each time.
  const secs = S.rec && Math.round((Date.now() - S.rec.start) / 1000);
  if (S.rec && S.rec.shownSecs !== secs) {
    S.rec.shownSecs = secs;
    const count = recordingCount();
    for (const el of $$('[data-rec-count]')) setText(el, count);
    const tip = recordingTip();
    for (const el of $$('[data-rec-mark]')) if (el.title !== tip) el.title = tip;
  }
  if (S.expanded !== null && S.expanded !== undefined) drawChart();
  repaintWhenStale();
}

export function paintGauge(el) {
  const g = gauges().find((x) => String(x.key) === el.dataset.gauge);
  if (!g) return;
  const raw = g.key === 'rv' ? S.session && S.session.voltage : current(g.key)?.value;
  const code = g.key === 'rv' ? 'V' : PIDS.get(g.key).unit;
  const v = $('.v', el);
  const u = $('.u', el);
  if (!isNum(raw)) {
    setText(v, '–');
    setText(u, dispUnit(code));
    return;
  }
  const frac = clamp((raw - g.min) / (g.max - g.min), 0, 1);
  const arc = $('.arc', el);
  const dash = `${Math.max(0.01, frac * 270).toFixed(2)} 360`;
  if (arc.getAttribute('stroke-dasharray') !== dash) arc.setAttribute('stroke-dasharray', dash);
  const hot = (g.hot !== undefined && raw >= g.hot) || (g.lowHot !== undefined && raw <= g.lowHot);
  const warn = (g.warn !== undefined && raw >= g.warn) || (g.low !== undefined && raw <= g.low);
  arc.classList.toggle('hot', hot);
  arc.classList.toggle('warn', !hot && warn);
  const c = convert(raw, code, prefs);
  setText(v, fmt(c.value, c.unit === 'V' ? 'V' : 'rpm'));
  setText(u, c.unit);
}

export function paintTile(el) {
  const pid = Number(el.dataset.tile);
  const row = PIDS.get(pid);
  if (!row) return;
  const d = shown(pid, current(pid));
  if (row.textOnly) {
    put($('.txt', el), esc(d.text || 'Waiting…').split(' · ').join('<br>'));
    return;
  }
  putValue($('.v', el), d.main, d.unit);
  const parts = $('.parts', el);
  if (parts) put(parts, d.parts.map(([n, t]) => `<span>${esc(n)} <b>${esc(t)}</b></span>`).join(''));
  const h = S.hist.get(pid);
  if (!h || h.length < 2) return;
  const last = h.length > 80 ? h.slice(h.length - 80) : h;
  let lo = Infinity;
  let hi = -Infinity;
  for (const [, v] of last) { if (v < lo) lo = v; if (v > hi) hi = v; }
  const span = hi - lo || 1;
  const n = last.length;
  const pts = last.map(([, v], i) => `${((i / (n - 1)) * 100).toFixed(2)},${(30 - ((v - lo) / span) * 26 - 2).toFixed(2)}`).join(' ');
  const ln = $('.ln', el);
  if (ln.getAttribute('points') !== pts) {
    ln.setAttribute('points', pts);
    $('.ar', el).setAttribute('points', `0,30 ${pts} 100,30`);
  }
  const unit = dispUnit(row.unit);
  const a = convert(lo, row.unit, prefs).value;
  const b = convert(hi, row.unit, prefs).value;
  put($('.mm', el), `<span>min ${esc(fmt(a, unit))}</span><span>max ${esc(fmt(b, unit))}</span>`);
}

export function drawChart() {
  const pid = S.expanded;
  const canvas = $('#chart');
  if (pid === null || pid === undefined || !canvas) return;
  const row = PIDS.get(pid);
  const h = S.hist.get(pid) || [];
  const samples = h.length > 400 ? h.slice(h.length - 400) : h;
  const ratio = window.devicePixelRatio || 1;
  // Measured once per canvas and again after a resize: reading the size after the
  // tiles were painted would force a layout on every cycle.
  if (!canvas.__size) canvas.__size = [canvas.clientWidth, canvas.clientHeight];
  const [w, ht] = canvas.__size;
  if (canvas.width !== Math.round(w * ratio)) {
    canvas.width = Math.round(w * ratio);
    canvas.height = Math.round(ht * ratio);
  }
  const ctx = canvas.getContext('2d');
  ctx.setTransform(ratio, 0, 0, ratio, 0, 0);
  ctx.clearRect(0, 0, w, ht);
  const d = shown(pid, current(pid));
  const secs = samples.length ? Math.round((samples[samples.length - 1][0] - samples[0][0]) / 1000) : 0;
  put($('#chart-head'), `<span class="big">${esc(d.main || '–')}</span><span class="muted">${esc(d.unit)}</span>` +
    `<span class="spacer"></span><span class="faint">${esc(row ? row.name : '')} · last ${secs}s</span>`);
  if (samples.length < 2) return;
  const unit = dispUnit(row.unit);
  const vals = samples.map(([, v]) => convert(v, row.unit, prefs).value);
  let lo = Math.min(...vals);
  let hi = Math.max(...vals);
  if (hi - lo < 0.000001) { hi += 1; lo -= 1; }
  const pad = (hi - lo) * 0.12;
  lo -= pad;
  hi += pad;
  const n = vals.length;
  const x = (i) => 52 + (i / (n - 1)) * (w - 62);
  const y = (v) => 8 + (1 - (v - lo) / (hi - lo)) * (ht - 30);
  ctx.font = '11px Inter, sans-serif';
  for (let k = 0; k <= 4; k++) {
    const v = lo + ((hi - lo) * k) / 4;
    const yy = y(v);
    ctx.strokeStyle = 'rgba(255,255,255,.06)';
    ctx.lineWidth = 1;
    ctx.beginPath();
    ctx.moveTo(52, yy);
    ctx.lineTo(w - 10, yy);
    ctx.stroke();
    ctx.fillStyle = 'rgba(142,155,176,.8)';
    ctx.fillText(fmt(v, unit), 4, yy + 4);
  }
  const path = () => {
    ctx.beginPath();
    vals.forEach((v, i) => (i ? ctx.lineTo(x(i), y(v)) : ctx.moveTo(x(i), y(v))));
  };
  path();
  ctx.lineTo(x(n - 1), ht - 22);
  ctx.lineTo(x(0), ht - 22);
  ctx.closePath();
  const grad = ctx.createLinearGradient(0, 8, 0, ht - 22);
  grad.addColorStop(0, 'rgba(25,192,138,.28)');
  grad.addColorStop(1, 'rgba(25,192,138,0)');
  ctx.fillStyle = grad;
  ctx.fill();
  path();
  ctx.strokeStyle = '#19c08a';
  ctx.lineWidth = 2;
  ctx.lineJoin = 'round';
  ctx.stroke();
  ctx.beginPath();
  ctx.arc(x(n - 1), y(vals[n - 1]), 4, 0, Math.PI * 2);
  ctx.fillStyle = '#3ff0b4';
  ctx.fill();
}

// ---- Registration ----

window.addEventListener('resize', () => {
  const canvas = $('#chart');
  if (canvas) canvas.__size = null;
});

pages.overview = pageOverview;
pages.live = pageLive;
Object.assign(hooks, { paint, liveMain, drawChart, selected });
Object.assign(ACTIONS, {
  pause: () => {
    S.paused = !S.paused;
    S.contactLost = false;
    refreshLive();
  },
  expand: (el) => {
    const pid = Number(el.dataset.pid);
    S.expanded = S.expanded === pid ? null : pid;
    refreshLive();
  },
  preset: (el) => {
    const name = el.dataset.preset;
    prefs.selected = Object.hasOwn(PRESETS, name) ? [...PRESETS[name]] : [];
    savePrefs();
    render();
  },
});
