#pragma once
// Runs this test program again inside a wrapper (umockdev-run, xvfb-run, ...), for tests that
// need a test bed around the process, and says how the inner run went.
#include <string>
#include <vector>

namespace tressidor::test {

struct InnerRun {
  bool passed = false;  // exited 0 with every selected test passed, none skipped
  std::string output;   // its standard output and error
};

// `wrapper` comes before this program on the command line (a shell text, so quote paths in it);
// `filter` selects the inner tests; `tests` is how many of them must pass.
InnerRun run_self(const std::string& wrapper, const std::string& filter, int tests);

// This test program started again beside the caller, as a second process (another copy of the
// program, say): it runs the tests that `filter` selects, with `env` ("NAME=value" texts) added
// to its environment. Its standard input is a pipe that stays open until close_input(), so an
// inner test can keep running until the outer one lets it go by reading its input to the end.
class SelfProcess {
 public:
  SelfProcess(const std::string& filter, const std::vector<std::string>& env);
  ~SelfProcess();  // a process that was not finished is killed
  SelfProcess(const SelfProcess&) = delete;
  SelfProcess& operator=(const SelfProcess&) = delete;

  // Reads its output until a line holding `text` has come; false when it ends first.
  bool wait_for_line(const std::string& text);
  void close_input();
  // Closes its input, waits for it to end and says how it went.
  InnerRun finish(int tests);
  int pid() const { return pid_; }

 private:
  bool read_more();
  int pid_ = -1;
  int input_ = -1;
  int output_fd_ = -1;
  std::string output_;
};

}  // namespace tressidor::test
