// Saving a text file into the desktop's download folder.
#include "main/save_text.h"

#include "bundle/bundle_store.h"
#include "main/disk_write.h"

#include <fcntl.h>
#include <glib.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <sys/random.h>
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

// A save under way: its hidden file, open in its open download folder, and the name it gets.
struct OpenSave {
  std::string name;
  std::string dir;
  int dirfd = -1;
  int fd = -1;
  std::string hidden;

  // Takes the hidden file away; the save is over.
  void drop() {
    if (fd >= 0) ::close(fd);
    if (dirfd >= 0) {
      ::unlinkat(dirfd, hidden.c_str(), 0);
      ::close(dirfd);
    }
    fd = dirfd = -1;
  }
};

// The saves in parts between their first and last part, by token. A save is taken out while one
// of its parts is written, so a part never meets another of the same save half-way.
class OpenSaves {
 public:
  ~OpenSaves() {
    for (auto& [token, save] : saves_) save.drop();
  }
  std::optional<OpenSave> take(const std::string& token) {
    std::lock_guard lock(mutex_);
    const auto it = saves_.find(token);
    if (it == saves_.end()) return std::nullopt;
    OpenSave save = std::move(it->second);
    saves_.erase(it);
    return save;
  }
  void put(const std::string& token, OpenSave save) {
    std::lock_guard lock(mutex_);
    saves_.emplace(token, std::move(save));
  }

 private:
  std::mutex mutex_;
  std::map<std::string, OpenSave> saves_;
};

OpenSaves& open_saves() {
  static OpenSaves saves;
  return saves;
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

// Opens the download folder and makes the hidden file there.
Answer begin_save(std::string_view name, OpenSave& save) {
  const auto dir = downloads_dir();
  if (!dir) return Answer::fail(std::string(kUnknownPath));
  save.name = std::string(name);
  save.dir = *dir;
  save.dirfd = open_download_folder(*dir);
  if (save.dirfd < 0) return Answer::fail(os_error(errno));
  // Hidden, and never a name a save is given (those end in .csv, .txt or .json).
  save.hidden = "." + save.name + "." + random_hex() + ".part";
  while ((save.fd = ::openat(save.dirfd, save.hidden.c_str(),
                             O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666)) < 0) {
    if (errno == EINTR) continue;
    const int err = errno;
    ::close(save.dirfd);  // nothing of ours to take away
    save.dirfd = -1;
    return Answer::fail(os_error(err));
  }
  return Answer::of(nullptr);
}

// Flushes the hidden file and gives it the first free name: the path, once the folder entry is
// on the disk too.
Answer finish_save(OpenSave& save) {
  int err = disk::flush(save.fd) ? 0 : errno;
  if (::close(save.fd) != 0 && errno != EINTR && err == 0) err = errno;
  save.fd = -1;
  if (err != 0) {
    save.drop();
    return Answer::fail(os_error(err));
  }
  const auto dot = save.name.rfind('.');
  const std::string stem = save.name.substr(0, dot);
  const std::string ext = save.name.substr(dot + 1);
  std::string candidate = save.name;
  unsigned long long counter = 1;
  while ((err = disk::name_new(save.dirfd, save.hidden, candidate)) == EEXIST)
    candidate = stem + " (" + std::to_string(++counter) + ")." + ext;
  if (err == 0 && (err = disk::flush_folder(save.dirfd)) != 0) ::unlinkat(save.dirfd, candidate.c_str(), 0);
  if (err != 0) {
    save.drop();
    return Answer::fail(os_error(err));
  }
  ::close(save.dirfd);
  save.dirfd = -1;
  return Answer::of(lossy_utf8(join(save.dir, candidate)));
}

}  // namespace

Answer save_text(std::string_view name, std::string_view contents) { return save_text(name, contents, std::nullopt, false); }

Answer save_text(std::string_view name, std::string_view contents, const std::optional<std::string>& part, bool more) {
  if (!is_valid_save_name(name)) {
    if (part) {
      if (auto save = open_saves().take(*part)) save->drop();
    }
    return Answer::fail(std::string(kInvalidFileName));
  }
  OpenSave save;
  if (part) {
    auto open = open_saves().take(*part);
    if (!open) return Answer::fail(std::string(kSaveInterrupted));
    save = std::move(*open);
    if (save.name != name) {
      save.drop();
      return Answer::fail(std::string(kInvalidFileName));
    }
  } else if (auto begun = begin_save(name, save); !begun.ok) {
    return begun;
  }

  if (!disk::write_all(save.fd, contents)) {
    const int err = errno;
    save.drop();
    return Answer::fail(os_error(err));
  }
  if (!more) return finish_save(save);
  const std::string token = part ? *part : random_hex();
  open_saves().put(token, std::move(save));
  return Answer::of(json{{"part", token}});
}

}  // namespace tressidor
