#pragma once
// A command's answer: a JSON value, or one error sentence that the page shows as it stands.
#include <nlohmann/json.hpp>

#include <string>
#include <utility>

namespace tressidor {

using json = nlohmann::ordered_json;

struct Answer {
  bool ok = true;
  json value;         // when ok
  std::string error;  // when not ok

  static Answer of(json v) { return Answer{true, std::move(v), {}}; }
  static Answer fail(std::string sentence) { return Answer{false, nullptr, std::move(sentence)}; }
};

}  // namespace tressidor
