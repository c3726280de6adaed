#pragma once
// The window shell on GTK 3 and WebKitGTK 4.1: the window, the web view, the zep scheme, the page
// bridge (a script-message handler with reply) and the event channel to the page.
#include "main/window_shell.h"

#include <cstdint>
#include <map>
#include <string>
#include <vector>

typedef struct _GtkWidget GtkWidget;
typedef struct _GtkApplication GtkApplication;
typedef struct _WebKitWebView WebKitWebView;
typedef struct _WebKitWebContext WebKitWebContext;
typedef struct _WebKitUserContentManager WebKitUserContentManager;

namespace tressidor::shell {

class GtkShell final : public WindowShell {
 public:
  GtkShell(int argc, char** argv);

  void register_uri_scheme(const std::string& scheme, SchemeHandler handler) override;
  void set_setup_hook(SetupHook hook) override;
  void set_command_handler(CommandHandler handler) override;
  void set_page_end_handler(PageEndHandler handler) override;
  std::optional<std::string> build(const AppContext& context) override;
  int run() override;
  std::optional<std::string> build_window(const WindowSettings& settings) override;
  void emit(const std::string& event, const json& payload) override;
  std::optional<std::string> navigate(const std::string& label, const std::string& url) override;

  // Used by the GLib callbacks.
  void on_page_message(const std::string& text, struct PendingReply* reply);
  bool navigation_allowed(const std::string& uri);
  // The window's close request: true when the window may close now. Otherwise the page has been
  // asked and answers at once (on_close_answer): close now, keep open, or it closes the window
  // itself once its saves are done.
  enum class CloseAnswer { Close, KeepOpen, PageCloses };
  bool on_close_request();
  void on_close_answer(CloseAnswer answer);
  WebKitWebView* main_view() const { return view_; }
  // Another start of the program in this session asked for the window: it comes forward.
  void bring_forward();
  // A new page is shown in place of the last one; its web process died.
  void on_page_committed();
  void on_web_process_terminated(const char* why);
  const std::string& product_name() const { return product_name_; }

 private:
  int argc_;
  char** argv_;
  std::string class_option_;       // the window class GTK is started with
  std::vector<char*> init_args_;   // the arguments GTK is started with, kept as long as the program runs
  bool automation_ = false;
  bool hardware_gl_ = true;  // GL on a GPU: WebKit keeps its default acceleration
  std::string run_key_;
  std::string product_name_;
  std::string once_allowed_start_;  // a test's foreign start page, allowed for its first load only
  std::map<std::string, SchemeHandler> schemes_;
  SetupHook setup_;
  CommandHandler commands_;
  // One copy per user session: the first start owns the application id on the session bus.
  GtkApplication* app_ = nullptr;
  PageEndHandler page_ended_;
  std::string start_url_;  // the start page, loaded again when the page's web process dies
  // The saves begun up to this mark belonged to pages that have gone, and have been finished.
  std::uint64_t saves_mark_ = 0;
  WebKitWebContext* web_context_ = nullptr;
  GtkWidget* window_ = nullptr;
  WebKitWebView* view_ = nullptr;
  std::string window_label_;
  // How long the page may leave a close request unanswered before a second request closes anyway.
  static constexpr long long kCloseWaitMicroseconds = 5'000'000;
  long long close_asked_at_ = 0;  // monotonic time of the close request the page is answering, else 0
  bool closing_ = false;
};

}  // namespace tressidor::shell
