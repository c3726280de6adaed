#pragma once
// The loader's adapter state and its three commands. The commands block (serial and network
// I/O) and run on a blocking worker; the adapter lock keeps them one at a time.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "adapter/adapter_connection.h"
#include "main/answer.h"

namespace tressidor::adapter {

inline constexpr std::uint32_t DEFAULT_BAUD_RATES[] = {38400, 115200, 9600, 230400, 500000};

// The adapter lock and what it guards: at most one link.
struct AdapterSlot {
  std::mutex lock;
  bool broken = false;  // an operation ended abnormally while holding the lock; never cleared
  std::optional<AdapterConnection> link;
  // Set when the link's page has gone (see ask_link_end); the next operation to take the lock
  // ends the link first.
  std::atomic<bool> end_asked{false};
  // Told the time-out of each adapter_send exchange before it runs; tests watch it.
  std::function<void(std::chrono::milliseconds)> on_exchange;
};

// The loader's adapter state; copies share one slot.
class Adapter {
 public:
  std::shared_ptr<AdapterSlot> connection = std::make_shared<AdapterSlot>();
};

// Runs `body(link)` holding the adapter lock for the whole of it. A broken lock answers
// `busy_answer` without running it; an exception escaping `body` marks the lock broken.
template <class Body>
Answer with_adapter_lock(AdapterSlot& slot, std::string_view busy_answer, Body&& body) {
  struct Guard {
    AdapterSlot& slot;
    std::unique_lock<std::mutex> held{slot.lock};
    int exceptions = std::uncaught_exceptions();
    ~Guard() {
      if (std::uncaught_exceptions() > exceptions) slot.broken = true;
    }
  } guard{slot};
  if (slot.broken) return Answer::fail(std::string(busy_answer));
  if (slot.end_asked.exchange(false)) slot.link.reset();
  return body(slot.link);
}

// Blocking operations, each under the adapter lock.
Answer open_adapter(AdapterSlot& slot, std::string_view kind, const std::string& target,
                    std::optional<std::uint32_t> rate);
Answer send_adapter_command(AdapterSlot& slot, std::string_view command, std::chrono::milliseconds timeout);
Answer close_adapter(AdapterSlot& slot);

// For a page that has gone: `ask_link_end` returns at once, and the link is ended by whichever
// operation takes the lock next, an exchange still under way for the old page finishing first.
// `end_asked_link` is that operation when nothing else comes: it ends the link if the end is
// still asked, so a link that a new page opened meanwhile stays.
void ask_link_end(AdapterSlot& slot);
Answer end_asked_link(AdapterSlot& slot);

// The commands as the dispatcher calls them, arguments already of the right JSON types:
// adapter_open {kind, target, baud?}, adapter_send {cmd, timeoutMs?}, adapter_close {}.
Answer adapter_open(Adapter& adapter, const json& args);
Answer adapter_send(Adapter& adapter, const json& args);
Answer adapter_close(Adapter& adapter);

}  // namespace tressidor::adapter
