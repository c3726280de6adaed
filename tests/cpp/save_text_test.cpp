#include "main/save_text.h"

#include "dispatch_call.h"
#include "main/app_config.h"

#include <gtest/gtest.h>
#include <pwd.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <sstream>
#include <thread>
#include <vector>

namespace fs = std::filesystem;
using tressidor::save_text;

namespace {

std::string read_bytes(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void touch(const fs::path& p, const std::string& bytes = "old") { std::ofstream(p, std::ios::binary) << bytes; }

std::set<std::string> names_in(const fs::path& dir) {
  std::set<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.insert(e.path().filename().string());
  return out;
}

// A home folder of its own with an empty Downloads folder, and HOME pointing at it.
class SaveText : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/save-text-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    home_ = tmpl;
    downloads_ = home_ / "Downloads";
    fs::create_directory(downloads_);
    if (const char* h = std::getenv("HOME")) old_home_ = h;
    setenv("HOME", home_.c_str(), 1);
  }
  void TearDown() override {
    if (old_home_) setenv("HOME", old_home_->c_str(), 1); else unsetenv("HOME");
    fs::remove_all(home_);
  }
  fs::path home_, downloads_;
  std::optional<std::string> old_home_;
};

}  // namespace

TEST_F(SaveText, NameRules) {
  struct Case {
    std::string name;
    bool accepted;
  };
  const std::vector<Case> cases = {
      {"data.json", true}, {"my log_1-2.txt", true}, {"a.b.csv", true}, {".csv", true}, {".json", true},
      {"tressidor-log-202601021530.csv", true}, {std::string(115, 'x') + ".txt", true},
      {"", false}, {std::string(116, 'x') + ".txt", false}, {"x.CSV", false}, {"x.csv.bak", false},
      {"notes.md", false}, {"a/b.txt", false}, {"r\xc3\xa9.txt", false}, {"csv", false}, {"json", false},
      {"..", false}, {"tab\t.txt", false}, {"x.js", false}, {std::string("nul\0.txt", 8), false},
  };
  for (const Case& c : cases) {
    const auto a = save_text(c.name, "text");
    if (c.accepted) {
      ASSERT_TRUE(a.ok) << c.name << ": " << a.error;
      EXPECT_EQ(a.value, (downloads_ / c.name).string()) << c.name;
      EXPECT_EQ(read_bytes(downloads_ / c.name), "text") << c.name;
    } else {
      EXPECT_FALSE(a.ok) << c.name;
      EXPECT_EQ(a.error, "Invalid file name.") << c.name;
    }
  }
  EXPECT_EQ(names_in(downloads_).size(), 7u) << "refused names wrote nothing";
}

TEST_F(SaveText, TakenNamesAreNumberedAndNothingIsReplacedOrFollowed) {
  struct Case {
    const char* what;
    std::function<void(const fs::path&)> existing;
    std::string name;
    std::string written_as;
  };
  const fs::path outside = home_ / "outside.txt";
  const std::vector<Case> cases = {
      {"a free name is used as it is", [](auto&) {}, "report.txt", "report.txt"},
      {"the next free number", [](auto& d) { touch(d / "report.txt"); touch(d / "report (2).txt"); },
       "report.txt", "report (3).txt"},
      {"numbers come from the proposed name's last dot", [](auto& d) { touch(d / "a.b.csv"); },
       "a.b.csv", "a.b (2).csv"},
      {"an empty stem gives a leading blank", [](auto& d) { touch(d / ".csv"); }, ".csv", " (2).csv"},
      {"a folder takes a name", [](auto& d) { fs::create_directory(d / "x.json"); }, "x.json", "x (2).json"},
      {"a dangling link takes a name and is not followed",
       [&](auto& d) { fs::create_symlink(home_ / "nowhere.txt", d / "log.txt"); }, "log.txt", "log (2).txt"},
      {"a link to a file outside takes a name and is not followed",
       [&](auto& d) { touch(outside, "keep"); fs::create_symlink(outside, d / "log.txt"); }, "log.txt", "log (2).txt"},
      {"a numbered name may pass 119 bytes", [](auto& d) { touch(d / (std::string(115, 'n') + ".txt")); },
       std::string(115, 'n') + ".txt", std::string(115, 'n') + " (2).txt"},
  };
  for (const Case& c : cases) {
    fs::remove_all(downloads_);
    fs::create_directory(downloads_);
    fs::remove(outside);
    c.existing(downloads_);
    const auto before = names_in(downloads_);
    const auto a = save_text(c.name, "new");
    ASSERT_TRUE(a.ok) << c.what << ": " << a.error;
    EXPECT_EQ(a.value, (downloads_ / c.written_as).string()) << c.what;
    EXPECT_EQ(read_bytes(downloads_ / c.written_as), "new") << c.what;
    EXPECT_FALSE(before.contains(c.written_as)) << c.what;
    EXPECT_EQ(names_in(downloads_).size(), before.size() + 1) << c.what;
    for (const auto& n : before) {
      if (fs::is_regular_file(fs::symlink_status(downloads_ / n))) {
        EXPECT_EQ(read_bytes(downloads_ / n), "old") << c.what;
      }
    }
    EXPECT_FALSE(fs::exists(home_ / "nowhere.txt")) << c.what;
    if (fs::exists(outside)) {
      EXPECT_EQ(read_bytes(outside), "keep") << c.what;
    }
  }
}

TEST_F(SaveText, WritesTheExactBytes) {
  for (const std::string& contents : {std::string(), std::string("a;b\r\nr\xc3\xa9sum\xc3\xa9 \xf0\x9f\x9a\x97\n"),
                                     std::string(3 << 20, 'z')}) {
    const auto a = save_text("bytes.txt", contents);
    ASSERT_TRUE(a.ok) << a.error;
    EXPECT_EQ(read_bytes(a.value.get<std::string>()), contents);
    fs::remove(a.value.get<std::string>());
  }
}

TEST_F(SaveText, ConcurrentSavesOfOneNameGiveSeparateFiles) {
  constexpr int kSavers = 16;
  std::vector<std::string> paths(kSavers);
  std::vector<std::thread> threads;
  for (int i = 0; i < kSavers; ++i)
    threads.emplace_back([&, i] {
      const auto a = save_text("same.csv", "saver " + std::to_string(i));
      paths[i] = a.ok ? a.value.get<std::string>() : "error: " + a.error;
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(std::set<std::string>(paths.begin(), paths.end()).size(), static_cast<size_t>(kSavers));
  for (int i = 0; i < kSavers; ++i) EXPECT_EQ(read_bytes(paths[i]), "saver " + std::to_string(i)) << paths[i];
  EXPECT_EQ(names_in(downloads_).size(), static_cast<size_t>(kSavers));
}

TEST_F(SaveText, FailuresInTheSystemsWords) {
  // The Downloads folder is not created when it is missing.
  fs::remove_all(downloads_);
  auto a = save_text("report.txt", "x");
  EXPECT_EQ(a.error, "No such file or directory (os error 2)");
  EXPECT_FALSE(fs::exists(downloads_));

  // A write that fails half-way leaves no partial file behind.
  fs::create_directory(downloads_);
  rlimit old{};
  getrlimit(RLIMIT_FSIZE, &old);
  auto old_handler = signal(SIGXFSZ, SIG_IGN);
  rlimit small = old;
  small.rlim_cur = 10;
  setrlimit(RLIMIT_FSIZE, &small);
  a = save_text("big.txt", std::string(100, 'b'));
  setrlimit(RLIMIT_FSIZE, &old);
  signal(SIGXFSZ, old_handler);
  EXPECT_EQ(a.error, "File too large (os error 27)");
  EXPECT_TRUE(names_in(downloads_).empty());
}

TEST_F(SaveText, HomeFolder) {
  // A trailing slash on HOME gives no doubled one; bytes of HOME that are not UTF-8 show as U+FFFD.
  setenv("HOME", (home_.string() + "/").c_str(), 1);
  EXPECT_EQ(save_text("a.txt", "").value, (downloads_ / "a.txt").string());
  const fs::path odd = home_ / "h\xff";
  fs::create_directories(odd / "Downloads");
  setenv("HOME", odd.c_str(), 1);
  EXPECT_EQ(save_text("a.txt", "").value, home_.string() + "/h\xef\xbf\xbd/Downloads/a.txt");

  // Without HOME, or with it empty, the user's record names the home folder.
  const passwd* pw = getpwuid(getuid());
  ASSERT_NE(pw, nullptr);
  for (bool empty : {true, false}) {
    if (empty) {
      setenv("HOME", "", 1);
    } else {
      unsetenv("HOME");
    }
    const std::string record = pw->pw_dir;
    EXPECT_EQ(tressidor::downloads_dir(), record + (record.ends_with('/') ? "" : "/") + "Downloads");
  }
}

TEST_F(SaveText, ThroughTheDispatcher) {
  using tressidor::json;
  struct Case {
    const char* what;
    json args;
    json answer;
  };
  const std::vector<Case> cases = {
      {"saved", {{"name", "r.txt"}, {"contents", "hi"}}, {{"value", (downloads_ / "r.txt").string()}}},
      {"taken", {{"name", "r.txt"}, {"contents", "hi"}, {"extra", 1}}, {{"value", (downloads_ / "r (2).txt").string()}}},
      {"refused name", {{"name", "r.exe"}, {"contents", "hi"}}, {{"error", "Invalid file name."}}},
      {"nothing given", json::object(), {{"error", "command save_text missing required key name"}}},
      {"no contents", {{"name", "r.txt"}}, {{"error", "command save_text missing required key contents"}}},
      {"contents null", {{"name", "r.txt"}, {"contents", nullptr}},
       {{"error", "invalid args `contents` for command `save_text`: expected a string, found null"}}},
      {"name a number", {{"name", 5}, {"contents", "hi"}},
       {{"error", "invalid args `name` for command `save_text`: expected a string, found the number 5"}}},
  };
  tressidor::AppState state{tressidor::build_app_context()};
  for (const Case& c : cases) EXPECT_EQ(tressidor::test::call_from_app(state, "save_text", c.args), c.answer) << c.what;
  EXPECT_EQ(names_in(downloads_), (std::set<std::string>{"r.txt", "r (2).txt"}));
}
