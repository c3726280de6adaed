#include "main/builtin_assets.h"

#include <gio/gio.h>

extern "C" GResource* tressidor_builtin_get_resource(void);

namespace tressidor {

std::optional<std::string> builtin_asset(std::string_view path) {
  if (path.empty() || path.front() == '/') return std::nullopt;
  std::string key = "/bundle/" + std::string(path);
  GBytes* bytes = g_resource_lookup_data(tressidor_builtin_get_resource(), key.c_str(),
                                         G_RESOURCE_LOOKUP_FLAGS_NONE, nullptr);
  if (!bytes) return std::nullopt;
  gsize size = 0;
  const char* data = static_cast<const char*>(g_bytes_get_data(bytes, &size));
  std::string out(data ? data : "", size);
  g_bytes_unref(bytes);
  return out;
}

}  // namespace tressidor
