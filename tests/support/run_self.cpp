#include "run_self.h"

#include <sys/wait.h>

#include <cstdio>
#include <filesystem>

namespace tressidor::test {

InnerRun run_self(const std::string& wrapper, const std::string& filter, int tests) {
  const std::string self = std::filesystem::read_symlink("/proc/self/exe");
  const std::string cmd = wrapper + " '" + self + "' --gtest_filter='" + filter + "' 2>&1";
  InnerRun run;
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) return run;
  char buf[4096];
  while (size_t n = fread(buf, 1, sizeof buf, p)) run.output.append(buf, n);
  const int status = pclose(p);
  const std::string passed = "[  PASSED  ] " + std::to_string(tests) + (tests == 1 ? " test." : " tests.");
  run.passed = WIFEXITED(status) && WEXITSTATUS(status) == 0 && run.output.find(passed) != std::string::npos &&
               run.output.find("[  SKIPPED ]") == std::string::npos;
  return run;
}

}  // namespace tressidor::test
