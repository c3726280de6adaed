#pragma once
// Writes that must outlast a power cut: a file is written whole and flushed to the disk, and the
// folder that names it is flushed after it, before anybody is told that the file is there. Every
// write, flush and rename of the saves and the updater goes through here, so that a test can
// watch the order in which they reach the system.
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

namespace tressidor::disk {

// One step as a watcher sees it.
struct Step {
  enum Kind { write, flush, rename };
  Kind kind;
  std::string path;  // the file or folder written or flushed; for a rename, the old name
  std::string to;    // for a rename, the new name
};
using Watcher = std::function<void(const Step&)>;

// Tells every step from now on to `watcher`, one at a time; an empty one stops the watching.
void watch(Watcher watcher);

// Writes all of `bytes`, riding out short writes and signals; false with errno set on failure.
bool write_all(int fd, std::string_view bytes);
// Flushes the file's data, or the folder's entries, to the disk; false with errno set on failure.
bool flush(int fd);
// Opens the folder and flushes its entries: 0, or the error number.
int flush_folder(const std::filesystem::path& dir);
// Renames `from` to `to`, replacing a file there: 0, or the error number.
int rename_entry(const std::filesystem::path& from, const std::filesystem::path& to);

}  // namespace tressidor::disk
