#pragma once
// The store of downloaded web bundles, the loader's shared bundle state, and load-and-verify,
// the one routine through which every check of an installed bundle goes.
//
// Several copies of the program may share one store (a user who opens it twice). Two kinds of
// flock keep them apart, and both end with the process that holds them:
// - the store's lock, on the file ".lock" in the bundles folder, taken exclusively: a copy
//   writes the store (installs, `current`, pruning) and leases a folder only while it holds it,
//   so there is one writer at a time and a folder cannot change between its check and its lease;
// - a lease, a shared lock on a version folder itself, held for as long as the copy serves that
//   folder or has it waiting to be applied. A folder is removed only under an exclusive lock on
//   it taken without waiting, which no lease lets through, so no copy removes a folder that
//   another one uses. Taken on the folder itself rather than on a file beside it, a lease needs
//   no file of its own that could be left behind, or removed and made anew under a holder.
// Where no lock can be had at all (a home on NFS or CIFS, no lock manager, a read-only store, a
// ".lock" that cannot be made), a copy goes on without one, as a lone copy would; the reason is
// logged once.
#include "bundle/bundle_verify.h"
#include "bundle/bundle_version.h"
#include "main/app_config.h"

#include <chrono>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace tressidor::bundle {

// An flock on an open file or folder, let go when this is destroyed.
class HeldLock {
 public:
  HeldLock() = default;
  static HeldLock on(int fd) { return HeldLock(fd, 0); }
  // The store's lock: while it is held, store_held_here() says so.
  static HeldLock on_store(int fd);
  static HeldLock failed(int error) { return HeldLock(-1, error); }
  // No lock of this kind can be had here at all; `error` says why.
  static HeldLock unavailable(int error) {
    HeldLock l(-1, error);
    l.unavailable_ = true;
    return l;
  }
  HeldLock(HeldLock&& other) noexcept
      : fd_(std::exchange(other.fd_, -1)),
        error_(other.error_),
        unavailable_(other.unavailable_),
        store_(std::exchange(other.store_, false)) {}
  HeldLock& operator=(HeldLock&& other) noexcept;
  HeldLock(const HeldLock&) = delete;
  HeldLock& operator=(const HeldLock&) = delete;
  ~HeldLock() { let_go(); }

  bool held() const { return fd_ >= 0; }
  // Why it is not held: the error number (EWOULDBLOCK: another holder would not let it through).
  int error() const { return error_; }
  // The file system has no such lock for us (see above): nobody else can hold one either.
  bool unavailable() const { return unavailable_; }
  // Held, or no lock can be had here: the holder may go on.
  bool lets_through() const { return held() || unavailable_; }

 private:
  HeldLock(int fd, int error) : fd_(fd), error_(error) {}
  void let_go();
  int fd_ = -1;
  int error_ = 0;
  bool unavailable_ = false;
  bool store_ = false;  // counted in store_held_here()
};

// Waits for the store's lock (creating ".lock" when it is missing, never through a link).
HeldLock lock_store(const std::filesystem::path& bundles_dir);
// The store's lock without waiting: not held, with EWOULDBLOCK, while another copy holds it.
HeldLock try_lock_store(const std::filesystem::path& bundles_dir);
// The store's lock, waiting for it at most `limit`; then not held, with EWOULDBLOCK. A holder
// that never lets go (a copy stopped in the middle of its install) holds up nobody for longer.
HeldLock lock_store_within(const std::filesystem::path& bundles_dir, std::chrono::milliseconds limit);
// Whether this copy of the program itself holds the store's lock now (its own updater installs).
bool store_held_here();
// A lease on the folder: a shared lock, waiting for it. (Where there are no locks, unavailable.)
HeldLock lease_folder(const std::filesystem::path& dir);
// An exclusive lock on the folder (not followed through a link), taken only when nobody
// leases it; otherwise not held, with EWOULDBLOCK.
HeldLock claim_folder(const std::filesystem::path& dir);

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
// every holder takes one briefly and never both at once. Each keeps the lease on its folder
// beside it, given up when it is replaced.
struct BundleState {
  BundleState(std::filesystem::path dir, RunningBundle start, HeldLock lease = {})
      : bundles_dir(std::move(dir)), running_(std::move(start)), running_lease_(std::move(lease)) {}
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
  void set_running(RunningBundle next, HeldLock lease = {}) {
    std::lock_guard lock(running_mutex_);
    running_ = std::move(next);
    running_lease_ = std::move(lease);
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
  void set_pending(std::optional<std::string> version, HeldLock lease = {}) {
    std::lock_guard lock(pending_mutex_);
    pending_ = std::move(version);
    pending_lease_ = std::move(lease);
  }
  // Empties `pending` if it still names `version` (a check may have found another meanwhile).
  void drop_pending(const std::string& version) {
    std::lock_guard lock(pending_mutex_);
    if (pending_ != version) return;
    pending_.reset();
    pending_lease_ = HeldLock();
  }

 private:
  mutable std::mutex running_mutex_;
  RunningBundle running_;
  HeldLock running_lease_;
  mutable std::mutex pending_mutex_;
  std::optional<std::string> pending_;
  HeldLock pending_lease_;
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

// A verified folder and this copy's lease on it.
struct LeasedBundle {
  InstalledBundle installed;
  HeldLock lease;
};
// With the store's lock held (`store`), or none to be had: leases the folder of `version` (where
// leases can be had), then verifies it; no result, and no lease kept, when it does not verify.
std::optional<LeasedBundle> lease_installed_bundle(const HeldLock& store, const std::filesystem::path& bundles_dir,
                                                   std::string_view version, std::string_view public_key_b64);

// The version named by the carried bundle.json ("0.0.0" when it names none).
std::string built_in_bundle_version();
// The same rule applied to a bundle.json text.
std::string bundle_version_from_text(std::string_view bundle_json);

// The start page of a bundle served by the zep scheme.
std::string start_page_url();

// A whole file's bytes; nothing when it cannot be read whole (missing, a folder, unreadable).
std::optional<std::string> read_whole_file(const std::filesystem::path& path);

}  // namespace tressidor::bundle
