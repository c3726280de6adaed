// elm-sim: a simulated ELM327 on a pseudo-terminal, for driving the real program by hand or
// from a test. Prints the tty's path as its first line, then answers until SIGINT or SIGTERM.
#include <signal.h>

#include <cstdio>

#include "elm327.h"
#include "elm_simulator.h"

int main() {
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  // Blocked before the simulator's thread starts, so only sigwait below takes them.
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

  tressidor::test::PtySimulator adapter(tressidor::test::elm327_responder());
  std::printf("%s\n", adapter.path().c_str());
  std::fflush(stdout);

  int sig = 0;
  sigwait(&stop_signals, &sig);
  return 0;
}
