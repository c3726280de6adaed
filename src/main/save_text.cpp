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
    if (const int err = disk::flush_folder(parent)) return err;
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

Answer save_text(std::string_view name, std::string_view contents) {
  if (!is_valid_save_name(name)) return Answer::fail(std::string(kInvalidFileName));
  const auto dir = downloads_dir();
  if (!dir) return Answer::fail(std::string(kUnknownPath));

  // Every candidate is made inside this one open folder.
  const int dirfd = open_download_folder(*dir);
  if (dirfd < 0) return Answer::fail(os_error(errno));

  const auto dot = name.rfind('.');
  const std::string stem(name.substr(0, dot));
  const std::string ext(name.substr(dot + 1));
  std::string candidate(name);
  unsigned long long counter = 1;
  int fd;
  // Exclusive creation is the test of "taken": no window between a check and the write,
  // and a link, even one that points nowhere, is never followed.
  while ((fd = ::openat(dirfd, candidate.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                        0666)) < 0) {
    if (errno == EINTR) continue;
    if (errno != EEXIST && errno != ELOOP) {
      const int err = errno;
      ::close(dirfd);
      return Answer::fail(os_error(err));
    }
    candidate = stem + " (" + std::to_string(++counter) + ")." + ext;
  }

  // Written whole and on the disk, with the folder entry that names it, or not at all: a failed
  // write or flush takes the file away again.
  int err = disk::write_all(fd, contents) && disk::flush(fd) ? 0 : errno;
  if (::close(fd) != 0 && errno != EINTR && err == 0) err = errno;
  if (err == 0 && !disk::flush(dirfd)) err = errno;
  if (err != 0) {
    ::unlinkat(dirfd, candidate.c_str(), 0);
    ::close(dirfd);
    return Answer::fail(os_error(err));
  }
  ::close(dirfd);
  return Answer::of(lossy_utf8(join(*dir, candidate)));
}

}  // namespace tressidor
