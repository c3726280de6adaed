#include "bundle/bundle_store.h"
#include "bundle_fixture.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>

using namespace tressidor::bundle;
using namespace tressidor::testing;
namespace fs = std::filesystem;

namespace {

std::string read(const fs::path& p) { return read_whole_file(p).value(); }

// A bundle written by hand: the manifest text as given, signed with the key.
void write_manifest(const fs::path& dir, const std::string& manifest, const SigningKey& key) {
  write_file(dir / "manifest.json", manifest);
  write_file(dir / "manifest.sig", key.sign_b64(manifest) + "\n");
}

struct Store {
  TempDir tmp;
  fs::path bundles = tmp.path / "app" / "bundles";
  SigningKey key = SigningKey::generate();
  Store() { fs::create_directories(bundles); }
};

}  // namespace

TEST(LoadInstalledBundle, AcceptsOnlyWholeSignedFolders) {
  struct Case {
    const char* name;
    std::string version;                       // asked for
    std::function<void(Store&)> prepare;       // builds the store
    bool accepted;
  };
  const auto signed_180 = [](Store& s) { write_signed_bundle(s.bundles, "1.8.0", s.key); };
  const auto then = [signed_180](std::function<void(Store&, const fs::path&)> change) {
    return [signed_180, change](Store& s) {
      signed_180(s);
      change(s, s.bundles / "1.8.0");
    };
  };
  const Case cases[] = {
      {"valid", "1.8.0", signed_180, true},
      {"extra file not listed", "1.8.0", then([](Store&, const fs::path& d) { write_file(d / "stray.js", "x"); }),
       true},
      {"no files listed", "1.8.0", [](Store& s) { write_signed_bundle(s.bundles, "1.8.0", s.key, {}); }, true},
      {"min_loader absent", "1.8.0",
       [](Store& s) { write_signed_bundle(s.bundles, "1.8.0", s.key, small_bundle_files(), std::nullopt); }, true},
      {"min_loader equal to the loader", "1.8.0",
       [](Store& s) { write_signed_bundle(s.bundles, "1.8.0", s.key, small_bundle_files(), "0.2.0"); }, true},
      {"min_loader too new", "1.8.0",
       [](Store& s) { write_signed_bundle(s.bundles, "1.8.0", s.key, small_bundle_files(), "0.2.1"); }, false},
      {"min_loader 0.3", "1.8.0",
       [](Store& s) { write_signed_bundle(s.bundles, "1.8.0", s.key, small_bundle_files(), "0.3"); }, false},
      {"array-form manifest", "1.8.0",
       [](Store& s) {
         auto d = s.bundles / "1.8.0";
         write_file(d / "a.js", "a");
         write_manifest(d, "[\"1.8.0\", null, {\"a.js\": \"" + sha256_hex("a") + "\"}]", s.key);
       },
       true},
      {"one changed byte in a file", "1.8.0",
       then([](Store&, const fs::path& d) { write_file(d / "js/app.js", "export const ready = truE;\n"); }), false},
      {"one changed byte in the manifest", "1.8.0",
       then([](Store&, const fs::path& d) { write_file(d / "manifest.json", read(d / "manifest.json") + " "); }),
       false},
      {"signed by another key", "1.8.0",
       then([](Store&, const fs::path& d) {
         write_file(d / "manifest.sig", SigningKey::generate().sign_b64(read(d / "manifest.json")));
       }),
       false},
      {"bad signature", "1.8.0", then([](Store&, const fs::path& d) { write_file(d / "manifest.sig", "c2ln\n"); }),
       false},
      {"bad signature file", "1.8.0",
       then([](Store&, const fs::path& d) { write_file(d / "manifest.sig", read(d / "manifest.sig") + "\xff"); }),
       false},
      {"Unicode white space around the signature", "1.8.0",
       then([](Store&, const fs::path& d) {
         write_file(d / "manifest.sig", "\u00a0" + read(d / "manifest.sig") + "\u3000");
       }),
       true},
      {"manifest.sig missing", "1.8.0", then([](Store&, const fs::path& d) { fs::remove(d / "manifest.sig"); }),
       false},
      {"manifest.json missing", "1.8.0", then([](Store&, const fs::path& d) { fs::remove(d / "manifest.json"); }),
       false},
      {"signed manifest that is not JSON", "1.8.0",
       [](Store& s) { write_manifest(s.bundles / "1.8.0", "version 1.8.0", s.key); }, false},
      {"listed file missing", "1.8.0", then([](Store&, const fs::path& d) { fs::remove(d / "app.css"); }), false},
      {"listed file is a folder", "1.8.0",
       then([](Store&, const fs::path& d) {
         fs::remove(d / "app.css");
         fs::create_directory(d / "app.css");
       }),
       false},
      {"hash written in upper case", "1.8.0",
       [](Store& s) {
         auto d = s.bundles / "1.8.0";
         write_file(d / "a.js", "a");
         std::string hash = sha256_hex("a");
         for (char& c : hash) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
         write_manifest(d, R"({"version":"1.8.0","files":{"a.js":")" + hash + "\"}}", s.key);
       },
       false},
      {"manifest says 1.8 in folder 1.8.0", "1.8.0",
       [](Store& s) { write_bundle_folder(s.bundles / "1.8.0", make_signed_bundle("1.8", small_bundle_files(), s.key)); },
       false},
      {"folder not there", "1.9.0", signed_180, false},
      {"not a version: 1.8.0-rc", "1.8.0-rc",
       [](Store& s) { write_signed_bundle(s.bundles, "1.8.0-rc", s.key); }, false},
      {"not a version: ../x", "../x", [](Store& s) { write_signed_bundle(s.bundles, "../x", s.key); }, false},
      {"empty version", "", signed_180, false},
      // A signed bundle whose version is "." lying in the store itself, and ".." in its parent.
      {"version . names the store", ".",
       [](Store& s) { write_bundle_folder(s.bundles, make_signed_bundle(".", small_bundle_files(), s.key)); }, false},
      {"version .. names its parent", "..",
       [](Store& s) {
         write_bundle_folder(s.bundles.parent_path(), make_signed_bundle("..", small_bundle_files(), s.key));
       },
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Store s;
    c.prepare(s);
    auto got = load_installed_bundle(s.bundles, c.version, s.key.public_b64());
    ASSERT_EQ(got.has_value(), c.accepted);
    if (got) {
      EXPECT_EQ(got->dir, s.bundles / c.version);
      EXPECT_EQ(got->manifest.version, c.version);
    }
  }
}

TEST(LoadInstalledBundle, UnsafeFileNamesAreRefusedEvenWhenTheFileMatches) {
  for (std::string path : {"../outside.js", "js/../../outside.js", "a..b.js", "my file.js", "/tmp/abs.js"}) {
    SCOPED_TRACE(path);
    Store s;
    auto dir = s.bundles / "1.8.0";
    fs::create_directories(dir);
    if (path.front() != '/') write_file(dir / path, "x");
    write_manifest(dir, R"({"version":"1.8.0","files":{")" + path + R"(":")" + sha256_hex("x") + "\"}}", s.key);
    EXPECT_FALSE(load_installed_bundle(s.bundles, "1.8.0", s.key.public_b64()));
  }
}

TEST(LoadInstalledBundle, ValidBundleGivesItsManifestAndUsesTheBuiltInKeyByDefault) {
  Store s;
  auto dir = write_signed_bundle(s.bundles, "1.10.0", s.key);
  auto got = load_installed_bundle(s.bundles, "1.10.0", s.key.public_b64());
  ASSERT_TRUE(got);
  EXPECT_EQ(got->dir, dir);
  EXPECT_EQ(got->manifest.min_loader, "0.2.0");
  EXPECT_EQ(got->manifest.files.size(), small_bundle_files().size());
  EXPECT_EQ(got->manifest.files.at("js/app.js"), sha256_hex(small_bundle_files().at("js/app.js")));
  // Signed with the test's key, not the publisher's: the loader's own check refuses it.
  EXPECT_FALSE(load_installed_bundle(s.bundles, "1.10.0"));

  auto running = RunningBundle::from(*got);
  EXPECT_EQ(running.version, "1.10.0");
  EXPECT_TRUE(running.from_server());
  EXPECT_EQ(running.dir, dir);
}

TEST(BuiltInBundle, VersionAndStartPage) {
  EXPECT_EQ(built_in_bundle_version(), "1.7.0");
  auto built_in = RunningBundle::built_in();
  EXPECT_EQ(built_in.version, "1.7.0");
  EXPECT_FALSE(built_in.dir || built_in.manifest);
  EXPECT_EQ(start_page_url(), "zep://localhost/index.html");

  struct Case {
    const char* text;
    const char* version;
  };
  const Case cases[] = {
      {"{\n  \"version\": \"1.7.0\",\n  \"min_loader\": \"0.2.0\"\n}\n", "1.7.0"},
      {R"({"version": "not checked"})", "not checked"},
      {"not json", "0.0.0"},
      {R"({"min_loader": "0.2.0"})", "0.0.0"},
      {R"({"version": 17})", "0.0.0"},
      {R"(["1.7.0"])", "0.0.0"},
      {"", "0.0.0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(bundle_version_from_text(c.text), c.version);
  }
}

TEST(BundleStateTest, RunningAndPendingAreKeptApart) {
  Store s;
  BundleState state(s.bundles, RunningBundle::built_in());
  EXPECT_EQ(state.bundles_dir, s.bundles);
  EXPECT_EQ(state.running_version(), "1.7.0");
  EXPECT_FALSE(state.pending());

  state.set_pending("1.8.0");
  write_signed_bundle(s.bundles, "1.8.0", s.key);
  state.set_running(RunningBundle::from(*load_installed_bundle(s.bundles, "1.8.0", s.key.public_b64())));
  state.set_pending(std::nullopt);
  EXPECT_EQ(state.with_running([](const RunningBundle& r) { return r.dir; }), s.bundles / "1.8.0");
  EXPECT_EQ(state.running().version, "1.8.0");
  EXPECT_FALSE(state.pending());
}
