// The saves in parts, their table by token and its sweeper.
#include "main/save_parts.h"

#include "main/save_file.h"
#include "main/save_text.h"
#include "main/stderr_log.h"

#include <algorithm>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

namespace tressidor {

namespace {

using Clock = std::chrono::steady_clock;

std::mutex& clock_lock() {
  static std::mutex m;
  return m;
}
SaveClock& test_clock() {
  static SaveClock c;
  return c;
}
Clock::time_point now() {
  std::lock_guard lock(clock_lock());
  return test_clock() ? test_clock()() : Clock::now();
}
bool clock_set() {
  std::lock_guard lock(clock_lock());
  return static_cast<bool>(test_clock());
}

// A save in parts between its first and last part.
struct OpenSave {
  std::string name;
  saves::SaveFile file;
  std::uint64_t size = 0;     // the bytes the page has been told are saved
  bool tail = false;          // the file may hold bytes past `size`: a failed part not cut back
  bool failed = false;        // its last part with anything in it failed: the page holds those rows
  bool orphan = false;        // its page has gone and it could not be named
  bool logged = false;        // a failure to finish it has been logged
  bool unflushed = false;     // bytes written since the last flush
  bool entry_flushed = false; // its hidden name is on the disk in the folder
  std::uint64_t begun = 0;    // the order saves were begun in
  Clock::time_point last;     // when its last part came (or the sweep last tried it)
  Clock::time_point flushed;  // when its bytes were last flushed
};

// How a save that no more parts will come for ended.
struct WoundUp {
  enum { named, removed, kept } how;
  std::string path;
};

// The end of a save that no more parts will come for: named when it holds anything, removed
// when empty, kept (hidden, or under its name) when it cannot be named.
WoundUp wind_up(OpenSave& save) {
  const auto fail = [&](int err) {
    if (!std::exchange(save.logged, true))
      log_loader("a save of " + save.name + " could not be finished: " + saves::save_error(save.file.dir(), err));
    return WoundUp{WoundUp::kept, {}};
  };
  if (save.file.gone()) {
    log_loader("a save of " + save.name + " was removed before it was finished");
    return {WoundUp::removed, {}};
  }
  if (save.size == 0 && !save.file.named()) {
    save.file.remove();
    return {WoundUp::removed, {}};
  }
  if (save.tail) {
    if (const int err = save.file.cut(save.size)) return fail(err);
    save.tail = false;
  }
  auto named = save.file.name(save.name);
  if (const int* err = std::get_if<int>(&named)) {
    if (*err == ESTALE) {
      log_loader("a save of " + save.name + " was taken out of its folder before it was finished");
      return {WoundUp::removed, {}};
    }
    return fail(*err);
  }
  return {WoundUp::named, std::get<std::string>(named)};
}

// What the user reads when as many saves are open as may be. Those that wait after a failed
// write are named apart: no waiting ends them, only a save again from the page.
std::string too_many(std::size_t open, std::size_t held) {
  const std::string start = "Too many files are being saved at once (" + std::to_string(open) + ")";
  if (held == 0) return start + "; let one finish and try again.";
  if (held >= open) return start + "; none of them could be written, and they wait to be saved again. Save one of them and try again.";
  if (held == 1) return start + "; 1 of them could not be written and waits to be saved again. Save it, or let another one finish, and try again.";
  return start + "; " + std::to_string(held) +
         " of them could not be written and wait to be saved again. Save one of them, or let another one finish, and "
         "try again.";
}

// "1 GiB", "64 KiB", "100 bytes": a size as a user reads it.
std::string size_text(std::uint64_t bytes) {
  static constexpr const char* units[] = {"bytes", "KiB", "MiB", "GiB"};
  std::size_t unit = 0;
  while (unit + 1 < std::size(units) && bytes >= 1024 && bytes % 1024 == 0) {
    bytes /= 1024;
    ++unit;
  }
  return std::to_string(bytes) + " " + units[unit];
}

// The saves in parts between their first and last part, by token. A save is busy while one of
// its parts is written (or the sweep or a page's end finishes it): a part never meets another
// of the same save half-way, and the saves of a page that has gone are finished only once the
// part under way is on the disk. Only the one that made it busy touches a busy save. A thread
// of its own finishes the saves that were left without a part for the idle time.
class OpenSaves {
 public:
  // The save for its next part, busy; nullptr when the token is unknown or its part is under way.
  OpenSave* take(const std::string& token) {
    std::lock_guard lock(mutex_);
    const auto it = saves_.find(token);
    if (it == saves_.end() || it->second->busy) return nullptr;
    it->second->busy = true;
    return &it->second->save;
  }
  // A new save, busy with its first part; nullptr and the sentence why when as many saves as
  // may be are open already. Saves whose page has gone do not count: the page on show cannot
  // end them.
  OpenSave* add(const std::string& token, std::string& refusal) {
    std::lock_guard lock(mutex_);
    std::size_t open = 0, held = 0;
    for (const auto& [t, slot] : saves_) {
      if (slot->save.orphan) continue;
      ++open;
      if (slot->save.failed) ++held;
    }
    if (open >= limits_.open) {
      refusal = too_many(limits_.open, held);
      return nullptr;
    }
    auto slot = std::make_unique<Slot>();
    slot->busy = true;
    slot->save.begun = ++begun_;
    OpenSave* save = &slot->save;
    saves_.emplace(token, std::move(slot));
    return save;
  }
  // The part is written (or failed): the save waits for its next one.
  void put_back(const std::string& token) {
    {
      std::lock_guard lock(mutex_);
      const auto it = saves_.find(token);
      if (it == saves_.end()) return;
      it->second->busy = false;
      start_sweeper();
    }
    changed_.notify_all();
  }
  // The save is over (named, removed, or its file gone); its descriptors close.
  void forget(const std::string& token) {
    std::unique_ptr<Slot> gone;
    {
      std::lock_guard lock(mutex_);
      const auto it = saves_.find(token);
      if (it == saves_.end()) return;
      gone = std::move(it->second);
      saves_.erase(it);
    }
    changed_.notify_all();
  }
  // Every save of a mark up to `upto`, once the part under way of each is written, made busy,
  // in the order they were begun.
  std::vector<std::pair<std::string, OpenSave*>> take_all(std::uint64_t upto) {
    std::unique_lock lock(mutex_);
    const auto mine = [&](const Slot& s) { return s.save.begun <= upto; };
    changed_.wait(lock, [&] {
      for (const auto& [token, slot] : saves_)
        if (mine(*slot) && slot->busy) return false;
      return true;
    });
    std::vector<std::pair<std::string, OpenSave*>> out;
    for (auto& [token, slot] : saves_)
      if (mine(*slot)) {
        slot->busy = true;
        out.emplace_back(token, &slot->save);
      }
    std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.second->begun < b.second->begun; });
    return out;
  }

  std::uint64_t mark() {
    std::lock_guard lock(mutex_);
    return begun_;
  }

  void set_limits(const SaveLimits& limits) {
    {
      std::lock_guard lock(mutex_);
      limits_ = limits;
    }
    changed_.notify_all();
  }
  SaveLimits limits() {
    std::lock_guard lock(mutex_);
    return limits_;
  }

  // One pass of the sweep at the clock's time: the paths named.
  std::vector<std::string> sweep_now() {
    std::vector<std::string> paths;
    std::unique_lock lock(mutex_);
    sweep_locked(lock, &paths);
    return paths;
  }
  // Wakes the sweeper (the clock was set or taken back).
  void wake() { changed_.notify_all(); }

 private:
  struct Slot {
    OpenSave save;
    bool busy = false;
  };

  // Called with the lock held.
  void start_sweeper() {
    if (sweeping_) return;
    sweeping_ = true;
    std::thread([this] { sweep(); }).detach();
  }

  // Finishes each save left idle for longer than the idle time, for as long as the program runs;
  // while a test tells the time, only when the test says so (sweep_now).
  void sweep() {
    std::unique_lock lock(mutex_);
    for (;;) {
      if (clock_set()) {
        changed_.wait(lock);
        continue;
      }
      const auto next = sweep_locked(lock, nullptr);
      if (next)
        changed_.wait_until(lock, *next);
      else
        changed_.wait(lock);
    }
  }

  // Finishes the saves idle at the clock's time, with the lock let go meanwhile, and answers
  // when the next one falls due (nothing when none is left). A save whose last part failed
  // waits for its page, however long.
  std::optional<Clock::time_point> sweep_locked(std::unique_lock<std::mutex>& lock, std::vector<std::string>* paths) {
    const auto at = now();
    std::vector<std::pair<std::string, OpenSave*>> idle;
    for (auto& [token, slot] : saves_) {
      if (slot->busy || slot->save.failed || slot->save.last + limits_.idle > at) continue;
      slot->busy = true;
      idle.emplace_back(token, &slot->save);
    }
    if (!idle.empty()) {
      lock.unlock();
      for (auto& [token, save] : idle) {
        const WoundUp end = wind_up(*save);
        if (end.how == WoundUp::kept) {
          // Known still, for a later part; tried again after another idle time.
          save->last = at;
          put_back(token);
          continue;
        }
        if (end.how == WoundUp::named) {
          log_loader("a save left without parts was finished as " + end.path);
          if (paths) paths->push_back(end.path);
        }
        forget(token);
      }
      lock.lock();
    }
    std::optional<Clock::time_point> next;
    for (const auto& [token, slot] : saves_) {
      if (slot->busy || slot->save.failed) continue;
      const auto due = slot->save.last + limits_.idle;
      if (!next || due < *next) next = due;
    }
    return next;
  }

  std::mutex mutex_;
  std::condition_variable changed_;
  std::map<std::string, std::unique_ptr<Slot>> saves_;
  std::uint64_t begun_ = 0;
  SaveLimits limits_;
  bool sweeping_ = false;
};

// Never destroyed: its sweeper may still wait on it while the program ends.
OpenSaves& open_saves() {
  static OpenSaves* saves = new OpenSaves;
  return *saves;
}

// A part that failed with `err` after it may have written bytes from `before` on: they are cut
// off again (or, where even that fails, left to be written over), and the save is as it was,
// waiting for the page to send it again.
Answer part_failed(const std::string& token, OpenSave& save, std::uint64_t before, int err) {
  if (const int cut = save.file.cut(before)) {
    if (!save.tail)
      log_loader("a failed part of a save of " + save.name + " could not be cut off (" + saves::os_error(cut) +
                 "); the next part takes its place");
    save.tail = true;
  }
  save.failed = true;
  save.last = now();
  open_saves().put_back(token);
  return Answer::fail(saves::save_error(save.file.dir(), err));
}

Answer interrupted(const std::string& token) {
  open_saves().forget(token);
  return Answer::fail(std::string(kSaveInterrupted));
}

}  // namespace

Answer save_first_part(const std::string& name, const std::string& dir, std::string_view contents) {
  const std::string token = saves::random_hex();
  std::string refusal;
  OpenSave* save = open_saves().add(token, refusal);
  if (!save) return Answer::fail(refusal);
  save->name = name;
  int err = save->file.begin(dir, name);
  if (err == 0) err = save->file.write_at(contents, 0);
  if (err != 0) {
    // The page still has the text; nothing of it is kept.
    save->file.remove();
    open_saves().forget(token);
    return Answer::fail(saves::save_error(dir, err));
  }
  save->size = contents.size();
  save->unflushed = !contents.empty();
  save->last = save->flushed = now();
  open_saves().put_back(token);
  return Answer::of(json{{"part", token}});
}

Answer save_later_part(const std::string& token, std::string_view name, std::string_view contents, bool more) {
  OpenSave* save = open_saves().take(token);
  if (!save) return Answer::fail(std::string(kSaveInterrupted));
  if (save->name != name) {
    open_saves().put_back(token);
    return Answer::fail(std::string(kInvalidFileName));
  }
  if (save->file.gone()) {
    log_loader("a save of " + save->name + " was removed before it was finished");
    return interrupted(token);
  }
  const SaveLimits limits = open_saves().limits();
  const std::uint64_t before = save->size;
  if (contents.size() > limits.bytes - std::min(limits.bytes, before)) {
    save->failed = true;
    save->last = now();
    open_saves().put_back(token);
    return Answer::fail(too_large(limits.bytes));
  }
  const std::uint64_t after = before + contents.size();
  if (!contents.empty()) {
    if (const int err = save->file.write_at(contents, before)) return part_failed(token, *save, before, err);
    save->unflushed = true;
  }
  // What a failed part left past the end is cut off once the file is its own length again.
  int tail_err = 0;
  if (save->tail) {
    const auto length = save->file.length();
    if ((length && *length <= after) || (tail_err = save->file.cut(after)) == 0) save->tail = false;
  }
  if (more) {
    const auto at = now();
    if (save->unflushed && at - save->flushed >= limits.flush) {
      if (const int err = save->file.flush(!save->entry_flushed)) return part_failed(token, *save, before, err);
      save->entry_flushed = true;
      save->unflushed = false;
      save->flushed = at;
    }
    save->size = after;
    if (!contents.empty()) save->failed = false;
    save->last = at;
    open_saves().put_back(token);
    return Answer::of(json{{"part", token}});
  }
  if (save->tail) return part_failed(token, *save, before, tail_err);
  save->size = after;
  auto named = save->file.name(save->name);
  if (auto* path = std::get_if<std::string>(&named)) {
    open_saves().forget(token);
    return Answer::of(*path);
  }
  const int err = std::get<int>(named);
  if (err == ESTALE) {
    log_loader("a save of " + save->name + " was taken out of its folder before it was finished");
    return interrupted(token);
  }
  save->size = before;
  return part_failed(token, *save, before, err);
}

std::uint64_t open_saves_mark() { return open_saves().mark(); }

std::vector<std::string> finish_open_saves(std::optional<std::uint64_t> upto) {
  std::vector<std::string> paths;
  for (auto& [token, save] : open_saves().take_all(upto ? *upto : open_saves().mark())) {
    const WoundUp end = wind_up(*save);
    if (end.how == WoundUp::kept) {
      // Its page has gone: the sweeper tries it again, and it no longer counts against the
      // saves the next page may open.
      save->orphan = true;
      save->failed = false;
      save->last = now();
      open_saves().put_back(token);
      continue;
    }
    if (end.how == WoundUp::named) paths.push_back(end.path);
    open_saves().forget(token);
  }
  return paths;
}

void set_save_limits(const SaveLimits& limits) { open_saves().set_limits(limits); }

SaveLimits save_limits() { return open_saves().limits(); }

std::string too_large(std::uint64_t bound) {
  return "The file would grow past " + size_text(bound) + ", the most one save may hold; that part was not saved.";
}

void set_save_clock(SaveClock clock) {
  {
    std::lock_guard lock(clock_lock());
    test_clock() = std::move(clock);
  }
  open_saves().wake();
}

std::vector<std::string> sweep_idle_saves() { return open_saves().sweep_now(); }

}  // namespace tressidor
