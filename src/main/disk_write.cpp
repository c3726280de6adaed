#include "main/disk_write.h"

#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <mutex>

namespace tressidor::disk {

namespace {

std::mutex& hooks_lock() {
  static std::mutex m;
  return m;
}
Watcher& watcher() {
  static Watcher w;
  return w;
}
Refusal& refusal() {
  static Refusal r;
  return r;
}

// The name the system has for an open descriptor, asked only while somebody watches.
std::string name_of(int fd) {
  char link[64];
  std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  char target[4096];
  const ssize_t n = ::readlink(link, target, sizeof target);
  return n > 0 ? std::string(target, static_cast<size_t>(n)) : std::string();
}

std::string name_in(int dirfd, const std::string& name) { return name_of(dirfd) + "/" + name; }

bool hooked() {
  std::lock_guard lock(hooks_lock());
  return watcher() || refusal();
}

// Makes one step: 0, or the error number (errno is set to it too). `describe` names the step
// for the hooks and is called only while a hook is set; `make` does it, true on success.
template <class Describe, class Make>
int step(Describe&& describe, Make&& make) {
  Step s{};
  const bool watched = hooked();
  if (watched) {
    s = describe();
    std::lock_guard lock(hooks_lock());
    if (refusal())
      if (const int err = refusal()(s)) return errno = err;
  }
  if (!make()) return errno;
  if (watched) {
    std::lock_guard lock(hooks_lock());
    if (watcher()) watcher()(s);
  }
  return 0;
}

bool flush_unsupported(int err) { return err == EINVAL || err == ENOTSUP || err == EOPNOTSUPP || err == EBADF; }

// The system cannot rename without replacing here (an older or a network file system).
bool no_rename_new(int err) { return err == EINVAL || err == ENOSYS || err == ENOTSUP || err == EOPNOTSUPP; }
// The system has no hard links here (FAT, VirtualBox shared folders, some CIFS shares).
bool no_link(int err) { return err == EPERM || err == ENOSYS || err == ENOTSUP || err == EOPNOTSUPP; }

// Writes all of `bytes` by `put` (one system write of the bytes given: how many it wrote, or -1
// with errno set), riding out short writes and signals; false with errno set on failure.
template <class Put>
bool write_whole(int fd, std::string_view bytes, Put&& put) {
  while (!bytes.empty()) {
    ssize_t n = 0;
    const int err = step([&] { return Step{Step::write, name_of(fd), {}}; }, [&] { return (n = put(bytes)) >= 0; });
    if (err == EINTR) continue;
    if (err != 0) return false;
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

}  // namespace

void watch(Watcher w) {
  std::lock_guard lock(hooks_lock());
  watcher() = std::move(w);
}

void refuse(Refusal r) {
  std::lock_guard lock(hooks_lock());
  refusal() = std::move(r);
}

bool write_all(int fd, std::string_view bytes) {
  return write_whole(fd, bytes, [&](std::string_view b) { return ::write(fd, b.data(), b.size()); });
}

bool write_all_at(int fd, std::string_view bytes, std::uint64_t offset) {
  return write_whole(fd, bytes, [&](std::string_view b) {
    const ssize_t n = ::pwrite(fd, b.data(), b.size(), static_cast<off_t>(offset));
    if (n > 0) offset += static_cast<std::uint64_t>(n);
    return n;
  });
}

int create_new(int dirfd, const std::string& name, mode_t mode) {
  int fd = -1;
  const int err = step([&] { return Step{Step::create, name_in(dirfd, name), {}}; },
                       [&] {
                         while ((fd = ::openat(dirfd, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                                               mode)) < 0 &&
                                errno == EINTR) {
                         }
                         return fd >= 0;
                       });
  if (err != 0) return -1;
  return fd;
}

int cut(int fd, std::uint64_t length) {
  return step([&] { return Step{Step::cut, name_of(fd), {}}; },
              [&] { return ::ftruncate(fd, static_cast<off_t>(length)) == 0; });
}

bool flush(int fd) {
  return step([&] { return Step{Step::flush, name_of(fd), {}}; }, [&] { return ::fsync(fd) == 0; }) == 0;
}

int flush_folder(int dirfd) {
  const int err = step([&] { return Step{Step::flush, name_of(dirfd), {}}; }, [&] { return ::fsync(dirfd) == 0; });
  return flush_unsupported(err) ? 0 : err;
}

int flush_folder(const std::filesystem::path& dir) {
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return errno;
  const int err = flush_folder(fd);
  ::close(fd);
  return err;
}

bool no_locks_here(int err) { return err == ENOLCK || err == EOPNOTSUPP || err == ENOTSUP || err == EBADF; }

int rename_entry(const std::filesystem::path& from, const std::filesystem::path& to) {
  return step([&] { return Step{Step::rename, from.string(), to.string()}; },
              [&] { return ::rename(from.c_str(), to.c_str()) == 0; });
}

int name_new(int dirfd, const std::string& from, const std::string& to) {
  const auto names = [&](Step::Kind kind) { return Step{kind, name_in(dirfd, from), name_in(dirfd, to)}; };
  int err = step([&] { return names(Step::rename_new); },
                 [&] { return ::renameat2(dirfd, from.c_str(), dirfd, to.c_str(), RENAME_NOREPLACE) == 0; });
  if (!no_rename_new(err)) return err;
  err = step([&] { return names(Step::link); }, [&] { return ::linkat(dirfd, from.c_str(), dirfd, to.c_str(), 0) == 0; });
  if (err == 0) {
    ::unlinkat(dirfd, from.c_str(), 0);
    return 0;
  }
  if (!no_link(err)) return err;
  // Exclusive creation takes the name (and follows no link); the rename then replaces only the
  // empty file just made.
  const int fd = create_new(dirfd, to, 0600);
  if (fd < 0) return errno == ELOOP ? EEXIST : errno;
  ::close(fd);
  err = step([&] { return names(Step::rename); }, [&] { return ::renameat(dirfd, from.c_str(), dirfd, to.c_str()) == 0; });
  if (err != 0) ::unlinkat(dirfd, to.c_str(), 0);
  return err;
}

}  // namespace tressidor::disk
