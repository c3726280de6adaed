// Setup's choice of bundle, on fixture bundles signed with a key of the test's own, and the
// places and texts it depends on.
#include "bundle_fixture.h"
#include "main/bundle_update.h"
#include "main/setup.h"
#include "main/window_shell.h"
#include "update_server.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <set>
#include <tuple>

namespace fs = std::filesystem;
using tressidor::testing::SigningKey;
using tressidor::testing::TempDir;
using tressidor::testing::write_file;
using tressidor::testing::write_signed_bundle;

TEST(Setup, BundleChoice) {
  struct Case {
    const char* name;
    std::vector<std::string> installed;  // versions signed with the trusted key
    std::optional<std::string> current;  // the text of `current`, when it exists
    bool built_in_only;
    std::string built_in;
    std::string version;  // the choice
    bool from_server;
  };
  const std::vector<Case> cases = {
      {"first start, no current", {}, std::nullopt, false, "1.7.0", "1.7.0", false},
      {"newer and whole, with a line feed", {"1.8.0"}, "1.8.0\n", false, "1.7.0", "1.8.0", true},
      {"white space around it", {"1.8.0"}, " \t1.8.0\r\n", false, "1.7.0", "1.8.0", true},
      {"ZEP_BUILT_IN keeps the built-in one", {"1.8.0"}, "1.8.0", true, "1.7.0", "1.7.0", false},
      {"the built-in version itself", {"1.7.0"}, "1.7.0", false, "1.7.0", "1.7.0", false},
      {"an older one", {"1.6.0"}, "1.6.0", false, "1.7.0", "1.7.0", false},
      {"numbers, not text", {"1.10.0"}, "1.10.0", false, "1.9.0", "1.10.0", true},
      {"not installed", {"1.8.0"}, "1.9.0", false, "1.7.0", "1.7.0", false},
      {"empty current", {"1.8.0"}, "", false, "1.7.0", "1.7.0", false},
      {"only white space", {"1.8.0"}, " \n", false, "1.7.0", "1.7.0", false},
      {"not UTF-8", {"1.8.0"}, "1.8.0\xff", false, "1.7.0", "1.7.0", false},
      {"a path, not a version", {"1.8.0"}, "../1.8.0", false, "1.7.0", "1.7.0", false},
  };
  const SigningKey key = SigningKey::generate();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir store;
    for (const auto& v : c.installed) write_signed_bundle(store.path, v, key);
    if (c.current) write_file(store.path / "current", *c.current);
    auto got = tressidor::choose_start_bundle(store.path, c.built_in_only, c.built_in, key.public_b64()).running;
    EXPECT_EQ(got.version, c.version);
    EXPECT_EQ(got.from_server(), c.from_server);
    EXPECT_EQ(got.manifest.has_value(), c.from_server);
    if (c.from_server) {
      EXPECT_EQ(*got.dir, store.path / c.version);
    }
  }

  // A bundle that does not verify is never chosen: signed by another key, needing a newer
  // loader, or with one changed file.
  TempDir store;
  write_file(store.path / "current", "1.8.0");
  write_signed_bundle(store.path, "1.8.0", SigningKey::generate());
  EXPECT_FALSE(tressidor::choose_start_bundle(store.path, false, "1.7.0", key.public_b64()).running.from_server());
  fs::remove_all(store.path / "1.8.0");
  write_signed_bundle(store.path, "1.8.0", key, tressidor::testing::small_bundle_files(), "0.3.0");
  EXPECT_FALSE(tressidor::choose_start_bundle(store.path, false, "1.7.0", key.public_b64()).running.from_server());
  fs::remove_all(store.path / "1.8.0");
  write_signed_bundle(store.path, "1.8.0", key);
  ASSERT_TRUE(tressidor::choose_start_bundle(store.path, false, "1.7.0", key.public_b64()).running.from_server());
  write_file(store.path / "1.8.0" / "index.html", "changed");
  EXPECT_FALSE(tressidor::choose_start_bundle(store.path, false, "1.7.0", key.public_b64()).running.from_server());
}

TEST(Setup, PlacesAndTexts) {
  struct Env {
    const char* name;
    const char* xdg;
    const char* home;
    std::string dir;
  };
  const std::vector<Env> cases = {
      {"XDG_DATA_HOME", "/x/data", "/h", "/x/data/com.tressidor.diagnostics"},
      {"relative XDG_DATA_HOME is ignored", "data", "/h", "/h/.local/share/com.tressidor.diagnostics"},
      {"no XDG_DATA_HOME", nullptr, "/h", "/h/.local/share/com.tressidor.diagnostics"},
  };
  const char* old_xdg = std::getenv("XDG_DATA_HOME");
  const char* old_home = std::getenv("HOME");
  std::string saved_xdg = old_xdg ? old_xdg : "", saved_home = old_home ? old_home : "";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.xdg) setenv("XDG_DATA_HOME", c.xdg, 1); else unsetenv("XDG_DATA_HOME");
    setenv("HOME", c.home, 1);
    EXPECT_EQ(tressidor::app_data_dir(), fs::path(c.dir));
  }
  if (old_xdg) setenv("XDG_DATA_HOME", saved_xdg.c_str(), 1); else unsetenv("XDG_DATA_HOME");
  if (old_home) setenv("HOME", saved_home.c_str(), 1); else unsetenv("HOME");

  // Any value counts, an empty one too; only text that is not UTF-8 does not.
  for (auto [value, set] : std::vector<std::pair<const char*, bool>>{{nullptr, false}, {"", true}, {"0", true}, {"\xff", false}}) {
    if (value) setenv("ZEP_BUILT_IN", value, 1); else unsetenv("ZEP_BUILT_IN");
    EXPECT_EQ(tressidor::built_in_forced(), set) << (value ? value : "(unset)");
  }
  unsetenv("ZEP_BUILT_IN");

  EXPECT_EQ(tressidor::startup_line("1.7.0", false), "[loader] 0.2.0 running app 1.7.0 (built in)");
  EXPECT_EQ(tressidor::startup_line("1.8.0", true), "[loader] 0.2.0 running app 1.8.0 (from server)");
  auto w = tressidor::main_window_settings("zep://localhost/index.html");
  EXPECT_EQ(w.label, "main");
  EXPECT_EQ(w.title, "Ferranox");
  EXPECT_EQ(std::make_pair(w.width, w.height), std::make_pair(1320, 840));
  EXPECT_EQ(std::make_pair(w.min_width, w.min_height), std::make_pair(1000, 660));
}

namespace {

// The window shell as setup meets it: it records the windows it is asked to build.
class WindowRecorder : public tressidor::WindowShell {
 public:
  std::vector<tressidor::WindowSettings> built;
  void register_uri_scheme(const std::string&, tressidor::SchemeHandler) override {}
  void set_setup_hook(tressidor::SetupHook) override {}
  void set_command_handler(tressidor::CommandHandler) override {}
  void set_page_end_handler(tressidor::PageEndHandler) override {}
  std::optional<std::string> build(const tressidor::AppContext&) override { return std::nullopt; }
  int run() override { return 0; }
  std::optional<std::string> build_window(const tressidor::WindowSettings& settings) override {
    built.push_back(settings);
    return std::nullopt;
  }
  void emit(const std::string&, const tressidor::json&) override {}
  std::optional<std::string> navigate(const std::string&, const std::string&) override { return std::nullopt; }
};

}  // namespace

// A store folder that cannot be made (a file or a dangling link where it goes) opens the window
// on the built-in bundle with the reason in the log; once the way is clear, a check makes the
// folder and installs.
TEST(Setup, AStoreThatCannotBeMadeStillOpensTheWindow) {
  struct Case {
    const char* what;
    std::function<void(const fs::path&)> block;
    std::string reason;
  };
  const std::vector<Case> cases = {
      {"a file where the store goes", [](const fs::path& p) { write_file(p, "mine"); }, "Not a directory"},
      {"a dangling link", [](const fs::path& p) { fs::create_symlink(p.parent_path() / "gone", p); }, "File exists"},
      {"a file where its parent goes",
       [](const fs::path& p) {
         fs::remove(p.parent_path());
         write_file(p.parent_path(), "mine");
       },
       "Not a directory"},
  };
  // The updater thread that setup starts checks a server that is never there.
  setenv("ZEP_UPDATE_URL", "http://127.0.0.1:9/", 1);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir data;
    setenv("XDG_DATA_HOME", data.path.c_str(), 1);
    const fs::path bundles = *tressidor::app_data_dir() / "bundles";
    fs::create_directories(bundles.parent_path());
    c.block(bundles);
    WindowRecorder shell;
    auto* state = new tressidor::AppState{};  // setup's updater thread keeps it for good
    state->context = tressidor::build_app_context();
    ::testing::internal::CaptureStderr();
    const auto error = tressidor::setup_app(shell, *state);
    const std::string logged = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(error, std::nullopt);
    ASSERT_EQ(shell.built.size(), 1u);
    EXPECT_EQ(shell.built[0].label, "main");
    ASSERT_TRUE(state->bundle);
    EXPECT_FALSE(state->bundle->running().from_server());
    const std::string version = tressidor::bundle::built_in_bundle_version();
    EXPECT_EQ(logged, "[loader] the bundle store can't be made (" + c.reason +
                          "); starting the built-in bundle, updates are off until it can be\n"
                          "[loader] 0.2.0 running app " + version + " (built in)\n");

    const SigningKey key = SigningKey::generate();
    tressidor::testing::UpdateServer server;
    server.publish(tressidor::testing::make_signed_bundle("99.0.0", tressidor::testing::small_bundle_files(), key),
                   "99.0.0");
    tressidor::UpdateSettings settings;
    settings.base_url = server.base_url();
    settings.public_key_b64 = key.public_b64();
    EXPECT_EQ(tressidor::check_for_update(*state->bundle, settings).error, c.reason);
    fs::remove(fs::symlink_status(bundles.parent_path()).type() == fs::file_type::regular ? bundles.parent_path()
                                                                                            : bundles);
    EXPECT_EQ(tressidor::check_for_update(*state->bundle, settings).version, "99.0.0");
    EXPECT_TRUE(tressidor::bundle::load_installed_bundle(bundles, "99.0.0", key.public_b64()));
  }
  unsetenv("XDG_DATA_HOME");
}

// At start, the hidden files that saves cut off by a kill or a power cut left in the download
// folder get their save names; anything else there is left as it is.
TEST(Setup, NamesTheHiddenFilesOfSavesLeftUnfinished) {
  const std::string mark = "0123456789abcdef0123456789abcdef";
  TempDir home;
  const fs::path dl = home.path / "Downloads";
  fs::create_directories(dl);
  const fs::path outside = home.path / "outside.csv";
  write_file(outside, "not ours");
  struct Entry {
    std::string name;
    std::function<void(const fs::path&)> make;
  };
  const auto text = [](std::string t) { return [t](const fs::path& p) { write_file(p, t); }; };
  // Named: (hidden name, its contents, the name it gets).
  const std::vector<std::tuple<std::string, std::string, std::string>> named = {
      {".drive.csv." + mark + ".part", "time;rpm\n1;800\n", "drive (2).csv"},
      {".tressidor-report-vehicle.txt." + std::string(32, 'f') + ".part", "report", "tressidor-report-vehicle.txt"},
  };
  const std::vector<Entry> left_alone = {
      {"drive.csv", text("the user's own")},
      {".drive.csv." + mark.substr(1) + ".part", text("31 digits")},
      {".drive.csv." + mark + "0.part", text("33 digits")},
      {".drive.csv.0123456789ABCDEF0123456789ABCDEF.part", text("capitals")},
      {".drive.exe." + mark + ".part", text("not a save's name")},
      {"drive.csv." + mark + ".part", text("not hidden")},
      {".drive.csv." + mark + ".part.bak", text("another ending")},
      {".drive.csv" + mark + ".part", text("no dot before the mark")},
      {".link.csv." + mark + ".part", [&](const fs::path& p) { fs::create_symlink(outside, p); }},
      {".folder.csv." + mark + ".part", [](const fs::path& p) { fs::create_directory(p); }},
  };
  for (const auto& [hidden, contents, name] : named) write_file(dl / hidden, contents);
  write_file(dl / (".empty.csv." + mark + ".part"), "");
  for (const auto& e : left_alone) e.make(dl / e.name);

  const char* old_home = std::getenv("HOME");
  const std::string kept_home = old_home ? old_home : "";
  setenv("HOME", home.path.c_str(), 1);
  unsetenv("XDG_CONFIG_HOME");
  TempDir data;
  setenv("XDG_DATA_HOME", data.path.c_str(), 1);
  setenv("ZEP_UPDATE_URL", "http://127.0.0.1:9/", 1);
  WindowRecorder shell;
  auto* state = new tressidor::AppState{};  // setup's updater thread keeps it for good
  state->context = tressidor::build_app_context();
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(tressidor::setup_app(shell, *state), std::nullopt);
  const std::string logged = ::testing::internal::GetCapturedStderr();
  unsetenv("XDG_DATA_HOME");
  setenv("HOME", kept_home.c_str(), 1);

  std::set<std::string> want;
  for (const auto& [hidden, contents, name] : named) {
    EXPECT_EQ(tressidor::bundle::read_whole_file(dl / name), contents) << name;
    EXPECT_NE(logged.find("[loader] a save left unfinished was named " + (dl / name).string() + "\n"), std::string::npos)
        << logged;
    want.insert(name);
  }
  for (const auto& e : left_alone) want.insert(e.name);
  std::set<std::string> now;
  for (const auto& entry : fs::directory_iterator(dl)) now.insert(entry.path().filename().string());
  EXPECT_EQ(now, want) << "the empty one removed, the rest left as they were";
  EXPECT_EQ(tressidor::bundle::read_whole_file(dl / "drive.csv"), "the user's own");
  EXPECT_EQ(tressidor::bundle::read_whole_file(outside), "not ours");
  EXPECT_TRUE(fs::is_symlink(dl / (".link.csv." + mark + ".part")));
}
