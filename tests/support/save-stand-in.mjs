// The page tests' stand-in for the loader's save_text, answering as the loader answers: the table
// of part-save sequences (part-saves.json) is run against both, by tests/cpp/part_saves_test.cpp
// and tests/web/part-saves.test.mjs. It is one function with nothing outside it, so that
// fake-bridge.mjs can put its source into the page as it is.
//
//   const saves = makeSaveStandIn({ dir, now });   // dir: the download folder's path; now: its clock
//   saves.call({ name, contents, part, more })     // -> { value } or { error }, as the loader answers
//
// The disk, as the table's `disk` steps set it: saves.disk = { state, bytes, cut } with the
// states 'ok', 'full', 'size limit', 'read-only' and 'flush refused' (see part-saves.json).
// What a page test may set besides:
//   diskFull: true          the same as the state 'full' (an empty part writes nothing, so it goes
//                           through)
//   limits: { open, idle, bytes }   as the loader's (8 saves, 60 s, 1 GiB unless set)
//   lastPartErrors: [text]  each call that ends a save (no `more`) fails with the next text in
//                           turn, as a naming the system refused (the save left as it was, held)
//   gone: true              the hidden files are no longer the saves' own (taken out of the
//                           folder): a later part is refused as interrupted
//   failing: text           every call is refused with this sentence before save_text runs, as
//                           the bridge refuses a call too large to read
// What it shows: saved ([{ name, path, contents }], each file as it was named), calls ([{ name,
// length, part, more }], the contents as a length), open() (the saves between parts: { name,
// contents, failed }), folder() ({ files: { name: contents }, hidden }), sweep() (what the
// loader's sweeper does at the clock's time now).
export function makeSaveStandIn({ dir = '/home/driver/Downloads', now = () => Date.now() } = {}) {
  const INTERRUPTED = 'The save was interrupted. Save it again.';
  const INVALID = 'Invalid file name.';
  const s = {
    limits: { open: 8, idle: 60000, bytes: 2 ** 30 },
    disk: { state: 'ok' },
    diskFull: false, gone: false, failing: null, lastPartErrors: [],
    saved: [], calls: [],
  };
  // token -> { name, contents (what the page was told is saved), size (its bytes), failed, last,
  // begun, named }
  const saves = new Map();
  const files = new Map(); // name -> contents: the folder's named files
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
  const disk = (why) => `Couldn't save to ${dir}: ${why}`;
  const state = () => (s.diskFull ? 'full' : s.disk.state);
  // The failure writing `text` after `size` bytes meets, or null.
  const writeFails = (text, size) => {
    if (!text.length) return null;
    if (state() === 'full') return disk('No space left on device (os error 28)');
    if (state() === 'size limit' && size + bytes(text) > s.disk.bytes) return disk('File too large (os error 27)');
    return null;
  };
  const makeFails = () => (state() === 'read-only' ? disk('Permission denied (os error 13)') : null);
  // Giving `contents` its name: the first free one for `name` ("a.csv", "a (2).csv", ...). A
  // folder that takes no new names refuses it; one whose flush fails keeps it under its name,
  // since the name cannot be taken back, and says it failed: { path, error }.
  const nameFile = (name, contents, byPage = true) => {
    if (byPage && s.lastPartErrors.length) return { error: s.lastPartErrors.shift() };
    if (state() === 'read-only') return { error: disk('Permission denied (os error 13)') };
    const dot = name.lastIndexOf('.');
    let candidate = name;
    for (let n = 2; files.has(candidate); n += 1) candidate = `${name.slice(0, dot)} (${n})${name.slice(dot)}`;
    files.set(candidate, contents);
    const path = `${dir}/${candidate}`;
    if (state() === 'flush refused') return { path, candidate, error: disk('Input/output error (os error 5)') };
    s.saved.push({ name, path, contents });
    return { path, candidate };
  };
  const ok = (value) => ({ value });
  const fail = (error) => ({ error });
  const held = () => [...saves.values()].filter((v) => v.failed).length;
  const tooMany = () => {
    const start = `Too many files are being saved at once (${s.limits.open})`;
    const h = held();
    if (h === 0) return `${start}; let one finish and try again.`;
    if (h >= s.limits.open) return `${start}; none of them could be written, and they wait to be saved again. Save one of them and try again.`;
    if (h === 1) return `${start}; 1 of them could not be written and waits to be saved again. Save it, or let another one finish, and try again.`;
    return `${start}; ${h} of them could not be written and wait to be saved again. Save one of them, or let another one finish, and try again.`;
  };

  s.open = () => [...saves.values()].sort((a, b) => a.begun - b.begun).map(({ name, contents, failed }) => ({ name, contents, failed }));
  s.folder = () => ({ files: Object.fromEntries(files), hidden: [...saves.values()].filter((v) => !v.named).length });

  // A save left without a part for the idle time is named (removed when empty); one whose last
  // part with anything in it failed waits for its page, however long. One that cannot be named
  // stays known, and is tried again after another idle time.
  s.sweep = () => {
    for (const [token, save] of [...saves]) {
      if (save.failed || now() - save.last < s.limits.idle) continue;
      if (save.named || !save.contents.length) {
        // Under its name already (a naming whose flush failed), or empty: nothing to name.
        saves.delete(token);
        continue;
      }
      const named = nameFile(save.name, save.contents, false);
      if (named.error && !named.candidate) {
        save.last = now();
        continue;
      }
      saves.delete(token);
    }
  };

  // A second copy's start names the hidden files no running copy holds: this copy holds all of
  // its own.
  s.start = () => [];

  s.call = (args) => {
    const { name, contents, part } = args;
    const more = !!args.more;
    s.calls.push({ name, length: contents.length, part, more: args.more });
    if (s.failing) return fail(s.failing);
    s.sweep();
    if (!validName(name)) return fail(INVALID);
    if (part !== undefined && part !== null) {
      const save = saves.get(part);
      if (!save) return fail(INTERRUPTED);
      if (save.name !== name) return fail(INVALID);
      if (s.gone) {
        saves.delete(part);
        return fail(INTERRUPTED);
      }
      const size = save.size;
      const adding = bytes(contents);
      if (adding > s.limits.bytes - Math.min(s.limits.bytes, size)) {
        save.failed = true;
        save.last = now();
        return fail(tooLarge());
      }
      const failedWrite = writeFails(contents, size);
      if (failedWrite) {
        save.failed = true;
        save.last = now();
        return fail(failedWrite);
      }
      const after = save.contents + contents;
      if (more) {
        save.contents = after;
        save.size += adding;
        if (contents.length) save.failed = false;
        save.last = now();
        return ok({ part });
      }
      if (save.named) {
        // Named already by a naming whose folder flush failed: where it is.
        files.set(save.named, after);
        saves.delete(part);
        const path = `${dir}/${save.named}`;
        s.saved.push({ name, path, contents: after });
        return ok(path);
      }
      const named = nameFile(name, after);
      if (named.error) {
        if (named.candidate) {
          // Under its name, with what came before this part.
          save.named = named.candidate;
          files.set(named.candidate, save.contents);
        }
        save.failed = true;
        save.last = now();
        return fail(named.error);
      }
      saves.delete(part);
      return ok(named.path);
    }
    if (bytes(contents) > s.limits.bytes) return fail(tooLarge());
    if (more && saves.size >= s.limits.open) return fail(tooMany());
    const refused = makeFails() ?? writeFails(contents, 0);
    if (refused) return fail(refused);
    if (!more) {
      const named = nameFile(name, contents);
      if (named.error) {
        if (named.candidate) files.delete(named.candidate);
        return fail(named.error);
      }
      return ok(named.path);
    }
    const token = Math.random().toString(16).slice(2) + Math.random().toString(16).slice(2);
    begun += 1;
    saves.set(token, { name, contents, size: bytes(contents), failed: false, last: now(), begun, named: null });
    return ok({ part: token });
  };
  return s;
}
