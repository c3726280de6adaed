#pragma once
// The desktop's download folder, where every file the page saves goes.
#include <optional>
#include <string>
#include <string_view>

namespace tressidor {

// The download folder that a user-dirs.dirs text names (XDG_DOWNLOAD_DIR, read as GLib reads
// it), `home` standing for $HOME in it; nullopt when the text names none.
std::optional<std::string> download_dir_in_user_dirs(std::string_view text, const std::string& home);

// The desktop's download folder: the one that $XDG_CONFIG_HOME/user-dirs.dirs names (by default
// ~/.config/user-dirs.dirs), else the home folder followed by "Downloads". The home folder is
// HOME when set and not empty, else the one of the user's record; nullopt when there is none.
std::optional<std::string> downloads_dir();

// The download folder opened, made first when it is missing (with each missing parent, as the
// user's own: never writable by others, each new entry flushed into its parent); -1 with errno
// set on failure.
int open_download_folder(const std::string& dir);

// `base` and `rest` joined as GLib joins them (one '/' between, an empty rest adds nothing).
std::string join_path(const std::string& base, std::string_view rest);

// Where the open folder `dirfd` is now: `as_named` while that name still leads to it, else the
// name the system has for it since it was moved or renamed (or its old name was given to a link
// to another folder); nullopt when it has none any more (it was removed).
std::optional<std::string> folder_path_now(int dirfd, const std::string& as_named);

}  // namespace tressidor
