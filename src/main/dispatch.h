#pragma once
// The command dispatcher: one table from command name to how it runs and what it reads.
#include "adapter/adapter_link.h"
#include "bundle/bundle_store.h"
#include "main/answer.h"
#include "main/app_config.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace tressidor {

class WindowShell;

// The shared state every command may need; created once at start-up, alive until the end.
struct AppState {
  AppContext context;
  adapter::Adapter adapter{};  // an empty connection slot until adapter_open
  std::shared_ptr<bundle::BundleState> bundle{};  // set by setup, before the window exists
  // The key downloaded bundles must be signed with; a test program signs with one of its own.
  std::string bundle_key = std::string(bundle::bundle_public_key());
  // Set by setup: events to the page and navigation of the window go through it.
  WindowShell* shell = nullptr;
};

// Takes the one answer of a call. The dispatcher calls it on the thread (main context) that
// delivered the call: at once for inline commands, later for tasks.
using Reply = std::function<void(Answer)>;

enum class Run { Inline, Task };
enum class ArgType { String, U32, U64, Bool };

struct ArgSpec {
  const char* key;
  ArgType type;
  bool optional = false;
};

// A command gets the argument object after every spec has been read from it.
using CommandFn = std::function<Answer(AppState&, const json& args)>;

struct Command {
  std::string_view name;
  Run run;
  std::vector<ArgSpec> args;
  CommandFn fn;
};

const std::vector<Command>& command_table();

// Reads each argument by its key, in table order; the first one missing (required only) or of
// the wrong JSON type gives the shell's argument error. Empty when all read.
std::optional<std::string> read_args(const Command& command, const json& args);

// Runs one command of the table: reads its arguments, then answers inline or starts its task on
// the pool of blocking workers, whose answer is carried back to the calling thread's main context.
void run_command(AppState& state, const Command& command, const json& args, Reply reply);

// Takes the call and answers it through reply, or returns false (not handled, nothing answered)
// when the name is not a command. Names match byte for byte.
bool dispatch_command(AppState& state, std::string_view name, const json& args, Reply reply);

// Ends what a page left behind once it has gone: finishes its open saves (those begun up to
// the mark `saves`, see open_saves_mark) and, when told, closes the adapter link it had open.
// Runs on a thread of its own, so neither a slow disk nor an exchange under way holds up the
// window; `done` gets the paths the saves were given, in the order they were begun, on the
// caller's main context. The link's end is asked at once and done after `done`, so what `done`
// does (loading the page again) never waits for the adapter lock.
using PageEnded = std::function<void(std::vector<std::string> saved)>;
void end_page(AppState& state, std::uint64_t saves, bool close_adapter, PageEnded done);

// One call from a page, as the bridge delivers it.
struct PageCall {
  std::string window;    // label of the window whose web view sent it
  std::string page_url;  // the URL of the page shown in that web view
  bool carries_run_key;  // whether the message held this run's key for page calls
  std::string cmd;
  json args;
};

// The bridge's whole road: permission check, then the dispatcher.
void handle_page_call(AppState& state, const PageCall& call, Reply reply);

}  // namespace tressidor
