#include "main/builtin_assets.h"

#include <gio/gio.h>

extern "C" GResource* tressidor_builtin_get_resource(void);

namespace tressidor {
namespace {

// The generated resource file registers the bundle from a constructor; this reference keeps that
// file in the link, since nothing else names it.
[[gnu::used]] GResource* (*const kBundleResource)(void) = tressidor_builtin_get_resource;

}  // namespace

std::optional<std::string> builtin_asset(std::string_view path) {
  if (path.empty() || path.front() == '/') return std::nullopt;
  std::string key = "/bundle/" + std::string(path);
  // Looked up among the registered resources, not through the bundle's own handle: GLib finishes
  // registering compiled-in resources on the first lookup, and a thread that asks for the handle
  // while another is registering gets none. This lookup waits for the registration instead.
  GBytes* bytes = g_resources_lookup_data(key.c_str(), G_RESOURCE_LOOKUP_FLAGS_NONE, nullptr);
  if (!bytes) return std::nullopt;
  gsize size = 0;
  const char* data = static_cast<const char*>(g_bytes_get_data(bytes, &size));
  std::string out(data ? data : "", size);
  g_bytes_unref(bytes);
  return out;
}

}  // namespace tressidor
