#pragma once
// Reading one call as a page posts it to the bridge: a JSON text {key, cmd, args}. A hostile
// page can post anything, so the text is measured before it is parsed or copied.
#include "main/answer.h"

#include <cstddef>
#include <string>
#include <string_view>
#include <variant>

namespace tressidor {

// Far above any real call (a long drive's recording saved as CSV is a few MiB).
inline constexpr std::size_t kMaxPageCallBytes = 64 * 1024 * 1024;
// A real call nests three deep (the call, its arguments, a value); copying a deeper one could
// overflow the stack.
inline constexpr int kMaxPageCallDepth = 32;

inline constexpr std::string_view kUnreadableCall = "The page's call could not be read.";
inline constexpr std::string_view kCallTooLarge = "The page's call is too large to read.";
inline constexpr std::string_view kCallTooDeep = "The page's call is nested too deeply to read.";

struct PageMessage {
  bool carries_key = false;  // whether it held this run's key for page calls
  std::string cmd;
  json args = json::object();
};

// True when arrays and objects in the JSON text nest deeper than `limit` (brackets inside
// strings do not count). Reads the text once and builds nothing.
bool json_nests_deeper_than(std::string_view text, int limit);

// The call, or the sentence to answer it with. Size and depth are checked before parsing.
std::variant<PageMessage, std::string> read_page_message(std::string_view text, std::string_view run_key);

}  // namespace tressidor
