#include "main/window_shell.h"

#include <glib.h>

namespace tressidor {

namespace {

struct Emission {
  WindowShell* shell;
  std::string event;
  json payload;
};

gboolean send_emission(gpointer data) {
  auto* e = static_cast<Emission*>(data);
  e->shell->emit(e->event, e->payload);
  return G_SOURCE_REMOVE;
}

}  // namespace

std::string page_after(const std::string& start, bool crashed, const std::vector<std::string>& saved) {
  if (!crashed && saved.empty()) return start;
  std::string url = start.substr(0, start.find_first_of("?#"));
  char sep = '?';
  if (crashed) {
    url += "?crashed";
    sep = '&';
  }
  for (const auto& path : saved) {
    gchar* escaped = g_uri_escape_string(path.c_str(), nullptr, FALSE);
    url += sep;
    url += "saved=";
    url += escaped;
    g_free(escaped);
    sep = '&';
  }
  return url;
}

void emit_from_any_thread(WindowShell& shell, const std::string& event, const json& payload) {
  // The web view may only be touched on the main thread, which owns the default main context.
  g_main_context_invoke_full(nullptr, G_PRIORITY_DEFAULT, send_emission, new Emission{&shell, event, payload},
                             [](gpointer p) { delete static_cast<Emission*>(p); });
}

}  // namespace tressidor
