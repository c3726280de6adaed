// The Settings page: display units, the update card, the adapter log with its
// export, and the About text.
import { saveText } from './native.js';
import { esc, errText, icon } from './ui.js';
import { S, prefs, savePrefs, render, toast, pages, ACTIONS } from './frame.js';
import { updateCard } from './update.js';

// One row per preference: key, label, hint, choices as [stored value, button text].
export const UNITS = [
  ['speed', 'Speed & distance', 'Road speed, odometer, trip counters', [['mph', 'mph'], ['kmh', 'km/h']]],
  ['temp', 'Temperature', '', [['C', '°C'], ['F', '°F']]],
  ['pressure', 'Pressure', 'Boost, fuel rail, DPF', [['bar', 'bar'], ['psi', 'psi'], ['kPa', 'kPa']]],
];

// The view shows only the newest entries; the saved file has all the session keeps.
const LOG_VIEW = 60;

const SOURCE_URL = 'https://github.com/Wal33D/dtc-database';

function unitRow([key, label, hint, choices]) {
  const buttons = choices.map(([v, text]) =>
    `<button type="button"${prefs[key] === v ? ' class="on"' : ''} data-act="pref" data-k="${key}" data-v="${esc(v)}">${esc(text)}</button>`);
  return `<div class="set-row"><div><b>${esc(label)}</b>${hint ? `<small>${esc(hint)}</small>` : ''}</div>` +
    `<div class="seg">${buttons.join('')}</div></div>`;
}

// The connection's log, or once it has ended (or failed to start) the last one's, until the
// next attempt starts.
const logEntries = () => S.adapterLog;

// A command that got no answer (its time ran out, the link went) shows what came, if anything,
// then "no answer" and why.
const noAnswer = (e, text) => (e.failed ? `${text ? `${text} ` : ''}no answer (${e.failed})` : text);

// In the view a reply of several lines folds onto one line, without the prompt.
export function logView(entries) {
  return entries.map((e) =>
    `<span class="tx">&gt; ${esc(e.cmd)}</span>\n${esc(noAnswer(e, String(e.reply ?? '').replace(/[\r\n>]+/g, ' ').trim()))}`).join('\n');
}

// The file keeps each reply's own carriage returns and drops only the prompt.
export function logText(entries) {
  return entries.map((e) => `> ${e.cmd}\n${noAnswer(e, String(e.reply ?? '').replace(/>/g, '').trim())}`).join('\n');
}

export function pageSettings() {
  const shown = logEntries().slice(-LOG_VIEW);
  const view = shown.length ? logView(shown) : 'Connect to see the adapter log.';
  return '<div class="grid g2">' +
    `<div class="card"><h2>Units</h2>${UNITS.map(unitRow).join('')}</div>` +
    updateCard() +
    '</div>' +
    '<div class="card mt"><div class="row-flex"><h2>Adapter log</h2><span class="spacer"></span>' +
    `<button type="button" class="btn sm" data-act="save-log"${shown.length ? '' : ' disabled'}>${icon('download')}Save log</button></div>` +
    '<p class="hint">The raw conversation with the adapter. Useful when we add support for more vehicles.</p>' +
    `<div id="adapter-log" class="logbox mt" tabindex="0" role="log" aria-label="Adapter log">${view}</div></div>` +
    '<div class="card mt"><h2>About</h2><p class="muted">Ferranox by Tressidor. Live data and readiness follow the SAE J1979 OBD-II standard. ' +
    `Fault-code descriptions come in part from the open list dtc-database (MIT licence), published at ${SOURCE_URL}.</p></div>`;
}

export async function saveLog() {
  try {
    const path = await saveText(`tressidor-adapter-log-${Date.now()}.txt`, logText(logEntries()));
    toast(`Log saved to ${path}`, 'ok');
  } catch (e) {
    toast(errText(e), 'bad');
  }
}

pages.settings = pageSettings;
Object.assign(ACTIONS, {
  pref(el) {
    const { k, v } = el.dataset;
    const row = UNITS.find(([key]) => key === k);
    // Only the page's own choices are stored, so a stray attribute can't break `convert`.
    if (!row || !row[3].some(([value]) => value === v)) return;
    prefs[k] = v;
    savePrefs();
    render();
  },
  'save-log': () => saveLog(),
});
