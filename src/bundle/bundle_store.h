#pragma once
// The store of downloaded web bundles, the loader's shared bundle state, and load-and-verify,
// the one routine through which every check of an installed bundle goes.
#include "bundle/bundle_verify.h"
#include "bundle/bundle_version.h"
#include "main/app_config.h"

#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace tressidor::bundle {

// A bundle folder that has passed load-and-verify.
struct InstalledBundle {
  std::filesystem::path dir;
  Manifest manifest;
};

// The bundle the window shows. The built-in bundle has neither `dir` nor `manifest`; a downloaded
// one has both: its verified folder and manifest.
struct RunningBundle {
  std::string version;
  std::optional<std::filesystem::path> dir;
  std::optional<Manifest> manifest;

  static RunningBundle built_in();
  static RunningBundle from(InstalledBundle installed);
  bool from_server() const { return dir.has_value(); }
};

// Shared by every thread from setup to exit. `running` and `pending` each have their own lock;
// every holder takes one briefly and never both at once.
struct BundleState {
  BundleState(std::filesystem::path dir, RunningBundle start)
      : bundles_dir(std::move(dir)), running_(std::move(start)) {}
  BundleState(const BundleState&) = delete;
  BundleState& operator=(const BundleState&) = delete;

  const std::filesystem::path bundles_dir;

  RunningBundle running() const {
    std::lock_guard lock(running_mutex_);
    return running_;
  }
  std::string running_version() const {
    std::lock_guard lock(running_mutex_);
    return running_.version;
  }
  void set_running(RunningBundle next) {
    std::lock_guard lock(running_mutex_);
    running_ = std::move(next);
  }
  // Runs f on the running bundle with its lock held, for work that must not see a switch midway
  // (the zep handler reading and hashing one file).
  template <class F>
  decltype(auto) with_running(F&& f) const {
    std::lock_guard lock(running_mutex_);
    return std::forward<F>(f)(static_cast<const RunningBundle&>(running_));
  }

  std::optional<std::string> pending() const {
    std::lock_guard lock(pending_mutex_);
    return pending_;
  }
  void set_pending(std::optional<std::string> version) {
    std::lock_guard lock(pending_mutex_);
    pending_ = std::move(version);
  }

 private:
  mutable std::mutex running_mutex_;
  RunningBundle running_;
  mutable std::mutex pending_mutex_;
  std::optional<std::string> pending_;
};

// Whether `version` is installed in the store and whole: signature, manifest, version, min_loader
// and every listed file's hash. Reports nothing; no result means "not usable".
std::optional<InstalledBundle> load_installed_bundle(const std::filesystem::path& bundles_dir,
                                                     std::string_view version);
// The same with a given key and loader version (tests sign with a key of their own).
std::optional<InstalledBundle> load_installed_bundle(const std::filesystem::path& bundles_dir,
                                                     std::string_view version,
                                                     std::string_view public_key_b64,
                                                     std::string_view loader_version = LOADER_VERSION);

// The version named by the carried bundle.json ("0.0.0" when it names none).
std::string built_in_bundle_version();
// The same rule applied to a bundle.json text.
std::string bundle_version_from_text(std::string_view bundle_json);

// The start page of a bundle served by the zep scheme.
std::string start_page_url();

// A whole file's bytes; nothing when it cannot be read whole (missing, a folder, unreadable).
std::optional<std::string> read_whole_file(const std::filesystem::path& path);

}  // namespace tressidor::bundle
