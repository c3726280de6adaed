// Preloaded into a test program, stands in for a file system without flock. FLOCK_REFUSED=nfs
// refuses an exclusive flock on a descriptor not open for writing with EBADF, as NFS and CIFS do
// where flock is emulated by byte-range locks; FLOCK_REFUSED=<number> refuses every flock with
// that error number (ENOLCK: no lock manager). Unset, every flock goes through.
#include <dlfcn.h>
#include <fcntl.h>
#include <sys/file.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

extern "C" int flock(int fd, int operation) {
  using Flock = int (*)(int, int);
  static const Flock real = reinterpret_cast<Flock>(dlsym(RTLD_NEXT, "flock"));
  const char* mode = std::getenv("FLOCK_REFUSED");
  if (mode && std::strcmp(mode, "nfs") == 0) {
    if ((operation & LOCK_EX) && (fcntl(fd, F_GETFL) & O_ACCMODE) == O_RDONLY) {
      errno = EBADF;
      return -1;
    }
  } else if (mode && *mode) {
    errno = std::atoi(mode);
    return -1;
  }
  return real(fd, operation);
}
