#include "main/url_rules.h"

#include <curl/curl.h>

#include <memory>

namespace tressidor {

namespace {

struct CurlFree {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
  void operator()(char* s) const { curl_free(s); }
};

std::optional<std::string> part(CURLU* url, CURLUPart which) {
  char* raw = nullptr;
  if (curl_url_get(url, which, &raw, 0) != CURLUE_OK || !raw) return std::nullopt;
  std::unique_ptr<char, CurlFree> owned(raw);
  return std::string(raw);
}

}  // namespace

std::optional<UrlParts> parse_url(std::string_view text) {
  std::unique_ptr<CURLU, CurlFree> url(curl_url());
  const std::string copy(text);
  if (!url || copy.find('\0') != std::string::npos ||
      curl_url_set(url.get(), CURLUPART_URL, copy.c_str(), 0) != CURLUE_OK)
    return std::nullopt;
  auto scheme = part(url.get(), CURLUPART_SCHEME);
  auto host = part(url.get(), CURLUPART_HOST);
  if (!scheme || !host || host->empty()) return std::nullopt;
  const bool userinfo = part(url.get(), CURLUPART_USER) || part(url.get(), CURLUPART_PASSWORD) ||
                        part(url.get(), CURLUPART_OPTIONS);
  return UrlParts{*scheme, *host, userinfo};
}

bool is_local_http_url(std::string_view text) {
  for (std::string_view host : {std::string_view("localhost"), std::string_view("127.0.0.1")}) {
    if (!text.starts_with("http://") || !text.substr(7).starts_with(host)) continue;
    const auto url = parse_url(text);
    return url && url->scheme == "http" && url->host == host && !url->has_userinfo;
  }
  return false;
}

}  // namespace tressidor
