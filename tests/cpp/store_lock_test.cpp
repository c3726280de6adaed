// The bundle store where no lock can be had: a home on NFS or CIFS, no lock manager, a ".lock"
// that cannot be made. Each case runs this test program again with a preloaded stand-in for
// such a file system, and goes from the start through a check to an apply.
#include "bundle_fixture.h"
#include "dispatch_call.h"
#include "main/bundle_commands.h"
#include "main/disk_write.h"
#include "main/setup.h"
#include "run_self.h"
#include "update_server.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <set>
#include <unistd.h>

using namespace tressidor;
using namespace tressidor::testing;
namespace fs = std::filesystem;

namespace {

size_t count_of(const std::string& text, const std::string& part) {
  size_t n = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

}  // namespace

// The inner run: a store whose `current` names a verified 1.8.0, a server with 1.9.0.
// STORE_LOCK_FOLDER makes ".lock" a folder; STORE_LOG is the reason the log must give, once.
TEST(StoreWithoutLocks, Runs) {
  if (!std::getenv("STORE_WITHOUT_LOCKS")) GTEST_SKIP() << "runs under StoreWithoutLocks.StartCheckAndApply";
  TempDir tmp;
  const SigningKey key = SigningKey::generate();
  UpdateServer server;
  if (std::getenv("STORE_LOCK_FOLDER")) fs::create_directory(tmp.path / ".lock");
  write_signed_bundle(tmp.path, "1.8.0", key);
  write_file(tmp.path / "current", "1.8.0\n");
  ::testing::internal::CaptureStderr();

  StartBundle start = choose_start_bundle(tmp.path, false, "1.7.0", key.public_b64());
  EXPECT_EQ(start.running.version, "1.8.0");
  EXPECT_TRUE(start.running.from_server());

  AppState app;
  app.context = build_app_context();
  app.bundle = std::make_shared<bundle::BundleState>(tmp.path, std::move(start.running), std::move(start.lease));
  app.bundle_key = key.public_b64();
  setenv(ZEP_UPDATE_URL, server.base_url().c_str(), 1);
  server.publish(make_signed_bundle("1.9.0", small_bundle_files(), key), "1.9.0");
  EXPECT_EQ(test::call_from_app(app, "bundle_check", json::object()), json({{"value", "1.9.0"}}));
  EXPECT_TRUE(bundle::load_installed_bundle(tmp.path, "1.9.0", key.public_b64()));
  EXPECT_EQ(bundle::read_whole_file(tmp.path / "current"), "1.9.0");
  EXPECT_EQ(test::call_from_app(app, "bundle_apply", json::object()), json({{"error", "no window"}}));
  EXPECT_EQ(app.bundle->running_version(), "1.9.0");
  EXPECT_TRUE(app.bundle->running().from_server());

  const std::string logged = ::testing::internal::GetCapturedStderr();
  const char* reason = std::getenv("STORE_LOG");
  EXPECT_EQ(count_of(logged, "[loader] the bundle store can't be locked here"), reason ? 1u : 0u) << logged;
  if (reason) {
    EXPECT_NE(logged.find(std::string("can't be locked here (") + reason + "); updates go on without the lock\n"),
              std::string::npos)
        << logged;
  }
}

TEST(StoreWithoutLocks, StartCheckAndApply) {
  struct Case {
    const char* what;
    std::string env;
  };
  const std::vector<Case> cases = {
      {"NFS or CIFS: an exclusive flock wants a file open for writing", "FLOCK_REFUSED=nfs"},
      {"no lock manager", "FLOCK_REFUSED=" + std::to_string(ENOLCK) + " STORE_LOG='No locks available'"},
      {"every flock refused as NFS refuses a read-only one",
       "FLOCK_REFUSED=" + std::to_string(EBADF) + " STORE_LOG='Bad file descriptor'"},
      {"a folder named .lock", "STORE_LOCK_FOLDER=1 STORE_LOG='Is a directory'"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const test::InnerRun run = test::run_self(
        "env LD_PRELOAD='" FLOCK_REFUSED_SHIM "' STORE_WITHOUT_LOCKS=1 " + c.env, "StoreWithoutLocks.Runs", 1);
    EXPECT_TRUE(run.passed) << run.output;
  }
}

// The inner copy of CopiesDownloadInFoldersOfTheirOwn: checks once on the store STORE_COPY_DIR;
// with STORE_COPY_PAUSE it says "installing" at its first write into its download folder and
// waits there for its input to end.
TEST(StoreWithoutLocks, Copy) {
  if (!std::getenv("STORE_COPY_DIR")) GTEST_SKIP() << "runs under StoreWithoutLocks.CopiesDownloadInFoldersOfTheirOwn";
  const fs::path dir = std::getenv("STORE_COPY_DIR");
  const std::string key = std::getenv("STORE_COPY_KEY");
  const auto say = [](const std::string& line) {
    std::printf("%s\n", line.c_str());
    std::fflush(stdout);
  };
  if (std::getenv("STORE_COPY_PAUSE")) {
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
  bundle::BundleState state(dir, bundle::RunningBundle{"1.7.0", std::nullopt, std::nullopt});
  UpdateSettings s;
  s.base_url = std::getenv("STORE_COPY_URL");
  s.public_key_b64 = key;
  const UpdateOutcome out = check_for_update(state, s);
  EXPECT_EQ(out.error, "");
  EXPECT_TRUE(bundle::load_installed_bundle(dir, "1.9.0", key));
  say(out.version ? "found " + *out.version : "nothing new");
}

// Where no lock can be had, two copies that download the same version at once each write a
// folder of their own: neither removes the other's download, both find the version, and the
// store holds it whole.
TEST(StoreWithoutLocks, CopiesDownloadInFoldersOfTheirOwn) {
  TempDir tmp;
  const SigningKey key = SigningKey::generate();
  UpdateServer server;
  server.publish(make_signed_bundle("1.9.0", small_bundle_files(), key), "1.9.0");
  const auto env = [&](bool pause) {
    std::vector<std::string> e{"LD_PRELOAD=" FLOCK_REFUSED_SHIM, "FLOCK_REFUSED=" + std::to_string(ENOLCK),
                               "STORE_COPY_DIR=" + tmp.path.string(),
                               "STORE_COPY_URL=" + server.base_url(), "STORE_COPY_KEY=" + key.public_b64()};
    if (pause) e.push_back("STORE_COPY_PAUSE=1");
    return e;
  };
  test::SelfProcess first("StoreWithoutLocks.Copy", env(true));
  ASSERT_TRUE(first.wait_for_line("installing")) << first.finish(1).output;
  test::SelfProcess second("StoreWithoutLocks.Copy", env(false));
  const test::InnerRun second_run = second.finish(1);
  const test::InnerRun first_run = first.finish(1);
  EXPECT_TRUE(second_run.passed) << second_run.output;
  EXPECT_TRUE(first_run.passed) << first_run.output;
  for (const auto* run : {&first_run, &second_run}) EXPECT_NE(run->output.find("\nfound 1.9.0\n"), std::string::npos);
  EXPECT_TRUE(bundle::load_installed_bundle(tmp.path, "1.9.0", key.public_b64()));
  std::set<std::string> names;
  for (const auto& e : fs::directory_iterator(tmp.path)) names.insert(e.path().filename().string());
  names.erase(".lock");
  EXPECT_EQ(names, (std::set<std::string>{"1.9.0", "current"}));
}
