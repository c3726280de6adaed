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
// user's own. Creates the file exclusively, so it never replaces or follows anything: a taken
// name (file, folder, link of any kind) moves on to "stem (2).ext", "stem (3).ext", ...
// The path is answered only once the file and its folder entry are flushed to the disk;
// a failed write or flush removes the file again.
Answer save_text(std::string_view name, std::string_view contents);

}  // namespace tressidor
