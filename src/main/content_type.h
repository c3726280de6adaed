#pragma once
// How the zep scheme labels the files it serves.
#include <string>
#include <string_view>

namespace tressidor {

// The content type of a bundle file, from the text after its name's last '.'.
std::string content_type_for(std::string_view name);

}  // namespace tressidor
