#include "main/setup.h"

#include "main/app_config.h"
#include "main/bundle_commands.h"
#include "main/save_text.h"
#include "main/stderr_log.h"

#include <glib.h>
#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <system_error>

namespace tressidor {

namespace {

std::string home_dir() {
  const char* home = std::getenv("HOME");
  if (home && *home) return home;
  if (const passwd* pw = getpwuid(getuid()); pw && pw->pw_dir && *pw->pw_dir) return pw->pw_dir;
  return {};
}

}  // namespace

std::optional<std::filesystem::path> app_data_dir() {
  std::filesystem::path base;
  const char* xdg = std::getenv("XDG_DATA_HOME");
  if (xdg && *xdg == '/') {
    base = xdg;
  } else {
    std::string home = home_dir();
    if (home.empty()) return std::nullopt;
    base = std::filesystem::path(home) / ".local" / "share";
  }
  return base / std::string(APP_IDENTIFIER);
}

bool built_in_forced() {
  const char* value = std::getenv(ZEP_BUILT_IN);
  return value && g_utf8_validate(value, -1, nullptr);
}

StartBundle choose_start_bundle(const std::filesystem::path& bundles_dir, bool built_in_only,
                                const std::string& built_in_version, std::string_view public_key_b64,
                                std::chrono::milliseconds store_wait) {
  StartBundle built_in{bundle::RunningBundle{built_in_version, std::nullopt, std::nullopt}, {}};
  if (built_in_only) return built_in;
  const bundle::HeldLock store = bundle::lock_store_within(bundles_dir, store_wait);
  if (!store.lets_through()) {
    if (store.error() == EWOULDBLOCK) {
      char waited[32];
      std::snprintf(waited, sizeof waited, "%.1f", store_wait.count() / 1000.0);
      log_loader(std::string("another copy of the program kept the bundle store locked for ") + waited +
                 " s; starting the built-in bundle");
    }
    return built_in;
  }
  auto text = bundle::read_whole_file(bundles_dir / "current");
  if (!text || !g_utf8_validate(text->data(), static_cast<gssize>(text->size()), nullptr)) return built_in;
  auto leased =
      bundle::lease_installed_bundle(store, bundles_dir, bundle::trim_unicode_white_space(*text), public_key_b64);
  if (!leased || !bundle::version_is_newer(leased->installed.manifest.version, built_in_version)) return built_in;
  return StartBundle{bundle::RunningBundle::from(std::move(leased->installed)), std::move(leased->lease)};
}

std::string startup_line(const std::string& version, bool from_server) {
  return "[loader] " + std::string(LOADER_VERSION) + " running app " + version + " (" +
         (from_server ? "from server" : "built in") + ")";
}

WindowSettings main_window_settings(const std::string& start_url) {
  return WindowSettings{"main", start_url, std::string(PRODUCT_NAME), 1320, 840, 1000, 660};
}

std::optional<std::string> setup_app(WindowShell& shell, AppState& state) {
  auto data_dir = app_data_dir();
  if (!data_dir) return "unknown path";
  std::filesystem::path bundles_dir = *data_dir / "bundles";
  std::error_code ec;
  std::filesystem::create_directories(bundles_dir, ec);  // 0777 before the umask
  if (ec)
    log_loader("the bundle store can't be made (" + ec.message() +
               "); starting the built-in bundle, updates are off until it can be");

  StartBundle start = choose_start_bundle(bundles_dir, built_in_forced() || ec, bundle::built_in_bundle_version(),
                                          state.bundle_key);
  // Both bundles are served at the same page: the zep scheme answers from whichever one runs, so
  // the page keeps one origin (and its local storage) across updates.
  const std::string start_page = bundle::start_page_url();
  write_stderr_line(startup_line(start.running.version, start.running.from_server()));

  state.bundle = std::make_shared<bundle::BundleState>(bundles_dir, std::move(start.running), std::move(start.lease));
  state.shell = &shell;

  // Saves that a kill or a power cut stopped before their last part keep what they had.
  for (const auto& path : name_left_saves()) log_loader("a save left unfinished was named " + path);

  if (auto error = shell.build_window(main_window_settings(start_page))) return error;

  start_updater_thread(state);
  return std::nullopt;
}

}  // namespace tressidor
