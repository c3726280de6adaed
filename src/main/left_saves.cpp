// Naming the hidden files that cut-off saves left behind.
#include "main/left_saves.h"

#include "main/disk_write.h"
#include "main/download_folder.h"
#include "main/save_file.h"
#include "main/stderr_log.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <utility>
#include <variant>

namespace tressidor {

namespace {

// How much of a file of `size` bytes a power cut left whole: without the NUL bytes at its end,
// and for a table (`lines`) without a last line that has no line end. Read from the end.
std::uint64_t whole_length(int fd, std::uint64_t size, bool lines) {
  char buf[64 * 1024];
  std::uint64_t end = size;
  bool past_nuls = false;
  while (end > 0) {
    const std::uint64_t from = end > sizeof buf ? end - sizeof buf : 0;
    const ssize_t n = ::pread(fd, buf, static_cast<std::size_t>(end - from), static_cast<off_t>(from));
    if (n < 0 && errno == EINTR) continue;
    if (n != static_cast<ssize_t>(end - from)) return size;  // unreadable: left as it is
    for (std::size_t i = static_cast<std::size_t>(n); i-- > 0;) {
      if (!past_nuls && buf[i] == '\0') continue;
      if (!past_nuls) {
        past_nuls = true;
        if (!lines) return from + i + 1;
      }
      if (buf[i] == '\n') return from + i + 1;
    }
    end = from;
  }
  return 0;
}

void log_no_lock(int err) {
  static std::atomic<bool> said{false};
  if (said.exchange(true)) return;
  log_loader(std::string("the saves left in the download folder can't be locked here (") + std::strerror(err) +
             "); each is named, as no other copy can be told from one that has ended");
}

}  // namespace

std::vector<std::string> name_left_saves() {
  std::vector<std::string> paths;
  const auto dir = downloads_dir();
  if (!dir) return paths;
  const int dirfd = ::open(dir->c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dirfd < 0) return paths;
  std::vector<std::pair<std::string, std::string>> found;  // hidden name, save name
  // Copies of descriptors are never handed on to the processes the program starts (WebKit's):
  // one that outlived us would hold a save's lock.
  if (const int copy = ::fcntl(dirfd, F_DUPFD_CLOEXEC, 0); copy >= 0) {
    if (DIR* listing = ::fdopendir(copy)) {
      while (const dirent* entry = ::readdir(listing))
        if (auto name = saves::left_save_name(entry->d_name)) found.emplace_back(entry->d_name, std::move(*name));
      ::closedir(listing);
    } else {
      ::close(copy);
    }
  }
  std::sort(found.begin(), found.end());
  for (const auto& [hidden, name] : found) {
    // Open for writing, to cut it back and because an flock emulated by byte-range locks (NFS,
    // CIFS) needs it; a file that may only be read is named as it is.
    bool writable = true;
    int fd = ::openat(dirfd, hidden.c_str(), O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0 && (errno == EACCES || errno == EROFS)) {
      writable = false;
      fd = ::openat(dirfd, hidden.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    }
    if (fd < 0) continue;  // a link, or gone since
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid()) {
      ::close(fd);
      continue;
    }
    int rc;
    while ((rc = ::flock(fd, LOCK_EX | LOCK_NB)) != 0 && errno == EINTR) {
    }
    if (rc != 0 && errno == EWOULDBLOCK) {
      // A running copy of the program is writing it: it names it itself.
      log_loader("a save that another copy of the program is writing was left to it: " + hidden);
      ::close(fd);
      continue;
    }
    if (rc != 0 && disk::no_locks_here(errno)) log_no_lock(errno);
    const int own_dirfd = ::fcntl(dirfd, F_DUPFD_CLOEXEC, 0);
    if (own_dirfd < 0) {
      ::close(fd);
      continue;
    }
    saves::SaveFile file = saves::SaveFile::adopt(own_dirfd, fd, *dir, hidden);
    auto size = static_cast<std::uint64_t>(st.st_size);
    const std::uint64_t whole = whole_length(fd, size, name.ends_with(".csv"));
    if (whole < size) {
      if (const int err = writable ? file.cut(whole) : EACCES)
        log_loader("a save left unfinished could not be cut back to its last whole line: " +
                   saves::save_error(*dir, err));
      else
        size = whole;
    }
    if (size == 0) {
      file.remove();
      continue;
    }
    auto named = file.name(name);
    if (auto* path = std::get_if<std::string>(&named))
      paths.push_back(std::move(*path));
    else
      log_loader("a save left unfinished could not be named: " + saves::save_error(*dir, std::get<int>(named)));
  }
  ::close(dirfd);
  return paths;
}

}  // namespace tressidor
