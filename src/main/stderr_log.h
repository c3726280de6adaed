#pragma once
// Standard-error lines: each one leaves in a single write under one process-wide lock, so lines
// from different threads never interleave.
#include <string_view>

namespace tressidor {

// Writes text and one line feed as one piece.
void write_stderr_line(std::string_view text);

// Writes "[loader] " + text + line feed.
void log_loader(std::string_view text);

}  // namespace tressidor
