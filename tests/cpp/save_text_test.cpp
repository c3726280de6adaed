#include "main/save_text.h"

#include "bundle_fixture.h"
#include "dispatch_call.h"
#include "main/app_config.h"
#include "main/disk_write.h"

#include <gtest/gtest.h>
#include <pwd.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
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
using tressidor::testing::write_file;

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

// Sets an environment variable (or, given nothing, unsets it) until the end of the scope.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, std::optional<std::string> value) : name_(name) {
    if (const char* v = std::getenv(name)) old_ = v;
    set(value);
  }
  ~ScopedEnv() { set(old_); }
  void set(const std::optional<std::string>& value) {
    if (value) setenv(name_, value->c_str(), 1); else unsetenv(name_);
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

// A home folder of its own with an empty Downloads folder and no user-dirs.dirs, HOME pointing
// at it and XDG_CONFIG_HOME unset.
class SaveText : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/save-text-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    home_ = tmpl;
    downloads_ = home_ / "Downloads";
    fs::create_directory(downloads_);
    home_env_.set(home_.string());
  }
  void TearDown() override { fs::remove_all(home_); }
  fs::path home_, downloads_;
  ScopedEnv home_env_{"HOME", std::nullopt};
  ScopedEnv config_env_{"XDG_CONFIG_HOME", std::nullopt};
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
  // A file where the download folder should be.
  fs::remove_all(downloads_);
  touch(downloads_, "mine");
  auto a = save_text("report.txt", "x");
  EXPECT_EQ(a.error, "Not a directory (os error 20)");
  EXPECT_EQ(read_bytes(downloads_), "mine");

  // A write that fails half-way leaves no partial file behind.
  fs::remove(downloads_);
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

  // Without HOME, or with it empty, the user's record names the home folder (whose own
  // user-dirs.dirs is kept out of the way).
  const passwd* pw = getpwuid(getuid());
  ASSERT_NE(pw, nullptr);
  const ScopedEnv config("XDG_CONFIG_HOME", home_.string());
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

// The download folder that a user-dirs.dirs text names, by GLib's rules.
TEST(DownloadFolder, UserDirsText) {
  struct Case {
    const char* what;
    std::string text;
    std::optional<std::string> folder;
    std::string home = "/h";
  };
  const std::vector<Case> cases = {
      {"a folder in the home folder", "XDG_DOWNLOAD_DIR=\"$HOME/Téléchargements\"\n",
       "/h/Téléchargements"},
      {"as xdg-user-dirs-update writes it",
       "# This file is written by xdg-user-dirs-update\n# If you want to change or add directories, just edit\n"
       "XDG_DESKTOP_DIR=\"$HOME/Escritorio\"\nXDG_DOWNLOAD_DIR=\"$HOME/Descargas\"\nXDG_MUSIC_DIR=\"$HOME/M\xc3\xbasica\"\n",
       "/h/Descargas"},
      {"an absolute folder", "XDG_DOWNLOAD_DIR=\"/data/dl\"", "/data/dl"},
      {"a relative folder names none", "XDG_DOWNLOAD_DIR=\"Downloads\"\n", std::nullopt},
      {"$HOME/ only is the home folder itself", "XDG_DOWNLOAD_DIR=\"$HOME/\"\n", "/h"},
      {"$HOME alone too", "XDG_DOWNLOAD_DIR=\"$HOME\"\n", "/h"},
      {"$HOME must end a name", "XDG_DOWNLOAD_DIR=\"$HOMEdl\"\n", std::nullopt},
      {"blanks around the key and the sign", " \tXDG_DOWNLOAD_DIR \t= \t\"$HOME/dl\"\n", "/h/dl"},
      {"trailing slashes go", "XDG_DOWNLOAD_DIR=\"$HOME//dl//\"\n", "/h/dl"},
      {"the root keeps its slash", "XDG_DOWNLOAD_DIR=\"//\"\n", "/"},
      {"a line end of a DOS file", "XDG_DOWNLOAD_DIR=\"$HOME/dl\"\r\n", "/h/dl"},
      {"no closing quote", "XDG_DOWNLOAD_DIR=\"$HOME/dl\n", std::nullopt},
      {"no quotes", "XDG_DOWNLOAD_DIR=$HOME/dl\n", std::nullopt},
      {"a comment", "# XDG_DOWNLOAD_DIR=\"$HOME/dl\"\n", std::nullopt},
      {"another key that begins alike", "XDG_DOWNLOAD_DIRS=\"$HOME/dl\"\n", std::nullopt},
      {"the last line wins", "XDG_DOWNLOAD_DIR=\"$HOME/a\"\nXDG_DOWNLOAD_DIR=\"$HOME/b\"\n", "/h/b"},
      {"a later line that names nothing changes nothing",
       "XDG_DOWNLOAD_DIR=\"$HOME/a\"\nXDG_DOWNLOAD_DIR=\"b\"\n", "/h/a"},
      {"no such line", "XDG_DESKTOP_DIR=\"$HOME/Desktop\"\n", std::nullopt},
      {"an empty file", "", std::nullopt},
      {"a home folder with a final slash", "XDG_DOWNLOAD_DIR=\"$HOME/dl\"", "/h/dl", "/h/"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(tressidor::download_dir_in_user_dirs(c.text, c.home), c.folder) << c.what;
}

// Which user-dirs.dirs is read, read afresh on every call, and the fallback.
TEST_F(SaveText, DownloadFolderOfTheDesktop) {
  const fs::path elsewhere = home_ / "elsewhere";
  struct Case {
    const char* what;
    std::optional<std::string> config_home;  // XDG_CONFIG_HOME
    std::optional<std::string> home_dirs;    // ~/.config/user-dirs.dirs
    std::optional<std::string> other_dirs;   // elsewhere/user-dirs.dirs
    fs::path folder;
  };
  const std::vector<Case> cases = {
      {"no user-dirs.dirs", std::nullopt, std::nullopt, std::nullopt, downloads_},
      {"the one in ~/.config", std::nullopt, "XDG_DOWNLOAD_DIR=\"$HOME/Téléchargements\"\n",
       std::nullopt, home_ / "Téléchargements"},
      {"the one in XDG_CONFIG_HOME", elsewhere.string(), "XDG_DOWNLOAD_DIR=\"$HOME/a\"\n",
       "XDG_DOWNLOAD_DIR=\"$HOME/b\"\n", home_ / "b"},
      {"XDG_CONFIG_HOME empty", "", "XDG_DOWNLOAD_DIR=\"$HOME/a\"\n", "XDG_DOWNLOAD_DIR=\"$HOME/b\"\n",
       home_ / "a"},
      {"XDG_CONFIG_HOME relative", "elsewhere", "XDG_DOWNLOAD_DIR=\"$HOME/a\"\n",
       "XDG_DOWNLOAD_DIR=\"$HOME/b\"\n", home_ / "a"},
      {"XDG_CONFIG_HOME without the file", elsewhere.string(), "XDG_DOWNLOAD_DIR=\"$HOME/a\"\n", std::nullopt,
       downloads_},
      {"a file that names no folder", std::nullopt, "XDG_DOWNLOAD_DIR=\"Downloads2\"\n", std::nullopt,
       downloads_},
      {"$HOME/ only", std::nullopt, "XDG_DOWNLOAD_DIR=\"$HOME/\"\n", std::nullopt, home_},
  };
  for (const Case& c : cases) {
    fs::remove_all(home_ / ".config");
    fs::remove_all(elsewhere);
    if (c.home_dirs) write_file(home_ / ".config" / "user-dirs.dirs", *c.home_dirs);
    if (c.other_dirs) write_file(elsewhere / "user-dirs.dirs", *c.other_dirs);
    const ScopedEnv config("XDG_CONFIG_HOME", c.config_home);
    EXPECT_EQ(tressidor::downloads_dir(), c.folder.string()) << c.what;
  }
}

// A download folder that is missing is made, with any missing parent, as the user's own; the
// file lands in it and its path is answered.
TEST_F(SaveText, MissingDownloadFolderIsMade) {
  struct Case {
    const char* what;
    std::optional<std::string> user_dirs;
    fs::path folder;
    fs::path first_made;  // the topmost folder that was missing
  };
  const std::vector<Case> cases = {
      {"Downloads", std::nullopt, downloads_, downloads_},
      {"the desktop's folder", "XDG_DOWNLOAD_DIR=\"$HOME/Téléchargements\"\n",
       home_ / "Téléchargements", home_ / "Téléchargements"},
      {"and its missing parents", "XDG_DOWNLOAD_DIR=\"$HOME/files/car/dl\"\n", home_ / "files/car/dl",
       home_ / "files"},
  };
  // Even with no file-creation mask, nothing made is writable by others.
  const mode_t old_mask = umask(0);
  for (const Case& c : cases) {
    fs::remove_all(downloads_);
    fs::remove_all(home_ / ".config");
    if (c.user_dirs) write_file(home_ / ".config" / "user-dirs.dirs", *c.user_dirs);
    const auto a = save_text("report.txt", "saved");
    ASSERT_TRUE(a.ok) << c.what << ": " << a.error;
    EXPECT_EQ(a.value, (c.folder / "report.txt").string()) << c.what;
    EXPECT_EQ(read_bytes(c.folder / "report.txt"), "saved") << c.what;
    for (fs::path f = c.folder;; f = f.parent_path()) {
      struct stat st {};
      ASSERT_EQ(::stat(f.c_str(), &st), 0) << f;
      EXPECT_EQ(st.st_mode & 07777, 0700u) << c.what << ": " << f;
      EXPECT_EQ(st.st_uid, getuid()) << f;
      if (f == c.first_made) break;
    }
    if (c.folder != downloads_) {
      EXPECT_FALSE(fs::exists(downloads_)) << c.what;
    }
    fs::remove_all(c.first_made);
  }
  umask(old_mask);
}

// The file's bytes, then the file, then the folder entry that names it reach the disk before
// the path is answered; a folder that had to be made is flushed into its parent first.
TEST_F(SaveText, FlushedToTheDiskBeforeThePathIsAnswered) {
  using tressidor::disk::Step;
  const std::string home = fs::canonical(home_).string();
  struct Case {
    const char* what;
    bool folder_missing;
    std::vector<std::pair<Step::Kind, std::string>> steps;
  };
  const std::vector<Case> cases = {
      {"into the folder", false,
       {{Step::write, home + "/Downloads/rows.csv"}, {Step::flush, home + "/Downloads/rows.csv"},
        {Step::flush, home + "/Downloads"}}},
      {"into a folder made for it", true,
       {{Step::flush, home},
        {Step::write, home + "/Downloads/rows.csv"},
        {Step::flush, home + "/Downloads/rows.csv"},
        {Step::flush, home + "/Downloads"}}},
  };
  for (const Case& c : cases) {
    fs::remove_all(downloads_);
    if (!c.folder_missing) fs::create_directory(downloads_);
    std::vector<std::pair<Step::Kind, std::string>> seen;
    tressidor::disk::watch([&](const Step& s) { seen.emplace_back(s.kind, s.path); });
    const auto a = save_text("rows.csv", "time;rpm\n1;800\n");
    tressidor::disk::watch({});
    ASSERT_TRUE(a.ok) << a.error;
    EXPECT_EQ(seen, c.steps) << c.what;
  }
}
