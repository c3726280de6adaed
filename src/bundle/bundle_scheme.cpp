#include "bundle/bundle_scheme.h"

#include "main/app_config.h"
#include "main/builtin_assets.h"
#include "main/content_type.h"

namespace tressidor::bundle {

std::string_view zep_uri_path(std::string_view uri) {
  if (auto colon = uri.find_first_of(":/?#"); colon != std::string_view::npos && uri[colon] == ':') {
    uri.remove_prefix(colon + 1);
    if (uri.substr(0, 2) == "//") {
      auto end = uri.find_first_of("/?#", 2);
      uri.remove_prefix(end == std::string_view::npos ? uri.size() : end);
    }
  }
  return uri.substr(0, uri.find_first_of("?#"));
}

std::string zep_file_name(std::string_view path) {
  while (!path.empty() && path.front() == '/') path.remove_prefix(1);
  return path.empty() ? std::string("index.html") : std::string(path);
}

UriResponse serve_zep_file(const RunningBundle& running, std::string_view path) {
  const std::string name = zep_file_name(path);
  // Listed names always pass this rule; checking again keeps every read inside the bundle.
  if (!is_safe_bundle_file_name(name)) return {};
  std::optional<std::string> bytes;
  if (!running.dir || !running.manifest) {
    bytes = builtin_asset(name);
  } else {
    auto listed = running.manifest->files.find(name);
    if (listed == running.manifest->files.end()) return {};
    bytes = read_whole_file(*running.dir / name);
    // Checked on every request: a file changed on disk since verification is never served.
    if (bytes && sha256_hex(*bytes) != listed->second) bytes.reset();
  }
  if (!bytes) return {};
  return UriResponse{200,
                     {{"Content-Type", content_type_for(name)},
                      {"Content-Security-Policy", std::string(CONTENT_SECURITY_POLICY)}},
                     std::move(*bytes)};
}

UriResponse bundle_protocol_handler(const BundleState& state, std::string_view path) {
  return state.with_running([&](const RunningBundle& running) { return serve_zep_file(running, path); });
}

}  // namespace tressidor::bundle
