#include "shell/gtk_shell.h"

#include "shell/display_gl.h"

#include "main/page_call.h"
#include "main/save_text.h"
#include "main/stderr_log.h"

#include <gdk/gdkx.h>
#include <glib-unix.h>
#include <gtk/gtk.h>
#include <signal.h>
#include <sys/random.h>
#include <webkit2/webkit2.h>

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <utility>

namespace tressidor::shell {

// A page call waiting for its answer; holds the script context the answer is made in.
struct PendingReply {
  WebKitScriptMessageReply* reply;
  JSCContext* js;
};

namespace {

constexpr const char* BRIDGE_HANDLER = "zep";
constexpr const char* OWN_ORIGIN = "zep://localhost";
// Set only by the window tests: the first page shown, at an origin of the test's choosing, so they
// can prove that such a page is refused.
constexpr const char* TEST_START_URL = "ZEP_TEST_START_URL";

// The page API: window.__ZEP__.invoke(cmd, args) and window.__ZEP__.event.listen(name, cb).
// It is injected only into pages of our own origin; every message carries this run's key, and
// the shell checks the sender page again on receipt.
constexpr const char* BRIDGE_SCRIPT = R"JS((() => {
  const key = '@KEY@';
  const handler = window.webkit.messageHandlers.@HANDLER@;
  const listeners = new Map();
  const invoke = (cmd, args = {}) =>
    handler.postMessage(JSON.stringify({ key, cmd: String(cmd), args: args ?? {} })).then((text) => {
      const answer = JSON.parse(text);
      if ('error' in answer) throw answer.error;
      return answer.value;
    });
  const listen = (name, cb) => {
    if (!listeners.has(name)) listeners.set(name, []);
    listeners.get(name).push(cb);
  };
  const deliver = (name, payload) => {
    for (const cb of listeners.get(name) || []) {
      try { cb(payload); } catch (e) { console.error(e); }
    }
  };
  Object.defineProperty(window, '__ZEP__', {
    value: Object.freeze({ invoke, event: Object.freeze({ listen }) }),
  });
  Object.defineProperty(window, '__ZEP_EVENTS__', { value: deliver });
})();)JS";

std::string replace_all(std::string text, const std::string& from, const std::string& to) {
  for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
    text.replace(at, from.size(), to);
  return text;
}

std::string make_run_key() {
  unsigned char bytes[32];
  size_t got = 0;
  while (got < sizeof bytes) {
    ssize_t n = getrandom(bytes + got, sizeof bytes - got, 0);
    if (n < 0) {
      log_loader(std::string("no random bytes for the page key: ") + std::strerror(errno));
      std::abort();
    }
    got += static_cast<size_t>(n);
  }
  std::string key;
  char hex[3];
  for (unsigned char b : bytes) {
    std::snprintf(hex, sizeof hex, "%02x", b);
    key += hex;
  }
  return key;
}

std::string dump(const json& value) { return value.dump(-1, ' ', false, json::error_handler_t::replace); }

void send_reply(PendingReply* pending, const Answer& answer) {
  json envelope = json::object();
  if (answer.ok)
    envelope["value"] = answer.value;
  else
    envelope["error"] = answer.error;
  std::string text = dump(envelope);
  JSCValue* value = jsc_value_new_string(pending->js, text.c_str());
  webkit_script_message_reply_return_value(pending->reply, value);
  g_object_unref(value);
  webkit_script_message_reply_unref(pending->reply);
  g_object_unref(pending->js);
  delete pending;
}

gboolean on_script_message(WebKitUserContentManager*, JSCValue* message, WebKitScriptMessageReply* reply,
                           gpointer self) {
  auto* pending = new PendingReply{webkit_script_message_reply_ref(reply),
                                   JSC_CONTEXT(g_object_ref(jsc_value_get_context(message)))};
  std::string text;
  if (jsc_value_is_string(message)) {
    char* s = jsc_value_to_string(message);
    text = s ? s : "";
    g_free(s);
  }
  static_cast<GtkShell*>(self)->on_page_message(text, pending);
  return TRUE;
}

void on_scheme_request(WebKitURISchemeRequest* request, gpointer data) {
  const auto& handler = *static_cast<SchemeHandler*>(data);
  const char* path = webkit_uri_scheme_request_get_path(request);
  UriResponse r = handler(path ? path : "");
  GBytes* bytes = g_bytes_new(r.body.data(), r.body.size());
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, static_cast<gint64>(r.body.size()));
  webkit_uri_scheme_response_set_status(response, static_cast<guint>(r.status), nullptr);
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  for (const auto& [name, value] : r.headers) {
    soup_message_headers_append(headers, name.c_str(), value.c_str());
    if (name == "Content-Type") webkit_uri_scheme_response_set_content_type(response, value.c_str());
  }
  webkit_uri_scheme_response_set_http_headers(response, headers);
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
  g_bytes_unref(bytes);
}

gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                          gpointer self) {
  if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) return FALSE;
  WebKitNavigationAction* action =
      webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
  const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
  std::string target = uri ? uri : "";
  // No second window, and no page of another origin in this one.
  if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && static_cast<GtkShell*>(self)->navigation_allowed(target))
    return FALSE;
  log_loader("refused navigation to " + target);
  webkit_policy_decision_ignore(decision);
  return TRUE;
}

// Every cache of the web view that holds copies of page files; local storage and the rest stay.
constexpr WebKitWebsiteDataTypes PAGE_FILE_CACHES =
    static_cast<WebKitWebsiteDataTypes>(WEBKIT_WEBSITE_DATA_MEMORY_CACHE | WEBKIT_WEBSITE_DATA_DISK_CACHE);

// A page load that waits until the web view's caches of page files are empty.
struct FreshLoad {
  WebKitWebView* view;  // a reference of its own
  std::string url;
};

void load_after_clearing(GObject* manager, GAsyncResult* result, gpointer data) {
  auto* load = static_cast<FreshLoad*>(data);
  GError* error = nullptr;
  if (!webkit_website_data_manager_clear_finish(WEBKIT_WEBSITE_DATA_MANAGER(manager), result, &error)) {
    log_loader(std::string("could not empty the web view's cache before loading a new bundle: ") + error->message);
    g_error_free(error);
  }
  webkit_web_view_load_uri(load->view, load->url.c_str());
  g_object_unref(load->view);
  delete load;
}

// What the web view's own menu may offer: no item that leaves or reloads the page (that would
// throw away a recording, the adapter log and the connection, with the loader's link left
// open) or opens another window. Editing and copying items stay.
bool navigates(WebKitContextMenuAction action) {
  switch (action) {
    case WEBKIT_CONTEXT_MENU_ACTION_GO_BACK:
    case WEBKIT_CONTEXT_MENU_ACTION_GO_FORWARD:
    case WEBKIT_CONTEXT_MENU_ACTION_STOP:
    case WEBKIT_CONTEXT_MENU_ACTION_RELOAD:
    case WEBKIT_CONTEXT_MENU_ACTION_OPEN_LINK:
    case WEBKIT_CONTEXT_MENU_ACTION_OPEN_LINK_IN_NEW_WINDOW:
    case WEBKIT_CONTEXT_MENU_ACTION_OPEN_IMAGE_IN_NEW_WINDOW:
    case WEBKIT_CONTEXT_MENU_ACTION_OPEN_FRAME_IN_NEW_WINDOW:
    case WEBKIT_CONTEXT_MENU_ACTION_OPEN_VIDEO_IN_NEW_WINDOW:
    case WEBKIT_CONTEXT_MENU_ACTION_OPEN_AUDIO_IN_NEW_WINDOW:
      return true;
    default:
      return false;
  }
}

// Removes the navigation items, then the separators left at either end or next to each other;
// a menu left empty is not shown.
gboolean on_context_menu(WebKitWebView*, WebKitContextMenu* menu, GdkEvent*, WebKitHitTestResult*, gpointer) {
  for (guint i = webkit_context_menu_get_n_items(menu); i-- > 0;) {
    WebKitContextMenuItem* item = webkit_context_menu_get_item_at_position(menu, i);
    if (navigates(webkit_context_menu_item_get_stock_action(item))) webkit_context_menu_remove(menu, item);
  }
  bool last_was_separator = true;
  for (guint i = 0; i < webkit_context_menu_get_n_items(menu);) {
    WebKitContextMenuItem* item = webkit_context_menu_get_item_at_position(menu, i);
    bool separator = webkit_context_menu_item_is_separator(item);
    if (separator && last_was_separator) {
      webkit_context_menu_remove(menu, item);
      continue;
    }
    last_was_separator = separator;
    ++i;
  }
  guint n = webkit_context_menu_get_n_items(menu);
  if (n > 0 && webkit_context_menu_item_is_separator(webkit_context_menu_get_item_at_position(menu, n - 1)))
    webkit_context_menu_remove(menu, webkit_context_menu_last(menu));
  return webkit_context_menu_get_n_items(menu) == 0 ? TRUE : FALSE;
}

// The window manager's close asks the page first (see GtkShell::on_close_request).
gboolean on_delete_event(GtkWidget*, GdkEvent*, gpointer self) {
  return static_cast<GtkShell*>(self)->on_close_request() ? FALSE : TRUE;
}

// The page answers the window's close at once: true closes it now, false keeps it open, "wait"
// means it is finishing its saves with its dialog on show; then CLOSE_DONE_SCRIPT resolves once
// the page has decided: true (saved, or "Close anyway") closes the window, false keeps it open. A
// page without the question, or one that fails to answer it, lets the window close.
constexpr const char* BEFORE_CLOSE_SCRIPT =
    "const ask = window.__ZEP_BEFORE_CLOSE__;"
    "if (typeof ask !== 'function') return true;"
    "const answer = await ask();"
    "return answer === 'wait' ? 'wait' : answer !== false;";
constexpr const char* CLOSE_DONE_SCRIPT =
    "const done = window.__ZEP_CLOSE_DONE__;"
    "return typeof done === 'function' ? (await done()) === true : false;";

void on_close_answered(GObject* view, GAsyncResult* result, gpointer self) {
  GError* error = nullptr;
  JSCValue* value = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(view), result, &error);
  GtkShell::CloseAnswer answer = GtkShell::CloseAnswer::Close;
  if (value) {
    if (jsc_value_is_string(value)) answer = GtkShell::CloseAnswer::PageCloses;
    else if (!jsc_value_to_boolean(value)) answer = GtkShell::CloseAnswer::KeepOpen;
    g_object_unref(value);
  } else {
    log_loader(std::string("the page did not answer the window's close: ") + (error ? error->message : "no answer"));
    if (error) g_error_free(error);
  }
  static_cast<GtkShell*>(self)->on_close_answer(answer);
}

// The page's decision after "wait". A page that went meanwhile (its process died, it was loaded
// again) decided nothing: the window stays, and the user may close it again.
void on_close_decided(GObject* view, GAsyncResult* result, gpointer self) {
  GError* error = nullptr;
  JSCValue* value = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(view), result, &error);
  bool close = false;
  if (value) {
    close = jsc_value_to_boolean(value);
    g_object_unref(value);
  } else if (error) {
    g_error_free(error);
  }
  if (close) static_cast<GtkShell*>(self)->on_close_answer(GtkShell::CloseAnswer::Close);
}

// Each page committed in the web view: the page before it is gone.
void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer self) {
  if (event == WEBKIT_LOAD_COMMITTED) static_cast<GtkShell*>(self)->on_page_committed();
}

void on_process_terminated(WebKitWebView*, WebKitWebProcessTerminationReason reason, gpointer self) {
  const char* why = reason == WEBKIT_WEB_PROCESS_CRASHED                 ? "it crashed"
                    : reason == WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT ? "it used too much memory"
                                                                         : "it was ended";
  static_cast<GtkShell*>(self)->on_web_process_terminated(why);
}

GtkWidget* on_automation_create_web_view(WebKitAutomationSession*, gpointer self) {
  return GTK_WIDGET(static_cast<GtkShell*>(self)->main_view());
}

void on_automation_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer self) {
  WebKitApplicationInfo* info = webkit_application_info_new();
  webkit_application_info_set_name(info, static_cast<GtkShell*>(self)->product_name().c_str());
  unsigned major = 0, minor = 0, micro = 0;
  std::sscanf(std::string(LOADER_VERSION).c_str(), "%u.%u.%u", &major, &minor, &micro);
  webkit_application_info_set_version(info, major, minor, micro);
  webkit_automation_session_set_application_info(session, info);
  webkit_application_info_unref(info);
  g_signal_connect(session, "create-web-view", G_CALLBACK(on_automation_create_web_view), self);
}

void on_activate(GApplication*, gpointer self) { static_cast<GtkShell*>(self)->bring_forward(); }

// A signal that ends the program (the session manager at a logout, a shutdown, a terminal that
// closes, kill): the loop stops as when the window closes, and the saves left open are finished.
struct EndSignal {
  int signo;
  const char* name;
};
constexpr EndSignal END_SIGNALS[] = {{SIGTERM, "SIGTERM"}, {SIGINT, "SIGINT"}, {SIGHUP, "SIGHUP"}};

// Kept for every signal after the first too (a logout may send SIGHUP, then SIGTERM): one that
// came while the saves are being finished must not end the program half-way.
gboolean on_end_signal(gpointer data) {
  static bool ending = false;
  if (!std::exchange(ending, true)) {
    log_loader(std::string("ending on ") + static_cast<const EndSignal*>(data)->name);
    gtk_main_quit();
  }
  return G_SOURCE_CONTINUE;
}

// The X display has gone (the X server ended, the session with it): GDK would end the program
// at once, so the saves left open are finished here first.
int on_display_lost(Display*) {
  log_loader("the display has gone; ending");
  for (const auto& path : finish_open_saves()) log_loader("a save left open at the display's end was finished as " + path);
  _exit(1);
}

}  // namespace

GtkShell::GtkShell(int argc, char** argv) : argc_(argc), argv_(argv) {
  for (int i = 1; i < argc; ++i)
    if (std::strcmp(argv[i], "--automation") == 0) automation_ = true;
}

void GtkShell::register_uri_scheme(const std::string& scheme, SchemeHandler handler) {
  schemes_[scheme] = std::move(handler);
}

void GtkShell::set_setup_hook(SetupHook hook) { setup_ = std::move(hook); }

void GtkShell::set_command_handler(CommandHandler handler) { commands_ = std::move(handler); }

void GtkShell::set_page_end_handler(PageEndHandler handler) { page_ended_ = std::move(handler); }

std::optional<std::string> GtkShell::build(const AppContext& context) {
  // The identifier is the program's name and class to the window system (the X11 WM_CLASS of
  // every window, the Wayland application id), so its desktop entry, the task bar and the window
  // list know its window. GTK would take the executable's name, and the name with a capital
  // letter as the class, unless told otherwise before it opens the display.
  const std::string& identifier = context.config.identifier;
  g_set_prgname(identifier.c_str());
  g_set_application_name(context.config.product_name.c_str());
  class_option_ = "--class=" + identifier;
  init_args_.assign(argv_, argv_ + argc_);
  init_args_.insert(init_args_.begin() + (argc_ > 0 ? 1 : 0), class_option_.data());
  init_args_.push_back(nullptr);
  int init_argc = static_cast<int>(init_args_.size()) - 1;
  char** init_argv = init_args_.data();
  // Without a display there is no application to build: the loader reports it as such.
  if (!gtk_init_check(&init_argc, &init_argv))
    return std::string("no graphical display could be opened (is DISPLAY or WAYLAND_DISPLAY set?)");
  // One copy of the program per user session: both would write the one local storage of the
  // page (settings, the account's token) and lose each other's writes. A second start hands over
  // to the first, which brings its window forward, and ends. Without a session bus there is no
  // session to share: the program starts as a lone copy.
  app_ = gtk_application_new(identifier.c_str(), G_APPLICATION_DEFAULT_FLAGS);
  g_signal_connect(app_, "activate", G_CALLBACK(on_activate), this);
  GError* error = nullptr;
  if (!g_application_register(G_APPLICATION(app_), nullptr, &error)) {
    // No answer in time is a first copy that owns this session but is stuck: a second window on
    // its files would lose each other's writes, so this start ends. (Without a session bus there
    // is no first copy to ask, and the start goes on below.)
    if (g_error_matches(error, G_IO_ERROR, G_IO_ERROR_TIMED_OUT)) {
      log_loader(std::string("Tressidor Diagnostics is already running but did not answer (") + error->message +
                 "); ending, so that two copies never share its files");
      std::exit(1);
    }
    log_loader(std::string("going on without the one-copy check: ") + (error ? error->message : "no reason given"));
    g_clear_error(&error);
  } else if (g_application_get_is_remote(G_APPLICATION(app_))) {
    g_application_activate(G_APPLICATION(app_));
    if (GDBusConnection* bus = g_application_get_dbus_connection(G_APPLICATION(app_)))
      g_dbus_connection_flush_sync(bus, nullptr, nullptr);
    log_loader("Tressidor Diagnostics is already running; its window was brought forward");
    std::exit(0);
  }
  for (const EndSignal& sig : END_SIGNALS) g_unix_signal_add(sig.signo, on_end_signal, const_cast<EndSignal*>(&sig));
  if (GDK_IS_X11_DISPLAY(gdk_display_get_default())) XSetIOErrorHandler(on_display_lost);
  // Decided before WebKit starts: compositing in software costs memory and CPU for nothing.
  hardware_gl_ = display_has_hardware_gl(gdk_display_get_default());
  product_name_ = context.config.product_name;
  // The installed icon, named like the desktop entry.
  gtk_window_set_default_icon_name(identifier.c_str());
  run_key_ = make_run_key();

  // WebKit would name its folders after the program name, now the identifier; the page's local
  // storage (preferences, the account) stays in the folders it has always had, named after the
  // program file.
  const std::string& folder = context.config.program_file_name;
  gchar* data_dir = g_build_filename(g_get_user_data_dir(), folder.c_str(), nullptr);
  gchar* cache_dir = g_build_filename(g_get_user_cache_dir(), folder.c_str(), nullptr);
  WebKitWebsiteDataManager* data = webkit_website_data_manager_new("base-data-directory", data_dir,
                                                                   "base-cache-directory", cache_dir, nullptr);
  g_free(data_dir);
  g_free(cache_dir);
  web_context_ = webkit_web_context_new_with_website_data_manager(data);
  g_object_unref(data);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(web_context_);
  for (auto& [scheme, handler] : schemes_) {
    webkit_web_context_register_uri_scheme(web_context_, scheme.c_str(), on_scheme_request, &handler, nullptr);
    webkit_security_manager_register_uri_scheme_as_secure(security, scheme.c_str());
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme.c_str());
  }
  if (automation_) {
    webkit_web_context_set_automation_allowed(web_context_, TRUE);
    g_signal_connect(web_context_, "automation-started", G_CALLBACK(on_automation_started), this);
  }
  return std::nullopt;
}

int GtkShell::run() {
  // Setup runs before the loop takes its first event, so the window exists before any automation
  // request asks for it.
  if (setup_) {
    if (auto error = setup_(*this)) {
      write_stderr_line("Failed to setup app: " + *error);
      return 1;
    }
  }
  gtk_main();
  // The window is gone, or the program was told to end, and the page with it: what it was saving
  // is kept under its own name.
  for (const auto& path : finish_open_saves()) log_loader("a save left open at the window's end was finished as " + path);
  return 0;
}

std::optional<std::string> GtkShell::build_window(const WindowSettings& settings) {
  if (view_) return "a window is already open";
  WebKitUserContentManager* content = webkit_user_content_manager_new();
  g_signal_connect(content, (std::string("script-message-with-reply-received::") + BRIDGE_HANDLER).c_str(),
                   G_CALLBACK(on_script_message), this);
  webkit_user_content_manager_register_script_message_handler_with_reply(content, BRIDGE_HANDLER, nullptr);
  std::string source = replace_all(replace_all(BRIDGE_SCRIPT, "@KEY@", run_key_), "@HANDLER@", BRIDGE_HANDLER);
  const char* own_pages[] = {"zep://localhost/*", nullptr};
  WebKitUserScript* script = webkit_user_script_new(source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                    WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, own_pages, nullptr);
  webkit_user_content_manager_add_script(content, script);
  webkit_user_script_unref(script);

  view_ = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", web_context_, "user-content-manager",
                                       content, "is-controlled-by-automation", automation_ ? TRUE : FALSE, nullptr));
  g_object_unref(content);
  if (!view_) return "the web view could not be created";
  if (!hardware_gl_)
    webkit_settings_set_hardware_acceleration_policy(webkit_web_view_get_settings(view_),
                                                     WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
  g_signal_connect(view_, "decide-policy", G_CALLBACK(on_decide_policy), this);
  g_signal_connect(view_, "load-changed", G_CALLBACK(on_load_changed), this);
  g_signal_connect(view_, "web-process-terminated", G_CALLBACK(on_process_terminated), this);

  window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  window_label_ = settings.label;
  gtk_window_set_title(GTK_WINDOW(window_), settings.title.c_str());
  gtk_window_set_default_size(GTK_WINDOW(window_), settings.width, settings.height);
  // The minimum applies to the web view, so it is the window's inner size.
  gtk_widget_set_size_request(GTK_WIDGET(view_), settings.min_width, settings.min_height);
  gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(view_));
  g_signal_connect(window_, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
  g_signal_connect(window_, "delete-event", G_CALLBACK(on_delete_event), this);
  g_signal_connect(view_, "context-menu", G_CALLBACK(on_context_menu), nullptr);
  // A page's window.close() or an automation session that ends closes the window, and so the program.
  g_signal_connect_swapped(view_, "close", G_CALLBACK(gtk_widget_destroy), window_);

  start_url_ = settings.start_url;
  std::string start = settings.start_url;
  if (const char* test_start = std::getenv(TEST_START_URL); test_start && *test_start) {
    once_allowed_start_ = test_start;
    start = test_start;
  }
  webkit_web_view_load_uri(view_, start.c_str());
  gtk_widget_show_all(window_);
  return std::nullopt;
}

void GtkShell::bring_forward() {
  if (window_) gtk_window_present(GTK_WINDOW(window_));
}

bool GtkShell::on_close_request() {
  if (closing_) return true;
  if (close_asked_at_ != 0) {
    // The page has not answered: a close asked for again once it has had its time closes at
    // once, so that a page that never answers cannot keep the window open.
    if (g_get_monotonic_time() - close_asked_at_ < kCloseWaitMicroseconds) return false;
    log_loader("the page kept the window's close waiting; closing it");
    closing_ = true;
    return true;
  }
  // Asked again after the page answered "wait", the page is asked again: it brings its dialog
  // forward and answers at once.
  close_asked_at_ = g_get_monotonic_time();
  webkit_web_view_call_async_javascript_function(view_, BEFORE_CLOSE_SCRIPT, -1, nullptr, nullptr, nullptr, nullptr,
                                                 on_close_answered, this);
  return false;
}

void GtkShell::on_close_answer(CloseAnswer answer) {
  close_asked_at_ = 0;
  if (answer == CloseAnswer::PageCloses && view_) {
    webkit_web_view_call_async_javascript_function(view_, CLOSE_DONE_SCRIPT, -1, nullptr, nullptr, nullptr, nullptr,
                                                   on_close_decided, this);
    return;
  }
  if (answer != CloseAnswer::Close || closing_ || !window_) return;
  closing_ = true;
  gtk_widget_destroy(window_);
}

void GtkShell::on_page_committed() {
  // Saves begun until now were the last page's; the new page's come after the mark.
  const auto upto = open_saves_mark();
  if (upto <= saves_mark_) return;
  saves_mark_ = upto;
  if (page_ended_) page_ended_(upto, false, {});
}

void GtkShell::on_web_process_terminated(const char* why) {
  if (closing_ || !view_) return;
  log_loader(std::string("the page's web process ended (") + why + ")");
  const auto upto = open_saves_mark();
  saves_mark_ = upto;
  auto reload = [this](std::vector<std::string> saved) {
    if (closing_ || !view_) return;
    const std::string url = page_after(start_url_, true, saved);
    log_loader("loading the page again: " + url);
    webkit_web_view_load_uri(view_, url.c_str());
  };
  if (page_ended_)
    page_ended_(upto, true, reload);
  else
    reload({});
}

bool GtkShell::navigation_allowed(const std::string& uri) {
  std::string own = OWN_ORIGIN;
  if (uri == own || uri.starts_with(own + "/")) return true;
  if (!once_allowed_start_.empty() && uri == once_allowed_start_) {
    once_allowed_start_.clear();
    return true;
  }
  return false;
}

void GtkShell::on_page_message(const std::string& text, PendingReply* pending) {
  auto read = read_page_message(text, run_key_);
  if (auto* refusal = std::get_if<std::string>(&read)) {
    send_reply(pending, Answer::fail(*refusal));
    return;
  }
  auto& message = std::get<PageMessage>(read);
  const char* uri = view_ ? webkit_web_view_get_uri(view_) : nullptr;
  PageCall call{window_label_, uri ? uri : "", message.carries_key, std::move(message.cmd), std::move(message.args)};
  if (!commands_) {
    send_reply(pending, Answer::fail("Command " + call.cmd + " not found"));
    return;
  }
  commands_(call, [pending](Answer answer) { send_reply(pending, answer); });
}

void GtkShell::emit(const std::string& event, const json& payload) {
  if (!view_) return;
  std::string script = "window.__ZEP_EVENTS__ && window.__ZEP_EVENTS__(" + dump(json(event)) + ", " + dump(payload) + ")";
  webkit_web_view_evaluate_javascript(view_, script.c_str(), -1, nullptr, nullptr, nullptr, nullptr, nullptr);
}

std::optional<std::string> GtkShell::navigate(const std::string& label, const std::string& url) {
  if (!view_ || label != window_label_) return std::string(NO_WINDOW);
  // The next page is another bundle at the same URLs: what the web view keeps of the last one
  // (scripts, style sheet, fonts) must go first, or the new page would run the old files. The
  // load waits for the clearing to be done.
  auto* load = new FreshLoad{WEBKIT_WEB_VIEW(g_object_ref(view_)), url};
  webkit_website_data_manager_clear(webkit_web_view_get_website_data_manager(view_), PAGE_FILE_CACHES, 0, nullptr,
                                    load_after_clearing, load);
  return std::nullopt;
}

}  // namespace tressidor::shell
