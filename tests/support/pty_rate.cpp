// The kernel's termios2 header cannot share a file with <termios.h>, so this reader lives alone.
#include <asm/termbits.h>
#include <sys/ioctl.h>

#include <cstdint>

namespace tressidor::test {

// A pty master answers TCGETS2 with its slave's settings, so this is the rate the link chose.
std::uint32_t pty_slave_rate(int master_fd) {
  termios2 tio{};
  if (::ioctl(master_fd, TCGETS2, &tio) != 0) return 0;
  return static_cast<std::uint32_t>(tio.c_ospeed);
}

}  // namespace tressidor::test
