#include "bundle/bundle_version.h"

#include "bundle/bundle_verify.h"

#include <limits>

namespace tressidor::bundle {
namespace {

std::uint64_t parse_part(std::string_view part) {
  part = trim_unicode_white_space(part);
  if (!part.empty() && part.front() == '+') part.remove_prefix(1);
  if (part.empty()) return 0;
  std::uint64_t value = 0;
  for (char c : part) {
    if (c < '0' || c > '9') return 0;
    unsigned digit = static_cast<unsigned>(c - '0');
    if (value > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) return 0;
    value = value * 10 + digit;
  }
  return value;
}

}  // namespace

bool is_valid_version_string(std::string_view v) {
  if (v.empty() || v.size() > 19) return false;
  for (char c : v)
    if (!((c >= '0' && c <= '9') || c == '.')) return false;
  return true;
}

bool is_valid_version_folder_name(std::string_view v) {
  return is_valid_version_string(v) && v.front() >= '0' && v.front() <= '9';
}

std::array<std::uint64_t, 3> parse_version(std::string_view v) {
  std::array<std::uint64_t, 3> parts{0, 0, 0};
  for (size_t i = 0; i < parts.size(); ++i) {
    size_t dot = v.find('.');
    parts[i] = parse_part(v.substr(0, dot));
    if (dot == std::string_view::npos) break;
    v.remove_prefix(dot + 1);
  }
  return parts;
}

bool version_is_newer(std::string_view candidate, std::string_view than) {
  return parse_version(candidate) > parse_version(than);
}

}  // namespace tressidor::bundle
