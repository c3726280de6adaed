#pragma once
// The built-in web bundle, carried inside the program.
#include <optional>
#include <string>
#include <string_view>

namespace tressidor {

// The bytes of one file of the built-in bundle, by its path inside the bundle
// ("index.html", "js/app.js"); nothing when the bundle has no such file.
std::optional<std::string> builtin_asset(std::string_view path);

}  // namespace tressidor
