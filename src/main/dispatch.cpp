#include "main/dispatch.h"

#include "adapter/adapter_link.h"
#include "adapter/adapter_ports.h"
#include "main/api_request.h"
#include "main/bundle_commands.h"
#include "main/commands.h"
#include "main/save_text.h"
#include "main/stderr_log.h"

#include <glib.h>

#include <exception>
#include <limits>
#include <memory>
#include <thread>

namespace tressidor {

namespace {

// Optional arguments: absent and null both mean not given.
std::optional<std::string> optional_text(const json& args, const char* key) {
  if (!args.contains(key) || args.at(key).is_null()) return std::nullopt;
  return args.at(key).get<std::string>();
}

Answer run_app_log(AppState&, const json& args) { return app_log(args.at("msg").get_ref<const std::string&>()); }
Answer run_open_url(AppState&, const json& args) { return open_url(args.at("url").get_ref<const std::string&>()); }
Answer run_adapter_ports(AppState&, const json& args) { return adapter::adapter_ports(args); }
Answer run_adapter_open(AppState& state, const json& args) { return adapter::adapter_open(state.adapter, args); }
Answer run_adapter_send(AppState& state, const json& args) { return adapter::adapter_send(state.adapter, args); }
Answer run_adapter_close(AppState& state, const json&) { return adapter::adapter_close(state.adapter); }
Answer run_save_text(AppState&, const json& args) {
  const bool more = args.contains("more") && args.at("more").is_boolean() && args.at("more").get<bool>();
  return save_text(args.at("name").get_ref<const std::string&>(), args.at("contents").get_ref<const std::string&>(),
                   optional_text(args, "part"), more);
}

Answer run_bundle_check_row(AppState& state, const json&) { return run_bundle_check(state); }
Answer run_bundle_info(AppState& state, const json&) { return bundle_info(state); }
Answer run_bundle_apply(AppState& state, const json&) { return bundle_apply(state); }

Answer run_api_request(AppState&, const json& args) {
  return api_request(args.at("method").get_ref<const std::string&>(), args.at("path").get_ref<const std::string&>(),
                     optional_text(args, "token"), optional_text(args, "body"));
}

// One row per command, in the order of the page's command list.
const std::vector<Command> COMMANDS = {
    {"adapter_ports", Run::Task, {}, run_adapter_ports},
    {"adapter_open", Run::Task,
     {{"kind", ArgType::String}, {"target", ArgType::String}, {"baud", ArgType::U32, true}}, run_adapter_open},
    {"adapter_send", Run::Task, {{"cmd", ArgType::String}, {"timeoutMs", ArgType::U64, true}}, run_adapter_send},
    {"adapter_close", Run::Task, {}, run_adapter_close},
    {"save_text", Run::Task,
     {{"name", ArgType::String}, {"contents", ArgType::String}, {"more", ArgType::Bool, true},
      {"part", ArgType::String, true}},
     run_save_text},
    {"bundle_check", Run::Task, {}, run_bundle_check_row},
    {"bundle_info", Run::Inline, {}, run_bundle_info},
    {"bundle_apply", Run::Inline, {}, run_bundle_apply},
    {"api_request", Run::Task,
     {{"method", ArgType::String}, {"path", ArgType::String}, {"token", ArgType::String, true},
      {"body", ArgType::String, true}},
     run_api_request},
    {"app_log", Run::Inline, {{"msg", ArgType::String}}, run_app_log},
    {"open_url", Run::Inline, {{"url", ArgType::String}}, run_open_url},
};

// The pool of blocking workers that task commands run on.
constexpr int MAX_BLOCKING_WORKERS = 512;

std::string describe(const json& v) {
  switch (v.type()) {
    case json::value_t::null: return "null";
    case json::value_t::boolean: return "a boolean";
    case json::value_t::string: return "a string";
    case json::value_t::array: return "an array";
    case json::value_t::object: return "an object";
    case json::value_t::number_integer:
    case json::value_t::number_unsigned:
    case json::value_t::number_float: return "the number " + v.dump();
    default: return "an unreadable value";
  }
}

// Empty when v fits type; else the reading error.
std::optional<std::string> check_type(ArgType type, const json& v) {
  switch (type) {
    case ArgType::String:
      if (v.is_string()) return std::nullopt;
      return "expected a string, found " + describe(v);
    case ArgType::U32:
    case ArgType::U64: {
      const char* expected = type == ArgType::U32 ? "expected an unsigned 32-bit number, found "
                                                  : "expected an unsigned 64-bit number, found ";
      uint64_t max = type == ArgType::U32 ? std::numeric_limits<uint32_t>::max() : std::numeric_limits<uint64_t>::max();
      if (v.is_number_unsigned() && v.get<uint64_t>() <= max) return std::nullopt;
      if (v.is_number_integer() && !v.is_number_unsigned() && v.get<int64_t>() >= 0 &&
          static_cast<uint64_t>(v.get<int64_t>()) <= max)
        return std::nullopt;
      return expected + describe(v);
    }
    case ArgType::Bool:
      if (v.is_boolean()) return std::nullopt;
      return "expected a boolean, found " + describe(v);
  }
  return "unknown argument type";
}

struct Task {
  AppState* state;
  const Command* command;
  json args;
  Reply reply;
  GMainContext* origin;  // where the answer goes back to
};

struct Delivery {
  Reply reply;
  Answer answer;
};

gboolean deliver(gpointer data) {
  auto* d = static_cast<Delivery*>(data);
  d->reply(std::move(d->answer));
  return G_SOURCE_REMOVE;
}

void run_task(gpointer data, gpointer) {
  std::unique_ptr<Task> task(static_cast<Task*>(data));
  Answer answer;
  try {
    answer = task->command->fn(*task->state, task->args);
  } catch (const std::exception& e) {
    answer = Answer::fail(e.what());
  } catch (...) {
    answer = Answer::fail("the command's work ended abnormally");
  }
  auto* d = new Delivery{std::move(task->reply), std::move(answer)};
  g_main_context_invoke_full(task->origin, G_PRIORITY_DEFAULT, deliver, d,
                             [](gpointer p) { delete static_cast<Delivery*>(p); });
  g_main_context_unref(task->origin);
}

GThreadPool* blocking_pool() {
  static GThreadPool* pool = g_thread_pool_new(run_task, nullptr, MAX_BLOCKING_WORKERS, FALSE, nullptr);
  return pool;
}

}  // namespace

const std::vector<Command>& command_table() { return COMMANDS; }

std::optional<std::string> read_args(const Command& command, const json& args) {
  static const json none;
  for (const auto& spec : command.args) {
    const json& v = args.is_object() && args.contains(spec.key) ? args.at(spec.key) : none;
    bool absent = !args.is_object() || !args.contains(spec.key);
    if (spec.optional && (absent || v.is_null())) continue;
    if (absent) return "command " + std::string(command.name) + " missing required key " + spec.key;
    if (auto why = check_type(spec.type, v))
      return "invalid args `" + std::string(spec.key) + "` for command `" + std::string(command.name) + "`: " + *why;
  }
  return std::nullopt;
}

bool dispatch_command(AppState& state, std::string_view name, const json& args, Reply reply) {
  for (const auto& c : COMMANDS) {
    if (c.name != name) continue;
    run_command(state, c, args, std::move(reply));
    return true;
  }
  return false;
}

void run_command(AppState& state, const Command& command_row, const json& args, Reply reply) {
  const Command* command = &command_row;
  if (auto error = read_args(*command, args)) {
    reply(Answer::fail(*error));
    return;
  }
  if (command->run == Run::Inline) {
    Answer answer;
    try {
      answer = command->fn(state, args);
    } catch (const std::exception& e) {
      answer = Answer::fail(e.what());
    }
    reply(std::move(answer));
    return;
  }
  // Runs detached on the pool; the answer comes back to the caller's main context.
  auto* task = new Task{&state, command, args, std::move(reply), g_main_context_ref_thread_default()};
  GError* error = nullptr;
  // When no new worker can be started the task stays queued for a busy one, so it still answers.
  if (!g_thread_pool_push(blocking_pool(), task, &error)) {
    log_loader(std::string("task queued without a new worker: ") + (error ? error->message : "unknown failure"));
    g_clear_error(&error);
  }
}

void end_page(AppState& state, std::uint64_t saves, bool close_adapter, PageEnded done) {
  struct Ending {
    AppState* state;
    std::uint64_t saves;
    bool close_adapter;
    PageEnded done;
    GMainContext* origin;
    std::vector<std::string> saved;
  };
  // Asked now, so no command that comes after this finds the old page's link; ended below, after
  // `done`, as an exchange under way may hold the adapter lock for its whole time-out.
  if (close_adapter) adapter::ask_link_end(*state.adapter.connection);
  auto* ending = new Ending{&state, saves, close_adapter, std::move(done), g_main_context_ref_thread_default(), {}};
  std::thread([ending] {
    ending->saved = finish_open_saves(ending->saves);
    for (const auto& path : ending->saved) log_loader("a save its page left open was finished as " + path);
    const bool close = ending->close_adapter;
    const auto slot = ending->state->adapter.connection;
    GMainContext* origin = ending->origin;
    g_main_context_invoke_full(
        origin, G_PRIORITY_DEFAULT,
        [](gpointer data) {
          auto* e = static_cast<Ending*>(data);
          if (e->done) e->done(std::move(e->saved));
          return G_SOURCE_REMOVE;
        },
        ending, [](gpointer data) { delete static_cast<Ending*>(data); });
    g_main_context_unref(origin);
    if (close) {
      const Answer closed = adapter::end_asked_link(*slot);
      if (!closed.ok) log_loader("the adapter link of a page that has gone could not be closed: " + closed.error);
    }
  }).detach();
}

void handle_page_call(AppState& state, const PageCall& call, Reply reply) {
  if (!call.carries_run_key || !call_permitted(state.context, call.window, call.page_url, call.cmd)) {
    reply(Answer::fail("Command " + call.cmd + " not allowed by ACL"));
    return;
  }
  auto shared = std::make_shared<Reply>(std::move(reply));
  if (!dispatch_command(state, call.cmd, call.args, [shared](Answer a) { (*shared)(std::move(a)); }))
    (*shared)(Answer::fail("Command " + call.cmd + " not found"));
}

}  // namespace tressidor
