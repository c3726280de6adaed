#include "main/builtin_pages.h"

#include "main/app_config.h"
#include "main/builtin_assets.h"

namespace tressidor {

std::string content_type_for(std::string_view name) {
  auto dot = name.rfind('.');
  std::string_view ext = dot == std::string_view::npos ? name : name.substr(dot + 1);
  if (ext == "js" || ext == "mjs") return "text/javascript; charset=utf-8";
  if (ext == "css") return "text/css; charset=utf-8";
  if (ext == "html") return "text/html; charset=utf-8";
  if (ext == "json") return "application/json";
  if (ext == "svg") return "image/svg+xml";
  if (ext == "png") return "image/png";
  if (ext == "jpg" || ext == "jpeg") return "image/jpeg";
  if (ext == "woff") return "font/woff";
  if (ext == "woff2") return "font/woff2";
  return "application/octet-stream";
}

UriResponse serve_builtin_page(std::string_view path) {
  while (!path.empty() && path.front() == '/') path.remove_prefix(1);
  std::string name = path.empty() ? "index.html" : std::string(path);
  auto bytes = builtin_asset(name);
  if (!bytes) return UriResponse{};
  return UriResponse{200,
                     {{"Content-Type", content_type_for(name)},
                      {"Content-Security-Policy", std::string(CONTENT_SECURITY_POLICY)}},
                     std::move(*bytes)};
}

}  // namespace tressidor
