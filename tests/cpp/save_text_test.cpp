#include "main/save_text.h"

#include "bundle_fixture.h"
#include "dispatch_call.h"
#include "main/app_config.h"
#include "main/disk_write.h"
#include "own_home.h"

#include <glib.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <sstream>
#include <thread>
#include <vector>

namespace fs = std::filesystem;
using tressidor::testing::read_bytes;
using tressidor::save_text;
using tressidor::testing::ScopedEnv;
using tressidor::testing::write_file;

namespace {

void touch(const fs::path& p, const std::string& bytes = "old") { std::ofstream(p, std::ios::binary) << bytes; }

std::set<std::string> names_in(const fs::path& dir) {
  std::set<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.insert(e.path().filename().string());
  return out;
}

using SaveText = tressidor::testing::OwnHome;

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
  EXPECT_EQ(a.error, "Couldn't save to " + downloads_.string() + ": Not a directory (os error 20)");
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
  EXPECT_EQ(a.error, "Couldn't save to " + downloads_.string() + ": File too large (os error 27)");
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

// The text is written under a hidden name in the download folder and flushed there; only then
// does it get its name, and the folder entry is flushed before the path is answered. A folder
// that had to be made is flushed into its parent first.
TEST_F(SaveText, FlushedToTheDiskBeforeThePathIsAnswered) {
  using tressidor::disk::Step;
  const std::string home = fs::canonical(home_).string();
  const std::string dl = home + "/Downloads";
  for (bool folder_missing : {false, true}) {
    SCOPED_TRACE(folder_missing ? "into a folder made for it" : "into the folder");
    fs::remove_all(downloads_);
    if (!folder_missing) fs::create_directory(downloads_);
    std::vector<Step> seen;
    tressidor::disk::watch([&](const Step& s) { seen.push_back(s); });
    const auto a = save_text("rows.csv", "time;rpm\n1;800\n");
    tressidor::disk::watch({});
    ASSERT_TRUE(a.ok) << a.error;
    if (folder_missing) {
      ASSERT_FALSE(seen.empty());
      EXPECT_EQ(std::make_pair(seen[0].kind, seen[0].path), std::make_pair(Step::flush, home));
      seen.erase(seen.begin());
    }
    ASSERT_EQ(seen.size(), 5u);
    const std::string hidden = seen[0].path;
    EXPECT_EQ(fs::path(hidden).parent_path(), dl);
    EXPECT_TRUE(fs::path(hidden).filename().string().starts_with(".rows.csv.")) << hidden;
    const std::vector<std::tuple<Step::Kind, std::string, std::string>> want = {
        {Step::create, hidden, ""}, {Step::write, hidden, ""}, {Step::flush, hidden, ""},
        {Step::rename_new, hidden, dl + "/rows.csv"}, {Step::flush, dl, ""}};
    for (size_t i = 0; i < want.size(); ++i)
      EXPECT_EQ(std::make_tuple(seen[i].kind, seen[i].path, seen[i].to), want[i]) << "step " << i;
    EXPECT_EQ(names_in(downloads_), std::set<std::string>{"rows.csv"});
  }
}

namespace {

// Refuses every step of the rules' kinds (of folders only, when told) with their error numbers,
// for as long as it lives.
struct Refused {
  Refused(std::vector<std::pair<tressidor::disk::Step::Kind, int>> rules, bool folders_only = false) {
    tressidor::disk::refuse([rules, folders_only](const tressidor::disk::Step& s) {
      for (const auto& [kind, err] : rules)
        if (s.kind == kind && (!folders_only || fs::is_directory(s.path))) return err;
      return 0;
    });
  }
  ~Refused() { tressidor::disk::refuse({}); }
};

}  // namespace

// A file system that cannot flush a folder at all (VirtualBox shared folders answer EINVAL)
// saves as any other; a folder flush that really fails fails the save and leaves nothing. The
// same for a download folder that has to be made.
TEST_F(SaveText, FolderFlushesTheFileSystemCannotMake) {
  using tressidor::disk::Step;
  struct Case {
    int err;
    std::string error;  // "" for a save that goes through
  };
  const std::string in = "Couldn't save to " + downloads_.string() + ": ";
  const std::vector<Case> cases = {
      {EINVAL, ""}, {ENOTSUP, ""}, {EBADF, ""},
      {EIO, in + "Input/output error (os error 5)"}, {ENOSPC, in + "No space left on device (os error 28)"},
  };
  for (bool folder_missing : {false, true}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(strerror(c.err)) + (folder_missing ? ", folder made" : ""));
      fs::remove_all(downloads_);
      if (!folder_missing) fs::create_directory(downloads_);
      // Only folders: the file's own flush goes through.
      const Refused refused({{Step::flush, c.err}}, true);
      const auto a = save_text("rows.csv", "1;800\n");
      if (c.error.empty()) {
        ASSERT_TRUE(a.ok) << a.error;
        EXPECT_EQ(read_bytes(downloads_ / "rows.csv"), "1;800\n");
        EXPECT_EQ(names_in(downloads_), std::set<std::string>{"rows.csv"});
      } else {
        EXPECT_EQ(a.error, c.error);
        if (fs::exists(downloads_)) {
          EXPECT_EQ(names_in(downloads_), std::set<std::string>{});
        }
      }
    }
  }
}

// Where the file system cannot rename without replacing, the name is given by a hard link;
// where it has no hard links either, by an empty file of the save's own that the text is
// renamed over. Either way a taken name is never replaced and nothing hidden stays.
TEST_F(SaveText, NamedWithoutReplacingOnEveryFileSystem) {
  using tressidor::disk::Step;
  struct Case {
    const char* what;
    std::vector<std::pair<Step::Kind, int>> refused;
    Step::Kind named_by;
  };
  const std::vector<Case> cases = {
      {"a rename that never replaces", {}, Step::rename_new},
      {"no such rename: a hard link", {{Step::rename_new, EINVAL}}, Step::link},
      {"no hard links either (FAT, shared folders)", {{Step::rename_new, EINVAL}, {Step::link, EPERM}}, Step::rename},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(downloads_);
    fs::create_directory(downloads_);
    touch(downloads_ / "rows.csv");
    fs::create_symlink(home_ / "nowhere.csv", downloads_ / "rows (2).csv");
    std::vector<Step::Kind> named;
    tressidor::disk::watch([&](const Step& s) {
      if (s.kind != Step::write && s.kind != Step::flush && s.kind != Step::create) named.push_back(s.kind);
    });
    const Refused refused(c.refused);
    const auto a = save_text("rows.csv", "new");
    tressidor::disk::watch({});
    ASSERT_TRUE(a.ok) << a.error;
    EXPECT_EQ(a.value, (downloads_ / "rows (3).csv").string());
    EXPECT_EQ(named, std::vector<Step::Kind>{c.named_by});
    EXPECT_EQ(read_bytes(downloads_ / "rows (3).csv"), "new");
    EXPECT_EQ(read_bytes(downloads_ / "rows.csv"), "old");
    EXPECT_TRUE(fs::is_symlink(downloads_ / "rows (2).csv"));
    EXPECT_FALSE(fs::exists(home_ / "nowhere.csv"));
    EXPECT_EQ(names_in(downloads_), (std::set<std::string>{"rows.csv", "rows (2).csv", "rows (3).csv"}));
  }
}

// A step that fails takes away everything the save wrote, hidden or named.
TEST_F(SaveText, AFailedStepLeavesNothing) {
  using tressidor::disk::Step;
  struct Case {
    const char* what;
    Step::Kind kind;
    int err;
  };
  const std::vector<Case> cases = {
      {"a full disk while writing", Step::write, ENOSPC},
      {"the file's flush", Step::flush, EIO},
      {"the naming", Step::rename_new, EACCES},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const Refused refused({{c.kind, c.err}});
    const auto a = save_text("rows.csv", "1;800\n");
    EXPECT_EQ(a.error, "Couldn't save to " + downloads_.string() + ": " + strerror(c.err) + " (os error " +
                           std::to_string(c.err) + ")");
    EXPECT_EQ(names_in(downloads_), std::set<std::string>{});
  }
}

// A save killed after its text was written and before it had its name leaves no file under a
// name a user takes for a whole save.
TEST_F(SaveText, KilledBeforeItsNameLeavesNoFileUnderAName) {
  using tressidor::disk::Step;
  for (Step::Kind at : {Step::write, Step::flush}) {
    SCOPED_TRACE(at == Step::write ? "killed as it writes" : "killed once written, before its flush");
    fs::remove_all(downloads_);
    fs::create_directory(downloads_);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      tressidor::disk::refuse([at](const Step& s) {
        if (s.kind == at) ::raise(SIGKILL);
        return 0;
      });
      save_text("drive.csv", std::string(1 << 20, 'r'));
      ::_exit(3);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
    for (const auto& n : names_in(downloads_)) EXPECT_TRUE(n.starts_with('.')) << n << " was left under a name";
  }
}

// A text too long for one page call comes in parts appended to one hidden file, which gets its
// name with the last part; the answers and refusals of the protocol, through the dispatcher.
TEST_F(SaveText, InPartsThroughTheDispatcher) {
  using tressidor::json;
  tressidor::AppState state{tressidor::build_app_context()};
  const auto call = [&](json args) { return tressidor::test::call_from_app(state, "save_text", args); };
  const auto part = [](const json& answer) { return answer.at("value").at("part").get<std::string>(); };
  const auto named = [&] {
    std::set<std::string> out;
    for (const auto& n : names_in(downloads_))
      if (!n.starts_with('.')) out.insert(n);
    return out;
  };

  // Three parts: only the last gives a name, and its answer is a one-call save's.
  json first = call({{"name", "drive.csv"}, {"contents", "time;rpm\n"}, {"more", true}});
  const std::string token = part(first);
  EXPECT_EQ(first, json({{"value", {{"part", token}}}}));
  EXPECT_EQ(token.size(), 32u);
  EXPECT_EQ(token.find_first_not_of("0123456789abcdef"), std::string::npos) << token;
  EXPECT_EQ(call({{"name", "drive.csv"}, {"contents", "1;800\n"}, {"part", token}, {"more", true}}),
            json({{"value", {{"part", token}}}}));
  EXPECT_EQ(named(), std::set<std::string>{});
  EXPECT_EQ(names_in(downloads_).size(), 1u) << "one hidden file while the parts come";
  touch(downloads_ / "drive.csv");
  EXPECT_EQ(call({{"name", "drive.csv"}, {"contents", "2;900\n"}, {"part", token}, {"more", false}}),
            json({{"value", (downloads_ / "drive (2).csv").string()}}));
  EXPECT_EQ(read_bytes(downloads_ / "drive (2).csv"), "time;rpm\n1;800\n2;900\n");
  EXPECT_EQ(names_in(downloads_), (std::set<std::string>{"drive.csv", "drive (2).csv"}));

  struct Case {
    const char* what;
    json last;  // the part after a first part of "a.csv", with {token} standing for its token
    std::string error;
    bool goes_on = false;  // the save of "a.csv" is still open after it
  };
  const std::vector<Case> cases = {
      {"the save is over once named", {{"name", "a.csv"}, {"contents", "x"}, {"part", "{token}"}},
       "The save was interrupted. Save it again."},
      {"a token never given", {{"name", "a.csv"}, {"contents", "x"}, {"part", "0123abcd"}},
       "The save was interrupted. Save it again.", true},
      {"another name", {{"name", "b.csv"}, {"contents", "x"}, {"part", "{token}"}}, "Invalid file name.", true},
      {"a refused name", {{"name", "a.exe"}, {"contents", "x"}, {"part", "{token}"}}, "Invalid file name.", true},
      {"more not a boolean", {{"name", "a.csv"}, {"contents", "x"}, {"part", "{token}"}, {"more", 1}},
       "invalid args `more` for command `save_text`: expected a boolean, found the number 1", true},
      {"part not a string", {{"name", "a.csv"}, {"contents", "x"}, {"part", 7}},
       "invalid args `part` for command `save_text`: expected a string, found the number 7", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string t = part(call({{"name", "a.csv"}, {"contents", "first\n"}, {"more", true}}));
    json last = c.last;
    if (last.at("part") == "{token}") last["part"] = t;
    const bool named_first = c.what == std::string("the save is over once named");
    if (named_first) {
      EXPECT_EQ(call({{"name", "a.csv"}, {"contents", ""}, {"part", t}}), json({{"value", (downloads_ / "a.csv").string()}}));
    }
    EXPECT_EQ(call(last), json({{"error", c.error}}));
    if (named_first) {
      EXPECT_EQ(read_bytes(downloads_ / "a.csv"), "first\n") << "nothing written by the late part";
      fs::remove(downloads_ / "a.csv");
    }
    // A part refused for its name leaves the save going on, as does a call that was no part of
    // it; a spent token stays spent.
    const json next = call({{"name", "a.csv"}, {"contents", "x"}, {"part", t}});
    if (c.goes_on) {
      EXPECT_EQ(next, json({{"value", (downloads_ / "a.csv").string()}}));
      EXPECT_EQ(read_bytes(downloads_ / "a.csv"), "first\nx");
      fs::remove(downloads_ / "a.csv");
    } else {
      EXPECT_EQ(next, json({{"error", "The save was interrupted. Save it again."}}));
    }
    EXPECT_EQ(names_in(downloads_), (std::set<std::string>{"drive.csv", "drive (2).csv"}));
  }

  // A part that fails (a full disk) is cut off again and the save goes on: the page may send it
  // again, or end the save, and what was saved before it is kept.
  const std::string t = part(call({{"name", "full.csv"}, {"contents", "first\n"}, {"more", true}}));
  {
    const Refused refused({{tressidor::disk::Step::write, ENOSPC}});
    EXPECT_EQ(call({{"name", "full.csv"}, {"contents", "x"}, {"part", t}, {"more", true}}),
              json({{"error", "Couldn't save to " + downloads_.string() + ": No space left on device (os error 28)"}}));
  }
  EXPECT_EQ(call({{"name", "full.csv"}, {"contents", "x"}, {"part", t}}), json({{"value", (downloads_ / "full.csv").string()}}));
  EXPECT_EQ(read_bytes(downloads_ / "full.csv"), "first\nx");
  EXPECT_EQ(names_in(downloads_), (std::set<std::string>{"drive.csv", "drive (2).csv", "full.csv"}));
}

namespace {

// The descriptors the process holds on `dir` or on anything in it.
std::size_t descriptors_on(const fs::path& dir) {
  const std::string folder = fs::canonical(dir).string();
  std::size_t n = 0;
  for (const auto& fd : fs::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    const std::string target = fs::read_symlink(fd.path(), ec).string();
    if (!ec && (target == folder || target.starts_with(folder + "/"))) ++n;
  }
  return n;
}

// Waits, on a loaded machine as long as it takes, until `done` holds; false if it never does.
bool eventually(const std::function<bool()>& done) {
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!done()) {
    if (std::chrono::steady_clock::now() > give_up) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));  // polls the state, not a wait for it
  }
  return true;
}

// The limits of the saves in parts for as long as it lives, then the program's own again.
struct Limits {
  explicit Limits(tressidor::SaveLimits limits) { tressidor::set_save_limits(limits); }
  ~Limits() { tressidor::set_save_limits({}); }
};

// A page's saves ending as the window's shell ends them when the page goes: answers the paths.
std::vector<std::string> end_the_page(tressidor::AppState& state, bool close_adapter = false) {
  GMainContext* context = g_main_context_new();
  g_main_context_push_thread_default(context);
  std::optional<std::vector<std::string>> saved;
  tressidor::end_page(state, tressidor::open_saves_mark(), close_adapter,
                      [&](std::vector<std::string> paths) { saved = std::move(paths); });
  while (!saved) g_main_context_iteration(context, TRUE);
  g_main_context_pop_thread_default(context);
  g_main_context_unref(context);
  return *saved;
}

}  // namespace

// A page that begins save after save holds two descriptors for each open one, meets a sentence
// of the program's own after the few that may be open at once, and gets them all back when it
// goes: each is kept under its own name, in the order they were begun.
TEST_F(SaveText, SavesInPartsAreBoundedAndEndWithTheirPage) {
  using tressidor::json;
  tressidor::AppState state{tressidor::build_app_context()};
  const auto call = [&](json args) { return tressidor::test::call_from_app(state, "save_text", args); };
  // The number the user reads in the sentence, not the one in the code.
  constexpr std::size_t limit = 8;
  std::vector<std::string> tokens;
  for (std::size_t i = 0; i < limit; ++i) {
    const json a = call({{"name", "rec" + std::to_string(i) + ".csv"}, {"contents", "row " + std::to_string(i) + "\n"},
                         {"more", true}});
    ASSERT_TRUE(a.contains("value")) << a;
    tokens.push_back(a.at("value").at("part"));
  }
  EXPECT_EQ(descriptors_on(downloads_), 2 * limit) << "its folder and its file held per open save";
  const std::string too_many = "Too many files are being saved at once (8); let one finish and try again.";
  EXPECT_EQ(call({{"name", "more.csv"}, {"contents", "x"}, {"more", true}}), json({{"error", too_many}}));
  // One call saves still go through, and a save that ends makes room for the next.
  EXPECT_EQ(call({{"name", "one.txt"}, {"contents", "x"}}), json({{"value", (downloads_ / "one.txt").string()}}));
  EXPECT_EQ(call({{"name", "rec0.csv"}, {"contents", "end\n"}, {"part", tokens[0]}}),
            json({{"value", (downloads_ / "rec0.csv").string()}}));
  const json next = call({{"name", "rec0.csv"}, {"contents", "again\n"}, {"more", true}});
  ASSERT_TRUE(next.contains("value")) << next;
  tokens[0] = next.at("value").at("part");
  EXPECT_EQ(call({{"name", "more.csv"}, {"contents", "x"}, {"more", true}}), json({{"error", too_many}}));

  // The page goes (a reload): every save is named under its own name, none is left open.
  touch(downloads_ / "rec3.csv");
  std::vector<std::string> want;
  for (std::size_t i = 1; i < limit; ++i)
    want.push_back((downloads_ / ("rec" + std::to_string(i) + (i == 3 ? " (2)" : "") + ".csv")).string());
  want.push_back((downloads_ / "rec0 (2).csv").string());
  EXPECT_EQ(end_the_page(state), want);
  EXPECT_EQ(descriptors_on(downloads_), 0u) << "none once the saves have ended";
  EXPECT_EQ(read_bytes(downloads_ / "rec5.csv"), "row 5\n");
  EXPECT_EQ(read_bytes(downloads_ / "rec0 (2).csv"), "again\n");
  for (const auto& n : names_in(downloads_)) EXPECT_FALSE(n.starts_with('.')) << n << " was left hidden";
  EXPECT_EQ(call({{"name", "rec1.csv"}, {"contents", "late\n"}, {"part", tokens[1]}}),
            json({{"error", "The save was interrupted. Save it again."}}));
  for (std::size_t i = 0; i < limit; ++i) {
    const json a = call({{"name", "new.csv"}, {"contents", "x"}, {"more", true}});
    EXPECT_TRUE(a.contains("value")) << i << ": " << a;
  }
  end_the_page(state);
}

// A save that waits longer than the idle time for its next part is finished under its name; an
// empty one is removed. Either way its token is spent.
TEST_F(SaveText, ASaveLeftWithoutPartsIsFinished) {
  using tressidor::json;
  tressidor::AppState state{tressidor::build_app_context()};
  const auto call = [&](json args) { return tressidor::test::call_from_app(state, "save_text", args); };
  const Limits limits({.idle = std::chrono::milliseconds(50)});
  const json left = call({{"name", "left.csv"}, {"contents", "time;rpm\n1;800\n"}, {"more", true}});
  const json empty = call({{"name", "empty.csv"}, {"contents", ""}, {"more", true}});
  ASSERT_TRUE(left.contains("value") && empty.contains("value")) << left << empty;
  EXPECT_TRUE(eventually([&] { return names_in(downloads_) == std::set<std::string>{"left.csv"}; }))
      << "left: " << names_in(downloads_).size() << " entries";
  EXPECT_EQ(read_bytes(downloads_ / "left.csv"), "time;rpm\n1;800\n");
  for (const json& token : {left, empty}) {
    EXPECT_EQ(call({{"name", token == left ? "left.csv" : "empty.csv"}, {"contents", "2;900\n"},
                    {"part", token.at("value").at("part")}}),
              json({{"error", "The save was interrupted. Save it again."}}));
  }
  EXPECT_EQ(names_in(downloads_), std::set<std::string>{"left.csv"});
}

// One save holds at most the bound: a part that would pass it is refused with a sentence that
// names the bound, writes nothing, and the save goes on with what it had.
TEST_F(SaveText, OneSaveIsBounded) {
  using tressidor::json;
  tressidor::AppState state{tressidor::build_app_context()};
  const auto call = [&](json args) { return tressidor::test::call_from_app(state, "save_text", args); };
  const Limits limits({.bytes = 16});
  const json too_large = {{"error", "The file would grow past 16 bytes, the most one save may hold; that part was not saved."}};
  EXPECT_EQ(call({{"name", "big.csv"}, {"contents", std::string(17, 'b')}}), too_large);
  EXPECT_EQ(names_in(downloads_), std::set<std::string>{});
  const json first = call({{"name", "big.csv"}, {"contents", std::string(10, 'a')}, {"more", true}});
  ASSERT_TRUE(first.contains("value")) << first;
  const std::string token = first.at("value").at("part");
  EXPECT_EQ(call({{"name", "big.csv"}, {"contents", std::string(7, 'b')}, {"part", token}, {"more", true}}), too_large);
  EXPECT_EQ(call({{"name", "big.csv"}, {"contents", std::string(6, 'c')}, {"part", token}}),
            json({{"value", (downloads_ / "big.csv").string()}}));
  EXPECT_EQ(read_bytes(downloads_ / "big.csv"), std::string(10, 'a') + std::string(6, 'c'));
  EXPECT_EQ(tressidor::SaveLimits{}.bytes, std::uint64_t{1} << 30);
}

// A program that ends (or is killed) with a save open leaves its hidden file, never removed:
// the next start names it.
TEST_F(SaveText, OpenPartsOutliveTheProgramAndAreNamedNextTime) {
  for (bool killed : {false, true}) {
    SCOPED_TRACE(killed ? "killed" : "a normal end");
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      const auto a = save_text("long.csv", "first\n", std::nullopt, true);
      if (killed) ::raise(SIGKILL);
      std::exit(a.ok ? 0 : 3);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(killed ? WIFSIGNALED(status) : WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    const auto left = names_in(downloads_);
    ASSERT_EQ(left.size(), 1u);
    EXPECT_TRUE(left.begin()->starts_with(".long.csv.")) << *left.begin();
    EXPECT_EQ(tressidor::name_left_saves(), std::vector<std::string>{(downloads_ / "long.csv").string()});
    EXPECT_EQ(read_bytes(downloads_ / "long.csv"), "first\n");
    fs::remove(downloads_ / "long.csv");
  }
}
