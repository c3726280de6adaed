#pragma once
// The two commands the dispatcher answers itself.
#include "main/answer.h"

#include <string>
#include <string_view>

namespace tressidor {

// The first max_chars code points of a UTF-8 text (the whole text when shorter).
std::string first_code_points(std::string_view text, size_t max_chars);

// The text with every control character (C0, DEL, C1) and the two Unicode line separators
// written as an escape (\n, \r, \t, \x1b, \u0085, \u2028), so it stays on one line.
std::string escape_control_characters(std::string_view text);

// Writes "[app] " and the first 500 code points of msg, escaped, as one line to standard error.
Answer app_log(std::string_view msg);

// Only https:// links and plain http to this machine (localhost or 127.0.0.1 as the parsed host,
// no user information).
bool is_openable_url(std::string_view url);

// Starts the desktop's opener with url as its one argument, without waiting for it.
Answer open_url(std::string_view url);

}  // namespace tressidor
