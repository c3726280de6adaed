// Sends the page's uncaught errors to the loader's log, so a fault in the window is
// seen on standard error. Imported first by app.js so it also covers module start-up.
import { log } from './native.js';

window.addEventListener('error', (e) => {
  const where = e.filename ? ` (${e.filename}:${e.lineno})` : '';
  log(`uncaught error: ${e.message || e.error || 'unknown'}${where}`);
});

window.addEventListener('unhandledrejection', (e) => {
  const r = e.reason;
  log(`unhandled rejection: ${typeof r === 'string' ? r : (r && r.message) || String(r)}`);
});
