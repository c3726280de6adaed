#include "adapter/adapter_connection.h"

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "adapter/adapter_errors.h"
#include "adapter/adapter_text.h"

namespace tressidor::adapter {
namespace {

constexpr std::chrono::milliseconds kConnectTimeout{4000};
// A byte this close to the end of the wait for a stopped adapter's prompt: it is still sending.
constexpr std::chrono::milliseconds kStillSending{200};

struct HostPort {
  std::string host;
  std::string port;
};

// Splits "host:port", "[v6]:port" or "v6:port" at its last colon; the port must be a number.
std::optional<HostPort> split_address(const std::string& address) {
  std::string host, port;
  if (!address.empty() && address.front() == '[') {
    const auto close = address.find("]:");
    if (close == std::string::npos) return std::nullopt;
    host = address.substr(1, close - 1);
    port = address.substr(close + 2);
  } else {
    const auto colon = address.rfind(':');
    if (colon == std::string::npos) return std::nullopt;
    host = address.substr(0, colon);
    port = address.substr(colon + 1);
  }
  if (host.empty() || port.empty() || port.size() > 5 || host.find('\0') != std::string::npos) return std::nullopt;
  for (char c : port)
    if (c < '0' || c > '9') return std::nullopt;
  if (std::stoul(port) > 65535) return std::nullopt;
  return HostPort{host, port};
}

bool connect_within(int fd, const sockaddr* addr, socklen_t len, std::chrono::milliseconds timeout) {
  if (::connect(fd, addr, len) == 0) return true;
  if (errno != EINPROGRESS) return false;
  pollfd p{fd, POLLOUT, 0};
  int rc;
  do rc = ::poll(&p, 1, static_cast<int>(timeout.count()));
  while (rc < 0 && errno == EINTR);
  if (rc <= 0) return false;
  int err = 0;
  socklen_t err_len = sizeof err;
  return ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &err_len) == 0 && err == 0;
}

// A Wi-Fi adapter whose peer reset the connection, or that is no longer connected, has gone
// as surely as an unplugged one: the same sentence, so the page ends the link at once.
IoError tcp_error(int err) {
  if (err == ECONNRESET || err == EPIPE || err == ENOTCONN) return IoError{IoKind::Unplugged, std::string(errors::kUnplugged)};
  return IoError{IoKind::Other, system_error_text(err)};
}

// The first sign that the adapter has gone decides how every later one reads.
IoError note_gone(TcpLink& tcp, IoError e) {
  if (e.kind != IoKind::ConnectionAborted && e.kind != IoKind::Unplugged) return e;
  if (!tcp.gone) tcp.gone = e;
  return *tcp.gone;
}

IoResult<std::size_t> tcp_read(TcpLink& tcp, char* buffer, std::size_t size, int flags) {
  const ssize_t n = ::recv(tcp.fd.get(), buffer, size, flags);
  if (n > 0) return IoResult<std::size_t>::ok(static_cast<std::size_t>(n));
  if (n == 0)
    return IoResult<std::size_t>::fail(note_gone(tcp, {IoKind::ConnectionAborted, std::string(errors::kPeerClosed)}));
  const int err = errno;
  if (err == EAGAIN || err == EWOULDBLOCK) return IoResult<std::size_t>::fail(IoKind::WouldBlock, system_error_text(err));
  if (err == EINTR) return IoResult<std::size_t>::ok(0);
  return IoResult<std::size_t>::fail(note_gone(tcp, tcp_error(err)));
}

std::optional<IoError> tcp_write_all(TcpLink& tcp, std::string_view bytes) {
  while (!bytes.empty()) {
    // MSG_NOSIGNAL: a peer that has gone gives an error, never a signal.
    const ssize_t n = ::send(tcp.fd.get(), bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return note_gone(tcp, tcp_error(errno));
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return std::nullopt;
}

// Drops what the adapter sent since the last exchange (a stray prompt, what followed a prompt),
// for at most kDrainLimit: an adapter that never goes quiet must not keep the lock.
void discard_pending(AdapterConnection& link) {
  if (auto* port = std::get_if<SerialPort>(&link)) {
    serial::discard_input(port->fd.get());  // one flush; it cannot run long
    return;
  }
  auto& tcp = std::get<TcpLink>(link);
  const auto deadline = std::chrono::steady_clock::now() + kDrainLimit;
  char chunk[kDrainChunk];
  while (std::chrono::steady_clock::now() < deadline) {
    auto r = tcp_read(tcp, chunk, sizeof chunk, MSG_DONTWAIT);
    if (!r || *r.value == 0) break;
  }
}

std::optional<IoError> write_line(AdapterConnection& link, std::string_view bytes) {
  return std::holds_alternative<SerialPort>(link) ? serial::write_all(std::get<SerialPort>(link).fd.get(), bytes)
                                                  : tcp_write_all(std::get<TcpLink>(link), bytes);
}

bool& answer_due(AdapterConnection& link) {
  return std::visit([](auto& l) -> bool& { return l.answer_due; }, link);
}

using Clock = std::chrono::steady_clock;

// Reads and drops until a prompt or `limit`; true at the prompt. `last_byte` is when the last
// byte came.
IoResult<bool> drop_until_prompt(AdapterConnection& link, std::chrono::milliseconds limit,
                                 std::optional<Clock::time_point>& last_byte) {
  const auto start = Clock::now();
  char chunk[kReadChunk];
  while (Clock::now() - start < limit) {
    auto r = adapter_read(link, chunk, sizeof chunk);
    if (!r) return IoResult<bool>::fail(std::move(r.error));
    if (*r.value == 0) continue;
    last_byte = Clock::now();
    if (std::string_view(chunk, *r.value).find('>') != std::string_view::npos) return IoResult<bool>::ok(true);
  }
  return IoResult<bool>::ok(false);
}

}  // namespace

// The stop is a line feed: any byte stops an ELM327 in the middle of an answer (it sends
// "STOPPED" and its prompt), and an idle one ignores a line feed, where a lone carriage return
// would make it run its last command again (a second clear of the fault codes). A prompt ends the
// wait: the stop's, or that of a late answer that came meanwhile. A link that is quiet by the end
// without a prompt is busy with nothing that could still come (an idle adapter, one that hears
// nothing at this rate, a prompt that was lost), and a command may go out on it. One that is
// still sending then is not written to.
std::optional<IoError> stop_adapter(AdapterConnection& link, std::chrono::milliseconds limit) {
  if (auto e = write_line(link, "\n")) return e;
  std::optional<Clock::time_point> last_byte;
  auto stopped = drop_until_prompt(link, limit, last_byte);
  if (!stopped) return stopped.error;
  if (!*stopped.value && last_byte && Clock::now() - *last_byte < kStillSending)
    return IoError{IoKind::Other, std::string(errors::kWouldNotStop)};
  return std::nullopt;
}

UniqueFd& UniqueFd::operator=(UniqueFd&& o) noexcept {
  if (this != &o) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = o.release();
  }
  return *this;
}

UniqueFd::~UniqueFd() {
  if (fd_ >= 0) ::close(fd_);
}

std::string system_error_text(int err) {
  char buf[256];
  return std::string(::strerror_r(err, buf, sizeof buf));
}

std::variant<TcpLink, std::string> open_tcp_link(const std::string& address) {
  const auto hp = split_address(address);
  if (!hp) return std::string(errors::kWifiAddressInvalid);
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICSERV;
  addrinfo* found = nullptr;
  if (::getaddrinfo(hp->host.c_str(), hp->port.c_str(), &hints, &found) != 0 || found == nullptr)
    return std::string(errors::kWifiAddressInvalid);
  // Only the first address is tried, as an adapter has one.
  const addrinfo first = *found;
  sockaddr_storage addr{};
  std::memcpy(&addr, found->ai_addr, found->ai_addrlen);
  ::freeaddrinfo(found);

  UniqueFd fd(::socket(first.ai_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, first.ai_protocol));
  if (fd.get() < 0 || !connect_within(fd.get(), reinterpret_cast<sockaddr*>(&addr), first.ai_addrlen, kConnectTimeout))
    return std::string(errors::kWifiUnreachable);

  const int flags = ::fcntl(fd.get(), F_GETFL);
  if (flags < 0 || ::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK) != 0) return system_error_text(errno);
  const int one = 1;
  ::setsockopt(fd.get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);  // a refusal costs only latency
  timeval tv{0, static_cast<suseconds_t>(kReadTimeout.count() * 1000)};
  if (::setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv) != 0) return system_error_text(errno);
  TcpLink link;
  link.fd = std::move(fd);
  return link;
}

IoResult<std::size_t> adapter_read(AdapterConnection& link, char* buffer, std::size_t size) {
  auto r = std::holds_alternative<SerialPort>(link)
               ? serial::read_some(std::get<SerialPort>(link).fd.get(), buffer, size)
               : tcp_read(std::get<TcpLink>(link), buffer, size, 0);
  if (!r && (r.error.kind == IoKind::TimedOut || r.error.kind == IoKind::WouldBlock))
    return IoResult<std::size_t>::ok(0);
  return r;
}

IoResult<std::string> adapter_exchange(AdapterConnection& link, std::string_view command,
                                       std::chrono::milliseconds timeout) {
  auto& due = answer_due(link);
  if (due) {
    if (auto e = stop_adapter(link, kStopWaitLimit)) return IoResult<std::string>::fail(std::move(*e));
    due = false;
  }
  discard_pending(link);

  std::string line(command);
  line += '\r';
  if (const auto written = write_line(link, line)) {
    // A write that could not finish in time may still go out, and its answer with it.
    if (written->kind == IoKind::TimedOut) due = true;
    return IoResult<std::string>::fail(*written);
  }

  const auto start = std::chrono::steady_clock::now();
  std::string reply;
  char chunk[kReadChunk];
  bool prompt = false;
  bool too_long = false;  // from then on chunks are only searched for the prompt and dropped
  while (std::chrono::steady_clock::now() - start < timeout) {
    auto r = adapter_read(link, chunk, sizeof chunk);
    if (!r) return IoResult<std::string>::fail(std::move(r.error));
    if (*r.value == 0) continue;
    const std::string_view got(chunk, *r.value);
    if (!too_long) reply.append(got);
    if (reply.size() > kMaxReplyBytes) {
      too_long = true;
      reply.clear();
    }
    // Earlier chunks held no prompt, so only this one is searched.
    if (got.find('>') != std::string_view::npos) {
      prompt = true;
      break;
    }
  }
  if (!prompt) due = true;
  if (too_long) return IoResult<std::string>::fail(IoKind::TooLong, std::string(errors::kReplyTooLong));
  if (reply.empty()) return IoResult<std::string>::fail(IoKind::TimedOut, std::string(errors::kNoReply));
  if (!prompt)
    return IoResult<std::string>::fail(IoError{IoKind::TimedOut, std::string(errors::kPartialReply), decode_reply(reply)});
  return IoResult<std::string>::ok(decode_reply(reply));
}

}  // namespace tressidor::adapter
