// A file being saved into the download folder, from its hidden name to its own.
#include "main/save_file.h"

#include "main/disk_write.h"
#include "main/download_folder.h"
#include "main/save_text.h"
#include "main/stderr_log.h"

#include <dirent.h>
#include <fcntl.h>
#include <glib.h>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <utility>

namespace tressidor::saves {

namespace {

// Said once per run, the first time a save's file cannot be locked.
void log_no_lock(int err) {
  static std::atomic<bool> said{false};
  if (said.exchange(true)) return;
  log_loader(std::string("the files being saved can't be locked here (") + std::strerror(err) +
             "); another copy of the program that starts meanwhile may name them before they are done");
}

}  // namespace

std::string os_error(int err) {
  char buf[256];
  const char* msg = strerror_r(err, buf, sizeof buf);
  return std::string(msg) + " (os error " + std::to_string(err) + ")";
}

std::string lossy_utf8(const std::string& s) {
  gchar* valid = g_utf8_make_valid(s.data(), static_cast<gssize>(s.size()));
  std::string out(valid);
  g_free(valid);
  return out;
}

std::string save_error(const std::string& dir, int err) { return "Couldn't save to " + lossy_utf8(dir) + ": " + os_error(err); }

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

std::string hidden_name(const std::string& name) { return "." + name + "." + random_hex() + ".part"; }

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

SaveFile::SaveFile(SaveFile&& other) noexcept { *this = std::move(other); }

SaveFile& SaveFile::operator=(SaveFile&& other) noexcept {
  if (this != &other) {
    close_all();
    dirfd_ = std::exchange(other.dirfd_, -1);
    fd_ = std::exchange(other.fd_, -1);
    dir_ = std::move(other.dir_);
    entry_ = std::move(other.entry_);
    hidden_ = std::move(other.hidden_);
    named_ = other.named_;
    dev_ = other.dev_;
    ino_ = other.ino_;
  }
  return *this;
}

SaveFile::~SaveFile() { close_all(); }

void SaveFile::close_all() {
  if (fd_ >= 0) ::close(fd_);  // the flock goes with the last descriptor
  if (dirfd_ >= 0) ::close(dirfd_);
  fd_ = dirfd_ = -1;
}

int SaveFile::begin(const std::string& dir, const std::string& name) {
  dir_ = dir;
  dirfd_ = open_download_folder(dir);
  if (dirfd_ < 0) return errno;
  hidden_ = entry_ = hidden_name(name);
  if ((fd_ = disk::create_new(dirfd_, entry_, 0666)) < 0) return errno;
  struct stat st {};
  if (::fstat(fd_, &st) != 0) return errno;
  dev_ = st.st_dev;
  ino_ = st.st_ino;
  int rc;
  while ((rc = ::flock(fd_, LOCK_EX | LOCK_NB)) != 0 && errno == EINTR) {
  }
  // A file just made under a name of its own cannot be locked by anybody else; a file system
  // without flock only loses the guard against another copy, never the save.
  if (rc != 0 && disk::no_locks_here(errno)) log_no_lock(errno);
  return 0;
}

SaveFile SaveFile::adopt(int dirfd, int fd, const std::string& dir, const std::string& entry) {
  SaveFile f;
  f.dirfd_ = dirfd;
  f.fd_ = fd;
  f.dir_ = dir;
  f.hidden_ = f.entry_ = entry;
  struct stat st {};
  if (::fstat(fd, &st) == 0) {
    f.dev_ = st.st_dev;
    f.ino_ = st.st_ino;
  }
  return f;
}

int SaveFile::write_at(std::string_view bytes, std::uint64_t offset) {
  return disk::write_all_at(fd_, bytes, offset) ? 0 : errno;
}

int SaveFile::cut(std::uint64_t length) { return disk::cut(fd_, length); }

int SaveFile::flush(bool entry) {
  if (!disk::flush(fd_)) return errno;
  return entry ? disk::flush_folder(dirfd_) : 0;
}

std::optional<std::uint64_t> SaveFile::length() const {
  struct stat st {};
  if (::fstat(fd_, &st) != 0) return std::nullopt;
  return static_cast<std::uint64_t>(st.st_size);
}

bool SaveFile::gone() const {
  struct stat st {};
  return ::fstat(fd_, &st) == 0 && st.st_nlink == 0;
}

std::optional<std::string> SaveFile::find_entry() const {
  const int listing_fd = ::fcntl(dirfd_, F_DUPFD_CLOEXEC, 0);
  if (listing_fd < 0) return std::nullopt;
  DIR* listing = ::fdopendir(listing_fd);
  if (!listing) {
    ::close(listing_fd);
    return std::nullopt;
  }
  ::rewinddir(listing);
  std::optional<std::string> found;
  while (const dirent* e = ::readdir(listing)) {
    struct stat st {};
    if (::fstatat(dirfd_, e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode) && st.st_dev == dev_ &&
        st.st_ino == ino_) {
      found = e->d_name;
      break;
    }
  }
  ::closedir(listing);
  return found;
}

std::variant<std::string, int> SaveFile::name(const std::string& name) {
  if (!disk::flush(fd_)) return errno;
  bool given_now = false;
  while (!named_) {
    const auto dot = name.rfind('.');
    const std::string stem = name.substr(0, dot);
    const std::string ext = name.substr(dot + 1);
    std::string candidate = name;
    unsigned long long counter = 1;
    int err = 0;
    while ((err = disk::name_new(dirfd_, entry_, candidate)) == EEXIST)
      candidate = stem + " (" + std::to_string(++counter) + ")." + ext;
    if (err == ENOENT) {
      // Its hidden name has gone, but the file may still be in the folder under another.
      const auto found = find_entry();
      if (!found || *found == entry_) return ESTALE;
      entry_ = *found;
      named_ = !found->starts_with('.');
      continue;
    }
    if (err != 0) return err;
    entry_ = candidate;
    named_ = given_now = true;
  }
  if (const int err = disk::flush_folder(dirfd_)) {
    // Not known to be on the disk: back under the hidden name, never a cut file under a real
    // one; where even that fails it keeps its name, as what was written is never removed.
    if (given_now && disk::name_new(dirfd_, entry_, hidden_) == 0) {
      entry_ = hidden_;
      named_ = false;
    }
    return err;
  }
  const auto folder = folder_path_now(dirfd_, dir_);
  if (!folder) return ESTALE;
  return lossy_utf8(join_path(*folder, entry_));
}

void SaveFile::remove() {
  if (named_ || dirfd_ < 0 || fd_ < 0) return;
  struct stat st {};
  if (::fstatat(dirfd_, entry_.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && st.st_dev == dev_ && st.st_ino == ino_)
    ::unlinkat(dirfd_, entry_.c_str(), 0);
}

}  // namespace tressidor::saves
