// The page's door into the loader. Inside the loader the window shell places
// its page API on window.__ZEP__; in a plain browser it is absent and the page
// runs as a preview.

const shell = typeof window !== 'undefined' ? window.__ZEP__ : undefined;

export const isNative = !!(shell && typeof shell.invoke === 'function');

export function call(cmd, args = {}) {
  if (!isNative) return Promise.reject(new Error('Only available in the app.'));
  return shell.invoke(cmd, args);
}

export function on(name, cb) {
  if (!isNative || !shell.event || typeof shell.event.listen !== 'function') return;
  shell.event.listen(name, (payload) => cb(payload));
}

export function log(msg) {
  if (!isNative) return;
  call('app_log', { msg: String(msg) }).catch(() => {});
}

export function openUrl(url) {
  if (!isNative) {
    window.open(url, '_blank', 'noopener');
    return;
  }
  call('open_url', { url }).catch(() => {});
}

// Page transport over the loader's adapter commands. A serial adapter is tried
// at the loader's own list of baud rates unless a rate is given.
export class NativeTransport {
  open(kind, target, baud) {
    return call('adapter_open', { kind, target, baud: baud ?? null });
  }

  send(cmd, timeout) {
    return call('adapter_send', { cmd, timeoutMs: timeout });
  }

  // Closing must never fail the caller: the link is gone either way.
  async close() {
    try { await call('adapter_close', {}); } catch { /* already closed or outside the loader */ }
  }
}

// Every file the page saves goes through here. The loader picks a free name in
// Downloads and answers its path; a plain browser downloads it under `name`.
export function saveText(name, contents) {
  if (isNative) return call('save_text', { name, contents });
  const url = URL.createObjectURL(new Blob([contents], { type: 'text/csv' }));
  const a = document.createElement('a');
  a.href = url;
  a.download = name;
  a.click();
  setTimeout(() => URL.revokeObjectURL(url), 5000);
  return Promise.resolve(name);
}
