#pragma once
// The api_request command: the page's only road to the Ferranox account service. The loader
// checks the method and the path, makes one HTTPS request of its own and hands back the status
// and body text whatever the status; it knows no endpoint and retries nothing.
#include "main/answer.h"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tressidor {

inline constexpr std::string_view kInvalidRequestPath = "Invalid request path.";
inline constexpr std::string_view kInvalidRequestMethod = "Invalid request method.";
inline constexpr std::string_view kCouldntReachFerranox = "Couldn't reach Ferranox. Check your internet connection.";

// The whole request, redirects included: name lookup, connecting, sending and reading.
inline constexpr std::chrono::milliseconds kApiRequestTimeout{25'000};
inline constexpr std::size_t kMaxApiPathBytes = 256;
// A longer answer body is handed back as the empty text; the status still is.
inline constexpr std::size_t kMaxApiBodyBytes = 10'485'760;
inline constexpr int kMaxApiRedirects = 5;

struct ApiResponse {
  std::uint16_t status = 0;
  std::string body;

  json to_json() const { return json{{"status", status}, {"body", body}}; }
};

// 1 to 256 bytes, starting with '/', no "://" and no control character anywhere, so the
// request can only go to the base URL's own host and the path cannot break the request line.
bool is_valid_api_path(std::string_view path);

// The method upper-cased by the Unicode case rules, when it then is GET, POST, PUT or DELETE.
std::optional<std::string> accepted_api_method(std::string_view method);

// ZEP_API_BASE when set to valid UTF-8 (the empty text counts as set), else DEFAULT_API_BASE.
// Read afresh on every call.
std::string api_base_url();

// The bytes as UTF-8 text, each invalid sequence replaced by one U+FFFD.
std::string lossy_utf8(std::string_view bytes);

// The blocking request, on a client of its own. An answer of any status gives ApiResponse;
// no answer at all gives kCouldntReachFerranox. The limit is only ever shortened by tests.
Answer proxy_api_request(const std::string& method, const std::string& path, const std::optional<std::string>& token,
                         const std::optional<std::string>& body,
                         std::chrono::milliseconds time_limit = kApiRequestTimeout);

// The command body: the path check first, then the method, then the request.
Answer api_request(std::string_view method, std::string_view path, const std::optional<std::string>& token,
                   const std::optional<std::string>& body);

}  // namespace tressidor
