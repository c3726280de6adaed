// The desktop's download folder: which one, made when missing, and where an open one is now.
#include "main/download_folder.h"

#include "bundle/bundle_store.h"
#include "main/disk_write.h"

#include <fcntl.h>
#include <glib.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <vector>

namespace tressidor {

namespace {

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

void skip_blanks(std::string_view& p) {
  while (p.starts_with(' ') || p.starts_with('\t')) p.remove_prefix(1);
}

// Where user-dirs.dirs lies: $XDG_CONFIG_HOME when it is an absolute path (a relative one is
// ignored, as for the data folder), else .config in the home folder.
std::string user_dirs_file(const std::string& home) {
  const char* config = std::getenv("XDG_CONFIG_HOME");
  return join_path(config && *config == '/' ? std::string(config) : join_path(home, ".config"), "user-dirs.dirs");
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

bool same_folder(const struct stat& a, const struct stat& b) {
  return S_ISDIR(a.st_mode) && S_ISDIR(b.st_mode) && a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

}  // namespace

std::string join_path(const std::string& base, std::string_view rest) {
  gchar* joined = g_build_filename(base.c_str(), std::string(rest).c_str(), nullptr);
  std::string out(joined);
  g_free(joined);
  return out;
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
    found = in_home ? join_path(home, value) : std::string(value);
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
  return join_path(*home, "Downloads");
}

int open_download_folder(const std::string& dir) {
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd >= 0 || errno != ENOENT) return fd;
  if (const int err = make_folder(dir)) {
    errno = err;
    return -1;
  }
  return ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
}

std::optional<std::string> folder_path_now(int dirfd, const std::string& as_named) {
  struct stat open {}, named {};
  if (::fstat(dirfd, &open) != 0) return std::nullopt;
  if (::stat(as_named.c_str(), &named) == 0 && same_folder(open, named)) return as_named;
  // The kernel follows a folder that moves; a removed one it marks as such.
  char link[64];
  std::snprintf(link, sizeof link, "/proc/self/fd/%d", dirfd);
  char target[4096];
  const ssize_t n = ::readlink(link, target, sizeof target);
  if (n <= 0 || static_cast<std::size_t>(n) == sizeof target) return std::nullopt;
  const std::string now(target, static_cast<std::size_t>(n));
  if (::stat(now.c_str(), &named) != 0 || !same_folder(open, named)) return std::nullopt;
  return now;
}

}  // namespace tressidor
