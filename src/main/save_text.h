#pragma once
// The save_text command: writes a text the page hands over into the desktop's download folder
// under a free name, never replacing anything, flushes it to the disk and answers the full path.
#include "main/answer.h"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tressidor {

inline constexpr std::string_view kInvalidFileName = "Invalid file name.";
inline constexpr std::string_view kUnknownPath = "unknown path";
inline constexpr std::string_view kSaveInterrupted = "The save was interrupted. Save it again.";

// 1 to 119 bytes of letters, digits, ' ', '.', '_' and '-', ending in .csv, .txt or .json.
bool is_valid_save_name(std::string_view name);

// The download folder that a user-dirs.dirs text names (XDG_DOWNLOAD_DIR, read as GLib reads
// it), `home` standing for $HOME in it; nullopt when the text names none.
std::optional<std::string> download_dir_in_user_dirs(std::string_view text, const std::string& home);

// The desktop's download folder: the one that $XDG_CONFIG_HOME/user-dirs.dirs names (by default
// ~/.config/user-dirs.dirs), else the home folder followed by "Downloads". The home folder is
// HOME when set and not empty, else the one of the user's record; nullopt when there is none.
std::optional<std::string> downloads_dir();

// The command body. Makes the download folder (and its parents) when it is missing, as the
// user's own. The text is written under a hidden name of its own in that folder and flushed to
// the disk; only then is it given its name, never replacing or following anything: a taken name
// (file, folder, link of any kind) moves on to "stem (2).ext", "stem (3).ext", ... The path is
// answered once the folder entry is flushed too. A cut-off save (a crash, a full disk) leaves
// nothing under a name a user takes for a whole file; a failure removes what it wrote.
Answer save_text(std::string_view name, std::string_view contents);

// The same for a text too long for one page call, in parts appended to one hidden file: the
// first part comes without `part`; while `more` is set the answer is {"part": token}, and the
// parts after it carry that token; the last one (no `more`) names the file and answers its
// path. Every part gives the same `name`. No descriptor is held between parts. A first part
// that fails leaves nothing; a later part that fails leaves the save as it was before it, for
// the page to send again or to end. A token that is unknown, forgotten, or whose hidden file is
// no longer the save's own writes nothing and fails with kSaveInterrupted; a part of another
// name takes the save's hidden file away. A save left without a part for the idle time is
// finished as finish_open_saves() finishes it.
Answer save_text(std::string_view name, std::string_view contents, const std::optional<std::string>& part, bool more);

// What the saves in parts may take.
struct SaveLimits {
  // Saves open at once; the next one is refused until one ends.
  std::size_t open = 8;
  // How long a save waits for its next part before it is finished without it.
  std::chrono::milliseconds idle{60'000};
  // The most one save holds: a drive logged for a whole day at ten rows a second is some
  // hundred MiB of CSV, so 1 GiB leaves room for any real recording while a page that never
  // stops cannot fill the disk.
  std::uint64_t bytes = std::uint64_t{1} << 30;
};
// Sets the limits from now on (the defaults hold until then).
void set_save_limits(const SaveLimits& limits);

// For tests: the time the saves in parts go by (the steady clock when empty). While one is set,
// idle saves are finished only by sweep_idle_saves(), never by the sweeper's own thread.
using SaveClock = std::function<std::chrono::steady_clock::time_point()>;
void set_save_clock(SaveClock clock);
// Finishes the saves left idle at the clock's time now, as the sweeper does: the paths named.
std::vector<std::string> sweep_idle_saves();

// A mark of the saves in parts begun until now, for finish_open_saves().
std::uint64_t open_saves_mark();

// Ends every save in parts begun up to the mark `upto` (all begun until now when not given),
// for a page that has gone or a window that closes: a part under way is written first; each save that holds anything is flushed and given its own
// name (the next free one), an empty one is removed. The paths named, in the order the saves
// were begun. A save that cannot be named keeps its hidden file, for name_left_saves().
std::vector<std::string> finish_open_saves(std::optional<std::uint64_t> upto = std::nullopt);

// Names the hidden files that saves cut off by a kill or a power cut left in the download
// folder: only regular files of the user's own named ".<save name>.<32 hex digits>.part"; each
// is flushed and given its save name (the next free one), an empty one is removed. The paths
// named.
std::vector<std::string> name_left_saves();

}  // namespace tressidor
