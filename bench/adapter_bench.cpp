// adapter_send's round trip against a simulated adapter that answers at once, beside the raw
// round trip of the same bytes over the same pseudo-terminal: what the loader adds to an exchange.
#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "adapter/adapter_link.h"
#include "dispatch_call.h"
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

  // The page's road: the dispatcher, a blocking worker, and the answer back on a main loop.
  tressidor::AppState state;
  state.context = tressidor::build_app_context();
  adapter::Adapter& link = state.adapter;
  const auto opened = adapter::adapter_open(link, {{"kind", "usb"}, {"target", sim.path()}, {"baud", 38400}});
  if (raw < 0 || !opened.ok) {
    std::fprintf(stderr, "adapter_bench: could not set up the simulated adapter: %s\n", opened.error.c_str());
    return 1;
  }
  const json send_args = {{"cmd", kCommand}, {"timeoutMs", 2500}};

  const json expected = {{"value", kReply}};
  std::vector<double> raw_ms, link_ms, dispatch_ms;
  for (int i = 0; i < kWarmUp + kRounds; ++i) {
    // Alternate, so both see the same machine load.
    auto t0 = Clock::now();
    if (!raw_round_trip(raw)) return std::fprintf(stderr, "adapter_bench: raw round trip failed\n"), 1;
    auto t1 = Clock::now();
    const auto answer = adapter::adapter_send(link, send_args);
    auto t2 = Clock::now();
    if (!answer.ok || answer.value != kReply)
      return std::fprintf(stderr, "adapter_bench: adapter_send failed: %s\n", answer.error.c_str()), 1;
    const json dispatched = tressidor::test::call_from_app(state, "adapter_send", send_args);
    auto t3 = Clock::now();
    if (dispatched != expected)
      return std::fprintf(stderr, "adapter_bench: adapter_send through the dispatcher: %s\n", dispatched.dump().c_str()), 1;
    if (i < kWarmUp) continue;
    raw_ms.push_back(std::chrono::duration<double, std::milli>(t1 - t0).count());
    link_ms.push_back(std::chrono::duration<double, std::milli>(t2 - t1).count());
    dispatch_ms.push_back(std::chrono::duration<double, std::milli>(t3 - t2).count());
  }
  ::close(raw);

  const double r = median_ms(raw_ms), l = median_ms(link_ms), d = median_ms(dispatch_ms);
  std::printf("adapter round trip over a pty, %d rounds each, through adapter_send\n", kRounds);
  std::printf("  raw bytes      median %.3f ms\n", r);
  std::printf("  adapter_send   median %.3f ms\n", l);
  std::printf("  added          %.3f ms (ratio %.2f)\n", l - r, l / r);
  std::printf("  dispatcher     median %.3f ms (the page's road: table, blocking worker, main loop)\n", d);
  std::printf("  added          %.3f ms (ratio %.2f)\n", d - r, d / r);
  return 0;
}
