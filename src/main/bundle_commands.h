#pragma once
// The bundle commands (bundle_info, bundle_apply, bundle_check) and the updater thread.
#include "main/answer.h"
#include "main/bundle_update.h"
#include "main/dispatch.h"

#include <chrono>
#include <functional>

namespace tressidor {

// The check as the loader runs it: ZEP_UPDATE_URL, the loader's key, the event to the window.
UpdateSettings update_settings(AppState& state);

// {"loader", "running", "built_in", "from_server", "pending"}, in this order.
Answer bundle_info(const AppState& state);

// Verifies the pending version again, finishes the saves the page has open (named as a page's
// end names them), switches to the version and loads its start page in window "main", with
// "saved=<path>" for each file those saves were named as.
Answer bundle_apply(AppState& state);

// One check for the page: the new version, null for nothing new, or the check's sentence.
Answer run_bundle_check(AppState& state);

// How the updater thread waits; the loader's own sleeps, a test's records.
using UpdaterWait = std::function<void(std::chrono::seconds)>;

// The updater thread's body: wait 3 s, check, log news or an error, wait four hours, again.
[[noreturn]] void run_update_loop(AppState& state, const UpdaterWait& wait);

// Starts run_update_loop on a detached thread; the loader stops when it cannot be created.
void start_updater_thread(AppState& state);

}  // namespace tressidor
