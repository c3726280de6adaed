#pragma once
// Writes that must outlast a power cut: a file is written whole and flushed to the disk, and the
// folder that names it is flushed after it, before anybody is told that the file is there. Every
// write, flush and rename of the saves and the updater goes through here, so that a test can
// watch the order in which they reach the system, and have the system refuse one of them.
#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

namespace tressidor::disk {

// One step as a watcher sees it.
struct Step {
  enum Kind {
    write,
    flush,
    rename,        // replaces what `to` named
    rename_new,    // only while nothing has the name `to`
    link,          // a second name, `to`, that nothing had
    create,        // a new file, `path`, that nothing had
    cut,           // the file cut back to a length
  };
  Kind kind;
  std::string path;  // the file or folder written or flushed; for a rename or link, the old name
  std::string to;    // for a rename or link, the new name
};
using Watcher = std::function<void(const Step&)>;
// Asked before each step is made: an error number stands for the system's answer, and the step
// is not made; 0 lets it through.
using Refusal = std::function<int(const Step&)>;

// Tells every step from now on to `watcher`, one at a time; an empty one stops the watching.
void watch(Watcher watcher);
// Lets `refusal` refuse steps from now on (tests of file systems this machine does not have);
// an empty one lets every step through again.
void refuse(Refusal refusal);

// Writes all of `bytes`, riding out short writes and signals; false with errno set on failure.
bool write_all(int fd, std::string_view bytes);
// The same at `offset` in the file, whatever its position.
bool write_all_at(int fd, std::string_view bytes, std::uint64_t offset);
// Makes the file `name` in the open folder, for writing, never replacing or following anything:
// its descriptor, or -1 with errno set.
int create_new(int dirfd, const std::string& name, mode_t mode);
// Cuts the file back to `length` bytes: 0, or the error number.
int cut(int fd, std::uint64_t length);
// Flushes the file's data to the disk; false with errno set on failure.
bool flush(int fd);
// Flushes an open folder's entries: 0, or the error number. A file system that cannot flush a
// folder at all (VirtualBox shared folders, some network file systems) says so with EINVAL,
// ENOTSUP or EBADF; there the entries are as safe as the file system makes them, so that counts
// as done. Only a real failure (EIO, ENOSPC, ...) is an error.
int flush_folder(int dirfd);
// Opens the folder and flushes its entries as above: 0, or the error number.
int flush_folder(const std::filesystem::path& dir);
// The system answers an flock with this when it has no flock for us: no lock manager (ENOLCK),
// none at all (EOPNOTSUPP), or flock emulated by byte-range locks that want a file open for
// writing (EBADF: NFS, CIFS). There the work goes on without the lock; any other error is real.
bool no_locks_here(int err);
// Renames `from` to `to`, replacing a file there: 0, or the error number.
int rename_entry(const std::filesystem::path& from, const std::filesystem::path& to);
// Gives the file `from` in the open folder the name `to` in it, never replacing anything: 0,
// EEXIST when `to` is taken (a file, a folder, a link of any kind), or another error number.
// `from` is gone afterwards. Where the file system renames without replacing, that is one step;
// else a hard link and the old name's removal; where it has neither, `to` is first made as an
// empty file of our own and `from` renamed over it.
int name_new(int dirfd, const std::string& from, const std::string& to);

}  // namespace tressidor::disk
