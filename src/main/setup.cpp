#include "main/setup.h"

#include "main/app_config.h"
#include "main/builtin_assets.h"
#include "main/stderr_log.h"

#include <glib.h>
#include <pwd.h>
#include <unistd.h>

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

std::string built_in_version() {
  auto text = builtin_asset("bundle.json");
  if (!text) return "0.0.0";
  auto j = json::parse(*text, nullptr, false);
  if (j.is_object() && j.contains("version") && j["version"].is_string()) return j["version"].get<std::string>();
  return "0.0.0";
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

std::string startup_line(const std::string& version, bool from_server) {
  return "[loader] " + std::string(LOADER_VERSION) + " running app " + version + " (" +
         (from_server ? "from server" : "built in") + ")";
}

WindowSettings main_window_settings(const std::string& start_url) {
  return WindowSettings{"main", start_url, std::string(PRODUCT_NAME), 1320, 840, 1000, 660};
}

std::optional<std::string> setup_app(WindowShell& shell, AppState&) {
  auto data_dir = app_data_dir();
  if (!data_dir) return "unknown path";
  std::filesystem::path bundles_dir = *data_dir / "bundles";
  std::error_code ec;
  std::filesystem::create_directories(bundles_dir, ec);  // 0777 before the umask
  if (ec) return ec.message();

  std::string version = built_in_version();
  bool from_server = false;

  write_stderr_line(startup_line(version, from_server));

  if (auto error = shell.build_window(main_window_settings(START_PAGE_URL))) return error;

  // The updater thread starts here, once the window exists.
  return std::nullopt;
}

}  // namespace tressidor
