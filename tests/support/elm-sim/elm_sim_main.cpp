// elm-sim: a simulated ELM327, for driving the real program by hand or from a test. On a
// pseudo-terminal (prints the tty's path as its first line) or, with --tcp, on a loopback TCP
// port (prints "127.0.0.1:PORT"); then answers until SIGINT or SIGTERM.
//   --events   prints each event as a line of its own after the first ("recv ATI", "done ATI",
//              "stopped ATI", "closed"), for a test to wait on
//   standard input, one line each: "late CMD MS" or "split CMD MS" makes the next answer to CMD
//   come late or split (see AnswerModes); "ok" is printed once the line has been taken.
#include <signal.h>

#include <chrono>
#include <cstdio>
#include <iostream>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>

#include "elm327.h"
#include "elm_simulator.h"

namespace {

std::mutex out_mutex;

void print_line(const std::string& line) {
  std::lock_guard lock(out_mutex);
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  bool tcp = false, events = false;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--tcp") tcp = true;
    else if (arg == "--events") events = true;
    else {
      std::fprintf(stderr, "elm-sim: unknown option %s\n", argv[i]);
      return 2;
    }
  }

  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  // Blocked before the simulator's thread starts, so only sigwait below takes them.
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

  tressidor::test::AnswerModes modes(tressidor::test::elm327_responder());
  std::unique_ptr<tressidor::test::ElmSimulator> adapter;
  if (tcp) {
    auto sim = std::make_unique<tressidor::test::TcpSimulator>(modes.responder());
    print_line(sim->address());
    adapter = std::move(sim);
  } else {
    auto sim = std::make_unique<tressidor::test::PtySimulator>(modes.responder());
    print_line(sim->path());
    adapter = std::move(sim);
  }
  if (events) adapter->set_listener(print_line);

  std::thread([&modes] {
    std::string line;
    while (std::getline(std::cin, line)) {
      std::istringstream words(line);
      std::string how, command;
      long ms = -1;
      words >> how >> command >> ms;
      if (ms < 0 || (how != "late" && how != "split")) {
        print_line("? " + line);
        continue;
      }
      if (how == "late") modes.late(command, std::chrono::milliseconds(ms));
      else modes.split(command, std::chrono::milliseconds(ms));
      print_line("ok");
    }
  }).detach();

  int sig = 0;
  sigwait(&stop_signals, &sig);
  return 0;
}
