// The serial side of the link. The kernel's termios2 interface sets any rate (BOTHER), and its
// header cannot share a file with <termios.h>, so everything touching termios lives here.
#include <asm/termbits.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <string>

#include "adapter/adapter_connection.h"
#include "adapter/adapter_errors.h"

namespace tressidor::adapter {
namespace {

using Class = SerialOpenFailure::Class;

constexpr tcflag_t kRawInputOff = IGNBRK | BRKINT | PARMRK | ISTRIP | INLCR | IGNCR | ICRNL | IXON | IXOFF |
                                  IXANY | INPCK | IUCLC | IMAXBEL;
constexpr tcflag_t kRawLocalOff = ECHO | ECHOE | ECHOK | ECHONL | ICANON | ISIG | IEXTEN;
constexpr tcflag_t kFormatMask = CSIZE | PARENB | PARODD | CMSPAR | CSTOPB | CRTSCTS | CREAD | CLOCAL;
constexpr tcflag_t kFormatWanted = CS8 | CREAD | CLOCAL;

// Errors that mean the device itself is gone (a USB adapter pulled out, a pty whose other end closed).
bool means_unplugged(int err) { return err == EIO || err == ENODEV || err == ENXIO || err == EPIPE; }

SerialOpenFailure failure_from_errno(int err) {
  if (err == EBUSY || err == EWOULDBLOCK) return {Class::InUse, system_error_text(EBUSY)};
  if (err == ENODEV || err == ENXIO || err == EIO) return {Class::Unplugged, system_error_text(err)};
  if (err == ENOTTY) return {Class::NotATerminal, system_error_text(err)};
  return {Class::Other, system_error_text(err)};
}

// A character device that sysfs files under a class other than tty is refused unopened: opening
// some devices has effects of its own. Ptys are not in sysfs and go on to the terminal test.
bool is_known_non_tty_device(dev_t dev) {
  const std::string link = "/sys/dev/char/" + std::to_string(major(dev)) + ":" + std::to_string(minor(dev)) +
                           "/subsystem";
  char target[PATH_MAX];
  const ssize_t n = ::readlink(link.c_str(), target, sizeof target - 1);
  if (n <= 0) return false;
  const std::string subsystem(target, static_cast<std::size_t>(n));
  const auto slash = subsystem.rfind('/');
  return subsystem.substr(slash == std::string::npos ? 0 : slash + 1) != "tty";
}

// Terminals that are no serial line: /dev/tty (whoever runs the program), /dev/console,
// /dev/ptmx (which would make a new pty) and the virtual consoles tty0..tty63.
bool is_console_or_multiplexer(dev_t dev) {
  return (major(dev) == 5 && minor(dev) <= 2) || (major(dev) == 4 && minor(dev) < 64);
}

bool speed_close_enough(speed_t got, std::uint32_t wanted) {
  // Drivers may round to the nearest rate their clock divides to; a UART tolerates about 2 %.
  const double diff = static_cast<double>(got) - static_cast<double>(wanted);
  return (diff < 0 ? -diff : diff) <= static_cast<double>(wanted) * 0.02;
}

bool settings_applied(const termios2& t, std::uint32_t baud) {
  return (t.c_cflag & kFormatMask) == kFormatWanted && (t.c_iflag & kRawInputOff) == 0 &&
         (t.c_lflag & kRawLocalOff) == 0 && (t.c_oflag & OPOST) == 0 && speed_close_enough(t.c_ospeed, baud) &&
         speed_close_enough(t.c_ispeed, baud);
}

}  // namespace

std::variant<SerialPort, SerialOpenFailure> open_serial_port(const std::string& path, std::uint32_t baud) {
  if (path.find('\0') != std::string::npos) return SerialOpenFailure{Class::Other, system_error_text(ENOENT)};
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0 && (!S_ISCHR(st.st_mode) || is_known_non_tty_device(st.st_rdev) ||
                                     is_console_or_multiplexer(st.st_rdev)))
    return SerialOpenFailure{Class::NotATerminal, {}};

  // Non-blocking, so neither the open nor any read or write waits on modem lines.
  UniqueFd fd(::open(path.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC | O_NONBLOCK));
  if (fd.get() < 0) return failure_from_errno(errno);
  if (!::isatty(fd.get())) return SerialOpenFailure{Class::NotATerminal, {}};
  // The advisory lock first: while another program holds it, its tty's modes are not ours to touch.
  if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) return failure_from_errno(errno);
  if (::ioctl(fd.get(), TIOCEXCL) != 0) return failure_from_errno(errno);
  SerialPort port(std::move(fd));  // from here a failure also ends the exclusive mode
  const int f = port.fd.get();

  termios2 tio{};
  if (::ioctl(f, TCGETS2, &tio) != 0) return failure_from_errno(errno);
  tio.c_iflag &= ~kRawInputOff;
  tio.c_oflag &= ~OPOST;
  tio.c_lflag &= ~kRawLocalOff;
  tio.c_cflag &= ~(kFormatMask | CBAUD | (CBAUD << IBSHIFT));
  tio.c_cflag |= kFormatWanted | BOTHER | (BOTHER << IBSHIFT);
  tio.c_ispeed = baud;
  tio.c_ospeed = baud;
  tio.c_cc[VMIN] = 0;
  tio.c_cc[VTIME] = 0;
  if (::ioctl(f, TCSETS2, &tio) != 0) return failure_from_errno(errno);

  termios2 check{};
  if (::ioctl(f, TCGETS2, &check) != 0) return failure_from_errno(errno);
  if (!settings_applied(check, baud)) return SerialOpenFailure{Class::Other, std::string(errors::kSettingsNotApplied)};

  ::ioctl(f, TCFLSH, TCIOFLUSH);
  return port;
}

std::optional<std::uint32_t> serial_port_rate(int fd) {
  termios2 tio{};
  if (::ioctl(fd, TCGETS2, &tio) != 0) return std::nullopt;
  return static_cast<std::uint32_t>(tio.c_ospeed);
}

SerialPort::~SerialPort() {
  if (fd.get() >= 0) ::ioctl(fd.get(), TIOCNXCL);
}

namespace serial {

void discard_input(int fd) { ::ioctl(fd, TCFLSH, TCIFLUSH); }

namespace {
// Waits up to 50 ms for `events`; nullopt when ready, else the failure (a time-out included).
std::optional<IoError> wait_for(int fd, short events, bool& timed_out) {
  timed_out = false;
  pollfd p{fd, events, 0};
  int rc;
  do rc = ::poll(&p, 1, static_cast<int>(kReadTimeout.count()));
  while (rc < 0 && errno == EINTR);
  if (rc < 0) return IoError{IoKind::Other, system_error_text(errno)};
  if (rc == 0) {
    timed_out = true;
    return std::nullopt;
  }
  if (p.revents & events) return std::nullopt;
  if (p.revents & (POLLHUP | POLLERR)) return IoError{IoKind::Unplugged, std::string(errors::kUnplugged)};
  return IoError{IoKind::Other, std::string(errors::kWaitFailed)};
}
}  // namespace

std::optional<IoError> write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    bool timed_out = false;
    if (auto e = wait_for(fd, POLLOUT, timed_out)) return e;
    if (timed_out) return IoError{IoKind::TimedOut, std::string(errors::kWriteTimedOut)};
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      const int err = errno;
      if (err == EAGAIN || err == EINTR) continue;
      if (means_unplugged(err)) return IoError{IoKind::Unplugged, std::string(errors::kUnplugged)};
      return IoError{IoKind::Other, system_error_text(err)};
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  int rc;
  do rc = ::ioctl(fd, TCSBRK, 1);  // tcdrain: wait until the bytes have left
  while (rc < 0 && errno == EINTR);
  if (rc < 0) {
    const int err = errno;
    if (means_unplugged(err)) return IoError{IoKind::Unplugged, std::string(errors::kUnplugged)};
    return IoError{IoKind::Other, system_error_text(err)};
  }
  return std::nullopt;
}

IoResult<std::size_t> read_some(int fd, char* buffer, std::size_t size) {
  bool timed_out = false;
  if (auto e = wait_for(fd, POLLIN, timed_out)) return IoResult<std::size_t>::fail(std::move(*e));
  if (timed_out) return IoResult<std::size_t>::fail(IoKind::TimedOut, std::string(errors::kNoReply));
  const ssize_t n = ::read(fd, buffer, size);
  if (n > 0) return IoResult<std::size_t>::ok(static_cast<std::size_t>(n));
  if (n < 0 && (errno == EAGAIN || errno == EINTR)) return IoResult<std::size_t>::ok(0);
  // A tty reports readable and then gives nothing only when its device has gone.
  if (n == 0 || means_unplugged(errno)) return IoResult<std::size_t>::fail(IoKind::Unplugged, std::string(errors::kUnplugged));
  return IoResult<std::size_t>::fail(IoKind::Other, system_error_text(errno));
}

}  // namespace serial
}  // namespace tressidor::adapter
