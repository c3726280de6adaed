// The adapter link against simulated adapters: a pseudo-terminal for serial ports and a
// loopback TCP port for Wi-Fi adapters.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <memory>
#include <optional>
#include <regex>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "adapter/adapter_errors.h"
#include "adapter/adapter_link.h"
#include "dispatch_call.h"
#include "elm327.h"
#include "elm_simulator.h"
#include "main/app_config.h"
#include "main/builtin_assets.h"

using namespace std::chrono_literals;
using tressidor::Answer;
using tressidor::json;
using tressidor::adapter::Adapter;
namespace errors = tressidor::adapter::errors;
namespace adapter = tressidor::adapter;
using tressidor::test::ElmSimulator;
using tressidor::test::PtySimulator;
using tressidor::test::Request;
using tressidor::test::Responder;
using tressidor::test::Script;
using tressidor::test::TcpSimulator;

namespace {

const std::string kIdentReply = "ELM327 v1.5\r\r>";

// A long text stands as its start, its size and a hash, so a failure message stays readable.
std::string brief(std::string text) {
  if (text.size() <= 200) return text;
  return text.substr(0, 40) + "... (" + std::to_string(text.size()) + " bytes, hash " +
         std::to_string(std::hash<std::string>{}(text)) + ")";
}

// An answer as one comparable text: the JSON value, or "error: " and the sentence.
std::string outcome(const Answer& a) { return brief(a.ok ? a.value.dump() : "error: " + a.error); }
std::string value(const json& v) { return brief(v.dump()); }
std::string error(std::string_view sentence) { return brief("error: " + std::string(sentence)); }

json open_args(std::string kind, std::string target, std::optional<std::uint32_t> baud = std::nullopt) {
  json args = {{"kind", std::move(kind)}, {"target", std::move(target)}};
  if (baud) args["baud"] = *baud;
  return args;
}

Answer send(Adapter& a, std::string cmd, std::optional<std::uint64_t> timeout_ms = std::nullopt) {
  json args = {{"cmd", std::move(cmd)}};
  args["timeoutMs"] = timeout_ms ? json(*timeout_ms) : json(nullptr);
  return adapter::adapter_send(a, args);
}

// Answers ATI and the empty command like an ELM327, and every other command from `table`
// (silence for a command it does not hold).
Responder table_responder(std::map<std::string, Script> table) {
  return [table = std::move(table)](const Request& r) -> Script {
    if (r.command.empty()) return Script(">");
    if (r.command == "ATI") return Script(kIdentReply);
    const auto it = table.find(r.command);
    return it == table.end() ? Script() : it->second;
  };
}

// One simulated adapter of either kind, and how to open a link to it.
struct Transport {
  std::string name;
  std::function<std::unique_ptr<ElmSimulator>(Responder, Script greeting)> make;
  std::function<json(const ElmSimulator&)> args;
};

const Transport kSerial = {
    "serial", [](Responder r, Script g) { return std::make_unique<PtySimulator>(std::move(r), std::move(g)); },
    [](const ElmSimulator& s) { return open_args("usb", static_cast<const PtySimulator&>(s).path(), 38400); }};
const Transport kWifi = {
    "wifi", [](Responder r, Script g) { return std::make_unique<TcpSimulator>(std::move(r), std::move(g)); },
    [](const ElmSimulator& s) { return open_args("wifi", static_cast<const TcpSimulator&>(s).address()); }};

const std::vector<Transport>& transports() {
  static const std::vector<Transport> all = {kSerial, kWifi};
  return all;
}

// Waits until the link's side holds `bytes` unread bytes (what the simulator wrote has arrived).
bool link_has_waiting(Adapter& a, std::size_t bytes) {
  const int fd = std::visit([](auto& l) { return l.fd.get(); }, *a.connection->link);
  for (int i = 0; i < 10'000; ++i) {
    int waiting = 0;
    if (::ioctl(fd, FIONREAD, &waiting) == 0 && static_cast<std::size_t>(waiting) >= bytes) return true;
    std::this_thread::sleep_for(1ms);
  }
  return false;
}


std::string opened(std::optional<std::uint32_t> baud, std::string ident) {
  return value({{"baud", baud ? json(*baud) : json(nullptr)}, {"ident", std::move(ident)}});
}

}  // namespace

TEST(AdapterLink, ExchangeTable) {
  struct Case {
    std::string name, cmd;
    Script script;
    std::uint64_t timeout_ms;
    std::string expected;
  } cases[] = {
      {"prompt inside a chunk keeps the whole chunk", "P1", Script("41 0C 0F A0\r\r>tail"), 1000,
       value("41 0C 0F A0\r\r>tail")},
      {"chunks are joined up to the prompt", "P2",
       Script().send("41 0C").wait(30ms).send(" 0F").wait(30ms).send(" A0\r\r>"), 1000, value("41 0C 0F A0\r\r>")},
      {"NUL bytes are removed", "P3", Script(std::string("41\0 00\0\r>", 9)), 1000, value("41 00\r>")},
      {"invalid UTF-8 becomes U+FFFD", "P4", Script("A\xFF" "B\r>"), 1000, value("A\xEF\xBF\xBD" "B\r>")},
      // Bytes without the prompt by the time-out are no answer, whatever they hold: the rest is
      // still to come (or its prompt was lost), so the next command first stops the adapter.
      {"a cut reply without its prompt", "P5", Script("SEARCHING..."), 200, error(errors::kPartialReply)},
      {"a late prompt", "P7", Script().send("41 0C 0F A0\r\r").busy(60s).send(">"), 300,
       error(errors::kPartialReply)},
      {"the first frame of three", "P8",
       Script().send("7E8 10 14 49 02 01 56 46 31\r").busy(60s).send("7E8 21 4D 41 ...\r\r>"), 300,
       error(errors::kPartialReply)},
      {"silence is no reply", "P6", Script(), 150, error(errors::kNoReply)},
      // A lone carriage return: the adapter runs its last command again (the ATI after each case).
      {"the empty command repeats the last command", "", Script(">"), 1000, value(kIdentReply)},
      {"a command of 64 characters is sent", std::string(64, 'A'), Script("?\r\r>"), 1000, value("?\r\r>")},
      // Both end at their prompt, the one over the cap too.
      {"a reply of 64 KiB is taken whole", "BIG", Script(std::string(65535, 'A') + ">"), 30000,
       value(std::string(65535, 'A') + ">")},
      {"one byte more is dropped up to its prompt", "HUGE", Script(std::string(65536, 'A') + ">"), 30000,
       error(errors::kReplyTooLong)},
  };
  for (const auto& t : transports()) {
    std::map<std::string, Script> table;
    for (const auto& c : cases)
      if (!c.cmd.empty()) table[c.cmd] = c.script;
    auto sim = t.make(table_responder(table), {});
    Adapter a;
    ASSERT_EQ(outcome(adapter::adapter_open(a, t.args(*sim))),
              opened(t.name == "wifi" ? std::nullopt : std::optional<std::uint32_t>(38400), "ELM327 v1.5"))
        << t.name;
    for (const auto& c : cases) {
      EXPECT_EQ(outcome(send(a, c.cmd, c.timeout_ms)), c.expected) << t.name << ": " << c.name;
      // Whatever happened, the link is still there for the next command.
      EXPECT_EQ(outcome(send(a, "ATI", 1000)), value(kIdentReply)) << t.name << ": after " << c.name;
    }
  }
}

TEST(AdapterLink, StaleBytesAreNotTakenForTheNextReply) {
  // "LATE" answers after its exchange has given up; "STRAY" sends more after its prompt.
  const std::map<std::string, Script> table = {
      {"LATE", Script().wait(250ms).send("LATE\r\r>")},
      {"STRAY", Script().send("A\r>").wait(20ms).send("JUNK\r\r>")},
  };
  for (const auto& t : transports()) {
    auto sim = t.make(table_responder(table), {});
    Adapter a;
    ASSERT_TRUE(adapter::adapter_open(a, t.args(*sim)).ok) << t.name;
    EXPECT_EQ(outcome(send(a, "LATE", 100)), error(errors::kNoReply)) << t.name;
    ASSERT_TRUE(sim->wait_for_event("done LATE"));
    ASSERT_TRUE(link_has_waiting(a, std::strlen("LATE\r\r>"))) << t.name;
    EXPECT_EQ(outcome(send(a, "ATI", 1000)), value(kIdentReply)) << t.name << " after a late reply";

    EXPECT_EQ(outcome(send(a, "STRAY", 1000)), value("A\r>")) << t.name;
    ASSERT_TRUE(sim->wait_for_event("done STRAY"));
    ASSERT_TRUE(link_has_waiting(a, std::strlen("JUNK\r\r>"))) << t.name;
    EXPECT_EQ(outcome(send(a, "ATI", 1000)), value(kIdentReply)) << t.name << " after stray bytes";
  }
}

TEST(AdapterLink, RateProbe) {
  // Answers like an adapter only at `rate`, silent at every other; -1 answers every probe with "?".
  auto only_at = [](long rate) -> Responder {
    return [rate](const Request& r) -> Script {
      if (rate < 0) return Script("?\r\r>");
      if (r.baud != static_cast<std::uint32_t>(rate)) return Script();
      return r.command.empty() ? Script(">") : Script("ATI\r" + kIdentReply);
    };
  };
  struct Case {
    std::string name;
    long answers_at;
    json args;  // the target is filled in
    std::string expected;
    std::vector<std::uint32_t> probed;  // the rates ATI was sent at, in order
  } cases[] = {
      {"the default rates in turn until one answers", 115200, open_args("usb", ""), opened(115200, "ELM327 v1.5"),
       {38400, 115200}},
      {"a given rate that no table lists", 250000, open_args("bluetooth", "", 250000), opened(250000, "ELM327 v1.5"),
       {250000}},
      {"a given rate gets no other try", 115200, open_args("serial", "", 9600),
       error(errors::fill(errors::kNoAnswer, errors::kNoReply)), {9600}},
      {"a question mark at each of the five rates", -1, open_args("usb", ""),
       error(errors::fill(errors::kNoAnswer, errors::fill(errors::kUnexpectedReply, "?\r\r>"))),
       {38400, 115200, 9600, 230400, 500000}},
  };
  for (auto& c : cases) {
    std::vector<std::uint32_t> probed;
    Responder inner = only_at(c.answers_at);
    PtySimulator sim([&probed, inner](const Request& r) {
      if (r.command == "ATI") probed.push_back(r.baud);
      return inner(r);
    });
    Adapter a;
    c.args["target"] = sim.path();
    const Answer got = adapter::adapter_open(a, c.args);
    EXPECT_EQ(outcome(got), c.expected) << c.name;
    EXPECT_EQ(probed, c.probed) << c.name;
    if (!got.ok) {
      EXPECT_EQ(outcome(send(a, "ATI")), error(errors::kNotConnected)) << c.name;
    }
  }
}

TEST(AdapterLink, TargetsThatAreNoAdapterPort) {
  const auto dir = std::filesystem::temp_directory_path() / ("adapter-link-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  const auto file = dir / "ttyUSB0";
  std::ofstream(file) << "keep";
  struct Case {
    json args;
    std::string expected;
  } cases[] = {
      {open_args("usb", file.string()), error(errors::kNotATerminal)},
      {open_args("usb", dir.string()), error(errors::kNotATerminal)},
      {open_args("usb", "/dev/null"), error(errors::kNotATerminal)},
      {open_args("usb", "/dev/tty"), error(errors::kNotATerminal)},
      {open_args("usb", "/dev/ptmx"), error(errors::kNotATerminal)},
      {open_args("usb", (dir / "missing").string()), error(errors::fill(errors::kCouldNotOpen, "No such file or directory"))},
      {open_args("usb", ""), error(errors::fill(errors::kCouldNotOpen, "No such file or directory"))},
      // Only the exact kind "wifi" is a Wi-Fi link; anything else names a device.
      {open_args("WiFi", "127.0.0.1:35000"), error(errors::fill(errors::kCouldNotOpen, "No such file or directory"))},
      {open_args("wifi", "127.0.0.1:port"), error(errors::kWifiAddressInvalid)},
      {open_args("wifi", "127.0.0.1:99999"), error(errors::kWifiAddressInvalid)},
      {open_args("wifi", ":35000"), error(errors::kWifiAddressInvalid)},
  };
  Adapter a;
  for (const auto& c : cases) EXPECT_EQ(outcome(adapter::adapter_open(a, c.args)), c.expected) << c.args.dump();
  std::ifstream in(file);
  std::string contents((std::istreambuf_iterator<char>(in)), {});
  EXPECT_EQ(contents, "keep") << "nothing may be written to a target that is not a tty";
  std::filesystem::remove_all(dir);
}

TEST(AdapterLink, WifiAdapterThatIsNotReachableOrNotAnAdapter) {
  Adapter a;
  int port;
  {
    TcpSimulator gone(tressidor::test::elm327_responder());
    port = gone.port();
  }  // nobody listens there any more
  EXPECT_EQ(outcome(adapter::adapter_open(a, open_args("wifi", "127.0.0.1:" + std::to_string(port)))),
            error(errors::kWifiUnreachable));

  TcpSimulator web_server(tressidor::test::answer_always("HTTP/1.1 400 Bad Request\r\n\r\n"));
  EXPECT_EQ(outcome(adapter::adapter_open(a, open_args("wifi", " " + web_server.address() + " "))),
            error(errors::kNotAnAdapter));
  EXPECT_EQ(outcome(send(a, "ATI")), error(errors::kNotConnected));

  TcpSimulator mute(tressidor::test::answer_always(""));
  EXPECT_EQ(outcome(adapter::adapter_open(a, open_args("wifi", mute.address()))), error(errors::kNoReply));
}

TEST(AdapterLink, PortInUseByAnotherProgram) {
  PtySimulator sim(tressidor::test::elm327_responder());
  Adapter first, second;
  ASSERT_TRUE(adapter::adapter_open(first, open_args("usb", sim.path())).ok);
  const auto seen = sim.commands().size();
  EXPECT_EQ(outcome(adapter::adapter_open(second, open_args("usb", sim.path()))), error(errors::kInUse));
  EXPECT_EQ(sim.commands().size(), seen) << "no rate is tried on a port in use";
  EXPECT_EQ(outcome(send(first, "ATI")), value("ATI\rELM327 v1.5\r\r>"));

  // Another program's advisory lock alone is enough.
  ASSERT_TRUE(adapter::adapter_close(first).ok);
  const int other = ::open(sim.path().c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
  ASSERT_GE(other, 0);
  ASSERT_EQ(::flock(other, LOCK_EX | LOCK_NB), 0);
  EXPECT_EQ(outcome(adapter::adapter_open(second, open_args("usb", sim.path()))), error(errors::kInUse));
  ::close(other);
  EXPECT_TRUE(adapter::adapter_open(second, open_args("usb", sim.path())).ok);
}

// An adapter that has gone ends the link with a sentence the page reads as lost; the program
// lives (a write to a socket whose peer has gone raises no signal), and a new open works again.
TEST(AdapterLink, LostAdapterEndsTheLink) {
  struct Case {
    std::string name;
    const Transport& transport;
    Script script;  // the answer to 0100
    // What happens before 0100 is sent (the adapter is pulled out, the peer goes, ...).
    std::function<void(ElmSimulator&, Adapter&)> before;
    std::string expected;
  };
  const auto nothing = [](ElmSimulator&, Adapter&) {};
  // The adapter answers `how` and goes, and has gone before the next command.
  const auto idle_end = [](std::string how) {
    return [how](ElmSimulator& sim, Adapter& a) {
      EXPECT_EQ(outcome(send(a, how)), value("OK\r>"));
      ASSERT_TRUE(sim.wait_for_event("closed"));
    };
  };
  const std::vector<Case> cases = {
      {"serial: unplugged while idle", kSerial, Script("41 00 BE 3E B8 11\r\r>"),
       [](ElmSimulator& sim, Adapter&) { static_cast<PtySimulator&>(sim).unplug(); }, error(errors::kUnplugged)},
      {"serial: pulled out in the middle of an exchange", kSerial, Script().send("SEARCHING...").hang_up(), nothing,
       error(errors::kUnplugged)},
      {"wifi: the peer closes instead of answering", kWifi, Script().hang_up(), nothing, error(errors::kPeerClosed)},
      {"wifi: the peer resets in the middle of an exchange", kWifi, Script().send("SEARCHING...").reset(), nothing,
       error(errors::kUnplugged)},
      // Between exchanges the peer goes one of these ways, after its answer to `how`: a clean
      // close (FIN) is a closed connection, whatever the system says of the write after it (a
      // reset follows a clean close when the peer's system drops the connection, or in answer
      // to that write); a reset (RST) alone is as good as unplugged.
      {"wifi: the peer closed cleanly while idle", kWifi, Script(), idle_end("QUIT"), error(errors::kPeerClosed)},
      {"wifi: the peer closed cleanly while idle, then its system reset the connection", kWifi, Script(),
       idle_end("QUIT-RESET"), error(errors::kPeerClosed)},
      {"wifi: the peer reset while idle, so the next write meets a broken pipe", kWifi, Script(), idle_end("BYE"),
       error(errors::kUnplugged)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto sim = c.transport.make(table_responder({{"0100", c.script},
                                                  {"QUIT", Script("OK\r>").hang_up()},
                                                  {"QUIT-RESET", Script("OK\r>").end_then_reset()},
                                                  {"BYE", Script("OK\r>").reset()}}), {});
    Adapter a;
    ASSERT_TRUE(adapter::adapter_open(a, c.transport.args(*sim)).ok);
    c.before(*sim, a);
    EXPECT_EQ(outcome(send(a, "0100", 5000)), c.expected);
    EXPECT_EQ(outcome(send(a, "0100")), error(errors::kNotConnected));
    if (&c.transport == &kWifi) {
      // A new open connects again.
      EXPECT_EQ(outcome(adapter::adapter_open(a, c.transport.args(*sim))), opened(std::nullopt, "ELM327 v1.5"));
      EXPECT_EQ(static_cast<TcpSimulator&>(*sim).connections(), 2);
    }
  }
}

// The page tells a lost adapter from a passing problem by these sentences: a send that fails
// with one of its list of sentences on which the loader keeps the link pauses, any other ends
// the connection; a failure that no send made is read by its words. So they are pinned here as
// text and read with the page's own list and words, taken from the page the program carries: a
// reworded sentence, or a changed list, fails here, not in a car.
TEST(AdapterLink, SentencesThePageReadsAsLostOrPassing) {
  const auto page = tressidor::builtin_asset("js/native.js");
  ASSERT_TRUE(page.has_value());
  std::smatch words;
  ASSERT_TRUE(std::regex_search(*page, words, std::regex(R"(const LOST = /([^/]+)/i;)")))
      << "the page's list of words for a lost adapter";
  const std::regex lost(words[1].str(), std::regex::icase);
  std::smatch list;
  ASSERT_TRUE(std::regex_search(*page, list, std::regex(R"(export const LINK_KEPT = \[([^\]]*)\];)")))
      << "the page's list of send failures on which the link stays";
  std::vector<std::string> kept;
  const std::string items = list[1].str();
  const std::regex quoted(R"('([^']*)')");
  for (auto it = std::sregex_iterator(items.begin(), items.end(), quoted); it != std::sregex_iterator(); ++it)
    kept.push_back((*it)[1].str());
  struct Case {
    std::string_view sentence;
    const char* text;
    bool lost;  // by its words, as the loader's answer to any later command or an open
    bool kept;  // the loader keeps its link after a send that failed with it
  } cases[] = {
      {errors::kNotConnected, "Not connected to an adapter.", true, false},
      {errors::kPeerClosed, "The adapter closed the connection.", true, false},
      {errors::kUnplugged, "That adapter has been unplugged.", true, false},
      {errors::kWaitFailed, "I/O error", false, false},
      {errors::kNoReply, "No reply from the adapter.", false, true},
      {errors::kPartialReply, "Only part of the answer came before the time ran out, so it was not used. Try again.",
       false, true},
      {errors::kWriteTimedOut, "Operation timed out", false, true},
      {errors::kReplyTooLong,
       "The adapter sent far more than any reply holds (over 64 KiB), so the reply was dropped. If this keeps "
       "happening, restart the adapter.",
       false, true},
      {errors::kBusy, "The adapter is busy.", false, true},
      {errors::kBusyShort, "busy", false, false},
      {errors::kWouldNotStop,
       "The adapter kept sending an earlier answer and didn't stop when told to, so the link to it was ended. "
       "Connect again.",
       false, false},
      {errors::kTooSlow,
       "The adapter answered too slowly: it echoed the identification request but sent no answer in time. "
       "Wait a moment and connect again.",
       false, false},
      {errors::kInvalidCommand, "Invalid adapter command.", false, true},
  };
  std::size_t kept_cases = 0;
  for (const auto& c : cases) {
    EXPECT_EQ(c.sentence, c.text);
    EXPECT_EQ(std::regex_search(c.text, lost), c.lost) << c.text;
    EXPECT_EQ(std::find(kept.begin(), kept.end(), c.text) != kept.end(), c.kept) << c.text;
    kept_cases += c.kept;
  }
  EXPECT_EQ(kept.size(), kept_cases) << "the page keeps the link on a sentence the loader does not";
}

TEST(AdapterLink, OpenCloseAndTheLinkLifecycle) {
  PtySimulator sim(tressidor::test::elm327_responder());
  Adapter a;
  EXPECT_EQ(outcome(adapter::adapter_close(a)), value(nullptr));
  EXPECT_EQ(outcome(send(a, "ATI")), error(errors::kNotConnected));
  auto exclusive = [&] {
    const int fd = ::open(sim.path().c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    int on = -1;
    ::ioctl(fd, TIOCGEXCL, &on);
    ::close(fd);
    return on;
  };
  ASSERT_TRUE(adapter::adapter_open(a, open_args("usb", sim.path())).ok);
  EXPECT_EQ(exclusive(), 1);
  EXPECT_EQ(outcome(adapter::adapter_close(a)), value(nullptr));
  EXPECT_EQ(exclusive(), 0) << "closing gives up the exclusive mode, which outlives the fd on a shared tty";
  EXPECT_EQ(outcome(send(a, "ATI")), error(errors::kNotConnected));

  // A new open ends the old link first, even when the new one then fails.
  ASSERT_TRUE(adapter::adapter_open(a, open_args("usb", sim.path())).ok);
  EXPECT_FALSE(adapter::adapter_open(a, open_args("usb", "/nonexistent/tty")).ok);
  EXPECT_EQ(outcome(send(a, "ATI")), error(errors::kNotConnected));
  Adapter other;
  EXPECT_TRUE(adapter::adapter_open(other, open_args("usb", sim.path())).ok) << "the old link let go of the port";
}

TEST(AdapterLink, DescriptorsAreClosedOnExec) {
  auto cloexec_of_links_to = [](auto matches) {
    std::vector<bool> flags;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
      std::error_code ec;
      const auto target = std::filesystem::read_symlink(entry.path(), ec).string();
      if (ec || !matches(target)) continue;
      const int fd = std::stoi(entry.path().filename().string());
      flags.push_back((::fcntl(fd, F_GETFD) & FD_CLOEXEC) != 0);
    }
    return flags;
  };
  PtySimulator pty(tressidor::test::elm327_responder());
  TcpSimulator tcp(tressidor::test::elm327_responder());
  Adapter serial_link, wifi_link;
  ASSERT_TRUE(adapter::adapter_open(serial_link, open_args("usb", pty.path())).ok);
  ASSERT_TRUE(adapter::adapter_open(wifi_link, open_args("wifi", tcp.address())).ok);
  const auto tty = cloexec_of_links_to([&](const std::string& t) { return t == pty.path(); });
  const auto sockets = cloexec_of_links_to([](const std::string& t) { return t.rfind("socket:", 0) == 0; });
  EXPECT_GE(tty.size(), 2u);  // the simulator's own end and the link's
  EXPECT_GE(sockets.size(), 3u);
  for (bool f : tty) EXPECT_TRUE(f);
  for (bool f : sockets) EXPECT_TRUE(f);
}

TEST(AdapterLink, OperationsRunOneAtATime) {
  PtySimulator sim(table_responder({{"SLOW", Script().wait(300ms).send("SLOW\r>")}, {"FAST", Script("FAST\r>")}}));
  Adapter a;
  ASSERT_TRUE(adapter::adapter_open(a, open_args("usb", sim.path(), 38400)).ok);
  auto slow = std::async(std::launch::async, [&] { return send(a, "SLOW"); });
  ASSERT_TRUE(sim.wait_for_commands(2));
  auto fast = std::async(std::launch::async, [&] { return send(a, "FAST"); });
  EXPECT_EQ(outcome(slow.get()), value("SLOW\r>"));
  EXPECT_EQ(outcome(fast.get()), value("FAST\r>"));
  ASSERT_TRUE(sim.wait_for_event("done FAST"));  // the simulator notes it just after the reply went out
  std::vector<std::string> events;
  for (const auto& e : sim.events())
    if (e.find("SLOW") != std::string::npos || e.find("FAST") != std::string::npos) events.push_back(e);
  EXPECT_EQ(events, (std::vector<std::string>{"recv SLOW", "done SLOW", "recv FAST", "done FAST"}));
}

TEST(AdapterLink, SendWaitsForAnOpenInProgress) {
  PtySimulator sim([](const Request& r) -> Script {
    if (r.command == "ATI") return Script().wait(300ms).send(kIdentReply);
    return r.command.empty() ? Script(">") : Script("OK\r\r>");
  });
  Adapter a;
  auto open = std::async(std::launch::async, [&] { return adapter::adapter_open(a, open_args("usb", sim.path(), 38400)); });
  ASSERT_TRUE(sim.wait_for_commands(1));  // the open is probing now, holding the lock
  EXPECT_EQ(outcome(send(a, "ATE0")), value("OK\r\r>")) << "the send waited for the link";
  EXPECT_TRUE(open.get().ok);
}

TEST(AdapterLink, CommandCheckComesBeforeTheLock) {
  Adapter a;
  std::promise<void> release;
  std::promise<void> holding;
  auto holder = std::async(std::launch::async, [&] {
    return adapter::with_adapter_lock(*a.connection, errors::kBusy, [&](auto&) {
      holding.set_value();
      release.get_future().wait();
      return Answer::of(nullptr);
    });
  });
  holding.get_future().wait();
  for (std::string cmd : {std::string(65, 'A'), std::string("AT\tZ"), std::string("ATZ\n"), std::string("\xC3\xA9")})
    EXPECT_EQ(outcome(send(a, cmd)), error(errors::kInvalidCommand)) << cmd;
  release.set_value();
  EXPECT_TRUE(holder.get().ok);
}

TEST(AdapterLink, BrokenLockAnswersBusy) {
  PtySimulator sim(tressidor::test::elm327_responder());
  Adapter a;
  ASSERT_TRUE(adapter::adapter_open(a, open_args("usb", sim.path())).ok);
  EXPECT_THROW(adapter::with_adapter_lock(*a.connection, errors::kBusy,
                                          [](auto&) -> Answer { throw std::runtime_error("failed under the lock"); }),
               std::runtime_error);
  EXPECT_EQ(outcome(adapter::adapter_open(a, open_args("usb", sim.path()))), error(errors::kBusy));
  EXPECT_EQ(outcome(send(a, "ATI")), error(errors::kBusy));
  EXPECT_EQ(outcome(adapter::adapter_close(a)), error(errors::kBusyShort));
  EXPECT_TRUE(a.connection->link.has_value()) << "the link stays as it was";
  EXPECT_EQ(outcome(send(a, std::string(65, 'A'))), error(errors::kInvalidCommand));
}

// An adapter that never goes quiet holds the adapter lock for a bounded time: the drain before
// each exchange and the wait for a stopped adapter's prompt have time limits of their own, so
// every later command answers. As the stream goes on even after the stop, nothing is written to
// it: the link ends with the sentence for that. A stream with no prompt in it is never an answer.
TEST(AdapterLink, AdapterThatNeverGoesQuiet) {
  const std::string line = "7E8 03 41 0D 00\r";
  const std::string flood(16384, 'A');
  struct Case {
    std::string name;
    Script greeting;            // from the moment the link is there
    Script atma;                // what the adapter does after ATMA
    std::string open_failure;   // what the first open answers on Wi-Fi; empty: it opens
    std::string monitor;        // what ATMA answers
    bool wifi_only = false;     // a pty flushes what came before the open, a prompt too
  } cases[] = {
      {"a byte every 30 ms after ATMA", Script(), Script().stream("7", 30ms), "", error(errors::kPartialReply)},
      {"monitor lines after ATMA", Script(), Script().stream(line, 1ms), "", error(errors::kPartialReply)},
      {"a flood after ATMA", Script(), Script().stream(flood, 1ms), "", error(errors::kReplyTooLong)},
      // The stop's wait ends at once, the flood goes on: the probe is never written.
      {"a flood from connect", Script().stream(flood, 1ms), Script(), error(errors::kWouldNotStop), ""},
      // The opening's stop ends its wait at the prompt, not when the link goes quiet (it never
      // does), and the probe's reply is the flood.
      {"a flood from connect after a prompt", Script().send(">").stream(flood, 1ms), Script(),
       error(errors::kReplyTooLong), "", true},
  };
  for (const auto& t : transports()) {
    for (const auto& c : cases) {
      if (c.wifi_only && t.name != "wifi") continue;
      SCOPED_TRACE(t.name + ": " + c.name);
      auto sim = t.make(table_responder({{"ATMA", c.atma}}), c.greeting);
      Adapter a;
      const Answer first = adapter::adapter_open(a, t.args(*sim));
      if (c.open_failure.empty()) {
        EXPECT_EQ(outcome(first),
                  opened(t.name == "wifi" ? std::nullopt : std::optional<std::uint32_t>(38400), "ELM327 v1.5"));
        EXPECT_EQ(outcome(send(a, "ATMA", 300)), c.monitor);
      } else {
        // The serial open names the failure at its one rate.
        const std::string failure = c.open_failure.substr(std::string("error: ").size());
        EXPECT_EQ(outcome(first), t.name == "wifi" ? c.open_failure : error(errors::fill(errors::kNoAnswer, failure)));
      }
      // The adapter is still streaming: the next command stops it, and the stream is never
      // taken for its answer.
      const Answer next = send(a, "ATI", 500);
      if (!first.ok) EXPECT_EQ(outcome(next), error(errors::kNotConnected));
      else EXPECT_EQ(outcome(next), error(errors::kWouldNotStop));
      EXPECT_EQ(outcome(send(a, "ATI", 500)), error(errors::kNotConnected));
      EXPECT_EQ(outcome(adapter::adapter_close(a)), value(nullptr));
      const Answer again = adapter::adapter_open(a, t.args(*sim));
      EXPECT_TRUE(again.ok || again.error.starts_with("The adapter didn't answer.") ||
                  again.error == errors::kReplyTooLong || again.error == errors::kWouldNotStop)
          << outcome(again);
      EXPECT_EQ(outcome(adapter::adapter_close(a)), value(nullptr));
    }
  }
}

// A serial write that cannot start within its 50 ms is of the time-out kind: the page pauses, and
// the link stays for the next command.
TEST(AdapterLink, SerialWriteThatCannotStartInTime) {
  PtySimulator sim(tressidor::test::elm327_responder());
  Adapter a;
  ASSERT_TRUE(adapter::adapter_open(a, open_args("usb", sim.path(), 38400)).ok);
  sim.suspend_output(true);
  EXPECT_EQ(outcome(send(a, "ATI", 1000)), error(errors::kWriteTimedOut));
  sim.suspend_output(false);
  EXPECT_EQ(outcome(send(a, "ATI", 1000)), value("ATI\rELM327 v1.5\r\r>")) << "a time-out keeps the link";
}

namespace {

// A car's own answers (echo off, headers off, as the page sets the adapter up), each to its own
// request, with the time-out the page gives that request.
struct CarAnswer {
  std::string reply;
  std::uint64_t page_timeout_ms;
};
const std::map<std::string, CarAnswer> kCar = {
    {"0101", {"41 01 82 07 A1 00\r\r>", 3000}},  // the warning-light read
    {"0131", {"41 31 00 32\r\r>", 2500}},
    {"03", {"43 02 01 33 04 20\r\r>", 5000}},  // the code reads
    {"07", {"47 01 03 00\r\r>", 5000}},
    {"0A", {"4A 00\r\r>", 5000}},
    {"04", {"44\r\r>", 8000}},  // the clear
    {"010C", {"41 0C 0F A0\r\r>", 2500}},  // a live read
};

tressidor::AppState dispatcher_state() {
  tressidor::AppState state;
  state.context = tressidor::build_app_context();
  return state;
}

json through_dispatcher(tressidor::AppState& state, const std::string& cmd, std::uint64_t timeout_ms) {
  return tressidor::test::call_from_app(state, "adapter_send", {{"cmd", cmd}, {"timeoutMs", timeout_ms}});
}

json sent_value(const std::string& reply) { return json{{"value", reply}}; }
json sent_error(std::string_view sentence) { return json{{"error", std::string(sentence)}}; }

// The simulator's events for commands other than the opening's, in order.
std::vector<std::string> request_events(const ElmSimulator& sim) {
  std::vector<std::string> out;
  for (const auto& e : sim.events())
    if (e != "closed" && !e.ends_with(" ATI") && e != "recv " && e != "done ") out.push_back(e);
  return out;
}

}  // namespace

// An answer that comes after its request's time-out, or only in part by then, is never taken
// for the next request's: the late request is "No reply" or the cut one's sentence, and every
// later one gets its own answer. The next command first stops the adapter (answered with
// "STOPPED" by one that stops on any byte as a real ELM327 does; an adapter that does not stop
// sends its late answer within the stop's wait), and no command is written while the adapter is
// still answering.
TEST(AdapterLink, LateAnswersThroughTheDispatcher) {
  struct Case {
    std::string name;
    std::string late;  // answered late once, then on time
    std::function<Script(std::chrono::milliseconds timeout, const std::string& reply)> script;
    std::string_view answer;  // the late request's sentence
    bool stopped;             // the adapter was still busy with it when the next command came
    bool may_come_in_time = false;  // so close to the time-out that a loaded machine may see it in time
  };
  const auto just_past = [](std::chrono::milliseconds t, const std::string& reply) {
    return Script().busy(t + 400ms).send(reply);
  };
  // The gearbox's line at once (its P0700), the engine's and the prompt past the time-out.
  const auto two_computers = [](std::chrono::milliseconds t, const std::string& engine) {
    return Script().send("43 01 07 00\r").busy(t + 400ms).send(engine);
  };
  const std::vector<Case> cases = {
      {"a status read just past its time-out", "0101", just_past, errors::kNoReply, true},
      {"a code read just past its time-out", "03", just_past, errors::kNoReply, true},
      {"a clear just past its time-out", "04", just_past, errors::kNoReply, true},
      {"a live read just past its time-out", "010C", just_past, errors::kNoReply, true},
      {"a live read far past its time-out", "010C",
       [](std::chrono::milliseconds t, const std::string& reply) { return Script().busy(t * 4).send(reply); },
       errors::kNoReply, true},
      // Not stopped, its answer comes within the stop's wait.
      {"a live read at its time-out, from an adapter that never stops", "010C",
       [](std::chrono::milliseconds t, const std::string& reply) { return Script().wait(t + 50ms).send(reply); },
       errors::kNoReply, false, true},
      {"two computers' code reads, the second past the time-out", "03", two_computers, errors::kPartialReply, true},
      {"a live read whose prompt comes past its time-out", "010C",
       [](std::chrono::milliseconds t, const std::string& reply) {
         return Script().send(reply.substr(0, reply.size() - 1)).busy(t + 400ms).send(">");
       },
       errors::kPartialReply, true},
  };
  const std::vector<std::string> after = {"04", "0131", "03", "07", "0A", "0101", "010C"};
  // Each case waits out real time-outs, so all of them run at once, each with its own adapter.
  std::vector<std::future<void>> running;
  for (const auto& t : transports()) {
    for (const auto& c : cases) {
      running.push_back(std::async(std::launch::async, [&t, &c, &after] {
        const std::string label = t.name + ": " + c.name;
        auto late_once = std::make_shared<bool>(true);
        auto sim = t.make(
            [&c, late_once](const Request& r) -> Script {
              if (r.command.empty()) return Script(">");
              if (r.command == "ATI") return Script(kIdentReply);
              const auto it = kCar.find(r.command);
              if (it == kCar.end()) return Script("?\r\r>");
              if (r.command == c.late && *late_once) {
                *late_once = false;
                return c.script(std::chrono::milliseconds(it->second.page_timeout_ms), it->second.reply);
              }
              return Script(it->second.reply);
            },
            {});
        tressidor::AppState state = dispatcher_state();
        ASSERT_TRUE(tressidor::test::call_from_app(state, "adapter_open", t.args(*sim)).contains("value")) << label;
        const json late = through_dispatcher(state, c.late, kCar.at(c.late).page_timeout_ms);
        if (!(c.may_come_in_time && late == sent_value(kCar.at(c.late).reply))) {
          EXPECT_EQ(late, sent_error(c.answer)) << label << ": the late read is no answer";
        }
        std::vector<std::string> expected_events = {"recv " + c.late};
        if (c.stopped) expected_events.push_back("stopped " + c.late);
        expected_events.push_back("done " + c.late);
        for (const auto& cmd : after) {
          EXPECT_EQ(through_dispatcher(state, cmd, kCar.at(cmd).page_timeout_ms), sent_value(kCar.at(cmd).reply))
              << label << ": " << cmd << " gets its own answer";
          expected_events.push_back("recv " + cmd);
          expected_events.push_back("done " + cmd);
        }
        // A last command the car does not know, after which every earlier one has been noted.
        EXPECT_EQ(through_dispatcher(state, "ATRV", 1000), sent_value("?\r\r>")) << label;
        expected_events.push_back("recv ATRV");
        ASSERT_TRUE(sim->wait_for_event("done ATRV"));
        auto seen = request_events(*sim);
        std::erase(seen, "done ATRV");
        EXPECT_EQ(seen, expected_events) << label;
      }));
    }
  }
  for (auto& r : running) r.get();
}

// A clear of the fault codes reaches the car once, whatever the timing of its answer: the stop
// before the next command is a byte that an idle adapter ignores, where a lone carriage return
// would make an adapter that had gone idle run the clear again (as the simulators do, like a
// real ELM327).
TEST(AdapterLink, AClearReachesTheCarOnce) {
  constexpr std::uint64_t kClearTimeoutMs = 1500;
  const std::string cleared = kCar.at("04").reply;
  struct Case {
    std::string name;
    Script clear;
    std::optional<std::string_view> answer;  // the clear's sentence; none: it is answered
  };
  const std::vector<Case> cases = {
      {"answered just before its time-out", Script().wait(std::chrono::milliseconds(kClearTimeoutMs) - 700ms).send(cleared),
       std::nullopt},
      {"answered just past its time-out", Script().busy(std::chrono::milliseconds(kClearTimeoutMs) + 300ms).send(cleared),
       errors::kNoReply},
      {"answered just past its time-out by an adapter that does not stop",
       Script().wait(std::chrono::milliseconds(kClearTimeoutMs) + 100ms).send(cleared), errors::kNoReply},
      // The adapter has gone idle: nothing more will come, and it would run a lone carriage
      // return as the clear again.
      {"its prompt lost", Script(cleared.substr(0, cleared.size() - 1)), errors::kPartialReply},
  };
  const std::vector<std::string> after = {"0101", "03", "010C"};
  std::vector<std::future<void>> running;
  for (const auto& t : transports()) {
    for (const auto& c : cases) {
      running.push_back(std::async(std::launch::async, [&t, &c, &after, &cleared] {
        const std::string label = t.name + ": a clear " + c.name;
        auto sim = t.make(table_responder({{"04", c.clear},
                                           {"0101", Script(kCar.at("0101").reply)},
                                           {"03", Script(kCar.at("03").reply)},
                                           {"010C", Script(kCar.at("010C").reply)},
                                           {"ATRV", Script("12.6V\r\r>")}}),
                          {});
        tressidor::AppState state = dispatcher_state();
        ASSERT_TRUE(tressidor::test::call_from_app(state, "adapter_open", t.args(*sim)).contains("value")) << label;
        const json clear = through_dispatcher(state, "04", kClearTimeoutMs);
        // Answered in time on a loaded machine or not, the clear is sent once.
        if (c.answer) {
          EXPECT_EQ(clear, sent_error(*c.answer)) << label;
        } else {
          EXPECT_TRUE(clear == sent_value(cleared) || clear == sent_error(errors::kNoReply)) << label << clear;
        }
        for (const auto& cmd : after)
          EXPECT_EQ(through_dispatcher(state, cmd, kCar.at(cmd).page_timeout_ms), sent_value(kCar.at(cmd).reply))
              << label << ": " << cmd;
        EXPECT_EQ(through_dispatcher(state, "ATRV", 1000), sent_value("12.6V\r\r>")) << label;
        ASSERT_TRUE(sim->wait_for_event("done ATRV"));
        const auto commands = sim->commands();
        EXPECT_EQ(std::count(commands.begin(), commands.end(), "04"), 1) << label;
      }));
    }
  }
  for (auto& r : running) r.get();
}

// No path of the link makes an idle adapter run its last command again: the opening's first
// stop, an open that replaces a link, and a close are no lone carriage return. The adapter's
// last command is a clear, left by an earlier run of the program or by the link being replaced.
TEST(AdapterLink, OpeningAndClosingNeverRepeatTheLastCommand) {
  for (const auto& t : transports()) {
    SCOPED_TRACE(t.name);
    auto sim = t.make(table_responder({{"04", Script(kCar.at("04").reply)}}), {});
    {
      Adapter earlier_run;
      ASSERT_TRUE(adapter::adapter_open(earlier_run, t.args(*sim)).ok);
      EXPECT_EQ(outcome(send(earlier_run, "04", 1000)), value(kCar.at("04").reply));
      EXPECT_EQ(outcome(adapter::adapter_close(earlier_run)), value(nullptr));
    }
    Adapter a;
    EXPECT_TRUE(adapter::adapter_open(a, t.args(*sim)).ok) << "an open after the clear";
    EXPECT_EQ(outcome(send(a, "04", 1000)), value(kCar.at("04").reply));
    EXPECT_TRUE(adapter::adapter_open(a, t.args(*sim)).ok) << "an open that replaces the link";
    EXPECT_EQ(outcome(send(a, "04", 1000)), value(kCar.at("04").reply));
    EXPECT_EQ(outcome(adapter::adapter_close(a)), value(nullptr));
    EXPECT_TRUE(adapter::adapter_open(a, t.args(*sim)).ok) << "an open after a close";
    EXPECT_EQ(outcome(send(a, "ATI", 1000)), value(kIdentReply));
    ASSERT_TRUE(sim->wait_for_event("done ATI"));
    const auto commands = sim->commands();
    EXPECT_EQ(std::count(commands.begin(), commands.end(), "04"), 3) << "one for each clear sent";
    EXPECT_EQ(std::count(commands.begin(), commands.end(), ""), 0) << "no lone carriage return";
  }
}

// An adapter that goes on sending after a time-out and ignores the stop is not written to: the
// next send fails with a sentence of its own and the link ends (the page reads it as lost).
TEST(AdapterLink, LateAnswerThatNeverEnds) {
  for (const auto& t : transports()) {
    SCOPED_TRACE(t.name);
    auto sim = t.make(table_responder({{"0100", Script().send("SEARCHING...\r").stream("7E8 03 41 0D 00\r", 30ms)}}), {});
    tressidor::AppState state = dispatcher_state();
    ASSERT_TRUE(tressidor::test::call_from_app(state, "adapter_open", t.args(*sim)).contains("value"));
    EXPECT_EQ(through_dispatcher(state, "0100", 500), sent_error(errors::kPartialReply));
    EXPECT_EQ(through_dispatcher(state, "0101", 500), sent_error(errors::kWouldNotStop));
    EXPECT_EQ(through_dispatcher(state, "0101", 500), sent_error(errors::kNotConnected));
    const auto commands = sim->commands();
    EXPECT_EQ(std::count(commands.begin(), commands.end(), "0101"), 0) << "nothing was written after the stop";
  }
}

// The opening's probes: a slow adapter that echoes the probe and answers after the probe's time
// is called slow, not "not an adapter", and opens once it has caught up; an adapter still busy
// with an answer when the link opens is stopped first, so the probe gets the probe's own answer.
TEST(AdapterLink, SlowAdapterAtTheOpening) {
  for (const auto& t : transports()) {
    SCOPED_TRACE(t.name);
    const auto probe_time = t.name == "wifi" ? 2000ms : 1500ms;
    auto slow_once = std::make_shared<bool>(true);
    auto sim = t.make(
        [slow_once, probe_time](const Request& r) -> Script {
          if (r.command.empty()) return Script(">");
          if (r.command == "ATI" && *slow_once) {
            *slow_once = false;
            return Script().send("ATI\r").wait(probe_time + 500ms).send(kIdentReply);
          }
          return Script("ATI\r" + kIdentReply);
        },
        {});
    Adapter a;
    EXPECT_EQ(outcome(adapter::adapter_open(a, t.args(*sim))), error(errors::kTooSlow));
    EXPECT_EQ(outcome(send(a, "ATI")), error(errors::kNotConnected));
    ASSERT_TRUE(sim->wait_for_event("done ATI"));
    EXPECT_EQ(outcome(adapter::adapter_open(a, t.args(*sim))),
              opened(t.name == "wifi" ? std::nullopt : std::optional<std::uint32_t>(38400), "ELM327 v1.5"))
        << "the same adapter, once it has caught up";
  }
  for (const auto& t : transports()) {
    SCOPED_TRACE(t.name + ": an answer under way at the opening");
    auto sim = t.make(table_responder({}), Script().busy(60s).send("41 0C 0F A0\r\r>"));
    Adapter a;
    EXPECT_EQ(outcome(adapter::adapter_open(a, t.args(*sim))),
              opened(t.name == "wifi" ? std::nullopt : std::optional<std::uint32_t>(38400), "ELM327 v1.5"));
    EXPECT_EQ(outcome(send(a, "ATI", 1000)), value(kIdentReply));
    EXPECT_TRUE(sim->wait_for_event("stopped ")) << "the opening stopped it";
  }
}

// A close after a time-out waits for no answer and writes nothing: the adapter is left busy with
// it, and the next open's first stop ends it, so that open's probe gets the probe's own answer.
TEST(AdapterLink, CloseAfterATimeOutWaitsForNoAnswer) {
  for (const auto& t : transports()) {
    SCOPED_TRACE(t.name);
    auto sim = t.make(table_responder({{"010C", Script().busy(60s).send(kCar.at("010C").reply)}}), {});
    Adapter a;
    ASSERT_TRUE(adapter::adapter_open(a, t.args(*sim)).ok);
    EXPECT_EQ(outcome(send(a, "010C", 300)), error(errors::kNoReply));
    EXPECT_EQ(outcome(adapter::adapter_close(a)), value(nullptr));
    const auto events = sim->events();
    EXPECT_EQ(std::count(events.begin(), events.end(), "stopped 010C"), 0) << "the close wrote nothing";
    EXPECT_EQ(outcome(adapter::adapter_open(a, t.args(*sim))),
              opened(t.name == "wifi" ? std::nullopt : std::optional<std::uint32_t>(38400), "ELM327 v1.5"));
    EXPECT_EQ(outcome(send(a, "ATI", 1000)), value(kIdentReply));
  }
}
