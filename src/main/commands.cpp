#include "main/commands.h"

#include "main/stderr_log.h"
#include "main/url_rules.h"

#include <glib.h>

#include <cstdio>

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

std::string escape_control_characters(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  char code[8];
  for (size_t i = 0; i < text.size();) {
    const auto b0 = static_cast<unsigned char>(text[i]);
    if (b0 == '\n') out += "\\n";
    else if (b0 == '\r') out += "\\r";
    else if (b0 == '\t') out += "\\t";
    else if (b0 < 0x20 || b0 == 0x7F) {
      std::snprintf(code, sizeof code, "\\x%02x", b0);
      out += code;
    } else if (b0 == 0xC2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) <= 0x9F) {
      std::snprintf(code, sizeof code, "\\u%04x", static_cast<unsigned char>(text[i + 1]));  // U+0080..U+009F
      out += code;
      i += 2;
      continue;
    } else if (text.substr(i, 3) == "\u2028" || text.substr(i, 3) == "\u2029") {
      out += text[i + 2] == '\xA8' ? "\\u2028" : "\\u2029";
      i += 3;
      continue;
    } else {
      out += static_cast<char>(b0);
    }
    ++i;
  }
  return out;
}

Answer app_log(std::string_view msg) {
  // One call, one line: a page must not write lines that read as the loader's own.
  write_stderr_line("[app] " + escape_control_characters(first_code_points(msg, APP_LOG_MAX_CHARS)));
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
