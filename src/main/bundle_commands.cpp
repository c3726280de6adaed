#include "main/bundle_commands.h"

#include "main/app_config.h"
#include "main/save_parts.h"
#include "main/stderr_log.h"
#include "main/window_shell.h"

#include <pthread.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <system_error>
#include <thread>

namespace tressidor {

namespace {

constexpr const char* NOTHING_PENDING = "No update waiting.";
constexpr const char* NOT_READY = "The bundle store isn't ready yet.";

constexpr auto FIRST_CHECK_DELAY = std::chrono::seconds(3);
constexpr auto CHECK_INTERVAL = std::chrono::seconds(14'400);
constexpr size_t UPDATER_STACK = 2 * 1024 * 1024;

// Why an apply cannot be made with the store as this try found it; nothing when it can. The lock
// held here already is this copy's own updater, installing.
std::optional<std::string> store_refusal(const bundle::HeldLock& store) {
  if (store.lets_through()) return std::nullopt;
  if (store.error() != EWOULDBLOCK) return std::string(std::strerror(store.error()));
  return std::string(bundle::store_held_here() ? INSTALLING : STORE_BUSY);
}

void* updater_thread(void* data) {
  run_update_loop(*static_cast<AppState*>(data), [](std::chrono::seconds s) { std::this_thread::sleep_for(s); });
}

}  // namespace

UpdateSettings update_settings(AppState& state) {
  UpdateSettings s;
  s.base_url = update_url_from_env();
  s.public_key_b64 = state.bundle_key;
  WindowShell* shell = state.shell;
  s.announce = [shell](const std::string& version) {
    if (shell) emit_from_any_thread(*shell, std::string(UPDATE_READY_EVENT), json(version));
  };
  return s;
}

static std::optional<std::string> store_busy(const std::filesystem::path& bundles_dir) {
  // A store that could not be made is not being written (setup has said why it is missing).
  std::error_code ec;
  if (!std::filesystem::is_directory(bundles_dir, ec)) return std::nullopt;
  const bundle::HeldLock store = bundle::try_lock_store(bundles_dir);
  return store_refusal(store);
}

Answer bundle_info(const AppState& state) {
  if (!state.bundle) return Answer::fail(NOT_READY);
  const bundle::BundleState& bundles = *state.bundle;
  // One lock at a time, never both.
  auto [running, from_server] = bundles.with_running(
      [](const bundle::RunningBundle& r) { return std::pair{r.version, r.from_server()}; });
  std::string built_in = bundle::built_in_bundle_version();
  std::optional<std::string> pending = bundles.pending();
  json info = json::object();
  info["loader"] = LOADER_VERSION;
  info["running"] = running;
  info["built_in"] = built_in;
  info["from_server"] = from_server;
  info["pending"] = pending ? json(*pending) : json(nullptr);
  // Asked before "Restart now" ends a recording and closes the adapter for an apply that could
  // not be made now.
  const std::optional<std::string> busy = store_busy(bundles.bundles_dir);
  info["busy"] = busy ? json(*busy) : json(nullptr);
  return Answer::of(std::move(info));
}

Answer bundle_apply(AppState& state) {
  if (!state.bundle) return Answer::fail(NOT_READY);
  bundle::BundleState& bundles = *state.bundle;
  std::optional<std::string> version = bundles.pending();
  if (!version) return Answer::fail(NOTHING_PENDING);
  // Checked again in full, under the store's lock: the folder may have changed since it was
  // downloaded. The lease on it goes with the running bundle. This runs on the window's thread,
  // so it never waits for another copy that writes the store.
  std::optional<bundle::LeasedBundle> leased;
  {
    const bundle::HeldLock store = bundle::try_lock_store(bundles.bundles_dir);
    if (auto refusal = store_refusal(store)) return Answer::fail(*refusal);
    leased = bundle::lease_installed_bundle(store, bundles.bundles_dir, *version, state.bundle_key);
  }
  if (!leased) {
    // The next check downloads it again.
    bundles.drop_pending(*version);
    return Answer::fail(FAILED_CHECK);
  }
  // The page is about to be replaced: what it was saving is kept under its own name first (a part
  // under way is written before), and the new page is told where.
  const std::vector<std::string> saved = finish_open_saves(open_saves_mark());
  for (const auto& path : saved) log_loader("a save the page left open for the update was finished as " + path);
  bundles.set_running(bundle::RunningBundle::from(std::move(leased->installed)), std::move(leased->lease));
  bundles.set_pending(std::nullopt);
  if (!state.shell) return Answer::fail(NO_WINDOW);
  if (auto error = state.shell->navigate("main", page_after(bundle::start_page_url(), false, saved)))
    return Answer::fail(*error);
  return Answer::of(nullptr);
}

Answer run_bundle_check(AppState& state) {
  if (!state.bundle) return Answer::fail(NOT_READY);
  UpdateOutcome outcome = check_for_update(*state.bundle, update_settings(state));
  if (outcome.failed()) return Answer::fail(outcome.error);
  return Answer::of(outcome.version ? json(*outcome.version) : json(nullptr));
}

void run_update_loop(AppState& state, const UpdaterWait& wait) {
  for (;;) {
    wait(FIRST_CHECK_DELAY);
    if (state.bundle) {
      UpdateOutcome outcome = check_for_update(*state.bundle, update_settings(state));
      if (outcome.failed())
        log_loader("update check: " + outcome.error);
      else if (outcome.version)
        log_loader("update " + *outcome.version + " downloaded and verified");
    }
    wait(CHECK_INTERVAL);
  }
}

void start_updater_thread(AppState& state) {
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, UPDATER_STACK);
  pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  pthread_t thread;
  int rc = pthread_create(&thread, &attr, updater_thread, &state);
  pthread_attr_destroy(&attr);
  if (rc != 0) {
    log_loader(std::string("could not start the updater thread: ") + std::strerror(rc));
    std::abort();
  }
}

}  // namespace tressidor
