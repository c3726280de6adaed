#pragma once
// The loader's fixed identity and the content-security policy of every page it shows.
#include "main/content_security_policy.h"

#include <string>
#include <string_view>
#include <vector>

namespace tressidor {

// The loader's own version: the start-up line, bundle_info, User-Agent headers and min_loader checks.
inline constexpr std::string_view LOADER_VERSION = "0.2.0";


inline constexpr std::string_view PRODUCT_NAME = "Ferranox";
// Names the loader's folder in the user's application-data folder, and so the bundle store.
inline constexpr std::string_view APP_IDENTIFIER = "com.tressidor.diagnostics";
inline constexpr std::string_view APP_DESCRIPTION = "Tressidor Diagnostics loader";
inline constexpr std::string_view PROGRAM_FILE_NAME = "tressidor-diagnostics";
// The Ferranox account service when ZEP_API_BASE is not set: https, no path, no trailing slash.
// The page's own default (js/native.js) names the same service.
inline constexpr std::string_view DEFAULT_API_BASE = "https://api.ferranox.com";

// One place a command may be called from: a window label and a page URL pattern
// (a trailing '*' matches any rest).
struct PermissionPlace {
  std::string window;
  std::string url_pattern;
};

struct CommandPermission {
  std::string command;
  std::vector<PermissionPlace> places;
};

struct AppConfig {
  std::string product_name;
  std::string version;
  std::string identifier;
  std::string description;
  std::string program_file_name;
  std::string content_security_policy;
};

// Everything the window shell knows about the application before setup runs.
struct AppContext {
  AppConfig config;
  std::vector<CommandPermission> permissions;
};

// The permission names of one command: "allow-"/"deny-" and the name with '_' written as '-'.
std::string grant_permission_name(std::string_view command);
std::string forbid_permission_name(std::string_view command);

// Builds the fixed configuration and permission table; touches no file, network or environment.
AppContext build_app_context();

// Whether a page at page_url in the window labelled window may call command.
bool call_permitted(const AppContext& context, std::string_view window, std::string_view page_url,
                    std::string_view command);

}  // namespace tressidor
