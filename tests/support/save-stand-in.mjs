// The page tests' stand-in for the loader's save_text, answering as the loader answers (the
// table of part-save sequences in part-saves.json is run against both). It is one function
// with nothing outside it, so that fake-bridge.mjs can put its source into the page as it is.
//
//   const saves = makeSaveStandIn({ dir, now });   // dir: the download folder's path
//   saves.call({ name, contents, part, more })     // -> { value } or { error }, as the loader
//
// What a test may set on it:
//   limits: { open, idle, bytes }    as the loader's (8 saves, 60 s, 1 GiB unless set)
//   diskFull: true                   every write of bytes fails as on a full disk (an empty part
//                                    writes none, so it goes through)
//   failing: text                    every call fails with this text, the save left as it was
//   saveErrors: [text]               each call that writes fails with the next text in turn, the
//                                    save left as it was (a first part leaves nothing)
//   lastPartErrors: [text]           the same for the calls that end a save (no `more`) only: a
//                                    naming that fails, the save left open as it was
//   gone: true                       the hidden files are no longer the saves' own (the folder
//                                    moved away): every later part is refused as interrupted
// What it shows: saved ([{ name, path, contents }], in the order named), calls ([{ name, length,
// part, more }], the contents as a length), open() (the saves between parts: { name, contents,
// lastFailed }), sweep() (finishes the saves left idle, as the loader's sweeper does).
export function makeSaveStandIn({ dir = '/home/driver/Downloads', now = () => Date.now() } = {}) {
  const INTERRUPTED = 'The save was interrupted. Save it again.';
  const INVALID = 'Invalid file name.';
  const s = {
    limits: { open: 8, idle: 60000, bytes: 2 ** 30 },
    diskFull: false, gone: false, failing: null, saveErrors: [], lastPartErrors: [],
    saved: [], calls: [],
  };
  const saves = new Map(); // token -> { name, contents, size, last, lastFailed, begun }
  const taken = new Set(); // the names in the folder
  let begun = 0;
  const bytes = (text) => new TextEncoder().encode(text).length;
  const validName = (n) => n.length >= 1 && n.length <= 119 && /^[A-Za-z0-9 ._-]+$/.test(n) &&
    (n.endsWith('.csv') || n.endsWith('.txt') || (n.length > 4 && n.endsWith('.json')));
  const sizeText = (b) => {
    const units = ['bytes', 'KiB', 'MiB', 'GiB'];
    let u = 0;
    while (u + 1 < units.length && b >= 1024 && b % 1024 === 0) { b /= 1024; u += 1; }
    return `${b} ${units[u]}`;
  };
  const tooLarge = () => `The file would grow past ${sizeText(s.limits.bytes)}, the most one save may hold; that part was not saved.`;
  const full = `Couldn't save to ${dir}: No space left on device (os error 28)`;
  // A write of `text`: null, or the failure it meets.
  const writeFails = (text) => {
    if (s.failing) return s.failing;
    if (s.saveErrors.length) return s.saveErrors.shift();
    if (s.diskFull && text.length) return full;
    return null;
  };
  // The first free name for `name` ("a.csv", "a (2).csv", ...), given to `contents`.
  const nameFile = (name, contents) => {
    const dot = name.lastIndexOf('.');
    let candidate = name;
    for (let n = 2; taken.has(candidate); n += 1) candidate = `${name.slice(0, dot)} (${n})${name.slice(dot)}`;
    taken.add(candidate);
    const path = `${dir}/${candidate}`;
    s.saved.push({ name, path, contents });
    return path;
  };
  const ok = (value) => ({ value });
  const fail = (error) => ({ error });

  s.open = () => [...saves.values()].sort((a, b) => a.begun - b.begun).map(({ name, contents, lastFailed }) => ({ name, contents, lastFailed }));

  // A save left without a part for the idle time is named (removed when empty), unless its last
  // part failed: that one waits for the page.
  s.sweep = () => {
    for (const [token, save] of [...saves]) {
      if (save.lastFailed || now() - save.last < s.limits.idle) continue;
      saves.delete(token);
      if (save.size) nameFile(save.name, save.contents);
    }
  };

  s.call = (args) => {
    const { name, contents, part } = args;
    const more = !!args.more;
    s.calls.push({ name, length: contents.length, part, more: args.more });
    s.sweep();
    const token = part ?? undefined;
    if (!validName(name)) {
      if (token !== undefined) saves.delete(token);
      return fail(INVALID);
    }
    if (token !== undefined) {
      const save = saves.get(token);
      if (!save || s.gone) {
        saves.delete(token);
        return fail(INTERRUPTED);
      }
      if (save.name !== name) {
        saves.delete(token);
        return fail(INVALID);
      }
      save.last = now();
      const size = bytes(contents);
      if (size > s.limits.bytes - Math.min(s.limits.bytes, save.size)) return fail(tooLarge());
      const failed = writeFails(contents) ?? (!more && s.lastPartErrors.length ? s.lastPartErrors.shift() : null);
      if (failed) {
        if (!more) save.lastFailed = true;
        return fail(failed);
      }
      save.contents += contents;
      save.size += size;
      save.lastFailed = false;
      if (more) return ok({ part: token });
      saves.delete(token);
      return ok(nameFile(name, save.contents));
    }
    const size = bytes(contents);
    if (size > s.limits.bytes) return fail(tooLarge());
    if (more && saves.size >= s.limits.open) {
      return fail(`Too many files are being saved at once (${s.limits.open}); let one finish and try again.`);
    }
    const failed = writeFails(contents) ?? (!more && s.lastPartErrors.length ? s.lastPartErrors.shift() : null);
    if (failed) return fail(failed);
    if (!more) return ok(nameFile(name, contents));
    const t = Math.random().toString(16).slice(2) + Math.random().toString(16).slice(2);
    begun += 1;
    saves.set(t, { name, contents, size, last: now(), lastFailed: false, begun });
    return ok({ part: t });
  };
  return s;
}
