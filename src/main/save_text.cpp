// Saving a text file into the desktop's download folder.
#include "main/save_text.h"

#include "main/save_file.h"

#include <variant>

namespace tressidor {

namespace {

constexpr std::size_t kMaxNameBytes = 119;

bool allowed_char(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == ' ' ||
         c == '.' || c == '_' || c == '-';
}

// A save in one call: written, flushed and named, or nothing hidden left of it.
Answer save_whole(const std::string& name, const std::string& dir, std::string_view contents) {
  saves::SaveFile file;
  int err = file.begin(dir, name);
  if (err == 0) err = file.write_at(contents, 0);
  if (err == 0) {
    auto named = file.name(name);
    if (auto* path = std::get_if<std::string>(&named)) return Answer::of(*path);
    err = std::get<int>(named);
  }
  file.remove();
  return Answer::fail(saves::save_error(dir, err));
}

}  // namespace

bool is_valid_save_name(std::string_view name) {
  if (name.empty() || name.size() > kMaxNameBytes) return false;
  for (char c : name)
    if (!allowed_char(c)) return false;  // any byte outside ASCII fails here too
  return name.ends_with(".csv") || name.ends_with(".txt") || (name.size() > 4 && name.ends_with(".json"));
}

Answer save_text(std::string_view name, std::string_view contents) { return save_text(name, contents, std::nullopt, false); }

Answer save_text(std::string_view name, std::string_view contents, const std::optional<std::string>& part, bool more) {
  if (!is_valid_save_name(name)) return Answer::fail(std::string(kInvalidFileName));
  if (part) return save_later_part(*part, name, contents, more);
  if (const auto bound = save_limits().bytes; contents.size() > bound)
    return Answer::fail(too_large(bound));
  const auto dir = downloads_dir();
  if (!dir) return Answer::fail(std::string(kUnknownPath));
  return more ? save_first_part(std::string(name), *dir, contents) : save_whole(std::string(name), *dir, contents);
}

}  // namespace tressidor
