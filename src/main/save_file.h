#pragma once
// A file being saved into the download folder: written under a hidden name of its own, held
// open with its folder until it has its name, and named only once it is on the disk. Shared by
// the one-call save, the saves in parts and the naming of leftovers; nothing here is a command.
#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace tressidor::saves {

// "No space left on device (os error 28)": the system's description and number, as the page
// shows them.
std::string os_error(int err);
// "Couldn't save to <folder>: " and the above.
std::string save_error(const std::string& dir, int err);
// Bytes that are not UTF-8 as U+FFFD, for a path the page shows.
std::string lossy_utf8(const std::string& s);
// 16 random bytes as hex: a save's token, and the mark that keeps its hidden name its own.
std::string random_hex();

// The hidden name of a save of `name`: ".<name>.<32 hex digits>.part", never a name a save is
// given (those end in .csv, .txt or .json).
std::string hidden_name(const std::string& name);
// The save's name in such a hidden name, when `entry` is one and the name is a save's.
std::optional<std::string> left_save_name(std::string_view entry);

// The folder and the file of one save, both held open until the save ends, so the file ends in
// the folder it was begun in whatever is done to the folder's name meanwhile, and each part is
// one positioned write. While it is held the file carries an exclusive flock, so another copy of
// the program that starts meanwhile leaves it alone; where the file system has no flock the save
// goes on without one (said once per run).
class SaveFile {
 public:
  SaveFile() = default;
  SaveFile(SaveFile&& other) noexcept;
  SaveFile& operator=(SaveFile&& other) noexcept;
  SaveFile(const SaveFile&) = delete;
  SaveFile& operator=(const SaveFile&) = delete;
  ~SaveFile();

  // Opens the download folder `dir` (made when missing) and makes the hidden file of a save of
  // `name` in it: 0, or the error number.
  int begin(const std::string& dir, const std::string& name);
  // A hidden file found in the open folder `dirfd` (`dir` as named), open as `fd` and locked
  // by the caller; both descriptors are this one's from now on.
  static SaveFile adopt(int dirfd, int fd, const std::string& dir, const std::string& entry);

  // All of `bytes` at `offset`: 0, or the error number (some may have been written).
  int write_at(std::string_view bytes, std::uint64_t offset);
  // Cuts the file back to `length` bytes: 0, or the error number.
  int cut(std::uint64_t length);
  // Flushes the file's data, and with `entry` its entry in the folder too: 0, or the error number.
  int flush(bool entry);
  // The file's length now, or nothing when it cannot be read.
  std::optional<std::uint64_t> length() const;
  // The file is no longer in any folder (removed meanwhile): its bytes cannot reach the user.
  bool gone() const;
  // The file has been given its own name (a naming whose folder flush failed keeps it).
  bool named() const { return named_; }
  const std::string& dir() const { return dir_; }

  // Flushes the file, gives it the first free name for `name` ("stem (2).ext", ... after a taken
  // one, never replacing or following anything) unless it has its name already, and flushes the
  // folder: the path where it is, for the user. On failure the error number; ESTALE when the
  // file is no longer in its folder. A file whose folder flush failed goes back under its hidden
  // name, or keeps its own when even that fails: a failure never takes away what was written.
  std::variant<std::string, int> name(const std::string& name);
  // Removes the file while it is still under its hidden name (for a save that holds nothing, or
  // whose text the page still has).
  void remove();

 private:
  // The name the file has in the folder now, looked for when its hidden one has gone (another
  // copy of the program named it where locks are not to be had, or the user renamed it).
  std::optional<std::string> find_entry() const;
  void close_all();

  int dirfd_ = -1;
  int fd_ = -1;
  std::string dir_;      // the folder as it was named when the save began
  std::string entry_;    // the file's name in the folder now
  std::string hidden_;   // its hidden name
  bool named_ = false;   // entry_ is its own name
  dev_t dev_ = 0;
  ino_t ino_ = 0;
};

}  // namespace tressidor::saves
