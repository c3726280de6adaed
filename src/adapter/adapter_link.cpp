#include "adapter/adapter_link.h"

#include <cctype>
#include <iterator>
#include <vector>

#include "adapter/adapter_errors.h"
#include "adapter/adapter_text.h"

namespace tressidor::adapter {
namespace {

// The opening's first stop waits this long for a prompt; an idle adapter sends none.
constexpr std::chrono::milliseconds kOpeningStopWait{300};
constexpr std::chrono::milliseconds kSerialProbeTimeout{1500};
constexpr std::chrono::milliseconds kWifiProbeTimeout{2000};
constexpr std::string_view kProbe = "ATI";

json opened(std::optional<std::uint32_t> baud, std::string_view reply) {
  json answer = json::object();
  answer["baud"] = baud ? json(*baud) : json(nullptr);
  answer["ident"] = ati_answer_line(reply);
  return answer;
}

// The probe's echo and nothing after it by the probe's end: the adapter heard the probe at this
// rate and is only slow, so it is neither "not an adapter" nor worth another rate.
bool only_the_echo(std::string_view reply) {
  if (reply.find('>') != std::string_view::npos || !ati_answer_line(reply).empty()) return false;
  std::string upper(reply);
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return upper.find(kProbe) != std::string::npos;
}

// The probe's reply: one cut off at the probe's time still says what answered (an echo alone, a
// web server's text), so the opening judges it as it stands.
IoResult<std::string> probe(AdapterConnection& link, std::chrono::milliseconds timeout) {
  auto reply = adapter_exchange(link, kProbe, timeout);
  if (!reply && !reply.error.partial.empty()) return IoResult<std::string>::ok(std::move(reply.error.partial));
  return reply;
}

std::string open_failure_sentence(const SerialOpenFailure& f) {
  using Class = SerialOpenFailure::Class;
  if (f.cls == Class::InUse) return std::string(errors::kInUse);
  if (f.cls == Class::Unplugged) return std::string(errors::kUnplugged);
  if (f.cls == Class::NotATerminal) return std::string(errors::kNotATerminal);
  std::string lower = f.description;
  for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (lower.find("busy") != std::string::npos) return std::string(errors::kInUse);
  return errors::fill(errors::kCouldNotOpen, f.description);
}

Answer open_wifi(std::optional<AdapterConnection>& slot_link, const std::string& target) {
  auto made = open_tcp_link(wifi_address_text(target));
  if (auto* sentence = std::get_if<std::string>(&made)) return Answer::fail(*sentence);
  AdapterConnection link{std::move(std::get<TcpLink>(made))};
  if (auto e = stop_adapter(link, kOpeningStopWait)) return Answer::fail(e->text);
  auto reply = probe(link, kWifiProbeTimeout);
  if (!reply) return Answer::fail(reply.error.text);
  if (only_the_echo(*reply.value)) return Answer::fail(std::string(errors::kTooSlow));
  if (!is_obd_adapter_reply(*reply.value)) return Answer::fail(std::string(errors::kNotAnAdapter));
  slot_link = std::move(link);
  return Answer::of(opened(std::nullopt, *reply.value));
}

Answer open_serial(std::optional<AdapterConnection>& slot_link, const std::string& target,
                   std::optional<std::uint32_t> rate) {
  if (rate && *rate == 0) return Answer::fail(std::string(errors::kZeroBaud));
  std::vector<std::uint32_t> rates;
  if (rate) rates.push_back(*rate);
  else rates.assign(std::begin(DEFAULT_BAUD_RATES), std::end(DEFAULT_BAUD_RATES));

  std::string last_failure;
  for (const std::uint32_t baud : rates) {
    auto made = open_serial_port(target, baud);
    if (auto* failure = std::get_if<SerialOpenFailure>(&made)) return Answer::fail(open_failure_sentence(*failure));
    AdapterConnection link{std::move(std::get<SerialPort>(made))};
    auto reply = [&] {
      if (auto e = stop_adapter(link, kOpeningStopWait)) return IoResult<std::string>::fail(std::move(*e));
      return probe(link, kSerialProbeTimeout);
    }();
    if (!reply) {
      // A device that has gone will not come back at another rate.
      if (reply.error.kind == IoKind::Unplugged) return Answer::fail(reply.error.text);
      last_failure = reply.error.text;
      continue;
    }
    if (only_the_echo(*reply.value)) return Answer::fail(std::string(errors::kTooSlow));
    if (is_obd_adapter_reply(*reply.value)) {
      slot_link = std::move(link);
      return Answer::of(opened(baud, *reply.value));
    }
    last_failure = errors::fill(errors::kUnexpectedReply, trim_unicode_space(*reply.value));
  }
  return Answer::fail(errors::fill(errors::kNoAnswer, last_failure));
}

}  // namespace

Answer open_adapter(AdapterSlot& slot, std::string_view kind, const std::string& target,
                    std::optional<std::uint32_t> rate) {
  return with_adapter_lock(slot, errors::kBusy, [&](std::optional<AdapterConnection>& link) {
    // The old link ends first, whatever this open then does; an answer it still had due is
    // stopped by the new link's own first stop.
    link.reset();
    return kind == "wifi" ? open_wifi(link, target) : open_serial(link, target, rate);
  });
}

Answer send_adapter_command(AdapterSlot& slot, std::string_view command, std::chrono::milliseconds timeout) {
  return with_adapter_lock(slot, errors::kBusy, [&](std::optional<AdapterConnection>& link) {
    if (!link) return Answer::fail(std::string(errors::kNotConnected));
    if (slot.on_exchange) slot.on_exchange(timeout);
    auto reply = adapter_exchange(*link, command, timeout);
    if (reply) return Answer::of(std::move(*reply.value));
    // A flooding adapter is still there: like a time-out, the link stays for the next command.
    if (reply.error.kind != IoKind::TimedOut && reply.error.kind != IoKind::TooLong) link.reset();
    return Answer::fail(reply.error.text);
  });
}

Answer close_adapter(AdapterSlot& slot) {
  // Waits for no answer still due: the next open stops the adapter before anything else.
  return with_adapter_lock(slot, errors::kBusyShort, [&](std::optional<AdapterConnection>& link) {
    link.reset();
    return Answer::of(nullptr);
  });
}

void ask_link_end(AdapterSlot& slot) { slot.end_asked = true; }

Answer end_asked_link(AdapterSlot& slot) {
  // The lock's own entry ends the link while the end is still asked, and only then.
  return with_adapter_lock(slot, errors::kBusyShort, [](std::optional<AdapterConnection>&) { return Answer::of(nullptr); });
}

Answer adapter_open(Adapter& adapter, const json& args) {
  const auto kind = args.at("kind").get<std::string>();
  const auto target = args.at("target").get<std::string>();
  std::optional<std::uint32_t> baud;
  if (const auto it = args.find("baud"); it != args.end() && !it->is_null()) baud = it->get<std::uint32_t>();
  const auto slot = adapter.connection;  // the blocking work holds its own copy of the handle
  return open_adapter(*slot, kind, target, baud);
}

Answer adapter_send(Adapter& adapter, const json& args) {
  const auto cmd = args.at("cmd").get<std::string>();
  std::optional<std::uint64_t> timeout_ms;
  if (const auto it = args.find("timeoutMs"); it != args.end() && !it->is_null())
    timeout_ms = it->get<std::uint64_t>();
  // Checked before the lock, so a bad command never waits behind another operation.
  if (!is_valid_adapter_command(cmd)) return Answer::fail(std::string(errors::kInvalidCommand));
  const auto slot = adapter.connection;
  return send_adapter_command(*slot, cmd, adapter_send_timeout(timeout_ms));
}

Answer adapter_close(Adapter& adapter) {
  const auto slot = adapter.connection;
  return close_adapter(*slot);
}

}  // namespace tressidor::adapter
