// The dispatcher contract: a command name and JSON arguments in, the exact answer out, called
// the way the page bridge calls it.
#include "adapter/adapter_errors.h"
#include "adapter/adapter_link.h"
#include "bundle_fixture.h"
#include "dispatch_call.h"
#include "elm327.h"
#include "elm_simulator.h"
#include "http_server.h"
#include "main/app_config.h"
#include "main/commands.h"
#include "main/save_text.h"

#include <glib.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <future>
#include <optional>
#include <set>
#include <sstream>
#include <thread>

using tressidor::AppState;
using tressidor::json;
using namespace tressidor::test;

namespace {

std::string repeat(const std::string& s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

json value(json v) { return json{{"value", std::move(v)}}; }
json error(const std::string& e) { return json{{"error", e}}; }

AppState fresh_state() {
  AppState state;
  state.context = tressidor::build_app_context();
  return state;
}

}  // namespace

TEST(Dispatch, AppLogAndArgumentErrors) {
  struct Case {
    const char* name;
    std::string cmd;
    json args;
    json answer;
    std::string stderr_text;  // exactly what reaches standard error
  };
  const std::string e600 = repeat("é", 600), e500 = repeat("é", 500), emoji499 = repeat("😀", 499);
  // Every C1 control, U+0080 to U+009F (U+009B starts a terminal's escape sequence as ESC [ does),
  // each between two letters, and how each is shown.
  std::string c1, c1_shown;
  for (int cp = 0x80; cp <= 0x9F; ++cp) {
    c1 += std::string{'a', '\xC2', static_cast<char>(cp), 'b'};
    char shown[8];
    std::snprintf(shown, sizeof shown, "\\u%04x", cp);
    c1_shown += std::string("a") + shown + "b";
  }
  const std::vector<Case> cases = {
      {"plain text", "app_log", {{"msg", "page started"}}, value(nullptr), "[app] page started\n"},
      {"600 é keep 500 code points", "app_log", {{"msg", e600}}, value(nullptr), "[app] " + e500 + "\n"},
      {"499 emoji stay whole", "app_log", {{"msg", emoji499}}, value(nullptr), "[app] " + emoji499 + "\n"},
      {"empty text", "app_log", {{"msg", ""}}, value(nullptr), "[app] \n"},
      {"a line break cannot start a line of the loader's own", "app_log",
       {{"msg", "x\n[loader] update 9.9.9 downloaded and verified"}}, value(nullptr),
       "[app] x\\n[loader] update 9.9.9 downloaded and verified\n"},
      {"control characters are shown escaped", "app_log",
       {{"msg", std::string("a\rb\tc\x1b[31md\0e\x7f", 14) + "f\u0085g\u2028h\u2029i"}}, value(nullptr),
       "[app] a\\rb\\tc\\x1b[31md\\x00e\\x7ff\\u0085g\\u2028h\\u2029i\n"},
      {"every C1 control is shown escaped", "app_log", {{"msg", c1 + "\u009b31m"}}, value(nullptr),
       "[app] " + c1_shown + "\\u009b31m\n"},
      {"escapes come after the cut to 500 code points", "app_log", {{"msg", repeat("\n", 600)}}, value(nullptr),
       "[app] " + repeat("\\n", 500) + "\n"},
      {"other text is kept, backslashes too", "app_log", {{"msg", "é\\n ok\u00a0"}}, value(nullptr),
       "[app] é\\n ok\u00a0\n"},
      {"other members ignored", "app_log", {{"msg", "x"}, {"extra", 1}}, value(nullptr), "[app] x\n"},
      {"missing msg", "app_log", json::object(), error("command app_log missing required key msg"), ""},
      {"msg a number", "app_log", {{"msg", 5}},
       error("invalid args `msg` for command `app_log`: expected a string, found the number 5"), ""},
      {"msg null", "app_log", {{"msg", nullptr}},
       error("invalid args `msg` for command `app_log`: expected a string, found null"), ""},
      {"url null", "open_url", {{"url", nullptr}},
       error("invalid args `url` for command `open_url`: expected a string, found null"), ""},
      {"url missing", "open_url", json::object(), error("command open_url missing required key url"), ""},
      {"name in another case", "App_log", {{"msg", "x"}}, error("Command App_log not allowed by ACL"), ""},
      {"name with a trailing blank", "app_log ", {{"msg", "x"}}, error("Command app_log  not allowed by ACL"), ""},
      {"unknown name", "frobnicate", json::object(), error("Command frobnicate not allowed by ACL"), ""},
  };
  AppState state = fresh_state();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::internal::CaptureStderr();
    json got = call_from_app(state, c.cmd, c.args);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(got, c.answer);
    EXPECT_EQ(err, c.stderr_text);
  }
}

TEST(Dispatch, PermissionsFollowWindowPageAndKey) {
  using tressidor::PageCall;
  struct Case {
    const char* name;
    PageCall call;
    json answer;
  };
  const json args = {{"msg", "x"}};
  const std::vector<Case> cases = {
      {"built-in page of main", {"main", "zep://localhost/index.html", true, "app_log", args}, value(nullptr)},
      {"another page of the bundle", {"main", "zep://localhost/js/x.html?y", true, "app_log", args}, value(nullptr)},
      {"another window", {"help", "zep://localhost/index.html", true, "app_log", args},
       error("Command app_log not allowed by ACL")},
      {"loopback http page", {"main", "http://127.0.0.1:8000/", true, "app_log", args},
       error("Command app_log not allowed by ACL")},
      {"scheme's http form on localhost", {"main", "http://zep.localhost/index.html", true, "app_log", args},
       error("Command app_log not allowed by ACL")},
      {"look-alike host", {"main", "zep://localhost.evil/index.html", true, "app_log", args},
       error("Command app_log not allowed by ACL")},
      {"file page", {"main", "file:///tmp/index.html", true, "app_log", args},
       error("Command app_log not allowed by ACL")},
      {"without the run key", {"main", "zep://localhost/index.html", false, "app_log", args},
       error("Command app_log not allowed by ACL")},
  };
  AppState state = fresh_state();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::internal::CaptureStderr();
    EXPECT_EQ(call_page(state, c.call), c.answer);
    testing::internal::GetCapturedStderr();
  }

  // A permitted name that the dispatcher has no row for.
  state.context.permissions.push_back({"frobnicate", {{"main", "zep://localhost/*"}}});
  EXPECT_EQ(call_from_app(state, "frobnicate", json::object()), error("Command frobnicate not found"));
}

TEST(Dispatch, PermissionTableGrantsEveryCommandInMainOnly) {
  const auto context = tressidor::build_app_context();
  const std::vector<std::string> commands = {"adapter_close", "adapter_open", "adapter_ports", "adapter_send",
                                             "api_request",   "app_log",      "bundle_apply",  "bundle_check",
                                             "bundle_info",   "open_url",     "save_text"};
  ASSERT_EQ(context.permissions.size(), commands.size());
  for (size_t i = 0; i < commands.size(); ++i) {
    EXPECT_EQ(context.permissions[i].command, commands[i]);
    EXPECT_TRUE(tressidor::call_permitted(context, "main", "zep://localhost/index.html", commands[i]));
    EXPECT_FALSE(tressidor::call_permitted(context, "mainx", "zep://localhost/index.html", commands[i]));
  }
  EXPECT_EQ(tressidor::grant_permission_name("adapter_ports"), "allow-adapter-ports");
  EXPECT_EQ(tressidor::forbid_permission_name("open_url"), "deny-open-url");
  EXPECT_EQ(context.config.content_security_policy,
            "default-src 'self'; script-src 'self'; style-src 'self'; img-src 'self' data:; font-src 'self'; "
            "connect-src ipc:");
  EXPECT_EQ(context.config.product_name, "Ferranox");
  EXPECT_EQ(context.config.version, "0.2.0");
  EXPECT_EQ(context.config.program_file_name, "tressidor-diagnostics");
}

TEST(Dispatch, ArgumentReadingByType) {
  using tressidor::ArgType;
  using tressidor::Command;
  using tressidor::Run;
  // A row shaped like adapter_open and adapter_send together.
  const Command row{"probe", Run::Inline,
                    {{"kind", ArgType::String}, {"baud", ArgType::U32, true}, {"timeoutMs", ArgType::U64, true}},
                    nullptr};
  struct Case {
    const char* name;
    json args;
    std::optional<std::string> error;
  };
  const std::vector<Case> cases = {
      {"all given", {{"kind", "serial"}, {"baud", 38400}, {"timeoutMs", 2500}}, std::nullopt},
      {"optionals absent", {{"kind", "serial"}}, std::nullopt},
      {"optionals null", {{"kind", "serial"}, {"baud", nullptr}, {"timeoutMs", nullptr}}, std::nullopt},
      {"largest 32-bit", {{"kind", "s"}, {"baud", 4294967295u}}, std::nullopt},
      {"largest 64-bit", {{"kind", "s"}, {"timeoutMs", 18446744073709551615ull}}, std::nullopt},
      {"missing required comes first", {{"baud", "x"}}, "command probe missing required key kind"},
      {"not an object", json::array(), "command probe missing required key kind"},
      {"32-bit overflow", {{"kind", "s"}, {"baud", 4294967296ull}},
       "invalid args `baud` for command `probe`: expected an unsigned 32-bit number, found the number 4294967296"},
      {"negative", {{"kind", "s"}, {"timeoutMs", -1}},
       "invalid args `timeoutMs` for command `probe`: expected an unsigned 64-bit number, found the number -1"},
      {"fractional", {{"kind", "s"}, {"timeoutMs", 1.5}},
       "invalid args `timeoutMs` for command `probe`: expected an unsigned 64-bit number, found the number 1.5"},
      {"text for a number", {{"kind", "s"}, {"baud", "38400"}},
       "invalid args `baud` for command `probe`: expected an unsigned 32-bit number, found a string"},
      {"first wrong one in table order", {{"kind", 1}, {"baud", "x"}},
       "invalid args `kind` for command `probe`: expected a string, found the number 1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(tressidor::read_args(row, c.args), c.error);
  }
}

TEST(Dispatch, TasksAnswerOnTheCallingContext) {
  using tressidor::Answer;
  using tressidor::Command;
  using tressidor::Run;
  AppState state = fresh_state();
  const auto caller = std::this_thread::get_id();
  static std::thread::id worker;
  static const Command ok_row{"ok_task", Run::Task, {{"n", tressidor::ArgType::U32}}, [](AppState&, const json& a) {
                                worker = std::this_thread::get_id();
                                return Answer::of(a.at("n").get<int>() * 2);
                              }};
  static const Command fail_row{"fail_task", Run::Task, {},
                                [](AppState&, const json&) -> Answer { throw std::runtime_error("disk on fire"); }};
  EXPECT_EQ(call_row(state, ok_row, {{"n", 21}}), value(42));
  EXPECT_NE(worker, caller);
  EXPECT_EQ(call_row(state, fail_row, json::object()), error("disk on fire"));
  EXPECT_EQ(call_row(state, ok_row, json::object()), error("command ok_task missing required key n"));

  // Two tasks at once both run: each waits until the other has started.
  static std::atomic<int> started{0};
  static const Command meet_row{"meet", Run::Task, {}, [](AppState&, const json&) {
                                  ++started;
                                  while (started.load() < 2) std::this_thread::yield();
                                  return Answer::of(true);
                                }};
  GMainContext* context = g_main_context_new();
  g_main_context_push_thread_default(context);
  int answered = 0;
  for (int i = 0; i < 2; ++i)
    tressidor::run_command(state, meet_row, json::object(), [&](Answer a) {
      EXPECT_EQ(std::this_thread::get_id(), caller);
      EXPECT_TRUE(a.ok);
      ++answered;
    });
  while (answered < 2) g_main_context_iteration(context, TRUE);
  g_main_context_pop_thread_default(context);
  g_main_context_unref(context);
}

// The opener is a script of the test's own, first on the search path, so no browser starts.
class OpenUrl : public testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() / ("open_url_test." + std::to_string(getpid()));
    std::filesystem::create_directories(dir_ / "bin");
    log_ = dir_ / "opened.log";
    std::ofstream(dir_ / "bin" / "xdg-open") << "#!/bin/sh\nprintf '%s|%s\\n' \"$#\" \"$1\" >> \"" << log_.string()
                                             << "\"\n";
    std::filesystem::permissions(dir_ / "bin" / "xdg-open", std::filesystem::perms::owner_all);
    old_path_ = getenv("PATH") ? getenv("PATH") : "";
    setenv("PATH", ((dir_ / "bin").string() + ":" + old_path_).c_str(), 1);
  }
  void TearDown() override {
    setenv("PATH", old_path_.c_str(), 1);
    std::filesystem::remove_all(dir_);
  }
  std::multiset<std::string> opened(size_t expected) {
    std::multiset<std::string> lines;
    for (int tries = 0; tries < 1000 && lines.size() < expected; ++tries) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      std::ifstream in(log_);
      lines.clear();
      for (std::string line; std::getline(in, line);) lines.insert(line);
    }
    return lines;
  }
  std::filesystem::path dir_, log_;
  std::string old_path_;
};

TEST_F(OpenUrl, AcceptsSecureAndLocalLinksOnly) {
  struct Case {
    const char* url;
    bool accepted;
  };
  const std::vector<Case> cases = {
      {"https://", true},
      {"https://example.com/privacy", true},
      {"https://example.com/?q=1;touch${IFS}x&y=`id`", true},
      {"http://localhost", true},
      {"http://localhost:3000/terms", true},
      {"http://localhost/", true},
      {"http://localhost?x", true},
      {"http://localhost#top", true},
      {"http://127.0.0.1:8080", true},
      {"http://127.0.0.1", true},
      {"HTTPS://example.com", false},
      {"http://example.com", false},
      {"http://localhost.evil.example", false},
      {"http://localhostx", false},
      {"http://127.0.0.10", false},
      {"http://127.0.0.2", false},
      {"http://[::1]/", false},
      // A user name that looks like the local host, and the real host after it.
      {"http://localhost:80@evil.example/", false},
      {"http://127.0.0.1@evil.example/", false},
      {"http://localhost\\@evil.example/", false},
      {"http://localhost@localhost/", false},
      {"http://localhost./", false},
      {"http://127.0.0.1.evil.example/", false},
      {"https:/", false},
      {"", false},
      {"file:///etc/passwd", false},
  };
  AppState state = fresh_state();
  std::multiset<std::string> expected;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    json got = call_from_app(state, "open_url", {{"url", c.url}});
    EXPECT_EQ(got, c.accepted ? value(nullptr) : error("Only secure links can be opened."));
    if (c.accepted) expected.insert(std::string("1|") + c.url);
  }
  // The opener got exactly the accepted links, each as its one argument.
  EXPECT_EQ(opened(expected.size()), expected);
}

TEST_F(OpenUrl, AnOpenerThatCannotStartIsReported) {
  std::filesystem::create_directories(dir_ / "empty");
  setenv("PATH", (dir_ / "empty").c_str(), 1);
  AppState state = fresh_state();
  json got = call_from_app(state, "open_url", {{"url", "https://example.com"}});
  ASSERT_TRUE(got.contains("error"));
  EXPECT_TRUE(got["error"].get<std::string>().starts_with("Couldn't open the browser: ")) << got.dump();
}

TEST(FirstCodePoints, CutsOnCodePointBoundaries) {
  EXPECT_EQ(tressidor::first_code_points("aéb", 2), "aé");
  EXPECT_EQ(tressidor::first_code_points("😀😀", 1), "😀");
  EXPECT_EQ(tressidor::first_code_points("", 5), "");
}

// The adapter rows, through the bridge's road to a pseudo-terminal adapter.
TEST(Dispatch, AdapterCommandsRunAsTasks) {
  tressidor::test::PtySimulator sim(tressidor::test::elm327_responder());
  AppState state = fresh_state();
  struct Case {
    const char* name;
    std::string cmd;
    json args;
    json answer;
  };
  const std::vector<Case> cases = {
      {"open without kind", "adapter_open", {{"target", sim.path()}}, error("command adapter_open missing required key kind")},
      {"baud as text", "adapter_open", {{"kind", "usb"}, {"target", sim.path()}, {"baud", "38400"}},
       error("invalid args `baud` for command `adapter_open`: expected an unsigned 32-bit number, found a string")},
      {"open at a given rate", "adapter_open", {{"kind", "usb"}, {"target", sim.path()}, {"baud", 38400}},
       value({{"baud", 38400}, {"ident", tressidor::test::Elm327::kIdent}})},
      {"negative time-out", "adapter_send", {{"cmd", "ATI"}, {"timeoutMs", -5}},
       error("invalid args `timeoutMs` for command `adapter_send`: expected an unsigned 64-bit number, found the number -5")},
      {"send with time-out null", "adapter_send", {{"cmd", "ATI"}, {"timeoutMs", nullptr}},
       value(std::string("ATI\r") + tressidor::test::Elm327::kIdent + "\r\r>")},
      {"close", "adapter_close", json::object(), value(nullptr)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(call_from_app(state, c.cmd, c.args), c.answer);
  }
}

// The time-out each adapter_send runs its exchange with, as the link reports it: the clamp of
// the command's argument reaches the exchange.
TEST(Dispatch, AdapterSendTimeOutReachesTheExchange) {
  tressidor::test::PtySimulator sim(tressidor::test::elm327_responder());
  AppState state = fresh_state();
  std::vector<long long> used;
  state.adapter.connection->on_exchange = [&](std::chrono::milliseconds t) { used.push_back(t.count()); };
  ASSERT_EQ(call_from_app(state, "adapter_open", {{"kind", "usb"}, {"target", sim.path()}, {"baud", 38400}}),
            value({{"baud", 38400}, {"ident", tressidor::test::Elm327::kIdent}}));
  struct Case {
    json args;
    long long ms;
  };
  const std::vector<Case> cases = {
      {{{"cmd", "ATI"}, {"timeoutMs", 0}}, 100},        {{{"cmd", "ATI"}, {"timeoutMs", 99999}}, 30000},
      {{{"cmd", "ATI"}}, 4000},                         {{{"cmd", "ATI"}, {"timeoutMs", nullptr}}, 4000},
      {{{"cmd", "ATI"}, {"timeoutMs", 2500}}, 2500},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.dump());
    used.clear();
    call_from_app(state, "adapter_send", c.args);  // 100 ms may pass before a busy machine answers
    EXPECT_EQ(used, std::vector<long long>{c.ms});
  }
}

// A Wi-Fi adapter left streaming in monitor mode holds the adapter lock for a bounded time:
// every later command through the dispatcher answers, the adapter's and the others. The stream
// is never taken for a later command's answer: the link ends instead.
TEST(Dispatch, EveryCommandAnswersBesideAnAdapterThatNeverGoesQuiet) {
  using tressidor::test::Script;
  tressidor::test::TcpSimulator sim([](const tressidor::test::Request& r) -> Script {
    if (r.command == "ATMA") return Script().stream("7E8 03 41 0D 00\r", std::chrono::milliseconds(1));
    return r.command.empty() ? Script(">") : Script("ELM327 v1.5\r\r>");
  });
  tressidor::test::HttpServer service([](const tressidor::test::HttpRequest&) {
    return tressidor::test::HttpReply{200, {}, "{}"};
  });
  tressidor::testing::TempDir home;
  std::filesystem::create_directories(home.path / "Downloads");
  const std::string old_home = getenv("HOME") ? getenv("HOME") : "";
  setenv("HOME", home.path.c_str(), 1);
  setenv("ZEP_API_BASE", service.base_url().c_str(), 1);

  AppState state = fresh_state();
  const json open = {{"kind", "wifi"}, {"target", sim.address()}};
  const json opened = value({{"baud", nullptr}, {"ident", "ELM327 v1.5"}});
  ASSERT_EQ(call_from_app(state, "adapter_open", open), opened);
  // A stream without a prompt is no answer.
  EXPECT_EQ(call_from_app(state, "adapter_send", {{"cmd", "ATMA"}, {"timeoutMs", 300}}),
            error(std::string(tressidor::adapter::errors::kPartialReply)));

  const json next = call_from_app(state, "adapter_send", {{"cmd", "ATI"}, {"timeoutMs", 300}});
  EXPECT_EQ(next, error(std::string(tressidor::adapter::errors::kWouldNotStop))) << "still streaming";
  EXPECT_EQ(call_from_app(state, "adapter_open", open), opened) << "a new connection, which does not stream";
  EXPECT_EQ(call_from_app(state, "adapter_close", json::object()), value(nullptr));
  EXPECT_EQ(call_from_app(state, "save_text", {{"name", "log.txt"}, {"contents", "x"}}),
            value((home.path / "Downloads" / "log.txt").string()));
  EXPECT_EQ(call_from_app(state, "api_request", {{"method", "GET"}, {"path", "/v1/me"}}),
            value({{"status", 200}, {"body", "{}"}}));

  unsetenv("ZEP_API_BASE");
  setenv("HOME", old_home.c_str(), 1);
}

// A page that has gone: its adapter link is closed when its web process died, and left open
// when it was only reloaded (the next page may go on with it).
TEST(Dispatch, APageThatDiedHasItsAdapterLinkClosed) {
  tressidor::test::PtySimulator sim(tressidor::test::elm327_responder());
  AppState state = fresh_state();
  const auto end = [&](bool died) {
    GMainContext* context = g_main_context_new();
    g_main_context_push_thread_default(context);
    std::optional<std::vector<std::string>> saved;
    tressidor::end_page(state, tressidor::open_saves_mark(), died, [&](std::vector<std::string> s) { saved = std::move(s); });
    while (!saved) g_main_context_iteration(context, TRUE);
    g_main_context_pop_thread_default(context);
    g_main_context_unref(context);
  };
  const json ati = value(std::string("ATI\r") + tressidor::test::Elm327::kIdent + "\r\r>");
  ASSERT_EQ(call_from_app(state, "adapter_open", {{"kind", "usb"}, {"target", sim.path()}, {"baud", 38400}}),
            value({{"baud", 38400}, {"ident", tressidor::test::Elm327::kIdent}}));
  end(false);
  EXPECT_EQ(call_from_app(state, "adapter_send", {{"cmd", "ATI"}}), ati) << "a reload keeps the link";
  end(true);
  EXPECT_EQ(call_from_app(state, "adapter_send", {{"cmd", "ATI"}}), error("Not connected to an adapter."));
}

// A page whose web process died is loaded again at once, even while an exchange it began holds
// the adapter lock for its whole time-out; its link is ended after, so no command that comes
// after the crash finds it, and a link opened once it has ended is the new page's own.
TEST(Dispatch, APageThatDiedIsLoadedAgainBeforeItsLinkIsClosed) {
  tressidor::test::PtySimulator sim(tressidor::test::elm327_responder());
  AppState state = fresh_state();
  const json open = {{"kind", "usb"}, {"target", sim.path()}, {"baud", 38400}};
  ASSERT_EQ(call_from_app(state, "adapter_open", open), value({{"baud", 38400}, {"ident", tressidor::test::Elm327::kIdent}}));
  auto& slot = *state.adapter.connection;
  std::promise<void> release, holding;
  auto exchange = std::async(std::launch::async, [&] {
    return tressidor::adapter::with_adapter_lock(slot, tressidor::adapter::errors::kBusy, [&](auto&) {
      holding.set_value();
      release.get_future().wait();
      return tressidor::Answer::of(nullptr);
    });
  });
  holding.get_future().wait();

  GMainContext* context = g_main_context_new();
  g_main_context_push_thread_default(context);
  std::optional<std::vector<std::string>> saved;
  tressidor::end_page(state, tressidor::open_saves_mark(), true, [&](std::vector<std::string> s) { saved = std::move(s); });
  // However long a loaded machine takes, the reload must not wait for the lock.
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!saved && std::chrono::steady_clock::now() < give_up) {
    if (!g_main_context_iteration(context, FALSE)) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  g_main_context_pop_thread_default(context);
  g_main_context_unref(context);
  EXPECT_TRUE(saved.has_value()) << "the page was loaded again while the exchange held the lock";

  auto later = std::async(std::launch::async, [&] { return call_from_app(state, "adapter_send", {{"cmd", "ATI"}}); });
  release.set_value();
  EXPECT_TRUE(exchange.get().ok);
  EXPECT_EQ(later.get(), error("Not connected to an adapter.")) << "a command after the crash finds no link";
  ASSERT_EQ(call_from_app(state, "adapter_open", open), value({{"baud", 38400}, {"ident", tressidor::test::Elm327::kIdent}}));
  // The page's end may reach the lock only now, after the new page's open.
  EXPECT_TRUE(tressidor::adapter::end_asked_link(slot).ok);
  EXPECT_EQ(call_from_app(state, "adapter_send", {{"cmd", "ATI"}}),
            value(std::string("ATI\r") + tressidor::test::Elm327::kIdent + "\r\r>"))
      << "the new link stays";
}
