#pragma once
// Runs this test program again inside a wrapper (umockdev-run, xvfb-run, ...), for tests that
// need a test bed around the process, and says how the inner run went.
#include <string>

namespace tressidor::test {

struct InnerRun {
  bool passed = false;  // exited 0 with every selected test passed, none skipped
  std::string output;   // its standard output and error
};

// `wrapper` comes before this program on the command line (a shell text, so quote paths in it);
// `filter` selects the inner tests; `tests` is how many of them must pass.
InnerRun run_self(const std::string& wrapper, const std::string& filter, int tests);

}  // namespace tressidor::test
