#pragma once
// Bundle version strings and their comparison.
#include <array>
#include <cstdint>
#include <string_view>

namespace tressidor::bundle {

// 1 to 19 characters, each an ASCII digit or '.'.
bool is_valid_version_string(std::string_view v);

// A version that may name a folder in the store: a valid version string that starts with a
// digit, so "." and ".." can never name the store itself or its parent.
bool is_valid_version_folder_name(std::string_view v);

// The first three '.'-separated parts as numbers; a missing or unreadable part counts as 0.
std::array<std::uint64_t, 3> parse_version(std::string_view v);

// True when the numbers of `candidate` are greater than those of `than` (major, minor, patch).
bool version_is_newer(std::string_view candidate, std::string_view than);

}  // namespace tressidor::bundle
