#pragma once
// Setup of the window: the bundle store's folder, the choice of bundle, the start-up line and
// the window "main".
#include "bundle/bundle_store.h"
#include "main/dispatch.h"
#include "main/window_shell.h"

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>

namespace tressidor {

inline constexpr const char* ZEP_BUILT_IN = "ZEP_BUILT_IN";

// $XDG_DATA_HOME (when absolute) or ~/.local/share, joined with the application identifier;
// nothing when neither can be found.
std::optional<std::filesystem::path> app_data_dir();

// ZEP_BUILT_IN counts as set with any value, an empty one too, as long as it is valid UTF-8.
bool built_in_forced();

// The bundle to start with, and for a downloaded one this copy's lease on its folder.
struct StartBundle {
  bundle::RunningBundle running;
  bundle::HeldLock lease;
};

// How long the start waits for another copy that writes the store before it takes the built-in
// bundle: the window must open.
inline constexpr std::chrono::milliseconds START_STORE_WAIT{5000};

// The built-in bundle, unless it is forced or `current` in bundles_dir names an installed version
// that verifies in full (checked and leased under the store's lock, or without one where none can
// be had) and is newer than the built-in one. Silent on failure, except that a store another copy
// keeps locked longer than `store_wait` gives the built-in one with a line in the log.
StartBundle choose_start_bundle(const std::filesystem::path& bundles_dir, bool built_in_only,
                                const std::string& built_in_version,
                                std::string_view public_key_b64 = bundle::bundle_public_key(),
                                std::chrono::milliseconds store_wait = START_STORE_WAIT);

// "[loader] 0.2.0 running app 1.7.0 (built in)"
std::string startup_line(const std::string& version, bool from_server);

// The window "main" on the given start page.
WindowSettings main_window_settings(const std::string& start_url);

// The setup hook: an error text ends the program before any window is shown. The hidden files
// of saves cut off in an earlier run are named first (name_left_saves). A store folder that
// cannot be made is no such error: the window opens on the built-in bundle, the reason is logged,
// and each update check tries to make it again.
std::optional<std::string> setup_app(WindowShell& shell, AppState& state);

}  // namespace tressidor
