#include "run_self.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>

extern char** environ;

namespace tressidor::test {

namespace {

std::string self_path() { return std::filesystem::read_symlink("/proc/self/exe"); }

bool inner_passed(int status, const std::string& output, int tests) {
  const std::string passed = "[  PASSED  ] " + std::to_string(tests) + (tests == 1 ? " test." : " tests.");
  return WIFEXITED(status) && WEXITSTATUS(status) == 0 && output.find(passed) != std::string::npos &&
         output.find("[  SKIPPED ]") == std::string::npos;
}

}  // namespace

InnerRun run_self(const std::string& wrapper, const std::string& filter, int tests) {
  const std::string cmd = wrapper + " '" + self_path() + "' --gtest_filter='" + filter + "' 2>&1";
  InnerRun run;
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) return run;
  char buf[4096];
  while (size_t n = fread(buf, 1, sizeof buf, p)) run.output.append(buf, n);
  const int status = pclose(p);
  run.passed = inner_passed(status, run.output, tests);
  return run;
}

SelfProcess::SelfProcess(const std::string& filter, const std::vector<std::string>& env) {
  int in[2], out[2];
  if (::pipe2(in, O_CLOEXEC) != 0) return;
  if (::pipe2(out, O_CLOEXEC) != 0) {
    ::close(in[0]);
    ::close(in[1]);
    return;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in[0], 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_adddup2(&actions, out[1], 2);
  const std::string self = self_path();
  const std::string filter_arg = "--gtest_filter=" + filter;
  char* argv[] = {const_cast<char*>(self.c_str()), const_cast<char*>(filter_arg.c_str()), nullptr};
  std::vector<char*> envp;
  for (char** e = environ; *e; ++e) envp.push_back(*e);
  for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);
  pid_t pid = -1;
  if (posix_spawn(&pid, self.c_str(), &actions, nullptr, argv, envp.data()) == 0) pid_ = pid;
  posix_spawn_file_actions_destroy(&actions);
  ::close(in[0]);
  ::close(out[1]);
  input_ = in[1];
  output_fd_ = out[0];
}

SelfProcess::~SelfProcess() {
  close_input();
  if (pid_ > 0) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  if (output_fd_ >= 0) ::close(output_fd_);
}

// Appends what it has written next to the output; false once it has closed its end.
bool SelfProcess::read_more() {
  char buf[4096];
  for (;;) {
    const ssize_t n = output_fd_ < 0 ? 0 : ::read(output_fd_, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    output_.append(buf, static_cast<size_t>(n));
    return true;
  }
}

bool SelfProcess::wait_for_line(const std::string& text) {
  do {
    const size_t at = output_.find(text);
    if (at != std::string::npos && output_.find('\n', at) != std::string::npos) return true;
  } while (read_more());
  return false;
}

void SelfProcess::close_input() {
  if (input_ >= 0) ::close(input_);
  input_ = -1;
}

InnerRun SelfProcess::finish(int tests) {
  close_input();
  while (read_more()) {
  }
  InnerRun run;
  run.output = output_;
  int status = 0;
  if (pid_ > 0 && ::waitpid(pid_, &status, 0) == pid_) run.passed = inner_passed(status, output_, tests);
  pid_ = -1;
  return run;
}

}  // namespace tressidor::test
