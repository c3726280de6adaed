#pragma once
// One live adapter link (a serial port or a TCP stream) and the command/reply exchange on it.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

namespace tressidor::adapter {

// The kinds of I/O failure the link tells apart; the text is what the page finally sees.
// TooLong: the adapter flooded the link; it is still there, so the link stays like after a time-out.
enum class IoKind { TimedOut, WouldBlock, ConnectionAborted, Unplugged, TooLong, Other };

struct IoError {
  IoKind kind = IoKind::Other;
  std::string text;
  // An exchange cut off at its time-out before the prompt: the text that had come, which only
  // the opening's probes look at (an echo alone says the adapter is slow, not absent).
  std::string partial;

  IoError() = default;
  IoError(IoKind k, std::string t, std::string cut = {}) : kind(k), text(std::move(t)), partial(std::move(cut)) {}
};

template <class T>
struct IoResult {
  std::optional<T> value;
  IoError error;
  explicit operator bool() const { return value.has_value(); }
  static IoResult ok(T v) { return IoResult{std::move(v), {}}; }
  static IoResult fail(IoKind kind, std::string text) { return IoResult{std::nullopt, {kind, std::move(text)}}; }
  static IoResult fail(IoError e) { return IoResult{std::nullopt, std::move(e)}; }
};

// Owns one file descriptor; closing a serial port's also ends its exclusive claim.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& o) noexcept : fd_(o.release()) {}
  UniqueFd& operator=(UniqueFd&& o) noexcept;
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd();
  int get() const { return fd_; }
  int release() {
    const int fd = fd_;
    fd_ = -1;
    return fd;
  }

 private:
  int fd_ = -1;
};

// An open serial port: raw 8N1, no flow control, claimed exclusively, non-blocking descriptor
// read and written through 50 ms waits.
struct SerialPort {
  UniqueFd fd;
  // Set when the last exchange ended without the prompt: see `adapter_exchange`.
  bool answer_due = false;

  explicit SerialPort(UniqueFd f) : fd(std::move(f)) {}
  SerialPort(SerialPort&&) noexcept = default;
  SerialPort& operator=(SerialPort&&) noexcept = default;
  // Gives up the terminal's exclusive mode before closing: the kernel keeps it while anyone
  // else still holds the tty open, which would lock this program out of its next open.
  ~SerialPort();
};

// A connected TCP stream to a Wi-Fi adapter, with a 50 ms read time-out.
struct TcpLink {
  UniqueFd fd;
  // Set when the last exchange ended without the prompt: see `adapter_exchange`.
  bool answer_due = false;
  // How the adapter went, from the first read or write that showed it: its orderly end (a read
  // of nothing) or a reset. Every later sign of a lost peer answers with it: once the drain has
  // met the orderly end, the next write draws a reset from the peer's system, and what this
  // system then says (a reset, a broken pipe) tells nothing of how the adapter went.
  std::optional<IoError> gone;
};

using AdapterConnection = std::variant<SerialPort, TcpLink>;

inline constexpr std::chrono::milliseconds kReadTimeout{50};
inline constexpr std::size_t kReadChunk = 512;
inline constexpr std::size_t kDrainChunk = 256;
// The drain before each exchange stops here even if the adapter never goes quiet (monitor mode,
// a stream from connect), so the adapter lock is held for one exchange at most.
inline constexpr std::chrono::milliseconds kDrainLimit{300};
// The wait for a stopped adapter's prompt never runs longer than this: an ELM327 answers a stop
// at once, and an idle one (its prompt came and was lost) never will.
inline constexpr std::chrono::milliseconds kStopWaitLimit{1000};
// ELM replies stay under a few KiB; past this the rest up to the prompt is read and dropped.
inline constexpr std::size_t kMaxReplyBytes = 64 * 1024;

// The system's own text for an error number ("No such file or directory").
std::string system_error_text(int err);

// Serial-port I/O on an open port's descriptor (the port's own termios layer lives apart).
namespace serial {
void discard_input(int fd);
// Writes every byte, each write waiting at most 50 ms to start, then waits until sent.
std::optional<IoError> write_all(int fd, std::string_view bytes);
IoResult<std::size_t> read_some(int fd, char* buffer, std::size_t size);
}  // namespace serial

// Why a serial port could not be opened; the link turns the class into a sentence.
struct SerialOpenFailure {
  enum class Class { InUse, Unplugged, NotATerminal, Other } cls = Class::Other;
  std::string description;
};

// Opens `path` at `baud` with the link's settings; the failure says why not.
std::variant<SerialPort, SerialOpenFailure> open_serial_port(const std::string& path, std::uint32_t baud);

// The rate the port reports after its settings were applied (for checks and tests).
std::optional<std::uint32_t> serial_port_rate(int fd);

// Opens a Wi-Fi link to `address` ("host:port"); the failure is the sentence to answer.
std::variant<TcpLink, std::string> open_tcp_link(const std::string& address);

// Reads what is there, waiting at most 50 ms for the first byte; zero bytes is not an error.
IoResult<std::size_t> adapter_read(AdapterConnection& link, char* buffer, std::size_t size);

// Writes `command` and a carriage return, then reads until the prompt '>' or the time-out.
// Bytes without the prompt by then are no answer (the rest of it may be on its way): the error
// is of the time-out kind and carries the text as `partial`.
// An exchange that ended without the prompt leaves its answer due: the adapter may still be busy
// with it, and a command written now would be answered by that late answer (or, on an adapter
// that stops on any byte, by "STOPPED"). So the next exchange first stops the adapter at once and
// drops everything up to the stop's prompt (see `stop_adapter`). Only then is its command written.
IoResult<std::string> adapter_exchange(AdapterConnection& link, std::string_view command,
                                       std::chrono::milliseconds timeout);

// Stops whatever the adapter may be doing (an answer still due after a time-out; on a link just
// opened, an answer or a monitor left running by an earlier program) and drops what it sends up
// to a prompt, for at most `limit`, without making an idle adapter do anything. Fails when the
// adapter is still sending at the end.
std::optional<IoError> stop_adapter(AdapterConnection& link, std::chrono::milliseconds limit);

}  // namespace tressidor::adapter
