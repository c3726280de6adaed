// Preloaded into the program by window tests: a download folder on a full disk. While the file
// that FULL_DISK names exists and holds a folder's path, every write of bytes into a regular
// file in that folder fails with ENOSPC, as on a full disk; a write of no bytes, and every other
// write, goes through. Unset, or without the file, nothing changes.
#include <dlfcn.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

template <typename F>
F real(const char* name) {
  return reinterpret_cast<F>(dlsym(RTLD_NEXT, name));
}

// Whether a write of `n` bytes to `fd` meets the full disk.
bool full(int fd, size_t n) {
  if (n == 0) return false;
  const char* flag = std::getenv("FULL_DISK");
  if (!flag || !*flag) return false;
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return false;
  using Read = ssize_t (*)(int, void*, size_t);
  static const Read read_real = real<Read>("read");
  const int f = ::open(flag, O_RDONLY | O_CLOEXEC);
  if (f < 0) return false;
  char dir[4096];
  const ssize_t got = read_real(f, dir, sizeof dir - 1);
  ::close(f);
  if (got <= 0) return false;
  std::string folder(dir, static_cast<size_t>(got));
  while (!folder.empty() && (folder.back() == '\n' || folder.back() == '/')) folder.pop_back();
  char path[4096];
  const ssize_t len = ::readlink(("/proc/self/fd/" + std::to_string(fd)).c_str(), path, sizeof path - 1);
  if (len <= 0) return false;
  const std::string file(path, static_cast<size_t>(len));
  return file.size() > folder.size() && file.compare(0, folder.size(), folder) == 0 && file[folder.size()] == '/' &&
         file.find('/', folder.size() + 1) == std::string::npos;
}

}  // namespace

extern "C" ssize_t write(int fd, const void* buf, size_t n) {
  using Write = ssize_t (*)(int, const void*, size_t);
  static const Write next = real<Write>("write");
  if (full(fd, n)) {
    errno = ENOSPC;
    return -1;
  }
  return next(fd, buf, n);
}

extern "C" ssize_t pwrite(int fd, const void* buf, size_t n, off_t at) {
  using Pwrite = ssize_t (*)(int, const void*, size_t, off_t);
  static const Pwrite next = real<Pwrite>("pwrite");
  if (full(fd, n)) {
    errno = ENOSPC;
    return -1;
  }
  return next(fd, buf, n, at);
}

extern "C" ssize_t pwrite64(int fd, const void* buf, size_t n, off64_t at) {
  using Pwrite = ssize_t (*)(int, const void*, size_t, off64_t);
  static const Pwrite next = real<Pwrite>("pwrite64");
  if (full(fd, n)) {
    errno = ENOSPC;
    return -1;
  }
  return next(fd, buf, n, at);
}

extern "C" ssize_t writev(int fd, const struct iovec* iov, int count) {
  using Writev = ssize_t (*)(int, const struct iovec*, int);
  static const Writev next = real<Writev>("writev");
  size_t n = 0;
  for (int i = 0; i < count; ++i) n += iov[i].iov_len;
  if (full(fd, n)) {
    errno = ENOSPC;
    return -1;
  }
  return next(fd, iov, count);
}
