#pragma once
// Serves the built-in bundle from the assets inside the program, at zep://localhost/.
#include "main/window_shell.h"

#include <string>
#include <string_view>

namespace tressidor {

// The content type of a bundle file, from the text after its name's last '.'.
std::string content_type_for(std::string_view name);

// 200 with the content type and the page policy, or a bare 404.
UriResponse serve_builtin_page(std::string_view path);

}  // namespace tressidor
