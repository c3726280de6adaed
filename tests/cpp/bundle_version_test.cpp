#include "bundle/bundle_version.h"

#include <gtest/gtest.h>

#include <string>

using namespace tressidor::bundle;

TEST(VersionString, ValidAndFolderNames) {
  struct Case {
    std::string text;
    bool valid;
    bool folder;  // may also name a folder in the store
  };
  const Case cases[] = {
      {"1.7.0", true, true},
      {"2", true, true},
      {"1..2", true, true},
      {"1.7.0.", true, true},
      {"1234567890123456789", true, true},
      {".", true, false},
      {"..", true, false},
      {".1", true, false},
      {"", false, false},
      {"12345678901234567890", false, false},
      {"1.7.0-beta", false, false},
      {"v1", false, false},
      {" 1.7.0", false, false},
      {"+1", false, false},
      {"../x", false, false},
      {"1/2", false, false},
      {"\u0661", false, false},  // a digit outside ASCII
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(is_valid_version_string(c.text), c.valid);
    EXPECT_EQ(is_valid_version_folder_name(c.text), c.folder);
  }
}

TEST(VersionString, ParsesThreeNumbers) {
  constexpr std::uint64_t kMax = 18446744073709551615ull;
  struct Case {
    std::string text;
    std::array<std::uint64_t, 3> parts;
  };
  const Case cases[] = {
      {"1.7.0", {1, 7, 0}},
      {"1.7", {1, 7, 0}},
      {"2", {2, 0, 0}},
      {"1.7.0.9", {1, 7, 0}},
      {"1..2", {1, 0, 2}},
      {"01.007.0", {1, 7, 0}},
      {" 1 .+2.\t3\n", {1, 2, 3}},
      {"\u30007\u00a0", {7, 0, 0}},
      {"1.-2.3", {1, 0, 3}},
      {"1.+.3", {1, 0, 3}},
      {"1.++2.3", {1, 0, 3}},
      {"1.2b.3", {1, 0, 3}},
      {"1.2 3.4", {1, 0, 4}},
      {"18446744073709551615.1", {kMax, 1, 0}},
      {"18446744073709551616.1", {0, 1, 0}},
      {"", {0, 0, 0}},
      {"...", {0, 0, 0}},
      {"a.b.c", {0, 0, 0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(parse_version(c.text), c.parts);
  }
}

TEST(VersionString, Comparison) {
  struct Case {
    const char* a;
    const char* b;
    bool newer;
  };
  const Case cases[] = {
      {"1.10.0", "1.9.0", true},  {"1.9.0", "1.10.0", false}, {"1.10.0", "1.9.9", true},
      {"1.10", "1.9", true},      {"2", "1.99.99", true},     {"1.7", "1.7.0", false},
      {"1.7.0", "1.7", false},    {"1.7.0.9", "1.7.0", false}, {"1.7.0", "1.7.0", false},
      {"1.8.0", "1.7.0", true},   {"1.6.0", "1.7.0", false},  {"0.2.1", "0.2.0", true},
      {"0.3", "0.2.0", true},     {"0.2.0", "0.2.0", false},  {"1.0.10", "1.0.9", true},
      {"garbage", "0.0.0", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.a) + " vs " + c.b);
    EXPECT_EQ(version_is_newer(c.a, c.b), c.newer);
  }
}
