#pragma once
// Calls the dispatcher exactly as the page bridge does and waits for the answer on a main
// context of the test's own, so no window is needed.
#include "main/dispatch.h"

#include <string>

namespace tressidor::test {

// The answer as one JSON value: {"value": ...} or {"error": "..."}.
json answer_json(const Answer& answer);

// A call from the built-in page of window "main" with this run's key.
json call_from_app(AppState& state, const std::string& cmd, const json& args);

// Any call, as the bridge hands it over.
json call_page(AppState& state, const PageCall& call);

// Runs one table row directly (for rows that only a test defines).
json call_row(AppState& state, const Command& command, const json& args);

}  // namespace tressidor::test
