#pragma once
// The update check: asks the update server for a newer signed web bundle, downloads it into the
// store, proves it whole, names it in `current`, records it as pending and announces it.
#include "bundle/bundle_store.h"

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tressidor {

inline constexpr const char* ZEP_UPDATE_URL = "ZEP_UPDATE_URL";
// The publisher's update endpoint, used when ZEP_UPDATE_URL is not set.
inline constexpr std::string_view DEFAULT_UPDATE_URL = "https://updates.tressidor.com/channel/stable/";
inline constexpr std::string_view UPDATE_READY_EVENT = "bundle-update-ready";
// An installed folder that does not verify, found by a check or by bundle_apply.
inline constexpr const char* FAILED_CHECK = "The update failed its check and wasn't used.";
// The store is being written by another copy of the program, or by this copy's own updater.
inline constexpr const char* STORE_BUSY = "Another copy of the program is updating. Try again in a moment.";
inline constexpr const char* INSTALLING = "An update is being installed. Try again in a moment.";

// How long a check waits for the store while another copy writes it.
inline constexpr std::chrono::milliseconds CHECK_STORE_WAIT{10'000};

// One check's outcome: a new version, nothing new (neither set), or an error sentence.
struct UpdateOutcome {
  std::optional<std::string> version;
  std::string error;

  bool failed() const { return !error.empty(); }
  static UpdateOutcome found(std::string v) { return UpdateOutcome{std::move(v), {}}; }
  static UpdateOutcome nothing_new() { return UpdateOutcome{}; }
  static UpdateOutcome fail(std::string sentence) { return UpdateOutcome{std::nullopt, std::move(sentence)}; }
};

struct UpdateSettings {
  // The value of ZEP_UPDATE_URL; nothing means the default.
  std::optional<std::string> base_url;
  std::string public_key_b64 = std::string(bundle::bundle_public_key());
  // Sends the event to every page; may be called from any thread. A failure to send is ignored.
  std::function<void(const std::string& version)> announce;
  // From the check's start, waiting for this one first if one runs here already.
  std::chrono::milliseconds store_wait = CHECK_STORE_WAIT;
};

// ZEP_UPDATE_URL when it is set and valid UTF-8.
std::optional<std::string> update_url_from_env();

// B: the base URL with a final '/', or the error sentence when it is not https (or local http).
struct BaseUrl {
  std::string url;
  std::string error;
};
BaseUrl update_base_url(const std::optional<std::string>& configured);

// One HTTP client per check, used for all its requests: 20 s per request, gzip accepted.
class UpdateClient {
 public:
  UpdateClient();
  ~UpdateClient();
  UpdateClient(const UpdateClient&) = delete;
  UpdateClient& operator=(const UpdateClient&) = delete;
  void* handle() const { return handle_; }

 private:
  void* handle_;
};

// A body's bytes (at most 25,000,000, cut there without an error) or an error sentence.
struct Fetched {
  std::string bytes;
  std::string error;
  bool ok() const { return error.empty(); }
};
Fetched fetch_update_file(UpdateClient& client, const std::string& url, const std::string& user_agent);

// "TressidorDiagnostics/0.2.0"
std::string update_user_agent();

// Removes every folder of bundles_dir whose name is not one of keep and that no copy of the
// program leases; plain files stay. Called with the store's lock held. Never fails.
void prune_bundle_folders(const std::filesystem::path& bundles_dir, const std::vector<std::string>& keep);
// Removes the download folders that copies cut off in the middle left behind (a `<version>.part`
// and the like). Called with the store's lock held. Never fails.
void prune_part_folders(const std::filesystem::path& bundles_dir);

// One check; only one runs at a time in this process (a second one waits for the first, then
// runs), and it reads and writes the store only under the store's lock, which every copy of the
// program takes. A store that another copy keeps locked past `store_wait` fails the check with
// STORE_BUSY.
UpdateOutcome check_for_update(bundle::BundleState& state, const UpdateSettings& settings);

// How many checks are waiting for the one that runs (tests watch it).
int update_checks_waiting();

}  // namespace tressidor
