#include "main/stderr_log.h"

#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <string>

namespace tressidor {

namespace {
std::mutex& stderr_lock() {
  static std::mutex lock;
  return lock;
}
}  // namespace

void write_stderr_line(std::string_view text) {
  std::string line(text);
  line += '\n';
  std::lock_guard<std::mutex> hold(stderr_lock());
  const char* p = line.data();
  size_t left = line.size();
  while (left > 0) {
    ssize_t n = ::write(STDERR_FILENO, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;  // nowhere to report a failing standard error
    }
    p += n;
    left -= static_cast<size_t>(n);
  }
}

void log_loader(std::string_view text) {
  std::string line = "[loader] ";
  line += text;
  write_stderr_line(line);
}

}  // namespace tressidor
