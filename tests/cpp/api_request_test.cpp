// api_request against real loopback HTTP servers: the checks, what goes out, what comes back,
// and every way of getting no answer.
#include "main/api_request.h"

#include "dispatch_call.h"
#include "http_server.h"
#include "main/app_config.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

using namespace std::chrono_literals;
using tressidor::AppState;
using tressidor::json;
using namespace tressidor::test;

namespace {

json value(json v) { return json{{"value", std::move(v)}}; }
json error(const std::string& e) { return json{{"error", e}}; }
json response(int status, const std::string& body) { return value(json{{"status", status}, {"body", body}}); }

const std::string kUnreachable = "Couldn't reach Ferranox. Check your internet connection.";

// ZEP_API_BASE for one test, put back afterwards.
class ApiRequest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (const char* v = std::getenv("ZEP_API_BASE")) old_ = v;
  }
  void TearDown() override {
    if (old_) setenv("ZEP_API_BASE", old_->c_str(), 1); else unsetenv("ZEP_API_BASE");
  }
  static void use_base(const std::string& base) { setenv("ZEP_API_BASE", base.c_str(), 1); }
  json call(const json& args) { return call_from_app(state_, "api_request", args); }

  AppState state_{tressidor::build_app_context()};
  std::optional<std::string> old_;
};

HttpReply ok_json() { return HttpReply{200, {{"Content-Type", "application/json"}}, R"({"ok":true})"}; }

}  // namespace

TEST_F(ApiRequest, ArgumentPathAndMethodChecksComeFirstInOrder) {
  HttpServer server([](const HttpRequest&) { return ok_json(); });
  use_base(server.base_url());
  struct Case {
    const char* name;
    json args;
    json answer;  // for a request that goes out: the server's answer
    std::string sent_method, sent_target;  // empty: nothing may reach the server
  };
  const std::string p256 = "/" + std::string(255, 'a'), p257 = "/" + std::string(256, 'a');
  const json sent = response(200, R"({"ok":true})");
  const std::vector<Case> cases = {
      {"missing method", {{"path", "/v1/me"}}, error("command api_request missing required key method"), "", ""},
      {"missing path", {{"method", "GET"}}, error("command api_request missing required key path"), "", ""},
      {"method a number", {{"method", 5}, {"path", "/v1/me"}},
       error("invalid args `method` for command `api_request`: expected a string, found the number 5"), "", ""},
      {"path null", {{"method", "GET"}, {"path", nullptr}},
       error("invalid args `path` for command `api_request`: expected a string, found null"), "", ""},
      {"token a number", {{"method", "GET"}, {"path", "/v1/me"}, {"token", 1}},
       error("invalid args `token` for command `api_request`: expected a string, found the number 1"), "", ""},
      {"body an object", {{"method", "POST"}, {"path", "/v1/ai"}, {"body", json::object()}},
       error("invalid args `body` for command `api_request`: expected a string, found an object"), "", ""},
      {"arguments are read in order", {{"method", 1}, {"token", 2}},
       error("invalid args `method` for command `api_request`: expected a string, found the number 1"), "", ""},
      {"the path is checked before the method", {{"method", "PATCH"}, {"path", ""}}, error("Invalid request path."), "", ""},
      {"an unknown method", {{"method", "PATCH"}, {"path", "/v1/me"}}, error("Invalid request method."), "", ""},
      {"blanks make a method invalid", {{"method", " GET"}, {"path", "/v1/me"}}, error("Invalid request method."), "", ""},
      {"HEAD is not offered", {{"method", "HEAD"}, {"path", "/v1/me"}}, error("Invalid request method."), "", ""},
      {"an empty method", {{"method", ""}, {"path", "/v1/me"}}, error("Invalid request method."), "", ""},
      {"no leading slash", {{"method", "GET"}, {"path", "v1/me"}}, error("Invalid request path."), "", ""},
      {"a scheme inside the path", {{"method", "GET"}, {"path", "/next?to=https://x"}}, error("Invalid request path."), "", ""},
      {"257 bytes", {{"method", "GET"}, {"path", p257}}, error("Invalid request path."), "", ""},
      {"a line break", {{"method", "GET"}, {"path", "/v1/me\r\nX-Extra: 1"}}, error("Invalid request path."), "", ""},
      {"a tab", {{"method", "GET"}, {"path", "/v1/\tme"}}, error("Invalid request path."), "", ""},
      {"lower case", {{"method", "get"}, {"path", "/v1/me"}}, sent, "GET", "/v1/me"},
      {"mixed case", {{"method", "Delete"}, {"path", "/v1/x?a=1"}}, sent, "DELETE", "/v1/x?a=1"},
      {"Unicode upper-casing", {{"method", "po\u017Ft"}, {"path", "/v1/devices"}}, sent, "POST", "/v1/devices"},
      {"256 bytes", {{"method", "PUT"}, {"path", p256}}, sent, "PUT", p256},
      {"null token and body, other members ignored",
       {{"method", "GET"}, {"path", "/v1/sync"}, {"token", nullptr}, {"body", nullptr}, {"extra", 1}}, sent, "GET", "/v1/sync"},
      {"a path starting with two slashes stays on the host", {{"method", "GET"}, {"path", "//v1/me"}}, sent, "GET", "//v1/me"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const size_t before = server.requests().size();
    EXPECT_EQ(call(c.args), c.answer);
    const auto seen = server.requests();
    if (c.sent_method.empty()) {
      EXPECT_EQ(seen.size(), before);
    } else {
      ASSERT_EQ(seen.size(), before + 1);
      EXPECT_EQ(seen.back().method, c.sent_method);
      EXPECT_EQ(seen.back().target, c.sent_target);
    }
  }
}

TEST_F(ApiRequest, AnyStatusIsAnAnswerWithItsBodyText) {
  const std::string big(tressidor::kMaxApiBodyBytes + 1, 'x');
  const std::string just_fits(tressidor::kMaxApiBodyBytes, 'y');
  HttpServer server([&](const HttpRequest& r) -> HttpReply {
    if (r.target == "/ok") return ok_json();
    if (r.target == "/missing") return {404, {{"Content-Type", "text/html"}}, "<h1>Not here</h1>"};
    if (r.target == "/broken") return {500, {}, R"({"error":"boom"})"};
    if (r.target == "/unauthorized") return {401, {}, R"({"error":"token"})"};
    if (r.target == "/empty") return {204, {}, ""};
    if (r.target == "/gzip") return {200, {{"Content-Encoding", "gzip"}}, gzip(R"({"plate":"AB12 CDE","é":1})")};
    if (r.target == "/bad-utf8") return {200, {}, "a\xFF" "b\xE2\x82" "c\xED\xA0\x80" "d\xF0\x9F\x9A\x97"};
    if (r.target == "/too-long") return {200, {}, big};
    if (r.target == "/just-fits") return {200, {}, just_fits};
    if (r.target == "/cut-short") return {200, {}, "{\"partial\":", 100};
    if (r.target == "/not-modified") return {304, {}, ""};
    return {500, {}, "unexpected"};
  });
  use_base(server.base_url());
  struct Case {
    const char* path;
    json answer;
  };
  const std::vector<Case> cases = {
      {"/ok", response(200, R"({"ok":true})")},
      {"/missing", response(404, "<h1>Not here</h1>")},
      {"/broken", response(500, R"({"error":"boom"})")},
      {"/unauthorized", response(401, R"({"error":"token"})")},
      {"/empty", response(204, "")},
      {"/gzip", response(200, R"({"plate":"AB12 CDE","é":1})")},
      {"/bad-utf8", response(200, "a\uFFFDb\uFFFDc\uFFFD\uFFFD\uFFFDd\U0001F697")},
      {"/too-long", response(200, "")},
      {"/just-fits", response(200, just_fits)},
      {"/cut-short", response(200, "")},
      {"/not-modified", response(304, "")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(call({{"method", "GET"}, {"path", c.path}}), c.answer);
  }
  // Nothing is retried, whatever the status.
  EXPECT_EQ(server.requests().size(), cases.size());
}

TEST_F(ApiRequest, HeadersAndBodyAsSent) {
  HttpServer server([](const HttpRequest&) { return ok_json(); });
  use_base(server.base_url());
  struct Case {
    const char* name;
    json args;
    std::optional<std::string> authorization, content_type, content_length;
    std::string body;
  };
  const std::vector<Case> cases = {
      {"token and body", {{"method", "POST"}, {"path", "/v1/ai"}, {"token", "tok-1"}, {"body", R"({"q":"é 🚗"})"}},
       "Bearer tok-1", "application/json", "15", R"({"q":"é 🚗"})"},
      {"an empty token sends none", {{"method", "GET"}, {"path", "/v1/me"}, {"token", ""}}, std::nullopt, std::nullopt,
       std::nullopt, ""},
      {"no token, no body", {{"method", "GET"}, {"path", "/v1/me"}}, std::nullopt, std::nullopt, std::nullopt, ""},
      {"an empty body is still a body", {{"method", "PUT"}, {"path", "/v1/sync/vehicles"}, {"body", ""}}, std::nullopt,
       "application/json", "0", ""},
      {"a POST without a body says so", {{"method", "POST"}, {"path", "/v1/devices"}, {"token", "t"}}, "Bearer t",
       std::nullopt, "0", ""},
      {"a body on a DELETE goes out as it is", {{"method", "DELETE"}, {"path", "/v1/x"}, {"body", "[1]"}}, std::nullopt,
       "application/json", "3", "[1]"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(call(c.args), response(200, R"({"ok":true})"));
    const HttpRequest r = server.requests().back();
    EXPECT_EQ(r.header("User-Agent"), "FerranoxDesktop/" + std::string(tressidor::LOADER_VERSION));
    EXPECT_EQ(r.header("User-Agent"), "FerranoxDesktop/0.2.0");
    EXPECT_EQ(r.header("Authorization"), c.authorization);
    EXPECT_EQ(r.header("Content-Type"), c.content_type);
    EXPECT_EQ(r.header("Content-Length"), c.content_length);
    EXPECT_EQ(r.header("Expect"), std::nullopt);
    EXPECT_NE(r.header("Accept-Encoding").value_or("").find("gzip"), std::string::npos);
    EXPECT_EQ(r.body, c.body);
    // User-Agent, then Authorization, then Content-Type.
    const int ua = r.header_index("User-Agent"), auth = r.header_index("Authorization"),
              type = r.header_index("Content-Type");
    if (auth >= 0) {
      EXPECT_LT(ua, auth);
    }
    if (type >= 0) {
      EXPECT_LT(std::max(ua, auth), type);
    }
  }
}

TEST_F(ApiRequest, RedirectsStayWithTheServiceAndDropTheToken) {
  HttpServer elsewhere([](const HttpRequest&) { return ok_json(); });
  HttpServer server([&](const HttpRequest& r) -> HttpReply {
    const std::string& t = r.target;
    if (t == "/keep") return {307, {{"Location", "/kept"}}, ""};
    if (t == "/see-other") return {303, {{"Location", "/seen"}}, ""};
    if (t == "/moved") return {301, {{"Location", "moved-here"}}, ""};
    if (t == "/away") return {302, {{"Location", elsewhere.base_url() + "/stolen"}}, "going away"};
    if (t.starts_with("/hop") && std::stoi(t.substr(4)) < 6) {
      const int n = std::stoi(t.substr(4));
      return {302, {{"Location", "/hop" + std::to_string(n + 1)}}, "hop " + std::to_string(n)};
    }
    return {200, {}, r.method + " " + t + " [" + r.body + "] " + r.header("Authorization").value_or("no token")};
  });
  use_base(server.base_url());
  struct Case {
    const char* name;
    json args;
    json answer;
  };
  const json with_token = {{"token", "secret"}, {"body", "{}"}};
  auto args = [&](const char* method, const char* path) {
    json a = with_token;
    a["method"] = method;
    a["path"] = path;
    return a;
  };
  const std::vector<Case> cases = {
      {"307 keeps method and body, not the token", args("POST", "/keep"), response(200, "POST /kept [{}] no token")},
      {"303 turns into a GET without a body", args("PUT", "/see-other"), response(200, "GET /seen [] no token")},
      {"a relative Location", args("GET", "/moved"), response(200, "GET /moved-here [] no token")},
      {"another host is not followed", args("GET", "/away"), response(302, "going away")},
      {"five redirects are followed", args("GET", "/hop1"), response(200, "GET /hop6 [] no token")},
      {"a sixth is the answer", args("GET", "/hop0"), response(302, "hop 5")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(call(c.args), c.answer);
  }
  EXPECT_TRUE(elsewhere.requests().empty());
}

TEST_F(ApiRequest, NoAnswerGivesTheReachSentence) {
  HttpServer silent([](const HttpRequest&) {
    HttpReply r;
    r.silent = true;
    return r;
  });
  HttpServer stalls([](const HttpRequest&) {
    HttpReply r{200, {}, "never sent"};
    r.stall_after_headers = true;
    return r;
  });
  HttpServer target([](const HttpRequest&) { return ok_json(); });
  const std::string refused = "http://127.0.0.1:" + std::to_string(closed_port());
  struct Case {
    const char* name;
    std::string base;
    std::optional<std::string> token;
    json answer;
  };
  const std::vector<Case> cases = {
      {"connection refused", refused, std::nullopt, error(kUnreachable)},
      {"an empty base leaves only the path, not a URL", "", std::nullopt, error(kUnreachable)},
      {"a base that is no URL", "api.ferranox.invalid", std::nullopt, error(kUnreachable)},
      {"a scheme the loader does not speak", "ftp://127.0.0.1", std::nullopt, error(kUnreachable)},
      {"a server that never answers", silent.base_url(), std::nullopt, error(kUnreachable)},
      {"a status without its body in time", stalls.base_url(), std::nullopt, response(200, "")},
      {"a token that would add a header", target.base_url(), "t\r\nX-Admin: yes", error(kUnreachable)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    use_base(c.base);
    EXPECT_EQ(answer_json(tressidor::proxy_api_request("GET", "/v1/me", c.token, std::nullopt, 400ms)), c.answer);
  }
  // A base that only becomes a URL with the path would send the request to the path's host.
  use_base("http:");
  const std::string hijack = "//127.0.0.1:" + std::to_string(target.port()) + "/v1/me";
  EXPECT_EQ(call({{"method", "GET"}, {"path", hijack}}), error(kUnreachable));
  // A user name that looks like a host, in front of the real one; an empty user name too.
  const std::string port = std::to_string(target.port());
  for (const std::string& base : {"http://localhost:80@127.0.0.1:" + port, "http://@127.0.0.1:" + port,
                                  "http://user:secret@127.0.0.1:" + port}) {
    use_base(base);
    EXPECT_EQ(call({{"method", "GET"}, {"path", "/v1/me"}}), error(kUnreachable)) << base;
  }
  EXPECT_TRUE(target.requests().empty());
}

TEST_F(ApiRequest, BaseUrlIsReadOnEveryRequestAndJoinedAsItIs) {
  HttpServer one([](const HttpRequest&) { return HttpReply{200, {}, "one"}; });
  HttpServer two([](const HttpRequest&) { return HttpReply{200, {}, "two"}; });
  use_base(one.base_url());
  EXPECT_EQ(call({{"method", "GET"}, {"path", "/v1/me"}}), response(200, "one"));
  use_base(two.base_url() + "/");
  EXPECT_EQ(call({{"method", "GET"}, {"path", "/v1/me"}}), response(200, "two"));
  EXPECT_EQ(two.requests().back().target, "//v1/me");

  unsetenv("ZEP_API_BASE");
  EXPECT_EQ(tressidor::api_base_url(), tressidor::DEFAULT_API_BASE);
  use_base("\xFF\xFE");
  EXPECT_EQ(tressidor::api_base_url(), tressidor::DEFAULT_API_BASE);
  use_base("");
  EXPECT_EQ(tressidor::api_base_url(), "");
}
