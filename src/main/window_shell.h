#pragma once
// What the loader asks of its window shell. The one implementation lives in src/shell (GTK 3 and
// WebKitGTK); everything that decides anything stays in the core and is tested without a display.
#include "main/answer.h"
#include "main/app_config.h"
#include "main/dispatch.h"

#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace tressidor {

// The answer to one request of a custom URI scheme.
struct UriResponse {
  int status = 404;
  std::vector<std::pair<std::string, std::string>> headers;  // in order
  std::string body;
};

// Given the request URI's path as written (no query, escapes not decoded).
using SchemeHandler = std::function<UriResponse(const std::string& path)>;

class WindowShell;
// Runs once on the main thread when the event loop is ready; an error text ends the program.
using SetupHook = std::function<std::optional<std::string>(WindowShell&)>;
// Receives every page call that reached the shell's bridge.
using CommandHandler = std::function<void(const PageCall&, Reply)>;

// Told when the page of window "main" has gone (it was left for another, or its web process
// died, `crashed`) with the mark of the saves it may have begun (open_saves_mark); calls `done`
// with the paths its open saves were finished as.
using PageEndHandler = std::function<void(std::uint64_t saves, bool crashed, PageEnded done)>;

struct WindowSettings {
  std::string label;
  std::string start_url;
  std::string title;
  int width = 0, height = 0;          // inner size, logical units
  int min_width = 0, min_height = 0;  // minimum inner size, logical units
};

class WindowShell {
 public:
  virtual ~WindowShell() = default;

  virtual void register_uri_scheme(const std::string& scheme, SchemeHandler handler) = 0;
  virtual void set_setup_hook(SetupHook hook) = 0;
  virtual void set_command_handler(CommandHandler handler) = 0;
  virtual void set_page_end_handler(PageEndHandler handler) = 0;
  // Builds the application from its context; an error text when it cannot.
  virtual std::optional<std::string> build(const AppContext& context) = 0;
  // Runs the event loop on the calling (main) thread; the program's exit status when it ends.
  virtual int run() = 0;

  // Used by setup and by commands, on the main thread.
  virtual std::optional<std::string> build_window(const WindowSettings& settings) = 0;
  // Sends an event with a JSON payload to the page of window "main".
  virtual void emit(const std::string& event, const json& payload) = 0;
  // Loads url afresh in the web view of the window with this label: nothing the web view kept of
  // earlier pages' files is used for it, so a new bundle at the same URLs runs whole. NO_WINDOW
  // when there is no such window, else the shell's description when it refuses.
  virtual std::optional<std::string> navigate(const std::string& label, const std::string& url) = 0;
};

inline constexpr const char* NO_WINDOW = "no window";

// The start page for the page that comes after one that has gone, telling it what happened to
// the last: "crashed" when its web process died, and "saved=" with each path its open saves were
// finished as (percent-encoded, in the order they were begun). The start page as it is when there
// is nothing to tell.
std::string page_after(const std::string& start, bool crashed, const std::vector<std::string>& saved);

// emit() from any thread: the event is handed to the main context, where the shell sends it.
void emit_from_any_thread(WindowShell& shell, const std::string& event, const json& payload);

}  // namespace tressidor
