#include "main/commands.h"

#include "main/stderr_log.h"
#include "main/url_rules.h"

#include <glib.h>

namespace tressidor {

namespace {
constexpr size_t APP_LOG_MAX_CHARS = 500;
// Stands in for the system's `open`: the desktop's own choice of browser.
constexpr const char* URL_OPENER = "xdg-open";
}  // namespace

std::string first_code_points(std::string_view text, size_t max_chars) {
  size_t count = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    // A code point starts at every byte that is not a continuation byte.
    if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) {
      if (count == max_chars) return std::string(text.substr(0, i));
      ++count;
    }
  }
  return std::string(text);
}

Answer app_log(std::string_view msg) {
  write_stderr_line("[app] " + first_code_points(msg, APP_LOG_MAX_CHARS));
  return Answer::of(nullptr);
}

bool is_openable_url(std::string_view url) { return url.starts_with("https://") || is_local_http_url(url); }

Answer open_url(std::string_view url) {
  if (!is_openable_url(url)) return Answer::fail("Only secure links can be opened.");
  std::string target(url);
  gchar* argv[] = {const_cast<gchar*>(URL_OPENER), target.data(), nullptr};
  GError* error = nullptr;
  // An argument list, never a shell; GLib reaps the child, and nobody waits for it.
  gboolean started = g_spawn_async(nullptr, argv, nullptr,
                                   static_cast<GSpawnFlags>(G_SPAWN_SEARCH_PATH | G_SPAWN_CHILD_INHERITS_STDIN),
                                   nullptr, nullptr, nullptr, &error);
  if (!started) {
    std::string why = error ? error->message : "unknown failure";
    if (error) g_error_free(error);
    return Answer::fail("Couldn't open the browser: " + why);
  }
  return Answer::of(nullptr);
}

}  // namespace tressidor
