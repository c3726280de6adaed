#pragma once
// The saves in parts: a text too long for one page call (a recording written as it goes) comes
// in parts appended to one hidden file in the download folder, which gets its name with the
// last part. The table of saves between their first and last part, by token, with its sweeper
// of the saves the page has stopped sending to.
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

// What the saves in parts may take.
struct SaveLimits {
  // Saves open at once; the next one is refused until one ends. Each open save holds two
  // descriptors (its folder and its file) until it ends.
  std::size_t open = 8;
  // How long a save waits for its next part before it is finished without it. The page sends an
  // empty part every 20 s to a save it keeps open, so this is well past that.
  std::chrono::milliseconds idle{60'000};
  // The most one save holds: a drive logged for a whole day at ten rows a second is some
  // hundred MiB of CSV, so 1 GiB leaves room for any real recording while a page that never
  // stops cannot fill the disk.
  std::uint64_t bytes = std::uint64_t{1} << 30;
  // How often the parts written are flushed to the disk, so that a power cut costs at most this
  // much of a recording (a flush per part would cost a disk write every couple of seconds).
  std::chrono::milliseconds flush{30'000};
};
// Sets the limits from now on (the defaults hold until then).
void set_save_limits(const SaveLimits& limits);
SaveLimits save_limits();
// "The file would grow past 1 GiB, ...": a text or part refused for the bound.
std::string too_large(std::uint64_t bound);

// The first part of a save of `name` into the folder `dir`: {"part": token}, or a failure that
// leaves nothing. The name and the size are checked by the caller.
Answer save_first_part(const std::string& name, const std::string& dir, std::string_view contents);

// A later part of the save `token`, with the name the page gives (already found valid). While
// `more` is set it answers {"part": token}; without, it names the file and answers its path.
// - A part that fails (a full disk, a folder that takes no names, the bound) leaves the save as
//   it was before it, for the page to send again; bytes a failed write left that cannot be cut
//   back are written over by the next part, or cut when the file is named.
// - A part of another name is refused with kInvalidFileName and leaves the save as it was.
// - A token that is unknown, spent or whose file was removed writes nothing and fails with
//   kSaveInterrupted.
// - An empty part keeps the save from the idle sweep; a save whose last part with anything in
//   it failed is never finished by the sweep (its rows wait in the page), only when its page
//   goes.
Answer save_later_part(const std::string& token, std::string_view name, std::string_view contents, bool more);

// A mark of the saves in parts begun until now, for finish_open_saves().
std::uint64_t open_saves_mark();

// Ends every save in parts begun up to the mark `upto` (all begun until now when not given),
// for a page that has gone or is about to: a part under way is written first; each save that
// holds anything is flushed and given its own name (the next free one), an empty one is
// removed. The paths named, in the order the saves were begun. A save that cannot be named
// stays known under its token and keeps its file; the sweeper tries it again after each idle
// time, and a start after the program's end names it (name_left_saves).
std::vector<std::string> finish_open_saves(std::optional<std::uint64_t> upto = std::nullopt);

// For tests: the time the saves in parts go by (the steady clock when empty). While one is set,
// idle saves are finished only by sweep_idle_saves(), never by the sweeper's own thread.
using SaveClock = std::function<std::chrono::steady_clock::time_point()>;
void set_save_clock(SaveClock clock);
// Finishes the saves left idle at the clock's time now, as the sweeper does: the paths named.
// A save the sweep cannot name stays known, for a later part, and is tried again after another
// idle time.
std::vector<std::string> sweep_idle_saves();

}  // namespace tressidor
