#include "main/app_config.h"

#include "main/builtin_assets.h"

#include <stdexcept>

namespace tressidor {

namespace {

// Every command of the page, each granted through its allow- permission; nothing is forbidden.
constexpr std::string_view GRANTED_COMMANDS[] = {
    "adapter_close", "adapter_open", "adapter_ports", "adapter_send", "api_request", "app_log",
    "bundle_apply",  "bundle_check", "bundle_info",   "open_url",     "save_text",
};

// Both the built-in bundle and a downloaded one are served at this origin, so one pattern covers
// the application's own pages and the bundle scheme. The scheme's http form on localhost is left
// out: this web view never uses it, and any program on the loopback could answer it.
const std::vector<PermissionPlace>& allowed_places() {
  static const std::vector<PermissionPlace> places = {
      {"main", "zep://localhost/*"},
  };
  return places;
}

std::string permission_name(std::string_view prefix, std::string_view command) {
  std::string out(prefix);
  for (char c : command) out += c == '_' ? '-' : c;
  return out;
}

bool matches(std::string_view pattern, std::string_view text) {
  if (!pattern.empty() && pattern.back() == '*') {
    pattern.remove_suffix(1);
    return text.substr(0, pattern.size()) == pattern;
  }
  return text == pattern;
}

}  // namespace

std::string grant_permission_name(std::string_view command) { return permission_name("allow-", command); }
std::string forbid_permission_name(std::string_view command) { return permission_name("deny-", command); }

AppContext build_app_context() {
  AppContext context;
  context.config = AppConfig{std::string(PRODUCT_NAME),      std::string(LOADER_VERSION),
                             std::string(APP_IDENTIFIER),    std::string(APP_DESCRIPTION),
                             std::string(PROGRAM_FILE_NAME), std::string(CONTENT_SECURITY_POLICY)};
  for (auto command : GRANTED_COMMANDS) context.permissions.push_back({std::string(command), allowed_places()});
  // The built-in bundle is part of the context: make sure the program carries it.
  if (!builtin_asset("index.html")) throw std::runtime_error("the built-in web bundle has no index.html");
  return context;
}

bool call_permitted(const AppContext& context, std::string_view window, std::string_view page_url,
                    std::string_view command) {
  for (const auto& permission : context.permissions) {
    if (permission.command != command) continue;
    for (const auto& place : permission.places)
      if (matches(place.window, window) && matches(place.url_pattern, page_url)) return true;
  }
  return false;
}

}  // namespace tressidor
