// Saving a text file into the desktop's download folder.
#include "main/save_text.h"

#include "bundle/bundle_store.h"
#include "main/disk_write.h"
#include "main/stderr_log.h"

#include <dirent.h>
#include <fcntl.h>
#include <glib.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <sys/random.h>
#include <thread>
#include <variant>
#include <vector>

namespace tressidor {

namespace {

constexpr std::size_t kMaxNameBytes = 119;

bool allowed_char(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == ' ' ||
         c == '.' || c == '_' || c == '-';
}

// The system's description of an error and its number, as the page shows it.
std::string os_error(int err) {
  char buf[256];
  const char* msg = strerror_r(err, buf, sizeof buf);
  return std::string(msg) + " (os error " + std::to_string(err) + ")";
}

std::optional<std::string> home_dir() {
  if (const char* home = std::getenv("HOME"); home && *home) return std::string(home);
  long size = sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buf(size > 0 ? static_cast<std::size_t>(size) : 1024);
  for (;;) {
    passwd pw{};
    passwd* found = nullptr;
    const int rc = getpwuid_r(getuid(), &pw, buf.data(), buf.size(), &found);
    if (rc == ERANGE && buf.size() < (1u << 20)) {
      buf.resize(buf.size() * 2);
      continue;
    }
    if (rc != 0 || !found || !found->pw_dir || !*found->pw_dir) return std::nullopt;
    return std::string(found->pw_dir);
  }
}

std::string lossy_utf8(const std::string& s) {
  gchar* valid = g_utf8_make_valid(s.data(), static_cast<gssize>(s.size()));
  std::string out(valid);
  g_free(valid);
  return out;
}

// `base` and `rest` joined as GLib joins them (one '/' between, an empty rest adds nothing), so
// the folder named in user-dirs.dirs is the one GLib would name.
std::string join(const std::string& base, std::string_view rest) {
  gchar* joined = g_build_filename(base.c_str(), std::string(rest).c_str(), nullptr);
  std::string out(joined);
  g_free(joined);
  return out;
}

void skip_blanks(std::string_view& p) {
  while (p.starts_with(' ') || p.starts_with('\t')) p.remove_prefix(1);
}

// Where user-dirs.dirs lies: $XDG_CONFIG_HOME when it is an absolute path (a relative one is
// ignored, as for the data folder), else .config in the home folder.
std::string user_dirs_file(const std::string& home) {
  const char* config = std::getenv("XDG_CONFIG_HOME");
  return join(config && *config == '/' ? std::string(config) : join(home, ".config"), "user-dirs.dirs");
}

// Makes the folder and each missing parent as the user's own (0700 before the file-creation
// mask, so never writable by others), flushing each new folder's entry in its parent: 0, or the
// error number.
int make_folder(const std::string& dir) {
  for (std::size_t end = 1; end <= dir.size(); ++end) {
    if (end < dir.size() && dir[end] != '/') continue;
    const std::string folder = dir.substr(0, end);
    if (folder.ends_with('/')) continue;  // a run of slashes
    if (::mkdir(folder.c_str(), 0700) != 0) {
      if (errno == EEXIST) continue;
      return errno;
    }
    const auto slash = folder.rfind('/');
    const std::string parent = slash == std::string::npos ? "." : slash == 0 ? "/" : folder.substr(0, slash);
    if (const int err = disk::flush_folder(std::filesystem::path(parent))) return err;
  }
  return 0;
}

// The download folder opened, made first when it is missing; -1 with errno set on failure.
int open_download_folder(const std::string& dir) {
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd >= 0 || errno != ENOENT) return fd;
  if (const int err = make_folder(dir)) {
    errno = err;
    return -1;
  }
  return ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
}

}  // namespace

bool is_valid_save_name(std::string_view name) {
  if (name.empty() || name.size() > kMaxNameBytes) return false;
  for (char c : name)
    if (!allowed_char(c)) return false;  // any byte outside ASCII fails here too
  return name.ends_with(".csv") || name.ends_with(".txt") || (name.size() > 4 && name.ends_with(".json"));
}

// The rules are GLib's own reader's (g_get_user_special_dir): a line's leading blanks, the key,
// blanks, '=', blanks, a double quote, then "$HOME" followed by '/' or the closing quote, or an
// absolute path; the value ends at the line's last double quote, loses its trailing slashes
// (an absolute one keeps its first) and a later line overrides an earlier one. Any other line is
// skipped, so a relative value names nothing.
std::optional<std::string> download_dir_in_user_dirs(std::string_view text, const std::string& home) {
  constexpr std::string_view key = "XDG_DOWNLOAD_DIR";
  std::optional<std::string> found;
  while (!text.empty()) {
    const auto end = text.find('\n');
    std::string_view p = text.substr(0, end);
    text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
    p = p.substr(0, p.find('\0'));  // GLib reads a line as a C string
    skip_blanks(p);
    if (!p.starts_with(key)) continue;
    p.remove_prefix(key.size());
    skip_blanks(p);
    if (!p.starts_with('=')) continue;
    p.remove_prefix(1);
    skip_blanks(p);
    if (!p.starts_with('"')) continue;
    p.remove_prefix(1);
    const bool in_home = p.starts_with("$HOME");
    if (in_home) {
      p.remove_prefix(5);
      if (!p.starts_with('/') && !p.starts_with('"')) continue;
    } else if (!p.starts_with('/')) {
      continue;
    }
    const auto quote = p.rfind('"');
    if (quote == std::string_view::npos) continue;
    std::string_view value = p.substr(0, quote);
    while (value.size() > (in_home ? 0u : 1u) && value.ends_with('/')) value.remove_suffix(1);
    found = in_home ? join(home, value) : std::string(value);
  }
  return found;
}

// Read afresh on every call, by the same rules as GLib but not through it: GLib reads
// user-dirs.dirs once per process and keeps the answer (and the home folder it found then), so
// a folder renamed since, or another HOME, would go unseen.
std::optional<std::string> downloads_dir() {
  const auto home = home_dir();
  if (!home) return std::nullopt;
  if (const auto text = bundle::read_whole_file(user_dirs_file(*home)))
    if (auto named = download_dir_in_user_dirs(*text, *home)) return named;
  return join(*home, "Downloads");
}

namespace {

std::mutex& clock_lock() {
  static std::mutex m;
  return m;
}
SaveClock& test_clock() {
  static SaveClock c;
  return c;
}
std::chrono::steady_clock::time_point now() {
  std::lock_guard lock(clock_lock());
  return test_clock() ? test_clock()() : std::chrono::steady_clock::now();
}
bool clock_set() {
  std::lock_guard lock(clock_lock());
  return static_cast<bool>(test_clock());
}

// The system's description of an error and the folder a save went to, as the page shows it.
std::string save_error(const std::string& dir, int err) { return "Couldn't save to " + lossy_utf8(dir) + ": " + os_error(err); }

// The identity of an entry, so that a name reopened later is known to be the same file or folder.
struct Identity {
  dev_t dev = 0;
  ino_t ino = 0;
  bool operator==(const Identity&) const = default;
};

Identity identity_of(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return {};
  return {st.st_dev, st.st_ino};
}

// A save in parts between its first and last part. No descriptor is held between parts: each
// part opens the folder and the hidden file again by name and checks that both are still the
// ones it made, so a page that begins many saves cannot use up the program's descriptors.
struct OpenSave {
  std::string name;
  std::string dir;
  Identity folder;
  std::string hidden;
  Identity file;
  std::uint64_t size = 0;                      // bytes written so far
  std::uint64_t begun = 0;                     // the order saves were begun in
  std::chrono::steady_clock::time_point last;  // when its last part came
};

// The folder and the hidden file of a save, open for one part.
struct Opened {
  int dirfd = -1;
  int fd = -1;
  ~Opened() {
    if (fd >= 0) ::close(fd);
    if (dirfd >= 0) ::close(dirfd);
  }
};

// 0 with both open and checked, else an error number; ESTALE when either is no longer the one
// the save made (replaced, moved away, turned into a link).
int reopen(const OpenSave& save, Opened& o) {
  o.dirfd = ::open(save.dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (o.dirfd < 0) return errno == ENOENT || errno == ENOTDIR ? ESTALE : errno;
  if (identity_of(o.dirfd) != save.folder) return ESTALE;
  while ((o.fd = ::openat(o.dirfd, save.hidden.c_str(), O_WRONLY | O_NOFOLLOW | O_CLOEXEC)) < 0) {
    if (errno == EINTR) continue;
    return errno == ENOENT || errno == ELOOP ? ESTALE : errno;
  }
  struct stat st {};
  if (::fstat(o.fd, &st) != 0) return errno;
  if (!S_ISREG(st.st_mode) || Identity{st.st_dev, st.st_ino} != save.file ||
      static_cast<std::uint64_t>(st.st_size) != save.size)
    return ESTALE;
  if (::lseek(o.fd, static_cast<off_t>(save.size), SEEK_SET) < 0) return errno;
  return 0;
}

// Takes the hidden file away, if it is still the save's own.
void remove_hidden(const OpenSave& save) {
  Opened o;
  if (reopen(save, o) == 0 || (o.fd >= 0 && identity_of(o.fd) == save.file)) ::unlinkat(o.dirfd, save.hidden.c_str(), 0);
}

// Flushes the hidden file `hidden` (open as `fd`) in the open folder and gives it the first free
// name for `name`: the path, once the folder entry is on the disk too. On failure the hidden
// file is left as it is and the error number answered.
std::variant<std::string, int> name_hidden(int dirfd, int fd, const std::string& dir, const std::string& hidden,
                                           const std::string& name) {
  if (!disk::flush(fd)) return errno;
  const auto dot = name.rfind('.');
  const std::string stem = name.substr(0, dot);
  const std::string ext = name.substr(dot + 1);
  std::string candidate = name;
  unsigned long long counter = 1;
  int err = 0;
  while ((err = disk::name_new(dirfd, hidden, candidate)) == EEXIST)
    candidate = stem + " (" + std::to_string(++counter) + ")." + ext;
  if (err != 0) return err;
  if ((err = disk::flush_folder(dirfd)) != 0) {
    // Not known to be on the disk: back under the hidden name, never a cut file under a real one.
    if (disk::name_new(dirfd, candidate, hidden) != 0) ::unlinkat(dirfd, candidate.c_str(), 0);
    return err;
  }
  return lossy_utf8(join(dir, candidate));
}

// The end of a save that no more parts will come for (its page is gone, or it was left a while):
// named when it holds anything, removed when empty. The path, or nothing; a save that cannot be
// named keeps its hidden file, which the next start names.
std::optional<std::string> wind_up(const OpenSave& save) {
  Opened o;
  if (const int err = reopen(save, o)) {
    log_loader("a save of " + save.name + " could not be finished: " + save_error(save.dir, err));
    return std::nullopt;
  }
  if (save.size == 0) {
    ::unlinkat(o.dirfd, save.hidden.c_str(), 0);
    return std::nullopt;
  }
  auto named = name_hidden(o.dirfd, o.fd, save.dir, save.hidden, save.name);
  if (const int* err = std::get_if<int>(&named)) {
    log_loader("a save of " + save.name + " could not be finished: " + save_error(save.dir, *err));
    return std::nullopt;
  }
  return std::get<std::string>(named);
}

// The saves in parts between their first and last part, by token. A save is marked busy while
// one of its parts is written, so a part never meets another of the same save half-way, and so
// the saves of a page that has gone are finished only once the part under way is on the disk.
// A thread of its own finishes the saves that were left without a part for the idle time.
class OpenSaves {
 public:
  struct Slot {
    OpenSave save;
    bool busy = false;
  };

  // The save for its next part, marked busy; nullopt when the token is unknown or its part is
  // under way.
  std::optional<OpenSave> take(const std::string& token) {
    std::lock_guard lock(mutex_);
    const auto it = saves_.find(token);
    if (it == saves_.end() || it->second.busy) return std::nullopt;
    it->second.busy = true;
    return it->second.save;
  }
  // A new save, busy with its first part; false when kMaxOpenSaves are open already.
  bool add(const std::string& token, OpenSave save) {
    std::lock_guard lock(mutex_);
    if (saves_.size() >= limits_.open) return false;
    save.begun = ++begun_;
    saves_.emplace(token, Slot{std::move(save), true});
    return true;
  }
  // The part is written: the save waits for its next one.
  void put_back(const std::string& token, const OpenSave& save) {
    {
      std::lock_guard lock(mutex_);
      const auto it = saves_.find(token);
      if (it == saves_.end()) return;
      const std::uint64_t begun = it->second.save.begun;  // the order is the map's own
      it->second.save = save;
      it->second.save.begun = begun;
      it->second.save.last = now();
      it->second.busy = false;
      start_sweeper();
    }
    changed_.notify_all();
  }
  // The save is over (named, or failed for good).
  void forget(const std::string& token) {
    {
      std::lock_guard lock(mutex_);
      saves_.erase(token);
    }
    changed_.notify_all();
  }
  // Every save of a mark up to `upto`, once the part under way of each is written, taken out in
  // the order they were begun.
  std::vector<OpenSave> take_all(std::uint64_t upto) {
    std::unique_lock lock(mutex_);
    const auto mine = [&](const Slot& s) { return s.save.begun <= upto; };
    changed_.wait(lock, [&] {
      for (const auto& [token, slot] : saves_)
        if (mine(slot) && slot.busy) return false;
      return true;
    });
    std::vector<OpenSave> out;
    for (auto it = saves_.begin(); it != saves_.end();) {
      if (mine(it->second)) {
        out.push_back(std::move(it->second.save));
        it = saves_.erase(it);
      } else {
        ++it;
      }
    }
    std::sort(out.begin(), out.end(), [](const OpenSave& a, const OpenSave& b) { return a.begun < b.begun; });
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

 private:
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

 public:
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
  // Finishes the saves idle at the clock's time, the lock let go meanwhile; when the next one
  // falls due, if any is left.
  std::optional<std::chrono::steady_clock::time_point> sweep_locked(std::unique_lock<std::mutex>& lock,
                                                                     std::vector<std::string>* paths) {
    for (;;) {
      const auto at = now();
      std::optional<std::chrono::steady_clock::time_point> next;
      std::vector<OpenSave> idle;
      for (auto it = saves_.begin(); it != saves_.end();) {
        const auto due = it->second.save.last + limits_.idle;
        if (!it->second.busy && due <= at) {
          idle.push_back(std::move(it->second.save));
          it = saves_.erase(it);
          continue;
        }
        if (!it->second.busy && (!next || due < *next)) next = due;
        ++it;
      }
      if (idle.empty()) return next;
      lock.unlock();
      for (const auto& save : idle)
        if (auto path = wind_up(save)) {
          log_loader("a save left without parts was finished as " + *path);
          if (paths) paths->push_back(*path);
        }
      lock.lock();
    }
  }

  std::mutex mutex_;
  std::condition_variable changed_;
  std::map<std::string, Slot> saves_;
  std::uint64_t begun_ = 0;
  SaveLimits limits_;
  bool sweeping_ = false;
};

// Never destroyed: its sweeper may still wait on it while the program ends.
OpenSaves& open_saves() {
  static OpenSaves* saves = new OpenSaves;
  return *saves;
}

// 16 random bytes as hex: a save's token, and the mark that keeps its hidden name its own.
std::string random_hex() {
  unsigned char bytes[16];
  for (std::size_t got = 0; got < sizeof bytes;) {
    const ssize_t n = ::getrandom(bytes + got, sizeof bytes - got, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) abort();  // the kernel has always had it; nothing sensible to do without
    got += static_cast<std::size_t>(n);
  }
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  for (unsigned char b : bytes) {
    out += digits[b >> 4];
    out += digits[b & 15];
  }
  return out;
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

std::string too_large(std::uint64_t bound) {
  return "The file would grow past " + size_text(bound) + ", the most one save may hold; that part was not saved.";
}

// Opens the download folder (made when missing) and makes the save's hidden file there; 0, or
// the error number.
int begin_save(OpenSave& save, Opened& o) {
  o.dirfd = open_download_folder(save.dir);
  if (o.dirfd < 0) return errno;
  save.folder = identity_of(o.dirfd);
  // Hidden, and never a name a save is given (those end in .csv, .txt or .json).
  save.hidden = "." + save.name + "." + random_hex() + ".part";
  if ((o.fd = disk::create_new(o.dirfd, save.hidden, 0666)) < 0) return errno;
  save.file = identity_of(o.fd);
  return 0;
}

// A save in one call: written, flushed and named, or nothing left of it.
Answer save_whole(OpenSave& save, std::string_view contents) {
  Opened o;
  int err = begin_save(save, o);
  if (err == 0 && !disk::write_all(o.fd, contents)) err = errno;
  if (err == 0) {
    auto named = name_hidden(o.dirfd, o.fd, save.dir, save.hidden, save.name);
    if (auto* path = std::get_if<std::string>(&named)) return Answer::of(*path);
    err = std::get<int>(named);
  }
  if (o.fd >= 0) ::unlinkat(o.dirfd, save.hidden.c_str(), 0);
  return Answer::fail(save_error(save.dir, err));
}

// The first part of a save in parts: its hidden file made and the part written, or nothing.
Answer save_first_part(OpenSave save, std::string_view contents) {
  const std::string token = random_hex();
  if (!open_saves().add(token, save))
    return Answer::fail("Too many files are being saved at once (" + std::to_string(open_saves().limits().open) +
                        "); let one finish and try again.");
  Opened o;
  int err = begin_save(save, o);
  if (err == 0 && !disk::write_all(o.fd, contents)) err = errno;
  if (err != 0) {
    if (o.fd >= 0) ::unlinkat(o.dirfd, save.hidden.c_str(), 0);
    open_saves().forget(token);
    return Answer::fail(save_error(save.dir, err));
  }
  save.size = contents.size();
  open_saves().put_back(token, save);
  return Answer::of(json{{"part", token}});
}

// A later part. One that fails leaves the save as it was before it (its bytes cut off again),
// so the page may send it again or end the save; only a save whose hidden file is no longer its
// own is forgotten.
Answer save_next_part(const std::string& token, OpenSave save, std::string_view contents, bool more) {
  Opened o;
  if (const int err = reopen(save, o)) {
    if (err == ESTALE) {
      open_saves().forget(token);
      return Answer::fail(std::string(kSaveInterrupted));
    }
    open_saves().put_back(token, save);
    return Answer::fail(save_error(save.dir, err));
  }
  if (!disk::write_all(o.fd, contents)) {
    const int err = errno;
    if (disk::cut(o.fd, save.size) == 0) {
      open_saves().put_back(token, save);
    } else {
      ::unlinkat(o.dirfd, save.hidden.c_str(), 0);
      open_saves().forget(token);
    }
    return Answer::fail(save_error(save.dir, err));
  }
  save.size += contents.size();
  if (more) {
    open_saves().put_back(token, save);
    return Answer::of(json{{"part", token}});
  }
  auto named = name_hidden(o.dirfd, o.fd, save.dir, save.hidden, save.name);
  if (auto* path = std::get_if<std::string>(&named)) {
    open_saves().forget(token);
    return Answer::of(*path);
  }
  if (disk::cut(o.fd, save.size - contents.size()) == 0) {
    save.size -= contents.size();
    open_saves().put_back(token, save);
  } else {
    open_saves().forget(token);
  }
  return Answer::fail(save_error(save.dir, std::get<int>(named)));
}

// The part of a hidden name between its leading '.' and its ".part": "<name>.<32 hex>", and
// the save's name in it when it is a name a save is given.
std::optional<std::string> left_save_name(std::string_view entry) {
  constexpr std::string_view tail = ".part";
  constexpr std::size_t mark = 32;
  if (!entry.starts_with('.') || !entry.ends_with(tail) || entry.size() < 1 + 1 + mark + tail.size()) return std::nullopt;
  std::string_view middle = entry.substr(1, entry.size() - 1 - tail.size());
  const std::string_view hex = middle.substr(middle.size() - mark);
  if (hex.find_first_not_of("0123456789abcdef") != std::string_view::npos) return std::nullopt;
  middle.remove_suffix(mark);
  if (!middle.ends_with('.')) return std::nullopt;
  middle.remove_suffix(1);
  if (!is_valid_save_name(middle)) return std::nullopt;
  return std::string(middle);
}

}  // namespace

Answer save_text(std::string_view name, std::string_view contents) { return save_text(name, contents, std::nullopt, false); }

Answer save_text(std::string_view name, std::string_view contents, const std::optional<std::string>& part, bool more) {
  if (!is_valid_save_name(name)) {
    if (part) {
      if (auto save = open_saves().take(*part)) {
        remove_hidden(*save);
        open_saves().forget(*part);
      }
    }
    return Answer::fail(std::string(kInvalidFileName));
  }
  if (part) {
    auto open = open_saves().take(*part);
    if (!open) return Answer::fail(std::string(kSaveInterrupted));
    if (open->name != name) {
      remove_hidden(*open);
      open_saves().forget(*part);
      return Answer::fail(std::string(kInvalidFileName));
    }
    if (const auto bound = open_saves().limits().bytes; contents.size() > bound - std::min(bound, open->size)) {
      open_saves().put_back(*part, *open);
      return Answer::fail(too_large(bound));
    }
    return save_next_part(*part, std::move(*open), contents, more);
  }
  if (const auto bound = open_saves().limits().bytes; contents.size() > bound) return Answer::fail(too_large(bound));
  const auto dir = downloads_dir();
  if (!dir) return Answer::fail(std::string(kUnknownPath));
  OpenSave save;
  save.name = std::string(name);
  save.dir = *dir;
  save.last = now();
  return more ? save_first_part(std::move(save), contents) : save_whole(save, contents);
}

std::uint64_t open_saves_mark() { return open_saves().mark(); }

std::vector<std::string> finish_open_saves(std::optional<std::uint64_t> upto) {
  std::vector<std::string> paths;
  for (const auto& save : open_saves().take_all(upto ? *upto : open_saves().mark()))
    if (auto path = wind_up(save)) paths.push_back(std::move(*path));
  return paths;
}

void set_save_limits(const SaveLimits& limits) { open_saves().set_limits(limits); }

void set_save_clock(SaveClock clock) {
  {
    std::lock_guard lock(clock_lock());
    test_clock() = std::move(clock);
  }
  open_saves().wake();
}

std::vector<std::string> sweep_idle_saves() { return open_saves().sweep_now(); }

std::vector<std::string> name_left_saves() {
  std::vector<std::string> paths;
  const auto dir = downloads_dir();
  if (!dir) return paths;
  const int dirfd = ::open(dir->c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dirfd < 0) return paths;
  std::vector<std::pair<std::string, std::string>> found;  // hidden name, save name
  if (DIR* listing = ::fdopendir(::dup(dirfd))) {
    while (const dirent* entry = ::readdir(listing))
      if (auto name = left_save_name(entry->d_name)) found.emplace_back(entry->d_name, std::move(*name));
    ::closedir(listing);
  }
  std::sort(found.begin(), found.end());
  for (const auto& [hidden, name] : found) {
    const int fd = ::openat(dirfd, hidden.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) continue;  // a link, or gone since
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid()) {
      ::close(fd);
      continue;
    }
    if (st.st_size == 0) {
      ::unlinkat(dirfd, hidden.c_str(), 0);
    } else {
      auto named = name_hidden(dirfd, fd, *dir, hidden, name);
      if (auto* path = std::get_if<std::string>(&named))
        paths.push_back(std::move(*path));
      else
        log_loader("a save left unfinished could not be named: " + save_error(*dir, std::get<int>(named)));
    }
    ::close(fd);
  }
  ::close(dirfd);
  return paths;
}

}  // namespace tressidor
