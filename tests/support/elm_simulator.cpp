#include "elm_simulator.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pty.h>
#include <sys/socket.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <map>
#include <stdexcept>

namespace tressidor::test {
namespace {

std::uint32_t no_rate(int) { return 0; }

std::uint32_t pty_rate(int fd) { return pty_slave_rate(fd); }

}  // namespace

Script& Script::send(std::string bytes) {
  steps_.push_back({Step::Kind::Send, std::move(bytes), {}});
  return *this;
}

Script& Script::wait(std::chrono::milliseconds delay) {
  steps_.push_back({Step::Kind::Wait, {}, delay});
  return *this;
}

Script& Script::busy(std::chrono::milliseconds delay) {
  steps_.push_back({Step::Kind::Busy, {}, delay});
  return *this;
}

Script& Script::hang_up() {
  steps_.push_back({Step::Kind::HangUp, {}, {}});
  return *this;
}

Script& Script::reset() {
  steps_.push_back({Step::Kind::Reset, {}, {}});
  return *this;
}

Script& Script::end_then_reset() {
  steps_.push_back({Step::Kind::EndThenReset, {}, {}});
  return *this;
}

Script& Script::stream(std::string bytes, std::chrono::milliseconds every) {
  steps_.push_back({Step::Kind::Stream, std::move(bytes), every});
  return *this;
}

Responder answer_always(std::string reply) {
  return [reply = std::move(reply)](const Request&) { return Script(reply); };
}

std::string plain_command(std::string_view command) {
  std::string out;
  for (char c : command)
    if (!std::isspace(static_cast<unsigned char>(c))) out += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return out;
}

struct AnswerModes::State {
  enum class Kind { Late, Split };
  struct Mode {
    Kind kind;
    std::chrono::milliseconds delay;
  };
  Responder inner;
  std::mutex mutex;
  std::map<std::string, Mode> next;  // by plain command; each is used once
};

AnswerModes::AnswerModes(Responder inner) : state_(std::make_shared<State>()) { state_->inner = std::move(inner); }

void AnswerModes::late(std::string command, std::chrono::milliseconds delay) {
  std::lock_guard lock(state_->mutex);
  state_->next[plain_command(command)] = {State::Kind::Late, delay};
}

void AnswerModes::split(std::string command, std::chrono::milliseconds delay) {
  std::lock_guard lock(state_->mutex);
  state_->next[plain_command(command)] = {State::Kind::Split, delay};
}

Responder AnswerModes::responder() const {
  return [state = state_](const Request& r) -> Script {
    Script answer = state->inner(r);
    std::optional<State::Mode> mode;
    {
      std::lock_guard lock(state->mutex);
      if (auto it = state->next.find(plain_command(r.command)); it != state->next.end()) {
        mode = it->second;
        state->next.erase(it);
      }
    }
    if (!mode) return answer;
    std::string bytes;
    for (const auto& step : answer.steps())
      if (step.kind == Script::Step::Kind::Send) bytes += step.bytes;
    if (mode->kind == State::Kind::Late) return Script().busy(mode->delay).send(bytes);
    // The first line ends at the first carriage return after the echo.
    const std::string echo = r.command + "\r";
    const std::size_t from = !r.repeat && bytes.starts_with(echo) ? echo.size() : 0;
    const std::size_t cr = bytes.find('\r', from);
    const std::size_t cut = cr == std::string::npos ? bytes.size() : cr + 1;
    return Script().send(bytes.substr(0, cut)).busy(mode->delay).send(bytes.substr(cut));
  };
}

ElmSimulator::ElmSimulator(Responder responder, Script greeting)
    : responder_(std::move(responder)), greeting_(std::move(greeting)) {
  if (::pipe2(stop_pipe_, O_CLOEXEC) != 0) throw std::runtime_error("pipe2 failed");
}

ElmSimulator::~ElmSimulator() {
  stop();
  ::close(stop_pipe_[0]);
  ::close(stop_pipe_[1]);
}

void ElmSimulator::set_responder(Responder responder) {
  std::lock_guard lock(mutex_);
  responder_ = std::move(responder);
}

void ElmSimulator::set_listener(std::function<void(const std::string&)> listener) {
  std::lock_guard lock(mutex_);
  listener_ = std::move(listener);
}


std::vector<std::string> ElmSimulator::commands() const {
  std::lock_guard lock(mutex_);
  return commands_;
}

std::vector<std::string> ElmSimulator::events() const {
  std::lock_guard lock(mutex_);
  return events_;
}

bool ElmSimulator::wait_for_commands(std::size_t count, std::chrono::milliseconds limit) const {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, limit, [&] { return commands_.size() >= count; });
}

bool ElmSimulator::wait_for_event(const std::string& event, std::chrono::milliseconds limit) const {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, limit, [&] { return std::find(events_.begin(), events_.end(), event) != events_.end(); });
}

void ElmSimulator::record(std::string event, bool is_command) {
  std::function<void(const std::string&)> listener;
  {
    std::lock_guard lock(mutex_);
    if (is_command) commands_.push_back(event.substr(5));
    events_.push_back(event);
    listener = listener_;
  }
  changed_.notify_all();
  if (listener) listener(event);
}

void ElmSimulator::start(std::function<void()> loop) { thread_ = std::thread(std::move(loop)); }

void ElmSimulator::stop() {
  if (!thread_.joinable()) return;
  const char byte = 1;
  [[maybe_unused]] auto n = ::write(stop_pipe_[1], &byte, 1);
  thread_.join();
}

bool ElmSimulator::pause(std::chrono::milliseconds delay) const {
  pollfd p{stop_pipe_[0], POLLIN, 0};
  return ::poll(&p, 1, static_cast<int>(delay.count())) == 0;
}

bool ElmSimulator::send_bytes(int fd, std::string_view bytes) const {
  while (!bytes.empty()) {
    pollfd fds[2] = {{fd, POLLOUT, 0}, {stop_pipe_[0], POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (fds[1].revents) return false;
    // A socket write never raises SIGPIPE in the test; a tty has no such signal.
    ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n < 0 && errno == ENOTSOCK) n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n <= 0) return false;  // the other side has gone; the test sees that from its end
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

ElmSimulator::Interrupted ElmSimulator::wait_for_byte(int fd, std::chrono::milliseconds delay,
                                                      std::string& inbox) const {
  if (!inbox.empty()) return Interrupted::Byte;
  const auto end = std::chrono::steady_clock::now() + delay;
  while (true) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
    if (left.count() <= 0) return Interrupted::No;
    pollfd fds[2] = {{fd, POLLIN, 0}, {stop_pipe_[0], POLLIN, 0}};
    const int rc = ::poll(fds, 2, static_cast<int>(left.count()));
    if (rc < 0 && errno == EINTR) continue;
    if (rc < 0) return Interrupted::Closed;
    if (rc == 0) return Interrupted::No;
    if (fds[1].revents) return Interrupted::Stopped;
    if (!(fds[0].revents & POLLIN)) return Interrupted::Closed;
    char buf[512];
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
    if (n <= 0) return Interrupted::Closed;
    inbox.append(buf, static_cast<std::size_t>(n));
    return Interrupted::Byte;
  }
}

std::optional<ElmSimulator::StreamEnd> ElmSimulator::run(int fd, const Script& script, std::string& inbox,
                                                         const std::string& command) {
  for (const auto& step : script.steps()) {
    switch (step.kind) {
      case Script::Step::Kind::Send:
        if (!send_bytes(fd, step.bytes)) return pause(std::chrono::milliseconds(0)) ? StreamEnd::Closed : StreamEnd::Stopped;
        break;
      case Script::Step::Kind::Wait:
        if (!pause(step.delay)) return StreamEnd::Stopped;
        break;
      case Script::Step::Kind::Busy:
        switch (wait_for_byte(fd, step.delay, inbox)) {
          case Interrupted::No: break;
          case Interrupted::Closed: return StreamEnd::Closed;
          case Interrupted::Stopped: return StreamEnd::Stopped;
          case Interrupted::Byte:
            inbox.erase(0, 1);  // the byte that stopped the answer is gone with it
            record("stopped " + command, false);
            if (!send_bytes(fd, "STOPPED\r\r>")) return pause(std::chrono::milliseconds(0)) ? StreamEnd::Closed : StreamEnd::Stopped;
            return std::nullopt;
        }
        break;
      case Script::Step::Kind::HangUp: return StreamEnd::HungUp;
      case Script::Step::Kind::EndThenReset:
      case Script::Step::Kind::Reset: {
        if (step.kind == Script::Step::Kind::EndThenReset) ::shutdown(fd, SHUT_WR);  // the orderly end first
        // No lingering: closing now sends a reset instead of an orderly end.
        const linger abort_on_close{1, 0};
        ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &abort_on_close, sizeof abort_on_close);
        return StreamEnd::Reset;
      }
      case Script::Step::Kind::Stream:
        while (true) {
          if (!send_bytes(fd, step.bytes)) return pause(std::chrono::milliseconds(0)) ? StreamEnd::Closed : StreamEnd::Stopped;
          if (!pause(step.delay)) return StreamEnd::Stopped;
        }
    }
  }
  return std::nullopt;
}

ElmSimulator::StreamEnd ElmSimulator::serve(int fd, std::uint32_t (*rate_of)(int)) {
  std::string inbox;  // bytes from the link not yet taken as a command
  if (auto end = run(fd, greeting_, inbox, "")) return *end;
  while (true) {
    // Every whole line that has arrived is a command, in order.
    for (auto cr = inbox.find('\r'); cr != std::string::npos; cr = inbox.find('\r')) {
      std::string line = inbox.substr(0, cr);
      inbox.erase(0, cr + 1);
      std::erase(line, '\n');  // an ELM327 ignores line feeds, so a lone one does nothing
      // Nothing but blanks before the carriage return: the last command runs again.
      const bool blank = plain_command(line).empty();
      const bool repeat = blank && !last_command_.empty();
      if (blank) line = repeat ? last_command_ : std::string();
      else last_command_ = line;
      const Request request{line, rate_of(fd), repeat};
      record("recv " + request.command, true);
      Responder responder;
      {
        std::lock_guard lock(mutex_);
        responder = responder_;
      }
      const auto end = run(fd, responder(request), inbox, request.command);
      if (end != StreamEnd::Stopped) record("done " + request.command, false);
      if (end) return *end;
    }
    pollfd fds[2] = {{fd, POLLIN, 0}, {stop_pipe_[0], POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return StreamEnd::Closed;
    }
    if (fds[1].revents) return StreamEnd::Stopped;
    if (!(fds[0].revents & POLLIN)) return StreamEnd::Closed;
    char buf[512];
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
    if (n <= 0) return StreamEnd::Closed;
    inbox.append(buf, static_cast<std::size_t>(n));
  }
}

PtySimulator::PtySimulator(Responder responder, Script greeting)
    : ElmSimulator(std::move(responder), std::move(greeting)) {
  char name[256] = {};
  if (::openpty(&master_, &slave_, name, nullptr, nullptr) != 0) throw std::runtime_error("openpty failed");
  ::fcntl(master_, F_SETFD, FD_CLOEXEC);
  // Writes wait in poll, never in write, so a full tty cannot keep the simulator from stopping.
  ::fcntl(master_, F_SETFL, ::fcntl(master_, F_GETFL) | O_NONBLOCK);
  ::fcntl(slave_, F_SETFD, FD_CLOEXEC);
  // Raw from the start, so nothing is echoed back before the link sets its own mode.
  termios raw{};
  ::tcgetattr(slave_, &raw);
  ::cfmakeraw(&raw);
  ::tcsetattr(slave_, TCSANOW, &raw);
  path_ = name;
  start([this] { loop(); });
}

PtySimulator::~PtySimulator() {
  stop();
  std::lock_guard lock(master_mutex_);
  if (master_ >= 0) ::close(master_);
  ::close(slave_);
}

void PtySimulator::unplug() {
  stop();
  std::lock_guard lock(master_mutex_);
  if (master_ >= 0) ::close(master_);
  master_ = -1;
}

void PtySimulator::suspend_output(bool suspended) { ::tcflow(slave_, suspended ? TCOOFF : TCOON); }

void PtySimulator::loop() {
  const StreamEnd end = serve(master_, pty_rate);
  if (end == StreamEnd::HungUp || end == StreamEnd::Reset) {
    std::lock_guard lock(master_mutex_);
    ::close(master_);
    master_ = -1;
  }
}

TcpSimulator::TcpSimulator(Responder responder, Script greeting)
    : ElmSimulator(std::move(responder), std::move(greeting)) {
  listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (listener_ < 0 || ::bind(listener_, reinterpret_cast<sockaddr*>(&addr), len) != 0 ||
      ::listen(listener_, 4) != 0 || ::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
    throw std::runtime_error("loopback listener failed");
  port_ = ntohs(addr.sin_port);
  start([this] { loop(); });
}

TcpSimulator::~TcpSimulator() {
  stop();
  ::close(listener_);
}

std::string TcpSimulator::address() const { return "127.0.0.1:" + std::to_string(port_); }

int TcpSimulator::connections() const { return connections_.load(); }

void TcpSimulator::loop() {
  while (true) {
    pollfd fds[2] = {{listener_, POLLIN, 0}, {stop_fd(), POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (fds[1].revents) return;
    const int client = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (client < 0) continue;
    ++connections_;
    // Each write goes out at once, as an adapter sends its bytes.
    const int one = 1;
    ::setsockopt(client, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    const StreamEnd end = serve(client, no_rate);
    ::close(client);
    record("closed", false);  // the connection is gone from this side now
    if (end == StreamEnd::Stopped) return;
  }
}

}  // namespace tressidor::test
