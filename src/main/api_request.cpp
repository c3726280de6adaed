// The account-service request proxy.
#include "main/api_request.h"

#include "main/app_config.h"
#include "main/url_rules.h"

#include <curl/curl.h>
#include <glib.h>

#include <cstdlib>
#include <memory>
#include <mutex>

namespace tressidor {

namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

struct CurlFree {
  void operator()(CURL* h) const { curl_easy_cleanup(h); }
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
  void operator()(char* s) const { curl_free(s); }
};
using Easy = std::unique_ptr<CURL, CurlFree>;
using Url = std::unique_ptr<CURLU, CurlFree>;
using Headers = std::unique_ptr<curl_slist, CurlFree>;

void init_curl_once() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// Only http(s) URLs with a host; the scheme is never guessed, so a base that is not a URL
// (the empty text, say) stays not a URL.
Url make_url(const std::string& text, unsigned flags) {
  Url url(curl_url());
  if (!url || curl_url_set(url.get(), CURLUPART_URL, text.c_str(), flags) != CURLUE_OK) return nullptr;
  return url;
}

std::string url_part(CURLU* url, CURLUPart part, unsigned flags = 0) {
  char* raw = nullptr;
  if (curl_url_get(url, part, &raw, flags) != CURLUE_OK || !raw) return {};
  std::unique_ptr<char, CurlFree> owned(raw);
  return raw;
}

// Scheme, host and port: where a request really goes.
struct Origin {
  std::string scheme, host, port;
  bool operator==(const Origin&) const = default;
};

std::optional<Origin> origin_of(CURLU* url) {
  Origin o{url_part(url, CURLUPART_SCHEME), url_part(url, CURLUPART_HOST),
           url_part(url, CURLUPART_PORT, CURLU_DEFAULT_PORT)};
  if ((o.scheme != "http" && o.scheme != "https") || o.host.empty()) return std::nullopt;
  return o;
}

// Header values travel as they are, so one holding a line break could add headers of its own.
bool is_header_safe(std::string_view value) {
  for (unsigned char c : value)
    if ((c < 0x20 && c != '\t') || c == 0x7F) return false;
  return true;
}

struct Body {
  std::string bytes;
  bool too_long = false;
};

size_t collect(char* data, size_t size, size_t count, void* user) {
  auto* body = static_cast<Body*>(user);
  const size_t n = size * count;
  if (body->bytes.size() + n > kMaxApiBodyBytes) {
    body->too_long = true;
    return 0;  // stops the transfer; the status is kept
  }
  body->bytes.append(data, n);
  return n;
}

struct Hop {
  long status = 0;  // 0: no status line arrived
  std::string body;
  std::string redirect_to;  // the resolved Location of a 3xx, when it has one
};

// One request and its answer, never following a redirect by itself.
Hop perform(CURLU* url, const std::string& method, const std::string* token, const std::optional<std::string>& body,
            std::chrono::milliseconds time_left) {
  Easy easy(curl_easy_init());
  if (!easy) return {};
  CURL* h = easy.get();
  const std::string user_agent = "User-Agent: FerranoxDesktop/" + std::string(LOADER_VERSION);
  curl_slist* list = curl_slist_append(nullptr, user_agent.c_str());
  Headers headers(list);
  auto add = [&](const std::string& line) {
    if (curl_slist* grown = curl_slist_append(headers.get(), line.c_str())) {
      headers.release();
      headers.reset(grown);
    }
  };
  if (token) add("Authorization: Bearer " + *token);
  if (body) add("Content-Type: application/json");
  // No waiting for a 100 Continue that the service may never send.
  add("Expect:");
  // A POST or PUT without a body still says so, as HTTP asks.
  if (!body && (method == "POST" || method == "PUT")) add("Content-Length: 0");

  Body answer;
  curl_easy_setopt(h, CURLOPT_CURLU, url);
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, method.c_str());
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(h, CURLOPT_ACCEPT_ENCODING, "gzip");
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(std::max<long long>(1, time_left.count())));
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, collect);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &answer);
  if (body) {
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body->size()));
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, body->data());
  }
  const CURLcode rc = curl_easy_perform(h);

  Hop hop;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &hop.status);
  if (hop.status <= 0 || hop.status > 0xFFFF) return Hop{};
  // An answer cut short, too long or undecodable is handed back without its body.
  if (rc == CURLE_OK && !answer.too_long) hop.body = std::move(answer.bytes);
  char* location = nullptr;
  if (curl_easy_getinfo(h, CURLINFO_REDIRECT_URL, &location) == CURLE_OK && location) hop.redirect_to = location;
  return hop;
}

bool is_followed_redirect(long status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

}  // namespace

bool is_valid_api_path(std::string_view path) {
  if (path.empty() || path.front() != '/' || path.size() > kMaxApiPathBytes) return false;
  if (path.find("://") != std::string_view::npos) return false;
  for (unsigned char c : path)
    if (c < 0x20 || c == 0x7F) return false;
  return true;
}

std::optional<std::string> accepted_api_method(std::string_view method) {
  if (method.find('\0') != std::string_view::npos ||
      !g_utf8_validate(method.data(), static_cast<gssize>(method.size()), nullptr))
    return std::nullopt;
  gchar* upper = g_utf8_strup(method.data(), static_cast<gssize>(method.size()));
  const std::string up(upper);
  g_free(upper);
  for (std::string_view m : {"GET", "POST", "PUT", "DELETE"})
    if (up == m) return up;
  return std::nullopt;
}

std::string api_base_url() {
  const char* value = std::getenv("ZEP_API_BASE");
  if (value && g_utf8_validate(value, -1, nullptr)) return value;
  return std::string(DEFAULT_API_BASE);
}

std::string lossy_utf8(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  size_t i = 0;
  while (i < s.size()) {
    const auto b0 = static_cast<unsigned char>(s[i]);
    if (b0 < 0x80) {
      out += static_cast<char>(b0);
      ++i;
      continue;
    }
    // Continuation bytes still needed, and the allowed range of the first one.
    int need = 0;
    unsigned char lo = 0x80, hi = 0xBF;
    if (b0 >= 0xC2 && b0 <= 0xDF) need = 1;
    else if (b0 == 0xE0) need = 2, lo = 0xA0;
    else if (b0 == 0xED) need = 2, hi = 0x9F;
    else if (b0 >= 0xE1 && b0 <= 0xEF) need = 2;
    else if (b0 == 0xF0) need = 3, lo = 0x90;
    else if (b0 == 0xF4) need = 3, hi = 0x8F;
    else if (b0 >= 0xF1 && b0 <= 0xF3) need = 3;
    size_t len = 1;
    for (int k = 0; k < need && i + len < s.size(); ++k) {
      const auto b = static_cast<unsigned char>(s[i + len]);
      if (b < (k == 0 ? lo : 0x80) || b > (k == 0 ? hi : 0xBF)) break;
      ++len;
    }
    if (need > 0 && len == static_cast<size_t>(need) + 1)
      out.append(s.substr(i, len));
    else
      out += kReplacement;  // the longest start of a sequence counts as one fault
    i += len;
  }
  return out;
}

Answer proxy_api_request(const std::string& method, const std::string& path, const std::optional<std::string>& token,
                         const std::optional<std::string>& body, std::chrono::milliseconds time_limit) {
  init_curl_once();
  const auto deadline = std::chrono::steady_clock::now() + time_limit;
  const auto unreachable = [] { return Answer::fail(std::string(kCouldntReachFerranox)); };

  const std::string base = api_base_url();
  // A user name in the base would send the request to another host than it seems to name
  // (http://localhost:80@evil.example/), and its password along with it.
  if (const auto parts = parse_url(base); !parts || parts->has_userinfo) return unreachable();
  Url base_url = make_url(base, 0);
  Url url = make_url(base + path, CURLU_URLENCODE | CURLU_ALLOW_SPACE);
  if (!base_url || !url) return unreachable();
  // The path only ever adds to the base URL; whatever the base looks like, the request stays
  // with the base's own host.
  const auto home = origin_of(base_url.get());
  if (!home || origin_of(url.get()) != home) return unreachable();

  const std::string* bearer = token && !token->empty() ? &*token : nullptr;
  if (bearer && !is_header_safe(*bearer)) return unreachable();

  std::string hop_method = method;
  std::optional<std::string> hop_body = body;
  for (int redirects = 0;; ++redirects) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return unreachable();
    Hop hop = perform(url.get(), hop_method, bearer, hop_body, left);
    if (hop.status == 0) return unreachable();

    // Redirects are followed only within the service's own origin, at most five, and never
    // carry the token. Any other 3xx is the answer.
    Url next;
    if (is_followed_redirect(hop.status) && redirects < kMaxApiRedirects && !hop.redirect_to.empty())
      next = make_url(hop.redirect_to, 0);
    if (!next || origin_of(next.get()) != home) {
      ApiResponse response{static_cast<std::uint16_t>(hop.status), lossy_utf8(hop.body)};
      return Answer::of(response.to_json());
    }
    // 301, 302 and 303 go on as a GET without a body; 307 and 308 repeat the request as it was.
    if (hop.status != 307 && hop.status != 308) {
      hop_method = "GET";
      hop_body.reset();
    }
    bearer = nullptr;
    url = std::move(next);
  }
}

Answer api_request(std::string_view method, std::string_view path, const std::optional<std::string>& token,
                   const std::optional<std::string>& body) {
  if (!is_valid_api_path(path)) return Answer::fail(std::string(kInvalidRequestPath));
  const auto upper = accepted_api_method(method);
  if (!upper) return Answer::fail(std::string(kInvalidRequestMethod));
  return proxy_api_request(*upper, std::string(path), token, body);
}

}  // namespace tressidor
