#include "main/page_call.h"

namespace tressidor {

bool json_nests_deeper_than(std::string_view text, int limit) {
  int depth = 0;
  bool in_string = false, escaped = false;
  for (char c : text) {
    if (in_string) {
      if (escaped) escaped = false;
      else if (c == '\\') escaped = true;
      else if (c == '"') in_string = false;
      continue;
    }
    if (c == '"') in_string = true;
    else if ((c == '[' || c == '{') && ++depth > limit) return true;
    else if (c == ']' || c == '}') --depth;
  }
  return false;
}

std::variant<PageMessage, std::string> read_page_message(std::string_view text, std::string_view run_key) {
  if (text.size() > kMaxPageCallBytes) return std::string(kCallTooLarge);
  if (json_nests_deeper_than(text, kMaxPageCallDepth)) return std::string(kCallTooDeep);
  json message = json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (!message.is_object()) return std::string(kUnreadableCall);
  auto cmd = message.find("cmd");
  if (cmd == message.end() || !cmd->is_string()) return std::string(kUnreadableCall);
  PageMessage out;
  auto key = message.find("key");
  out.carries_key = key != message.end() && key->is_string() && key->get_ref<const std::string&>() == run_key;
  out.cmd = cmd->get<std::string>();
  if (auto args = message.find("args"); args != message.end()) out.args = std::move(*args);
  return out;
}

}  // namespace tressidor
