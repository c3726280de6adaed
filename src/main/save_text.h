#pragma once
// The save_text command: writes a text the page hands over into the desktop's download folder
// under a free name, never replacing anything, flushes it to the disk and answers the full path.
#include "main/answer.h"

#include <optional>
#include <string>
#include <string_view>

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
// path. Every part gives the same `name`. A part that fails removes the hidden file and forgets
// the token; a token that is unknown or forgotten writes nothing and fails with kSaveInterrupted.
// Hidden files of saves still open are removed when the program ends normally.
Answer save_text(std::string_view name, std::string_view contents, const std::optional<std::string>& part, bool more);

}  // namespace tressidor
