// adapter_send's round trip through the command dispatcher, against a simulated adapter that
// answers at once, beside the raw round trip of the same bytes over the same pseudo-terminal:
// what the loader adds to an exchange. The link called directly is shown between the two.
#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include <glib.h>

#include <optional>

#include "adapter/adapter_link.h"
#include "main/dispatch.h"
#include "elm_simulator.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr int kWarmUp = 100;
constexpr int kRounds = 2000;
const std::string kCommand = "010C";
const std::string kReply = "7E8 04 41 0C 0F A0 AA AA AA\r\r>";

double median_ms(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// Writes the command line and reads until the prompt, with nothing of the loader in between.
bool raw_round_trip(int fd) {
  const std::string line = kCommand + "\r";
  if (::write(fd, line.data(), line.size()) != static_cast<ssize_t>(line.size())) return false;
  std::string got;
  char buf[512];
  while (got.find('>') == std::string::npos) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 1000) <= 0) return false;
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) return false;
    got.append(buf, static_cast<std::size_t>(n));
  }
  return true;
}

// One call as the page bridge hands it over from the built-in page: the permission check, the
// dispatcher, the task on the blocking pool, and the answer back on this thread's main context
// (one context for the whole run, as in the program).
tressidor::Answer dispatched(tressidor::AppState& state, GMainContext* context, const tressidor::json& args) {
  std::optional<tressidor::Answer> got;
  const tressidor::PageCall call{"main", "zep://localhost/index.html", true, "adapter_send", args};
  tressidor::handle_page_call(state, call, [&got](tressidor::Answer a) { got = std::move(a); });
  while (!got) g_main_context_iteration(context, TRUE);
  return std::move(*got);
}

}  // namespace

int main() {
  using tressidor::json;
  namespace adapter = tressidor::adapter;
  tressidor::test::PtySimulator sim([](const tressidor::test::Request& r) -> tressidor::test::Script {
    if (r.command.empty()) return ">";
    if (r.command == "ATI") return "ELM327 v1.5\r\r>";
    return kReply;
  });

  // The raw side opens first: the link's exclusive claim would keep a later open out.
  const int raw = ::open(sim.path().c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
  termios t{};
  ::tcgetattr(raw, &t);
  ::cfmakeraw(&t);
  ::tcsetattr(raw, TCSANOW, &t);

  GMainContext* context = g_main_context_new();
  g_main_context_push_thread_default(context);
  tressidor::AppState state;
  state.context = tressidor::build_app_context();
  adapter::Adapter& link = state.adapter;
  const auto opened = adapter::adapter_open(link, {{"kind", "usb"}, {"target", sim.path()}, {"baud", 38400}});
  if (raw < 0 || !opened.ok) {
    std::fprintf(stderr, "adapter_bench: could not set up the simulated adapter: %s\n", opened.error.c_str());
    return 1;
  }
  const json send_args = {{"cmd", kCommand}, {"timeoutMs", 2500}};

  std::vector<double> raw_ms, link_ms, dispatch_ms;
  auto ms = [](Clock::time_point a, Clock::time_point b) { return std::chrono::duration<double, std::milli>(b - a).count(); };
  for (int i = 0; i < kWarmUp + kRounds; ++i) {
    // Interleaved, so all three see the same machine load.
    const auto t0 = Clock::now();
    if (!raw_round_trip(raw)) return std::fprintf(stderr, "adapter_bench: raw round trip failed\n"), 1;
    const auto t1 = Clock::now();
    const auto direct = adapter::adapter_send(link, send_args);
    const auto t2 = Clock::now();
    const auto routed = dispatched(state, context, send_args);
    const auto t3 = Clock::now();
    for (const auto* answer : {&direct, &routed})
      if (!answer->ok || answer->value != kReply)
        return std::fprintf(stderr, "adapter_bench: adapter_send failed: %s\n", answer->error.c_str()), 1;
    if (i < kWarmUp) continue;
    raw_ms.push_back(ms(t0, t1));
    link_ms.push_back(ms(t1, t2));
    dispatch_ms.push_back(ms(t2, t3));
  }
  ::close(raw);

  const double r = median_ms(raw_ms), l = median_ms(link_ms), d = median_ms(dispatch_ms);
  std::printf("adapter round trip over a pty, %d rounds each, simulator answering at once\n", kRounds);
  std::printf("  raw bytes                      median %.3f ms\n", r);
  std::printf("  adapter link alone             median %.3f ms\n", l);
  std::printf("  adapter_send via the bridge    median %.3f ms\n", d);
  std::printf("  loader adds %.3f ms (ratio %.2f)\n", d - r, d / r);
  g_main_context_pop_thread_default(context);
  g_main_context_unref(context);
  return 0;
}
