#pragma once
// The loader's fixed identity and the content-security policy of every page it shows.
#include <string_view>

namespace tressidor {

// The loader's own version: the start-up line, bundle_info, User-Agent headers and min_loader checks.
inline constexpr std::string_view LOADER_VERSION = "0.2.0";

// Sent with every page and every bundle file: the page may load only its own files and may
// connect only to the command bridge.
inline constexpr std::string_view CONTENT_SECURITY_POLICY =
    "default-src 'self'; script-src 'self'; style-src 'self'; img-src 'self' data:; "
    "font-src 'self'; connect-src ipc: http://ipc.localhost";

}  // namespace tressidor
