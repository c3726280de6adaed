// The update check against a real HTTP server on 127.0.0.1 that publishes small bundles signed
// with a test key; the bundle commands through the dispatcher.
#include "bundle_fixture.h"
#include "dispatch_call.h"
#include "main/bundle_commands.h"
#include "main/bundle_update.h"
#include "main/disk_write.h"
#include "main/save_text.h"
#include "main/setup.h"
#include "own_home.h"
#include "run_self.h"
#include "update_server.h"

#include <glib.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <thread>

using namespace tressidor;
using namespace tressidor::testing;
namespace fs = std::filesystem;

namespace {

// A store, its bundle state (built-in 1.7.0 running), a server and the check's settings.
struct Bed {
  TempDir tmp;
  SigningKey key = SigningKey::generate();
  UpdateServer server;
  bundle::BundleState state{tmp.path, bundle::RunningBundle{"1.7.0", std::nullopt, std::nullopt}};
  std::vector<std::string> announced;

  UpdateSettings settings() {
    UpdateSettings s;
    s.base_url = server.base_url();
    s.public_key_b64 = key.public_b64();
    s.announce = [this](const std::string& v) { announced.push_back(v); };
    return s;
  }
  UpdateOutcome check() { return check_for_update(state, settings()); }
  SignedBundle publish(const std::string& version, BundleFiles files = small_bundle_files(),
                       std::optional<std::string_view> min_loader = "0.2.0") {
    SignedBundle b = make_signed_bundle(version, files, key, min_loader);
    server.publish(b, version);
    return b;
  }
  // The names in the store, folders marked with a final '/'; not the store's lock file, which
  // every copy of the program makes when it first takes the lock.
  std::set<std::string> store() const {
    std::set<std::string> out;
    for (const auto& e : fs::directory_iterator(tmp.path))
      if (e.path().filename() != ".lock") out.insert(e.path().filename().string() + (e.is_directory() ? "/" : ""));
    return out;
  }
  std::string current() const { return bundle::read_whole_file(tmp.path / "current").value_or("<none>"); }
};

}  // namespace

TEST(UpdateCheck, NewerVersionIsDownloadedVerifiedAndAnnounced) {
  Bed bed;
  BundleFiles files = small_bundle_files();
  files["js/big.js"] = std::string(300'000, 'x');
  SignedBundle b = bed.publish("1.8.0", files);
  // One file comes gzip-compressed: its hash is taken over the decoded bytes.
  bed.server.route("1.8.0/js/big.js", Route{200, files["js/big.js"], true});

  UpdateOutcome out = bed.check();
  ASSERT_FALSE(out.failed()) << out.error;
  EXPECT_EQ(out.version, "1.8.0");
  EXPECT_EQ(bed.store(), (std::set<std::string>{"1.8.0/", "current"}));
  EXPECT_EQ(bed.current(), "1.8.0");
  EXPECT_EQ(bed.state.pending(), "1.8.0");
  EXPECT_EQ(bed.announced, std::vector<std::string>{"1.8.0"});
  // The manifest and signature are kept exactly as sent, and the folder passes load-and-verify.
  EXPECT_EQ(bundle::read_whole_file(bed.tmp.path / "1.8.0/manifest.json"), b.manifest);
  EXPECT_EQ(bundle::read_whole_file(bed.tmp.path / "1.8.0/manifest.sig"), b.signature);
  EXPECT_TRUE(bundle::load_installed_bundle(bed.tmp.path, "1.8.0", bed.key.public_b64()));
  // Manifest, signature, then the files in path order; every request names the loader and takes gzip.
  EXPECT_EQ(bed.server.paths(),
            (std::vector<std::string>{"/channel/stable/manifest.json", "/channel/stable/manifest.sig",
                                      "/channel/stable/1.8.0/app.css", "/channel/stable/1.8.0/fonts/inter-Regular.woff",
                                      "/channel/stable/1.8.0/index.html", "/channel/stable/1.8.0/js/app.js",
                                      "/channel/stable/1.8.0/js/big.js"}));
  for (const auto& r : bed.server.requests()) {
    EXPECT_EQ(r.user_agent, "TressidorDiagnostics/0.2.0");
    EXPECT_NE(r.accept_encoding.find("gzip"), std::string::npos);
  }

  // The same version again is nothing new now that it is pending.
  EXPECT_EQ(bed.check().version, std::nullopt);
  EXPECT_EQ(bed.announced.size(), 1u);
}

TEST(UpdateCheck, SameOrOlderVersionIsNothingNew) {
  for (const char* version : {"1.7.0", "1.7", "1.6.9"}) {
    Bed bed;
    bed.publish(version);
    UpdateOutcome out = bed.check();
    EXPECT_FALSE(out.failed()) << version << ": " << out.error;
    EXPECT_EQ(out.version, std::nullopt) << version;
    EXPECT_TRUE(bed.store().empty()) << version;
    EXPECT_TRUE(bed.announced.empty()) << version;
    EXPECT_EQ(bed.server.paths(), (std::vector<std::string>{"/channel/stable/manifest.json", "/channel/stable/manifest.sig"}))
        << version;
  }
}

TEST(UpdateCheck, FailuresInstallNothingAndLeaveNoFolder) {
  struct Case {
    const char* name;
    std::function<void(Bed&)> serve;
    std::string error;
  };
  auto signed_manifest = [](Bed& bed, const std::string& text) {
    bed.server.route("manifest.json", Route{200, text});
    bed.server.route("manifest.sig", Route{200, bed.key.sign_b64(text)});
  };
  const std::vector<Case> cases = {
      {"signed with another key",
       [](Bed& bed) { bed.server.publish(make_signed_bundle("1.8.0", small_bundle_files(), SigningKey::generate()), "1.8.0"); },
       "The update's signature didn't match. It was ignored."},
      {"signature not Base64", [](Bed& bed) { bed.publish("1.8.0"); bed.server.route("manifest.sig", Route{200, "not a signature"}); },
       "bad signature"},
      {"signature not UTF-8", [](Bed& bed) { bed.publish("1.8.0"); bed.server.route("manifest.sig", Route{200, "\xff\xfe"}); },
       "bad signature file"},
      {"manifest not JSON", [&](Bed& bed) { signed_manifest(bed, "{\"version\": "); }, "The update list couldn't be read."},
      {"version with letters",
       [&](Bed& bed) { signed_manifest(bed, R"({"version": "1.8.0-beta", "files": {}})"); },
       "The update has an invalid version number."},
      {"needs a newer loader", [](Bed& bed) { bed.publish("1.8.0", small_bundle_files(), "0.3"); },
       "Version 1.8.0 needs a newer Tressidor Diagnostics download."},
      {"file tampered on the server",
       [](Bed& bed) { bed.publish("1.8.0"); bed.server.route("1.8.0/js/app.js", Route{200, "export const evil = 1;\n"}); },
       "js/app.js was damaged in download. Will try again later."},
      {"unsafe file name after files already written",
       [](Bed& bed) {
         BundleFiles files = small_bundle_files();
         files["../evil"] = "x";
         bed.publish("1.8.0", files);
       },
       "The update contains an unsafe file name: ../evil"},
      {"file missing on the server", [](Bed& bed) { bed.publish("1.8.0"); bed.server.route("1.8.0/app.css", Route{404, ""}); },
       "Couldn't reach the update server (HTTP status 404)"},
      {"body cut short", [](Bed& bed) {
         SignedBundle b = bed.publish("1.8.0");
         bed.server.route("1.8.0/index.html", Route{200, b.files["index.html"], false, 10});
       },
       // A read failure is the client's description alone.
       "transfer closed with " + std::to_string(small_bundle_files()["index.html"].size() - 10) +
           " bytes remaining to read"},
      {"nothing published", [](Bed&) {}, "Couldn't reach the update server (HTTP status 404)"},
  };
  for (const auto& c : cases) {
    Bed bed;
    bed.state.set_pending(std::nullopt);
    c.serve(bed);
    UpdateOutcome out = bed.check();
    EXPECT_EQ(out.error, c.error) << c.name;
    EXPECT_TRUE(bed.store().empty()) << c.name;
    EXPECT_EQ(bed.state.pending(), std::nullopt) << c.name;
    EXPECT_TRUE(bed.announced.empty()) << c.name;
  }
}

// A redirect that leads nowhere is a server not reached, not a body that failed to read.
TEST(UpdateCheck, RedirectsThatLeadNowhereKeepTheReachWording) {
  UpdateServer elsewhere;
  int gone = 0;
  {
    UpdateServer closed;
    gone = closed.port();
  }
  struct Case {
    const char* name;
    std::string location;
    std::string cause;  // a word of the client's description in the brackets
  };
  const std::vector<Case> cases = {
      {"down to plain http", elsewhere.base_url() + "manifest.json", "http"},
      {"to a server that is not there", "https://127.0.0.1:" + std::to_string(gone) + "/manifest.json", "onnect"},
  };
  for (const auto& c : cases) {
    Bed bed;
    bed.publish("1.8.0");
    bed.server.route("manifest.json", Route{302, "", false, SIZE_MAX, {{"Location", c.location}}});
    const std::string error = bed.check().error;
    EXPECT_TRUE(error.starts_with("Couldn't reach the update server (") && error.ends_with(")")) << c.name << ": " << error;
    EXPECT_NE(error.find(c.cause), std::string::npos) << c.name << ": " << error;
    EXPECT_TRUE(bed.store().empty()) << c.name;
    EXPECT_TRUE(elsewhere.requests().empty()) << c.name;
  }
}

TEST(UpdateCheck, BodyOverTheLimitIsCutAndFailsItsHash) {
  Bed bed;
  BundleFiles files = small_bundle_files();
  files["big.bin"] = std::string(25'000'001, 'b');
  bed.publish("1.8.0", files);
  EXPECT_EQ(bed.check().error, "big.bin was damaged in download. Will try again later.");
  EXPECT_TRUE(bed.store().empty());
}

TEST(UpdateCheck, ServerDownAndBaseUrls) {
  Bed bed;
  int port = 0;
  {
    UpdateServer gone;
    port = gone.port();
  }
  UpdateSettings s = bed.settings();
  s.base_url = "http://127.0.0.1:" + std::to_string(port) + "/channel/stable/";
  UpdateOutcome out = check_for_update(bed.state, s);
  EXPECT_TRUE(out.error.starts_with("Couldn't reach the update server (")) << out.error;
  EXPECT_NE(out.error.find("onnect"), std::string::npos) << out.error;
  EXPECT_TRUE(bed.store().empty());

  struct Case {
    std::optional<std::string> configured;
    std::string url, error;
  };
  const std::vector<Case> cases = {
      {std::nullopt, "https://updates.tressidor.com/channel/stable/", ""},
      {"https://example.com/channel/stable", "https://example.com/channel/stable/", ""},
      {"http://localhost:8080/", "http://localhost:8080/", ""},
      {"http://127.0.0.1:9000/b", "http://127.0.0.1:9000/b/", ""},
      {"http://updates.example.com/", "", "Updates must come over https."},
      {"http://localhost.example.com/", "", "Updates must come over https."},
      {"HTTPS://example.com/", "", "Updates must come over https."},
      {"", "", "Updates must come over https."},
      {"http://localhost:80@evil.example/", "", "Updates must come over https."},
      {"http://127.0.0.1:9000@evil.example/b", "", "Updates must come over https."},
      {"https://user:secret@updates.example.com/", "", "The update address must not hold a user name or password."},
      {"https://localhost:80@evil.example/", "", "The update address must not hold a user name or password."},
  };
  for (const auto& c : cases) {
    BaseUrl b = update_base_url(c.configured);
    EXPECT_EQ(b.url, c.url) << c.configured.value_or("(default)");
    EXPECT_EQ(b.error, c.error) << c.configured.value_or("(default)");
  }
  s.base_url = "http://updates.example.com/";
  EXPECT_EQ(check_for_update(bed.state, s).error, "Updates must come over https.");

  // Plain http to another host behind a user name that looks local: here the other host is the
  // test's server, which must hear nothing.
  bed.publish("1.8.0");
  const std::string at = std::to_string(bed.server.port());
  s.base_url = "http://localhost:" + at + "@127.0.0.1:" + at + "/channel/stable/";
  EXPECT_EQ(check_for_update(bed.state, s).error, "Updates must come over https.");
  EXPECT_TRUE(bed.server.requests().empty());
}

TEST(UpdateCheck, PendingIsTheBaselineAndPruningKeepsWhatIsInUse) {
  Bed bed;
  // Running 1.7.5 from the store, 1.8.0 pending; stray folders and plain files around them.
  write_signed_bundle(bed.tmp.path, "1.7.5", bed.key);
  bundle::RunningBundle running =
      bundle::RunningBundle::from(*bundle::load_installed_bundle(bed.tmp.path, "1.7.5", bed.key.public_b64()));
  bed.state.set_running(running);
  write_signed_bundle(bed.tmp.path, "1.8.0", bed.key);
  bed.state.set_pending("1.8.0");
  for (const char* stray : {"old", "1.5.0.part", "1.6.0"}) fs::create_directories(bed.tmp.path / stray / "x");
  write_file(bed.tmp.path / "notes.txt", "mine");

  bed.publish("1.8.0");
  EXPECT_EQ(bed.check().version, std::nullopt);

  bed.publish("1.9.0");
  EXPECT_EQ(bed.check().version, "1.9.0");
  EXPECT_EQ(bed.store(), (std::set<std::string>{"1.7.5/", "1.8.0/", "1.9.0/", "current", "notes.txt"}));
  EXPECT_EQ(bed.state.pending(), "1.9.0");
  EXPECT_EQ(bed.current(), "1.9.0");
}

// A replayed, validly signed older release never rolls the store back, whichever bundle runs:
// nothing at or below the newest version the store has recorded is installed, and no newer
// verified bundle is deleted for it.
TEST(UpdateCheck, ReplayedOlderReleaseIsNoUpdate) {
  struct Case {
    const char* name;
    std::vector<std::string> verified;  // folders signed with the trusted key
    std::vector<std::string> damaged;   // folders signed, then one file changed on disk
    std::optional<std::string> current;
    std::string published;
    std::optional<std::string> found;
    std::set<std::string> store_after;
  };
  const std::vector<Case> cases = {
      {"built-in forced, 1.9.0 installed and named: 1.8.0 replayed", {"1.9.0"}, {}, "1.9.0", "1.8.0", std::nullopt,
       {"1.9.0/", "current"}},
      {"the newest bundle damaged on disk: 1.8.0 replayed", {}, {"1.9.0"}, "1.9.0", "1.8.0", std::nullopt,
       {"1.9.0/", "current"}},
      // The recorded version itself, damaged, is downloaded again (and then verifies, below).
      {"the newest bundle damaged on disk: itself published again", {}, {"1.9.0"}, "1.9.0", "1.9.0", "1.9.0",
       {"1.9.0/", "current"}},
      {"current lost, 1.9.0 still whole: 1.8.0 replayed", {"1.9.0"}, {}, std::nullopt, "1.8.0", std::nullopt,
       {"1.9.0/"}},
      {"an older release still installed is not named again", {"1.8.0", "1.9.0"}, {}, "1.9.0", "1.8.0", std::nullopt,
       {"1.8.0/", "1.9.0/", "current"}},
      {"the recorded version itself, installed, is announced again", {"1.9.0"}, {}, "1.9.0", "1.9.0", "1.9.0",
       {"1.9.0/", "current"}},
      // Two verified bundles above what `current` names, or with `current` lost: the newer of
      // them is the bar, and neither is deleted.
      {"two verified above current: an older release replayed", {"1.9.0", "2.0.0"}, {}, "1.8.0", "1.8.5",
       std::nullopt, {"1.9.0/", "2.0.0/", "current"}},
      {"two verified above current: a release between them replayed", {"1.9.0", "2.0.0"}, {}, "1.8.0", "1.9.5",
       std::nullopt, {"1.9.0/", "2.0.0/", "current"}},
      {"two verified above current: the older of them replayed", {"1.9.0", "2.0.0"}, {}, "1.8.0", "1.9.0",
       std::nullopt, {"1.9.0/", "2.0.0/", "current"}},
      {"two verified, current lost: an older release replayed", {"1.9.0", "2.0.0"}, {}, std::nullopt, "1.8.0",
       std::nullopt, {"1.9.0/", "2.0.0/"}},
      {"two verified, current lost: a release between them replayed", {"1.9.0", "2.0.0"}, {}, std::nullopt, "1.9.5",
       std::nullopt, {"1.9.0/", "2.0.0/"}},
      {"a newer release still installs", {"1.9.0"}, {}, "1.9.0", "2.0.0", "2.0.0", {"2.0.0/", "current"}},
      {"a folder that does not verify records nothing", {}, {"3.0.0"}, std::nullopt, "1.8.0", "1.8.0",
       {"1.8.0/", "current"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Bed bed;  // the built-in 1.7.0 runs, as with ZEP_BUILT_IN set or a damaged newest bundle
    for (const auto& v : c.verified) write_signed_bundle(bed.tmp.path, v, bed.key);
    for (const auto& v : c.damaged) write_file(write_signed_bundle(bed.tmp.path, v, bed.key) / "js/app.js", "evil();\n");
    if (c.current) write_file(bed.tmp.path / "current", *c.current);
    bed.publish(c.published);
    const UpdateOutcome out = bed.check();
    EXPECT_EQ(out.error, "");
    EXPECT_EQ(out.version, c.found);
    EXPECT_EQ(bed.store(), c.store_after);
    EXPECT_EQ(bed.current(), c.found ? *c.found : c.current.value_or("<none>"));
    EXPECT_EQ(bed.state.pending(), c.found);
    for (const auto& v : c.verified) {
      if (!bed.store().contains(v + "/")) continue;
      EXPECT_TRUE(bundle::load_installed_bundle(bed.tmp.path, v, bed.key.public_b64())) << v;
    }
    if (c.found) {
      EXPECT_TRUE(bundle::load_installed_bundle(bed.tmp.path, *c.found, bed.key.public_b64()));
    }
  }
}

// A version whose folder is damaged after its download (a power cut, say) is fetched again at
// the next check and announced as usual; it still bars an older release.
TEST(UpdateCheck, DamagedNewestFolderIsDownloadedAgain) {
  Bed bed;
  bed.publish("1.9.0");
  ASSERT_EQ(bed.check().version, "1.9.0");
  write_file(bed.tmp.path / "1.9.0/js/app.js", "");
  // The program ends; the next start runs the built-in bundle, as 1.9.0 does not verify.
  bed.state.set_pending(std::nullopt);
  bundle::BundleState next{bed.tmp.path, bundle::RunningBundle{"1.7.0", std::nullopt, std::nullopt}};
  const auto check_next = [&] { return check_for_update(next, bed.settings()); };

  bed.publish("1.8.0");
  UpdateOutcome out = check_next();
  EXPECT_EQ(out.error, "");
  EXPECT_EQ(out.version, std::nullopt) << "a replayed older release";
  EXPECT_EQ(bed.current(), "1.9.0");

  bed.publish("1.9.0");
  const size_t asked = bed.server.paths().size();
  out = check_next();
  EXPECT_EQ(out.error, "");
  EXPECT_EQ(out.version, "1.9.0");
  const auto paths = bed.server.paths();
  EXPECT_NE(std::find(paths.begin() + asked, paths.end(), "/channel/stable/1.9.0/js/app.js"), paths.end());
  EXPECT_TRUE(bundle::load_installed_bundle(bed.tmp.path, "1.9.0", bed.key.public_b64()));
  EXPECT_EQ(next.pending(), "1.9.0");
  EXPECT_EQ(bed.current(), "1.9.0");
  EXPECT_EQ(bed.announced, (std::vector<std::string>{"1.9.0", "1.9.0"}));
  EXPECT_EQ(bed.store(), (std::set<std::string>{"1.9.0/", "current"}));
}

namespace {

// The writes, flushes and renames of one run, each path as the system names it.
struct DiskTrace {
  std::vector<disk::Step> steps;
  DiskTrace() {
    disk::watch([this](const disk::Step& s) {
      steps.push_back({s.kind, fs::weakly_canonical(s.path).string(),
                       s.to.empty() ? std::string() : fs::weakly_canonical(s.to).string()});
    });
  }
  ~DiskTrace() { disk::watch({}); }
  static constexpr size_t none = SIZE_MAX;
  size_t first(disk::Step::Kind kind, const fs::path& path, size_t from = 0) const {
    for (size_t i = from; i < steps.size(); ++i)
      if (steps[i].kind == kind && steps[i].path == path.string()) return i;
    return none;
  }
  size_t last(disk::Step::Kind kind, const fs::path& path) const {
    size_t found = none;
    for (size_t i = 0; i < steps.size(); ++i)
      if (steps[i].kind == kind && steps[i].path == path.string()) found = i;
    return found;
  }
  size_t renamed(const fs::path& from, const fs::path& to) const {
    for (size_t i = 0; i < steps.size(); ++i)
      if (steps[i].kind == disk::Step::rename && steps[i].path == from.string() && steps[i].to == to.string())
        return i;
    return none;
  }
};

}  // namespace

// Every downloaded file and every folder of the download is flushed to the disk before the
// rename that installs it; `current` is written aside, flushed and renamed over the old one; the
// store's folder is flushed after each rename.
TEST(UpdateCheck, InstallIsOnTheDiskBeforeEachRename) {
  using Kind = disk::Step::Kind;
  Bed bed;
  write_file(bed.tmp.path / "current", "1.7.5");
  SignedBundle b = bed.publish("1.8.0");
  const fs::path store = fs::canonical(bed.tmp.path);
  const fs::path part = store / "1.8.0.part";
  DiskTrace trace;
  ASSERT_EQ(bed.check().version, "1.8.0");

  const size_t installed = trace.renamed(part, store / "1.8.0");
  ASSERT_NE(installed, DiskTrace::none) << "the rename that installs the folder";
  std::vector<std::string> files{"manifest.json", "manifest.sig"};
  for (const auto& [path, bytes] : b.files) files.push_back(path);
  size_t last_file_flush = 0;
  for (const auto& f : files) {
    const size_t written = trace.last(Kind::write, part / f), flushed = trace.first(Kind::flush, part / f);
    EXPECT_NE(written, DiskTrace::none) << f;
    EXPECT_LT(written, flushed) << f << " flushed after its last write";
    EXPECT_LT(flushed, installed) << f << " flushed before the rename";
    if (flushed != DiskTrace::none) last_file_flush = std::max(last_file_flush, flushed);
  }
  for (const auto& folder : {part / "js", part / "fonts", part}) {
    const size_t flushed = trace.first(Kind::flush, folder, last_file_flush);
    EXPECT_LT(flushed, installed) << folder << " flushed after its files, before the rename";
  }
  EXPECT_NE(trace.first(Kind::flush, store, installed), DiskTrace::none) << "the store flushed after the rename";

  const fs::path aside = store / ".current.tmp";
  const size_t replaced = trace.renamed(aside, store / "current");
  ASSERT_NE(replaced, DiskTrace::none) << "current renamed over the old one";
  EXPECT_GT(replaced, installed);
  EXPECT_LT(trace.last(Kind::write, aside), trace.first(Kind::flush, aside));
  EXPECT_LT(trace.first(Kind::flush, aside), replaced);
  EXPECT_NE(trace.first(Kind::flush, store, replaced), DiskTrace::none) << "the store flushed after current";
  EXPECT_EQ(bed.current(), "1.8.0");
}

TEST(UpdateCheck, AlreadyInstalledIsAnnouncedWithoutDownloading) {
  Bed bed;
  SignedBundle b = make_signed_bundle("1.8.0", small_bundle_files(), bed.key);
  write_bundle_folder(bed.tmp.path / "1.8.0", b);
  fs::create_directories(bed.tmp.path / "old");
  bed.server.publish(b, "1.8.0");
  EXPECT_EQ(bed.check().version, "1.8.0");
  EXPECT_EQ(bed.server.paths().size(), 2u);
  EXPECT_EQ(bed.current(), "1.8.0");
  EXPECT_EQ(bed.announced, std::vector<std::string>{"1.8.0"});
  // Taken up, the version prunes what its install would have pruned.
  EXPECT_EQ(bed.store(), (std::set<std::string>{"1.8.0/", "current"}));
}

TEST(BundleCommands, CheckInfoAndApplyThroughTheDispatcher) {
  Bed bed;
  AppState app;
  app.context = build_app_context();
  app.bundle = std::make_shared<bundle::BundleState>(bed.tmp.path, bundle::RunningBundle::built_in());
  app.bundle_key = bed.key.public_b64();
  setenv(ZEP_UPDATE_URL, bed.server.base_url().c_str(), 1);

  auto call = [&](const char* cmd) { return test::call_from_app(app, cmd, json::object()); };
  auto info = [&] { return call("bundle_info").dump(); };
  EXPECT_EQ(info(), R"({"value":{"loader":"0.2.0","running":"1.7.0","built_in":"1.7.0","from_server":false,"pending":null,"busy":null}})");
  EXPECT_EQ(call("bundle_apply"), json({{"error", "No update waiting."}}));

  bed.publish("1.7.0");
  EXPECT_EQ(call("bundle_check"), json({{"value", nullptr}}));
  bed.publish("1.8.0");
  EXPECT_EQ(call("bundle_check"), json({{"value", "1.8.0"}}));
  EXPECT_EQ(info(), R"({"value":{"loader":"0.2.0","running":"1.7.0","built_in":"1.7.0","from_server":false,"pending":"1.8.0","busy":null}})");

  // A pending folder changed on disk is not switched to; it is no longer pending, and the next
  // check downloads it again.
  fs::path app_js = bed.tmp.path / "1.8.0/js/app.js";
  write_file(app_js, "export const ready = false;\n");
  EXPECT_EQ(call("bundle_apply"), json({{"error", "The update failed its check and wasn't used."}}));
  EXPECT_EQ(app.bundle->pending(), std::nullopt);
  EXPECT_FALSE(app.bundle->running().from_server());
  EXPECT_EQ(call("bundle_apply"), json({{"error", "No update waiting."}}));
  const size_t asked = bed.server.paths().size();
  EXPECT_EQ(call("bundle_check"), json({{"value", "1.8.0"}}));
  const auto paths = bed.server.paths();
  EXPECT_NE(std::find(paths.begin() + asked, paths.end(), "/channel/stable/1.8.0/js/app.js"), paths.end());

  // Without a window the switch is still made.
  EXPECT_EQ(call("bundle_apply"), json({{"error", "no window"}}));
  EXPECT_EQ(info(), R"({"value":{"loader":"0.2.0","running":"1.8.0","built_in":"1.7.0","from_server":true,"pending":null,"busy":null}})");
  EXPECT_EQ(call("bundle_apply"), json({{"error", "No update waiting."}}));

  // A failing check rejects the call with its sentence.
  setenv(ZEP_UPDATE_URL, "http://updates.example.com/", 1);
  EXPECT_EQ(call("bundle_check"), json({{"error", "Updates must come over https."}}));
  unsetenv(ZEP_UPDATE_URL);
}

namespace {

// A window that only records where it is sent, and what the download folder held just then.
class NavigationRecorder : public WindowShell {
 public:
  explicit NavigationRecorder(fs::path folder) : folder_(std::move(folder)) {}
  std::vector<std::string> urls;
  std::vector<std::set<std::string>> folder_then;
  void register_uri_scheme(const std::string&, SchemeHandler) override {}
  void set_setup_hook(SetupHook) override {}
  void set_command_handler(CommandHandler) override {}
  void set_page_end_handler(PageEndHandler) override {}
  std::optional<std::string> build(const AppContext&) override { return std::nullopt; }
  int run() override { return 0; }
  std::optional<std::string> build_window(const WindowSettings&) override { return std::nullopt; }
  void emit(const std::string&, const json&) override {}
  std::optional<std::string> navigate(const std::string&, const std::string& url) override {
    urls.push_back(url);
    std::set<std::string> names;
    for (const auto& e : fs::directory_iterator(folder_)) names.insert(e.path().filename().string());
    folder_then.push_back(names);
    return std::nullopt;
  }

 private:
  fs::path folder_;
};

std::string uri_escaped(const std::string& text) {
  gchar* e = g_uri_escape_string(text.c_str(), nullptr, FALSE);
  std::string out(e);
  g_free(e);
  return out;
}

}  // namespace

// The switch to an update replaces the page: the saves it has open are finished first, each
// under its own name, and the new page's address names where they went, as the page after a
// crash is told; with none open the address is the start page itself.
TEST(BundleCommands, ApplyFinishesTheOpenSavesAndTellsTheNewPage) {
  Bed bed;
  const HomeFolder home;
  const fs::path downloads = home.downloads;
  NavigationRecorder window(downloads);
  AppState app;
  app.context = build_app_context();
  app.bundle = std::make_shared<bundle::BundleState>(bed.tmp.path, bundle::RunningBundle::built_in());
  app.bundle_key = bed.key.public_b64();
  app.shell = &window;
  const ScopedEnv update_url(ZEP_UPDATE_URL, bed.server.base_url());
  const auto call = [&](const char* cmd, json args = json::object()) { return test::call_from_app(app, cmd, args); };

  for (bool saving : {true, false}) {
    SCOPED_TRACE(saving ? "with saves open" : "with none");
    window.urls.clear();
    window.folder_then.clear();
    const std::string version = saving ? "1.8.0" : "1.9.0";
    bed.publish(version);
    ASSERT_EQ(call("bundle_check"), json({{"value", version}}));
    std::vector<std::string> tokens;
    if (saving) {
      for (const char* name : {"a.csv", "drive log.csv"}) {
        const json a = call("save_text", {{"name", name}, {"contents", std::string(name) + "\n"}, {"more", true}});
        ASSERT_TRUE(a.contains("value")) << a;
        tokens.push_back(a["value"]["part"]);
      }
    }
    EXPECT_EQ(call("bundle_apply"), json({{"value", nullptr}}));
    const std::string start = "zep://localhost/index.html";
    const std::vector<std::string> want = {
        saving ? start + "?saved=" + uri_escaped((downloads / "a.csv").string()) + "&saved=" +
                     uri_escaped((downloads / "drive log.csv").string())
               : start};
    EXPECT_EQ(window.urls, want);
    if (saving) {
      ASSERT_EQ(window.folder_then.size(), 1u);
      EXPECT_EQ(window.folder_then[0], (std::set<std::string>{"a.csv", "drive log.csv"})) << "named before the page went";
      EXPECT_EQ(bundle::read_whole_file(downloads / "drive log.csv"), "drive log.csv\n");
      EXPECT_EQ(call("save_text", {{"name", "a.csv"}, {"contents", "x"}, {"part", tokens[0]}}),
                json({{"error", "The save was interrupted. Save it again."}}));
    }
  }
}

namespace {

// The app state the updater and bundle_check work on: the built-in bundle running, the store and
// server of the bed, ZEP_UPDATE_URL pointing at it.
struct AppBed : Bed {
  AppState app;
  AppBed() {
    app.context = build_app_context();
    app.bundle = std::make_shared<bundle::BundleState>(tmp.path, bundle::RunningBundle::built_in());
    app.bundle_key = key.public_b64();
    setenv(ZEP_UPDATE_URL, server.base_url().c_str(), 1);
  }
  ~AppBed() { unsetenv(ZEP_UPDATE_URL); }
};

struct StopUpdater {};

}  // namespace

// The updater's first check comes 3 s after setup, then every four hours, each after 3 s more;
// it logs news and errors, and nothing when there is nothing new.
TEST(Updater, WaitsChecksAndLogLines) {
  AppBed bed;
  bed.publish("1.8.0");
  std::vector<long long> waits;
  ::testing::internal::CaptureStderr();
  try {
    run_update_loop(bed.app, [&](std::chrono::seconds s) {
      waits.push_back(s.count());
      // Before the third check the server offers 1.9.0 with a signature that does not match.
      if (waits.size() == 5) {
        SignedBundle b = make_signed_bundle("1.9.0", small_bundle_files(), bed.key);
        b.signature = make_signed_bundle("1.9.1", small_bundle_files(), bed.key).signature;
        bed.server.publish(b, "1.9.0");
      }
      if (waits.size() == 7) throw StopUpdater{};
    });
  } catch (const StopUpdater&) {
  }
  const std::string logged = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(waits, (std::vector<long long>{3, 14'400, 3, 14'400, 3, 14'400, 3}));
  EXPECT_EQ(logged,
            "[loader] update 1.8.0 downloaded and verified\n"
            "[loader] update check: The update's signature didn't match. It was ignored.\n");
  EXPECT_EQ(bed.app.bundle->pending(), "1.8.0");
}

// The updater's check and a page's bundle_check never overlap: the second waits for the first.
TEST(Updater, OneCheckAtATime) {
  AppBed bed;
  bed.publish("1.8.0");
  bed.server.hold();
  std::thread updater([&] {
    try {
      run_update_loop(bed.app, [waits = 0](std::chrono::seconds) mutable {
        if (++waits == 2) throw StopUpdater{};  // once its first check is done
      });
    } catch (const StopUpdater&) {
    }
  });
  ASSERT_TRUE(bed.server.wait_for_requests(1));  // the updater's check waits on the server
  json page_check;
  std::thread page([&] { page_check = test::call_from_app(bed.app, "bundle_check", json::object()); });
  // Either the page's check waits for the updater's, or its request reaches the server beside it.
  for (int i = 0; i < 10'000 && update_checks_waiting() == 0 && bed.server.in_flight() < 2; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  EXPECT_EQ(update_checks_waiting(), 1);
  bed.server.release();
  updater.join();
  page.join();
  EXPECT_EQ(bed.server.most_in_flight(), 1);
  // The updater found 1.8.0; the page's check, after it, found it already pending.
  EXPECT_EQ(bed.app.bundle->pending(), "1.8.0");
  EXPECT_EQ(page_check, json({{"value", nullptr}}));
  const auto paths = bed.server.paths();
  ASSERT_GE(paths.size(), 4u);
  EXPECT_EQ(std::vector<std::string>(paths.end() - 2, paths.end()),
            (std::vector<std::string>{"/channel/stable/manifest.json", "/channel/stable/manifest.sig"}));
}

// Another copy of the program on the same store, run by the tests below as this test program
// again. STORE_COPY says what it does: "check" checks once (its announcement must name a folder
// that verifies), "check, pausing in its install" too, waiting in the middle of its install for
// its input to end; "check and stay" checks and then keeps running; "serve" starts as the
// program does and keeps serving the bundle it chose; "hold the store" takes the store's lock,
// as a copy does while it writes the store. A copy that stays runs until its input ends.
TEST(StoreCopy, Runs) {
  const char* role_env = std::getenv("STORE_COPY");
  if (!role_env) GTEST_SKIP() << "runs as another copy of the program, for the UpdateStore tests";
  const std::string role = role_env;
  const fs::path dir = std::getenv("STORE_COPY_DIR");
  const std::string key = std::getenv("STORE_COPY_KEY");
  const auto say = [](const std::string& line) {
    std::printf("%s\n", line.c_str());
    std::fflush(stdout);
  };
  std::unique_ptr<bundle::BundleState> state;
  bundle::HeldLock store;
  if (role == "hold the store") {
    store = bundle::lock_store(dir);
    ASSERT_TRUE(store.held());
    say("holding the store");
  } else if (role == "serve") {
    StartBundle start = choose_start_bundle(dir, false, "1.7.0", key);
    ASSERT_TRUE(start.running.from_server());
    say("serving " + start.running.version);
    state = std::make_unique<bundle::BundleState>(dir, std::move(start.running), std::move(start.lease));
  } else {
    if (role == "check, pausing in its install") {
      // At its first write into the install folder it says so and waits for its input to end.
      disk::refuse([&, paused = false](const disk::Step& s) mutable {
        if (!paused && s.kind == disk::Step::write && s.path.find(".part") != std::string::npos) {
          paused = true;
          say("installing");
          char c;
          while (::read(0, &c, 1) > 0) {
          }
        }
        return 0;
      });
    }
    state = std::make_unique<bundle::BundleState>(dir, bundle::RunningBundle{"1.7.0", std::nullopt, std::nullopt});
    UpdateSettings s;
    s.base_url = std::getenv("STORE_COPY_URL");
    s.public_key_b64 = key;
    s.announce = [&](const std::string& v) {
      const bool whole = bundle::load_installed_bundle(dir, v, key).has_value();
      EXPECT_TRUE(whole) << "announced " << v << ", whose folder does not verify";
      say("announced " + v + (whole ? "" : " (does not verify)"));
    };
    const UpdateOutcome out = check_for_update(*state, s);
    EXPECT_EQ(out.error, "");
    say(out.version ? "found " + *out.version : "nothing new");
  }
  if (role == "check" || role == "check, pausing in its install") return;
  char c;
  while (::read(0, &c, 1) > 0) {
  }
}

namespace {

// Whether some process waits for an flock on the file (the system lists waiters with "->").
bool lock_is_awaited(const fs::path& file) {
  struct stat st {};
  if (::stat(file.c_str(), &st) != 0) return false;
  const std::string mark = ":" + std::to_string(st.st_ino) + " ";
  const std::string locks = bundle::read_whole_file("/proc/locks").value_or("");
  size_t start = 0;
  for (size_t end; (end = locks.find('\n', start)) != std::string::npos; start = end + 1) {
    const std::string_view line(locks.data() + start, end - start);
    if (line.find("-> FLOCK") != std::string_view::npos && line.find(mark) != std::string_view::npos) return true;
  }
  return false;
}

std::vector<std::string> copy_env(const Bed& bed, const std::string& role) {
  return {"STORE_COPY=" + role, "STORE_COPY_DIR=" + bed.tmp.path.string(), "STORE_COPY_URL=" + bed.server.base_url(),
          "STORE_COPY_KEY=" + bed.key.public_b64()};
}

}  // namespace

// Two copies check at once on one store: the first waits on the server in the middle of its
// download while the second checks from start to end. Neither announces a folder that does not
// verify, both find the version, and the store verifies afterwards.
TEST(UpdateStore, TwoCopiesCheckingAtOnce) {
  Bed bed;
  bed.publish("1.8.0");
  bed.server.hold_next("1.8.0/js/app.js");
  test::SelfProcess first("StoreCopy.Runs", copy_env(bed, "check"));
  // Manifest, signature, three files, and the fourth held.
  ASSERT_TRUE(bed.server.wait_for_requests(6, std::chrono::seconds(60)));
  ASSERT_EQ(bed.server.paths().back(), "/channel/stable/1.8.0/js/app.js");
  test::SelfProcess second("StoreCopy.Runs", copy_env(bed, "check"));
  const test::InnerRun second_run = second.finish(1);
  bed.server.release();
  const test::InnerRun first_run = first.finish(1);

  EXPECT_TRUE(second_run.passed) << second_run.output;
  EXPECT_TRUE(first_run.passed) << first_run.output;
  for (const auto* run : {&first_run, &second_run}) EXPECT_NE(run->output.find("\nfound 1.8.0\n"), std::string::npos);
  EXPECT_TRUE(bundle::load_installed_bundle(bed.tmp.path, "1.8.0", bed.key.public_b64()));
  EXPECT_EQ(bed.current(), "1.8.0");
  EXPECT_EQ(bed.store(), (std::set<std::string>{"1.8.0/", "current"}));
}

// While another copy holds the store's lock (it is writing the store), a check writes nothing
// and waits for it; then it goes on.
TEST(UpdateStore, ACheckWaitsWhileAnotherCopyWritesTheStore) {
  Bed bed;
  bed.publish("1.8.0");
  test::SelfProcess other("StoreCopy.Runs", copy_env(bed, "hold the store"));
  ASSERT_TRUE(other.wait_for_line("holding the store")) << other.finish(1).output;
  std::atomic<bool> done{false};
  UpdateOutcome out;
  std::thread checker([&] {
    out = bed.check();
    done = true;
  });
  bool waited = false;
  for (int i = 0; i < 60'000 && !done && !(waited = lock_is_awaited(bed.tmp.path / ".lock")); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  EXPECT_TRUE(waited) << "the check did not wait for the store's lock";
  EXPECT_TRUE(bed.store().empty());
  const test::InnerRun held = other.finish(1);
  checker.join();
  EXPECT_TRUE(held.passed) << held.output;
  EXPECT_EQ(out.version, "1.8.0");
  EXPECT_TRUE(bundle::load_installed_bundle(bed.tmp.path, "1.8.0", bed.key.public_b64()));
}

// A folder that another running copy serves, or has waiting to be applied, is kept from this
// copy's pruning for as long as that copy runs, and pruned like any other once it has ended.
TEST(UpdateStore, PruningLeavesWhatAnotherCopyUses) {
  struct Case {
    const char* what;
    std::string role;
    std::string line;  // what the copy says once it uses 1.8.0
  };
  const std::vector<Case> cases = {
      {"it serves the folder since its start", "serve", "serving 1.8.0"},
      {"it found the folder and has it waiting", "check and stay", "found 1.8.0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Bed bed;  // this copy runs its built-in bundle
    if (c.role == "serve") {
      write_signed_bundle(bed.tmp.path, "1.8.0", bed.key);
      write_file(bed.tmp.path / "current", "1.8.0");
    } else {
      bed.publish("1.8.0");
    }
    test::SelfProcess other("StoreCopy.Runs", copy_env(bed, c.role));
    ASSERT_TRUE(other.wait_for_line(c.line)) << other.finish(1).output;

    bed.publish("1.9.0");
    EXPECT_EQ(bed.check().version, "1.9.0");
    EXPECT_EQ(bed.store(), (std::set<std::string>{"1.8.0/", "1.9.0/", "current"}));
    EXPECT_TRUE(bundle::load_installed_bundle(bed.tmp.path, "1.8.0", bed.key.public_b64()));

    const test::InnerRun ended = other.finish(1);
    EXPECT_TRUE(ended.passed) << ended.output;
    bed.publish("2.0.0");
    EXPECT_EQ(bed.check().version, "2.0.0");
    EXPECT_EQ(bed.store(), (std::set<std::string>{"1.9.0/", "2.0.0/", "current"}));
  }
}

// Two copies that both install: the second waits for the store while the first writes it, so
// neither writes into the other's half-made folder; both find the version, and it verifies.
TEST(UpdateStore, OneCopyWritesTheStoreAtATime) {
  Bed bed;
  bed.publish("1.8.0");
  test::SelfProcess first("StoreCopy.Runs", copy_env(bed, "check, pausing in its install"));
  ASSERT_TRUE(first.wait_for_line("installing")) << first.finish(1).output;
  test::SelfProcess second("StoreCopy.Runs", copy_env(bed, "check"));
  // Until the second copy waits for the lock, or has written the store beside the first.
  bool waited = false;
  for (int i = 0; i < 60'000 && !(waited = lock_is_awaited(bed.tmp.path / ".lock")) &&
                  !fs::exists(bed.tmp.path / "current");
       ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  EXPECT_TRUE(waited) << "the second copy wrote the store while the first was writing it";
  first.close_input();
  const test::InnerRun first_run = first.finish(1);
  const test::InnerRun second_run = second.finish(1);
  EXPECT_TRUE(first_run.passed) << first_run.output;
  EXPECT_TRUE(second_run.passed) << second_run.output;
  for (const auto* run : {&first_run, &second_run}) EXPECT_NE(run->output.find("\nfound 1.8.0\n"), std::string::npos);
  EXPECT_TRUE(bundle::load_installed_bundle(bed.tmp.path, "1.8.0", bed.key.public_b64()));
  EXPECT_EQ(bed.store(), (std::set<std::string>{"1.8.0/", "current"}));
}

namespace {

// Runs f on a thread of its own and waits until it has ended, or until the store's lock is
// awaited (f waits on another copy); whether it ended. The thread is joined by the caller.
template <class F>
bool ends_without_waiting(std::thread& t, const fs::path& store, F f) {
  auto done = std::make_shared<std::atomic<bool>>(false);
  t = std::thread([f, done] {
    f();
    *done = true;
  });
  for (int i = 0; i < 60'000 && !*done && !lock_is_awaited(store / ".lock"); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  return *done;
}

}  // namespace

// "Restart now" runs on the window's thread: while another copy writes the store it answers at
// once, and the version stays pending; once the store is free it switches.
TEST(UpdateStore, ApplyNeverWaitsForAnotherCopy) {
  AppBed bed;
  bed.publish("1.8.0");
  ASSERT_EQ(test::call_from_app(bed.app, "bundle_check", json::object()), json({{"value", "1.8.0"}}));
  test::SelfProcess other("StoreCopy.Runs", copy_env(bed, "hold the store"));
  ASSERT_TRUE(other.wait_for_line("holding the store")) << other.finish(1).output;
  json answer;
  std::thread apply;
  EXPECT_TRUE(ends_without_waiting(apply, bed.tmp.path,
                                   [&] { answer = test::call_from_app(bed.app, "bundle_apply", json::object()); }))
      << "bundle_apply waited for the other copy";
  const test::InnerRun held = other.finish(1);
  apply.join();
  EXPECT_TRUE(held.passed) << held.output;
  EXPECT_EQ(answer, json({{"error", "Another copy of the program is updating. Try again in a moment."}}));
  EXPECT_EQ(bed.app.bundle->pending(), "1.8.0");
  EXPECT_FALSE(bed.app.bundle->running().from_server());
  EXPECT_EQ(test::call_from_app(bed.app, "bundle_apply", json::object()), json({{"error", "no window"}}));
  EXPECT_EQ(bed.app.bundle->running_version(), "1.8.0");
}

// The start waits for another copy that writes the store only a while, then opens the window on
// the built-in bundle and says why; once the store is free it starts on the downloaded version.
TEST(UpdateStore, TheStartWaitsForAnotherCopyOnlyAWhile) {
  Bed bed;
  write_signed_bundle(bed.tmp.path, "1.8.0", bed.key);
  write_file(bed.tmp.path / "current", "1.8.0");
  test::SelfProcess other("StoreCopy.Runs", copy_env(bed, "hold the store"));
  ASSERT_TRUE(other.wait_for_line("holding the store")) << other.finish(1).output;
  ::testing::internal::CaptureStderr();
  auto done = std::make_shared<std::atomic<bool>>(false);
  StartBundle start;
  std::thread starting([&, done] {
    start = choose_start_bundle(bed.tmp.path, false, "1.7.0", bed.key.public_b64(), std::chrono::milliseconds(300));
    *done = true;
  });
  for (int i = 0; i < 60'000 && !*done; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  EXPECT_TRUE(*done) << "the start waited on for the other copy";
  const test::InnerRun held = other.finish(1);
  starting.join();
  const std::string logged = ::testing::internal::GetCapturedStderr();
  EXPECT_TRUE(held.passed) << held.output;
  EXPECT_FALSE(start.running.from_server());
  EXPECT_EQ(logged, "[loader] another copy of the program kept the bundle store locked for 0.3 s; starting the built-in bundle\n");
  EXPECT_EQ(choose_start_bundle(bed.tmp.path, false, "1.7.0", bed.key.public_b64()).running.version, "1.8.0");
}

// A recorded version whose folder is damaged while another copy serves it cannot be replaced:
// the check says so and downloads nothing, until that copy has ended.
TEST(UpdateStore, ADamagedFolderAnotherCopyServesIsNotDownloadedInVain) {
  Bed bed;
  write_signed_bundle(bed.tmp.path, "1.9.0", bed.key);
  write_file(bed.tmp.path / "current", "1.9.0");
  test::SelfProcess other("StoreCopy.Runs", copy_env(bed, "serve"));
  ASSERT_TRUE(other.wait_for_line("serving 1.9.0")) << other.finish(1).output;
  write_file(bed.tmp.path / "1.9.0/js/app.js", "");
  bed.publish("1.9.0");
  for (int check = 0; check < 2; ++check) {
    const size_t asked = bed.server.paths().size();
    const UpdateOutcome out = bed.check();
    EXPECT_EQ(out.error,
              "Version 1.9.0 is damaged on the disk and another copy of the program is using it, so it can't be "
              "replaced yet. It will be downloaded again once that copy has closed.");
    const auto paths = bed.server.paths();
    EXPECT_EQ(std::vector<std::string>(paths.begin() + asked, paths.end()),
              (std::vector<std::string>{"/channel/stable/manifest.json", "/channel/stable/manifest.sig"}));
  }
  const test::InnerRun ended = other.finish(1);
  EXPECT_TRUE(ended.passed) << ended.output;
  EXPECT_EQ(bed.check().version, "1.9.0");
  EXPECT_TRUE(bundle::load_installed_bundle(bed.tmp.path, "1.9.0", bed.key.public_b64()));
}

// A file system that cannot flush folders (EINVAL) installs as any other; a folder flush that
// really fails fails the check and leaves no folder behind.
TEST(UpdateCheck, FolderFlushesTheFileSystemCannotMake) {
  struct Case {
    int err;
    std::string error;
  };
  for (const Case& c : std::vector<Case>{{EINVAL, ""}, {ENOTSUP, ""}, {EIO, "Input/output error"}}) {
    SCOPED_TRACE(c.err);
    Bed bed;
    bed.publish("1.8.0");
    disk::refuse([&](const disk::Step& s) { return s.kind == disk::Step::flush && fs::is_directory(s.path) ? c.err : 0; });
    const UpdateOutcome out = bed.check();
    disk::refuse({});
    EXPECT_EQ(out.error, c.error);
    if (c.error.empty()) {
      EXPECT_EQ(out.version, "1.8.0");
      EXPECT_TRUE(bundle::load_installed_bundle(bed.tmp.path, "1.8.0", bed.key.public_b64()));
    } else {
      EXPECT_EQ(bed.store(), std::set<std::string>{});
    }
  }
}

namespace {

// A copy that holds the store's lock and is then stopped (as a debugger or a suspended session
// stops it), let go on again when this ends.
struct StoppedHolder {
  test::SelfProcess copy;
  explicit StoppedHolder(const Bed& bed) : copy("StoreCopy.Runs", copy_env(bed, "hold the store")) {
    EXPECT_TRUE(copy.wait_for_line("holding the store"));
    ::kill(copy.pid(), SIGSTOP);
  }
  ~StoppedHolder() { ::kill(copy.pid(), SIGCONT); }
};

}  // namespace

// A copy stopped while it holds the store holds up a check only a while: the check then says
// the store is busy, as "Restart now" does, and writes nothing; once that copy has gone on and
// ended, the next check installs.
TEST(UpdateStore, ACheckGivesUpOnAStoppedCopy) {
  AppBed bed;
  bed.publish("1.8.0");
  json answer;
  auto done = std::make_shared<std::atomic<bool>>(false);
  std::thread page;
  {
    StoppedHolder holder(bed);
    // The page's check runs with the loader's own wait for the store.
    page = std::thread([&, done] {
      answer = test::call_from_app(bed.app, "bundle_check", json::object());
      *done = true;
    });
    for (int i = 0; i < 60'000 && !*done; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_TRUE(*done) << "the check waited on for the stopped copy";
  }
  page.join();
  EXPECT_EQ(answer, json({{"error", "Another copy of the program is updating. Try again in a moment."}}));
  EXPECT_TRUE(bed.store().empty());
  EXPECT_EQ(bed.app.bundle->pending(), std::nullopt);
  EXPECT_EQ(test::call_from_app(bed.app, "bundle_check", json::object()), json({{"value", "1.8.0"}}));
}

// While this copy's own updater installs, bundle_info tells the page the store is busy before it
// closes anything, and "Restart now" says that an update is being installed; another copy that
// holds the store is named as such. Once the install is done the store is free again.
TEST(UpdateStore, TheStoreBusyWithThisCopysOwnInstall) {
  AppBed bed;
  bed.publish("1.8.0");
  ASSERT_EQ(test::call_from_app(bed.app, "bundle_check", json::object()), json({{"value", "1.8.0"}}));
  const auto busy = [&] { return test::call_from_app(bed.app, "bundle_info", json::object())["value"]["busy"]; };
  EXPECT_EQ(busy(), json(nullptr));

  bed.publish("1.9.0");
  std::mutex m;
  std::condition_variable cv;
  bool installing = false, go_on = false;
  disk::refuse([&](const disk::Step& s) {
    if (s.kind != disk::Step::write || s.path.find("1.9.0.part") == std::string::npos) return 0;
    std::unique_lock lock(m);
    installing = true;
    cv.notify_all();
    cv.wait(lock, [&] { return go_on; });
    return 0;
  });
  json found;
  std::thread updater([&] { found = test::call_from_app(bed.app, "bundle_check", json::object()); });
  {
    std::unique_lock lock(m);
    cv.wait(lock, [&] { return installing; });
  }
  EXPECT_EQ(busy(), json("An update is being installed. Try again in a moment."));
  EXPECT_EQ(test::call_from_app(bed.app, "bundle_apply", json::object()),
            json({{"error", "An update is being installed. Try again in a moment."}}));
  {
    std::lock_guard lock(m);
    go_on = true;
  }
  cv.notify_all();
  updater.join();
  disk::refuse({});
  EXPECT_EQ(found, json({{"value", "1.9.0"}}));
  EXPECT_EQ(busy(), json(nullptr));

  {
    StoppedHolder holder(bed);
    EXPECT_EQ(busy(), json("Another copy of the program is updating. Try again in a moment."));
  }
  EXPECT_EQ(test::call_from_app(bed.app, "bundle_apply", json::object()), json({{"error", "no window"}}));
  EXPECT_EQ(bed.app.bundle->running_version(), "1.9.0");
}

// What copies cut off in the middle leave behind goes once the store can be held: the folders an
// install that stopped after its rename did not prune, when its version is taken up, and
// download folders, even by a check that finds nothing new or whose own download fails (which
// leaves no download folder of its own either).
TEST(UpdateStore, LeftoversArePrunedOnceTheStoreIsHeld) {
  struct Failed {
    const char* what;
    std::function<void(Bed&)> fail;
    std::string error;
  };
  const std::vector<Failed> failed = {
      {"a check whose download comes damaged",
       [](Bed& bed) { bed.server.route("1.9.0/js/app.js", Route{200, "export const evil = 1;\n"}); },
       "js/app.js was damaged in download. Will try again later."},
      {"a check whose install meets a full disk",
       [](Bed&) {
         disk::refuse([](const disk::Step& s) {
           return s.kind == disk::Step::write && s.path.find("1.9.0.part") != std::string::npos ? ENOSPC : 0;
         });
       },
       "No space left on device"},
  };
  for (const Failed& f : failed) {
    SCOPED_TRACE(f.what);
    Bed bed;
    write_file(bed.tmp.path / "1.8.0.part/js/app.js", "half");
    write_file(bed.tmp.path / "1.8.0.part-x1Yz2Q/index.html", "half");
    bed.publish("1.9.0");
    f.fail(bed);
    const UpdateOutcome out = bed.check();
    disk::refuse({});
    EXPECT_TRUE(out.error.starts_with(f.error)) << out.error;
    EXPECT_TRUE(bed.store().empty()) << bed.store().size() << " entries left";
  }
  {
    SCOPED_TRACE("a version installed by a copy killed before it pruned");
    Bed bed;
    write_signed_bundle(bed.tmp.path, "1.6.0", bed.key);
    write_signed_bundle(bed.tmp.path, "1.8.0", bed.key);
    write_file(bed.tmp.path / "1.8.0.part/js/app.js", "half");
    bed.publish("1.8.0");
    EXPECT_EQ(bed.check().version, "1.8.0");
    EXPECT_EQ(bed.store(), (std::set<std::string>{"1.8.0/", "current"}));
  }
  {
    SCOPED_TRACE("a check that finds nothing new");
    Bed bed;
    write_file(bed.tmp.path / "1.8.0.part/js/app.js", "half");
    write_file(bed.tmp.path / "1.8.0.part-x1Yz2Q/index.html", "half");
    bed.publish("1.7.0");
    const UpdateOutcome out = bed.check();
    EXPECT_EQ(out.error, "");
    EXPECT_EQ(out.version, std::nullopt);
    EXPECT_TRUE(bed.store().empty());
  }
}
