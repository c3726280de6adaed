#include "dispatch_call.h"

#include <glib.h>

#include <optional>

namespace tressidor::test {

namespace {
template <class Start>
json wait_for_answer(Start start) {
  GMainContext* context = g_main_context_new();
  g_main_context_push_thread_default(context);
  std::optional<Answer> got;
  start([&got](Answer a) { got = std::move(a); });
  while (!got) g_main_context_iteration(context, TRUE);
  g_main_context_pop_thread_default(context);
  g_main_context_unref(context);
  return answer_json(*got);
}
}  // namespace

json answer_json(const Answer& answer) {
  json out = json::object();
  if (answer.ok)
    out["value"] = answer.value;
  else
    out["error"] = answer.error;
  return out;
}

json call_page(AppState& state, const PageCall& call) {
  return wait_for_answer([&](Reply reply) { handle_page_call(state, call, std::move(reply)); });
}

json call_from_app(AppState& state, const std::string& cmd, const json& args) {
  return call_page(state, PageCall{"main", "zep://localhost/index.html", true, cmd, args});
}

json call_row(AppState& state, const Command& command, const json& args) {
  return wait_for_answer([&](Reply reply) { run_command(state, command, args, std::move(reply)); });
}

}  // namespace tressidor::test
