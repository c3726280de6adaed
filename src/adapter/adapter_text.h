#pragma once
// Pure text rules of the adapter link: the command check, reply decoding and the
// identification tests. No I/O here, so all of it is tested on plain strings.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tressidor::adapter {

inline constexpr std::size_t kMaxCommandBytes = 64;
inline constexpr std::chrono::milliseconds kDefaultSendTimeout{4000};
inline constexpr std::chrono::milliseconds kMinSendTimeout{100};
inline constexpr std::chrono::milliseconds kMaxSendTimeout{30000};

// True when `cmd` may be written to the adapter: at most 64 bytes, each printable ASCII.
bool is_valid_adapter_command(std::string_view cmd);

// The exchange time-out for a requested one: 4000 ms when absent, else clamped to 100..30000 ms.
std::chrono::milliseconds adapter_send_timeout(std::optional<std::uint64_t> requested_ms);

// The reply bytes as text: invalid UTF-8 sequences become U+FFFD, then every NUL goes.
std::string decode_reply(std::string_view bytes);

// `text` without Unicode white space at either end.
std::string_view trim_unicode_space(std::string_view text);

// The adapter's identification line from an ATI reply: the last non-empty line that is not the echo.
std::string ati_answer_line(std::string_view reply);

// True when the reply names an adapter of the ELM327/STN class anywhere.
bool is_obd_adapter_reply(std::string_view reply);

// The "host:port" text a Wi-Fi target stands for (blank: the adapters' usual address).
std::string wifi_address_text(std::string_view target);

}  // namespace tressidor::adapter
