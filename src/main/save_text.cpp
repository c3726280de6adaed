// Saving a text file into the Downloads folder.
#include "main/save_text.h"

#include <fcntl.h>
#include <glib.h>
#include <pwd.h>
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

// Writes all of `data`, riding out short writes and signals.
bool write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

}  // namespace

bool is_valid_save_name(std::string_view name) {
  if (name.empty() || name.size() > kMaxNameBytes) return false;
  for (char c : name)
    if (!allowed_char(c)) return false;  // any byte outside ASCII fails here too
  return name.ends_with(".csv") || name.ends_with(".txt") || (name.size() > 4 && name.ends_with(".json"));
}

std::optional<std::string> downloads_dir() {
  auto home = home_dir();
  if (!home) return std::nullopt;
  if (!home->ends_with('/')) *home += '/';
  return *home + "Downloads";
}

Answer save_text(std::string_view name, std::string_view contents) {
  if (!is_valid_save_name(name)) return Answer::fail(std::string(kInvalidFileName));
  const auto dir = downloads_dir();
  if (!dir) return Answer::fail(std::string(kUnknownPath));

  // Every candidate is made inside this one open folder, which is never created here.
  const int dirfd = ::open(dir->c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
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

  // Written whole or not at all: a failed write takes its partial file away again.
  int err = write_all(fd, contents) ? 0 : errno;
  if (::close(fd) != 0 && errno != EINTR && err == 0) err = errno;
  if (err != 0) {
    ::unlinkat(dirfd, candidate.c_str(), 0);
    ::close(dirfd);
    return Answer::fail(os_error(err));
  }
  ::close(dirfd);
  return Answer::of(lossy_utf8(*dir + "/" + candidate));
}

}  // namespace tressidor
