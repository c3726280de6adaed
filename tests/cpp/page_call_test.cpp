// Reading a page's call before anything of it is copied: too large, too deep or unreadable
// calls get a sentence, and a deep one never reaches the parser's copies.
#include "main/page_call.h"

#include <gtest/gtest.h>

#include <string>
#include <variant>

using namespace tressidor;

namespace {

std::string nested(int depth, std::string_view inside = "") {
  return std::string(depth, '[') + std::string(inside) + std::string(depth, ']');
}

// The call read as one comparable text: the refusal, or what the bridge goes on with.
std::string read(std::string_view text) {
  auto got = read_page_message(text, "k3y");
  if (auto* refusal = std::get_if<std::string>(&got)) return "refused: " + *refusal;
  const auto& m = std::get<PageMessage>(got);
  return std::string(m.carries_key ? "keyed " : "keyless ") + m.cmd + " " + m.args.dump();
}

std::string refused(std::string_view sentence) { return "refused: " + std::string(sentence); }

}  // namespace

TEST(PageCall, ReadOrRefused) {
  struct Case {
    const char* name;
    std::string text;
    std::string expected;
  };
  const std::string deep = nested(100'000);
  const std::vector<Case> cases = {
      {"a call with its key", R"({"key":"k3y","cmd":"app_log","args":{"msg":"hi"}})", R"(keyed app_log {"msg":"hi"})"},
      {"without arguments", R"({"key":"k3y","cmd":"bundle_info"})", "keyed bundle_info {}"},
      {"another key", R"({"key":"k3Y","cmd":"app_log","args":{}})", "keyless app_log {}"},
      {"a key that is no text", R"({"key":1,"cmd":"app_log","args":{}})", "keyless app_log {}"},
      {"arguments 32 deep", R"({"cmd":"app_log","args":{"msg":)" + nested(30, "1") + "}}",
       R"(keyless app_log {"msg":)" + nested(30, "1") + "}"},
      {"arguments 33 deep", R"({"cmd":"app_log","args":{"msg":)" + nested(31, "1") + "}}", refused(kCallTooDeep)},
      {"100,000 arrays as the arguments", R"({"key":"k3y","cmd":"app_log","args":)" + deep + "}", refused(kCallTooDeep)},
      {"100,000 arrays as the whole call", deep, refused(kCallTooDeep)},
      {"100,000 unclosed arrays", std::string(100'000, '['), refused(kCallTooDeep)},
      {"brackets inside a text are no nesting",
       R"({"cmd":"app_log","args":{"msg":")" + std::string(1000, '[') + R"(\"{"}})",
       R"(keyless app_log {"msg":")" + std::string(1000, '[') + R"(\"{"})"},
      // An escaped quote leaves its text open and an escaped backslash lets its text end, so
      // the nesting after either is measured as nesting.
      {"arguments 33 deep after a text holding an escaped quote",
       R"({"cmd":"app_log","args":{"msg":"\"","more":)" + nested(31, "1") + "}}", refused(kCallTooDeep)},
      {"arguments 33 deep after a text ending in an escaped backslash",
       R"({"cmd":"app_log","args":{"msg":"\\","more":)" + nested(31, "1") + "}}", refused(kCallTooDeep)},
      {"arguments 33 deep after escaped backslashes and quotes",
       R"({"cmd":"app_log","args":{"msg":"\\\"\\","more":)" + nested(31, "1") + "}}", refused(kCallTooDeep)},
      {"arguments 32 deep among texts of escaped quotes, backslashes and brackets",
       R"({"cmd":"app_log","args":{"msg":"\"[[\\","more":)" + nested(30, R"("\\\"]]{")") + "}}",
       R"(keyless app_log {"msg":"\"[[\\","more":)" + nested(30, R"("\\\"]]{")") + "}"},
      {"not JSON", "app_log", refused(kUnreadableCall)},
      {"empty", "", refused(kUnreadableCall)},
      {"no command", R"({"args":{}})", refused(kUnreadableCall)},
      {"a command that is no text", R"({"cmd":["app_log"]})", refused(kUnreadableCall)},
      {"an array", R"(["app_log"])", refused(kUnreadableCall)},
  };
  for (const auto& c : cases) {
    const std::string got = read(c.text);
    EXPECT_EQ(got.substr(0, 300), c.expected.substr(0, 300)) << c.name;
    EXPECT_EQ(got.size(), c.expected.size()) << c.name;
  }
}

TEST(PageCall, SizeLimit) {
  const std::string head = R"({"cmd":"save_text","args":{"name":"a.csv","contents":")";
  const std::string tail = R"("}})";
  const std::size_t contents = kMaxPageCallBytes - head.size() - tail.size();
  std::string text = head + std::string(contents, 'x') + tail;
  auto got = read_page_message(text, "k3y");
  ASSERT_TRUE(std::holds_alternative<PageMessage>(got));
  EXPECT_EQ(std::get<PageMessage>(got).args.at("contents").get_ref<const std::string&>().size(), contents);
  text.insert(head.size(), "x");
  EXPECT_EQ(read(text), refused(kCallTooLarge));
}
