#include "main/disk_write.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <mutex>

namespace tressidor::disk {

namespace {

std::mutex& watcher_lock() {
  static std::mutex m;
  return m;
}
Watcher& watcher() {
  static Watcher w;
  return w;
}

// The name the system has for an open descriptor, asked only while somebody watches.
std::string name_of(int fd) {
  char link[64];
  std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  char target[4096];
  const ssize_t n = ::readlink(link, target, sizeof target);
  return n > 0 ? std::string(target, static_cast<size_t>(n)) : std::string();
}

void tell(Step::Kind kind, int fd) {
  std::lock_guard lock(watcher_lock());
  if (watcher()) watcher()(Step{kind, name_of(fd), {}});
}

}  // namespace

void watch(Watcher w) {
  std::lock_guard lock(watcher_lock());
  watcher() = std::move(w);
}

bool write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    tell(Step::write, fd);
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

bool flush(int fd) {
  if (::fsync(fd) != 0) return false;
  tell(Step::flush, fd);
  return true;
}

int flush_folder(const std::filesystem::path& dir) {
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return errno;
  const int err = flush(fd) ? 0 : errno;
  ::close(fd);
  return err;
}

int rename_entry(const std::filesystem::path& from, const std::filesystem::path& to) {
  if (::rename(from.c_str(), to.c_str()) != 0) return errno;
  std::lock_guard lock(watcher_lock());
  if (watcher()) watcher()(Step{Step::rename, from.string(), to.string()});
  return 0;
}

}  // namespace tressidor::disk
