#pragma once
// The save_text command: writes a text the page hands over into the desktop's download folder
// under a free name, never replacing anything, flushes it to the disk and answers the full path.
// A long text comes in parts (save_parts.h); files that a kill or a power cut left hidden are
// named at the next start (left_saves.h).
#include "main/answer.h"
#include "main/download_folder.h"
#include "main/left_saves.h"
#include "main/save_parts.h"

#include <optional>
#include <string>
#include <string_view>

namespace tressidor {

inline constexpr std::string_view kInvalidFileName = "Invalid file name.";
inline constexpr std::string_view kUnknownPath = "unknown path";
inline constexpr std::string_view kSaveInterrupted = "The save was interrupted. Save it again.";

// 1 to 119 bytes of letters, digits, ' ', '.', '_' and '-', ending in .csv, .txt or .json.
bool is_valid_save_name(std::string_view name);

// The command body. Makes the download folder (and its parents) when it is missing, as the
// user's own. The text is written under a hidden name of its own in that folder and flushed to
// the disk; only then is it given its name, never replacing or following anything: a taken name
// (file, folder, link of any kind) moves on to "stem (2).ext", "stem (3).ext", ... The path is
// answered once the folder entry is flushed too. A cut-off save (a crash, a full disk) leaves
// nothing under a name a user takes for a whole file; a failure removes what it wrote while it
// is hidden (the page still has the text), never a file that already has its name.
Answer save_text(std::string_view name, std::string_view contents);

// The same for a text too long for one page call, in parts appended to one hidden file: the
// first part comes without `part`; while `more` is set the answer is {"part": token}, and the
// parts after it carry that token; the last one (no `more`) names the file and answers its
// path. Every part gives the same `name`; what a part that fails leaves is said at
// save_later_part(). A part whose name breaks the rules is refused and changes nothing.
Answer save_text(std::string_view name, std::string_view contents, const std::optional<std::string>& part, bool more);

}  // namespace tressidor
