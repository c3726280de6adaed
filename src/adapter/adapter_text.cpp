#include "adapter/adapter_text.h"

#include <algorithm>
#include <array>

namespace tressidor::adapter {
namespace {

constexpr std::array<std::string_view, 5> ADAPTER_REPLY_MARKERS = {"ELM", "STN", "OBD", "V1.", "V2."};
constexpr std::string_view kDefaultWifiAddress = "192.168.0.10:35000";
constexpr std::string_view kDefaultWifiPort = ":35000";
constexpr std::string_view kReplacement = "\xEF\xBF\xBD";  // U+FFFD

bool is_continuation(unsigned char c) { return (c & 0xC0) == 0x80; }

// Length of the valid UTF-8 sequence at `s[i]`, or 0 with `bad` set to how many bytes form the
// longest invalid prefix (the bytes one U+FFFD stands for).
std::size_t utf8_sequence(std::string_view s, std::size_t i, std::size_t& bad) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  bad = 1;
  if (b0 < 0x80) return 1;
  std::size_t len;
  unsigned char lo = 0x80, hi = 0xBF;  // allowed range of the second byte
  if (b0 >= 0xC2 && b0 <= 0xDF) len = 2;
  else if (b0 >= 0xE0 && b0 <= 0xEF) {
    len = 3;
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    len = 4;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    return 0;
  }
  for (std::size_t k = 1; k < len; ++k) {
    if (i + k >= s.size()) { bad = k; return 0; }
    const auto c = static_cast<unsigned char>(s[i + k]);
    const bool ok = k == 1 ? (c >= lo && c <= hi) : is_continuation(c);
    if (!ok) { bad = k; return 0; }
  }
  return len;
}

// Decodes the code point at `s[i]` of valid UTF-8 and advances `i`.
char32_t next_code_point(std::string_view s, std::size_t& i) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  std::size_t len = b0 < 0x80 ? 1 : b0 < 0xE0 ? 2 : b0 < 0xF0 ? 3 : 4;
  len = std::min(len, s.size() - i);
  char32_t cp = len == 1 ? b0 : len == 2 ? (b0 & 0x1F) : len == 3 ? (b0 & 0x0F) : (b0 & 0x07);
  for (std::size_t k = 1; k < len; ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
  i += len;
  return cp;
}

bool is_unicode_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

// The reply in upper case as far as the markers can tell: ASCII letters, plus the few other
// letters whose full upper case holds ASCII letters (ß gives SS, ſ gives S, the ligatures...).
// Every other character becomes a byte no marker contains.
std::string marker_upper(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    const char32_t c = next_code_point(s, i);
    if (c < 0x80) {
      out += (c >= 'a' && c <= 'z') ? static_cast<char>(c - 32) : static_cast<char>(c);
      continue;
    }
    switch (c) {
      case 0x00DF: out += "SS"; break;   // ß
      case 0x0131: out += "I"; break;    // dotless i
      case 0x017F: out += "S"; break;    // long s
      case 0x0149: out += "\x01N"; break;  // ŉ: modifier apostrophe, N
      case 0x01F0: out += "J\x01"; break;
      case 0x1E96: out += "H\x01"; break;
      case 0x1E97: out += "T\x01"; break;
      case 0x1E98: out += "W\x01"; break;
      case 0x1E99: out += "Y\x01"; break;
      case 0x1E9A: out += "A\x01"; break;
      case 0xFB00: out += "FF"; break;
      case 0xFB01: out += "FI"; break;
      case 0xFB02: out += "FL"; break;
      case 0xFB03: out += "FFI"; break;
      case 0xFB04: out += "FFL"; break;
      case 0xFB05:
      case 0xFB06: out += "ST"; break;
      default: out += '\x01'; break;
    }
  }
  return out;
}

bool equals_ignoring_ascii_case(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           auto up = [](char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 32) : c; };
           return up(x) == up(y);
         });
}

}  // namespace

bool is_valid_adapter_command(std::string_view cmd) {
  return cmd.size() <= kMaxCommandBytes &&
         std::all_of(cmd.begin(), cmd.end(), [](char c) { return c >= 0x20 && c <= 0x7E; });
}

std::chrono::milliseconds adapter_send_timeout(std::optional<std::uint64_t> requested_ms) {
  if (!requested_ms) return kDefaultSendTimeout;
  const auto lo = static_cast<std::uint64_t>(kMinSendTimeout.count());
  const auto hi = static_cast<std::uint64_t>(kMaxSendTimeout.count());
  return std::chrono::milliseconds(std::clamp(*requested_ms, lo, hi));
}

std::string decode_reply(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  for (std::size_t i = 0; i < bytes.size();) {
    std::size_t bad = 1;
    if (const std::size_t len = utf8_sequence(bytes, i, bad)) {
      if (!(len == 1 && bytes[i] == '\0')) out.append(bytes.substr(i, len));
      i += len;
    } else {
      out += kReplacement;
      i += bad;
    }
  }
  return out;
}

std::string_view trim_unicode_space(std::string_view text) {
  std::size_t begin = 0;
  while (begin < text.size()) {
    std::size_t next = begin;
    if (!is_unicode_space(next_code_point(text, next))) break;
    begin = next;
  }
  std::size_t end = text.size();
  while (end > begin) {
    std::size_t start = end - 1;
    while (start > begin && is_continuation(static_cast<unsigned char>(text[start]))) --start;
    std::size_t probe = start;
    if (!is_unicode_space(next_code_point(text, probe))) break;
    end = start;
  }
  return text.substr(begin, end - begin);
}

std::string ati_answer_line(std::string_view reply) {
  std::string text(reply);
  std::replace_if(text.begin(), text.end(), [](char c) { return c == '>' || c == '\r'; }, '\n');
  std::string_view rest = text;
  std::string_view last;
  while (true) {
    const auto nl = rest.find('\n');
    const auto line = trim_unicode_space(rest.substr(0, nl));
    if (!line.empty() && !equals_ignoring_ascii_case(line, "ATI")) last = line;
    if (nl == std::string_view::npos) break;
    rest.remove_prefix(nl + 1);
  }
  return std::string(last);
}

bool is_obd_adapter_reply(std::string_view reply) {
  const std::string upper = marker_upper(reply);
  return std::any_of(ADAPTER_REPLY_MARKERS.begin(), ADAPTER_REPLY_MARKERS.end(),
                     [&](std::string_view m) { return upper.find(m) != std::string::npos; });
}

std::string wifi_address_text(std::string_view target) {
  const auto trimmed = trim_unicode_space(target);
  if (trimmed.empty()) return std::string(kDefaultWifiAddress);
  if (trimmed.find(':') != std::string_view::npos) return std::string(trimmed);
  return std::string(trimmed) + std::string(kDefaultWifiPort);
}

}  // namespace tressidor::adapter
