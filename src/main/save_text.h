#pragma once
// The save_text command: writes a text the page hands over into the user's Downloads folder
// under a free name, never replacing anything, and answers the full path.
#include "main/answer.h"

#include <optional>
#include <string>
#include <string_view>

namespace tressidor {

inline constexpr std::string_view kInvalidFileName = "Invalid file name.";
inline constexpr std::string_view kUnknownPath = "unknown path";

// 1 to 119 bytes of letters, digits, ' ', '.', '_' and '-', ending in .csv, .txt or .json.
bool is_valid_save_name(std::string_view name);

// HOME when set and not empty, else the home folder of the user's record, then "Downloads".
// nullopt when there is no home folder at all.
std::optional<std::string> downloads_dir();

// The command body. Creates the file exclusively, so it never replaces or follows anything:
// a taken name (file, folder, link of any kind) moves on to "stem (2).ext", "stem (3).ext", ...
// A failed write removes the partial file.
Answer save_text(std::string_view name, std::string_view contents);

}  // namespace tressidor
