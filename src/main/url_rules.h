#pragma once
// URLs read with a real parser (libcurl's URL API), so a text that only looks local, such as
// http://localhost:80@evil.example/ (user "localhost" at evil.example), is told apart.
#include <optional>
#include <string>
#include <string_view>

namespace tressidor {

struct UrlParts {
  std::string scheme;  // lower case
  std::string host;    // as written (IPv4 in its plain dotted form)
  bool has_userinfo = false;  // a user name or password, even an empty one
};

// The parts of an absolute URL; nothing when it is no URL (no scheme, no host, a bad port...).
std::optional<UrlParts> parse_url(std::string_view text);

// Plain http to this machine: "http://localhost" or "http://127.0.0.1" exactly at the start,
// and the parsed URL has that very host and no user information.
bool is_local_http_url(std::string_view text);

}  // namespace tressidor
