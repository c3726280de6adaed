#include "bundle/bundle_store.h"

#include "main/builtin_assets.h"
#include "main/disk_write.h"
#include "main/stderr_log.h"

#include <nlohmann/json.hpp>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <memory>
#include <system_error>
#include <cstring>
#include <fcntl.h>
#include <thread>
#include <sys/file.h>
#include <unistd.h>

namespace tressidor::bundle {

namespace {

// How many store locks this process holds now.
std::atomic<int> store_holds{0};

// Said once per run, the first time a lock of the store turns out not to be had.
void log_unavailable(int err) {
  static std::atomic<bool> said{false};
  if (said.exchange(true)) return;
  log_loader(std::string("the bundle store can't be locked here (") + std::strerror(err) +
             "); updates go on without the lock");
}

HeldLock unavailable(int err) {
  log_unavailable(err);
  return HeldLock::unavailable(err);
}

// Takes the flock `operation` on an open descriptor, which it then owns.
HeldLock lock_fd(int fd, int operation, bool store = false) {
  int rc;
  while ((rc = ::flock(fd, operation)) != 0 && errno == EINTR) {
  }
  if (rc != 0) {
    const int err = errno;
    ::close(fd);
    return disk::no_locks_here(err) ? unavailable(err) : HeldLock::failed(err);
  }
  return store ? HeldLock::on_store(fd) : HeldLock::on(fd);
}

// Opens `path` with `flags` and takes the flock `operation` on it.
HeldLock take_lock(const std::filesystem::path& path, int flags, int operation) {
  const int fd = ::open(path.c_str(), flags | O_CLOEXEC);
  if (fd < 0) return HeldLock::failed(errno);
  return lock_fd(fd, operation);
}

// The store's lock file, opened for writing (an emulated flock needs it) and never through a
// link; unavailable when it cannot be opened or made (a read-only store, a folder in its place).
int open_store_lock(const std::filesystem::path& bundles_dir) {
  return ::open((bundles_dir / ".lock").c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
}

HeldLock store_lock(const std::filesystem::path& bundles_dir, int operation) {
  const int fd = open_store_lock(bundles_dir);
  if (fd < 0) return unavailable(errno);
  return lock_fd(fd, operation, true);
}

// A wait for the store's lock that its waiter may give up. The blocking flock runs on a thread
// of its own (the system queues it as a waiter, so a holder that lets go hands it on at once);
// a lock that comes after the waiter has left is let go at once.
struct StoreWait {
  std::mutex m;
  std::condition_variable cv;
  bool done = false;
  bool abandoned = false;
  int fd = -1;
  int error = 0;
};

}  // namespace

HeldLock& HeldLock::operator=(HeldLock&& other) noexcept {
  if (this != &other) {
    let_go();
    fd_ = std::exchange(other.fd_, -1);
    error_ = other.error_;
    unavailable_ = other.unavailable_;
    store_ = std::exchange(other.store_, false);
  }
  return *this;
}

void HeldLock::let_go() {
  if (fd_ >= 0) ::close(fd_);  // closing the last descriptor lets the flock go
  fd_ = -1;
  if (std::exchange(store_, false)) --store_holds;
}

HeldLock lock_store(const std::filesystem::path& bundles_dir) { return store_lock(bundles_dir, LOCK_EX); }

HeldLock try_lock_store(const std::filesystem::path& bundles_dir) { return store_lock(bundles_dir, LOCK_EX | LOCK_NB); }

HeldLock lock_store_within(const std::filesystem::path& bundles_dir, std::chrono::milliseconds limit) {
  HeldLock lock = try_lock_store(bundles_dir);
  if (lock.lets_through() || lock.error() != EWOULDBLOCK || limit.count() <= 0) return lock;
  const int fd = open_store_lock(bundles_dir);
  if (fd < 0) return unavailable(errno);
  auto wait = std::make_shared<StoreWait>();
  try {
    std::thread([wait, fd] {
      int rc;
      while ((rc = ::flock(fd, LOCK_EX)) != 0 && errno == EINTR) {
      }
      const int err = rc == 0 ? 0 : errno;
      std::lock_guard g(wait->m);
      wait->done = true;
      wait->error = err;
      if (rc != 0 || wait->abandoned)
        ::close(fd);
      else
        wait->fd = fd;
      wait->cv.notify_all();
    }).detach();
  } catch (const std::system_error& e) {
    ::close(fd);
    return HeldLock::failed(e.code().value());
  }
  std::unique_lock g(wait->m);
  if (!wait->cv.wait_for(g, limit, [&] { return wait->done; })) {
    wait->abandoned = true;
    return HeldLock::failed(EWOULDBLOCK);
  }
  if (wait->fd < 0) return disk::no_locks_here(wait->error) ? unavailable(wait->error) : HeldLock::failed(wait->error);
  return HeldLock::on_store(wait->fd);
}

bool store_held_here() { return store_holds.load() > 0; }

HeldLock HeldLock::on_store(int fd) {
  HeldLock l(fd, 0);
  l.store_ = true;
  ++store_holds;
  return l;
}

HeldLock lease_folder(const std::filesystem::path& dir) { return take_lock(dir, O_RDONLY | O_DIRECTORY, LOCK_SH); }

HeldLock claim_folder(const std::filesystem::path& dir) {
  return take_lock(dir, O_RDONLY | O_DIRECTORY | O_NOFOLLOW, LOCK_EX | LOCK_NB);
}

RunningBundle RunningBundle::built_in() { return RunningBundle{built_in_bundle_version(), std::nullopt, std::nullopt}; }

RunningBundle RunningBundle::from(InstalledBundle installed) {
  std::string version = installed.manifest.version;
  return RunningBundle{std::move(version), std::move(installed.dir), std::move(installed.manifest)};
}

std::optional<std::string> read_whole_file(const std::filesystem::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::string out;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      ::close(fd);
      return std::nullopt;
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return out;
}

std::optional<InstalledBundle> load_installed_bundle(const std::filesystem::path& bundles_dir,
                                                     std::string_view version) {
  return load_installed_bundle(bundles_dir, version, bundle_public_key());
}

std::optional<InstalledBundle> load_installed_bundle(const std::filesystem::path& bundles_dir,
                                                     std::string_view version,
                                                     std::string_view public_key_b64,
                                                     std::string_view loader_version) {
  // The version names a folder: it must keep the path inside the store.
  if (!is_valid_version_folder_name(version)) return std::nullopt;
  std::filesystem::path dir = bundles_dir / std::string(version);
  auto manifest_bytes = read_whole_file(dir / "manifest.json");
  if (!manifest_bytes) return std::nullopt;
  auto signature = read_whole_file(dir / "manifest.sig");
  if (!signature || !check_signature_file(*signature).ok()) return std::nullopt;
  if (!verify_manifest_signature(*manifest_bytes, *signature, public_key_b64).ok()) return std::nullopt;
  auto manifest = parse_manifest(*manifest_bytes);
  if (!manifest || manifest->version != version) return std::nullopt;
  if (manifest->min_loader && version_is_newer(*manifest->min_loader, loader_version)) return std::nullopt;
  for (const auto& [path, hash] : manifest->files) {
    if (!is_safe_bundle_file_name(path)) return std::nullopt;
    auto bytes = read_whole_file(dir / path);
    if (!bytes || sha256_hex(*bytes) != hash) return std::nullopt;
  }
  return InstalledBundle{std::move(dir), std::move(*manifest)};
}

std::optional<LeasedBundle> lease_installed_bundle(const HeldLock& store, const std::filesystem::path& bundles_dir,
                                                   std::string_view version, std::string_view public_key_b64) {
  if (!store.lets_through() || !is_valid_version_folder_name(version)) return std::nullopt;
  // Leased first, verified second: from the lease on, no copy can take the folder away.
  HeldLock lease = lease_folder(bundles_dir / std::string(version));
  if (!lease.lets_through()) return std::nullopt;
  auto installed = load_installed_bundle(bundles_dir, version, public_key_b64);
  if (!installed) return std::nullopt;
  return LeasedBundle{std::move(*installed), std::move(lease)};
}

std::string bundle_version_from_text(std::string_view bundle_json) {
  auto j = nlohmann::json::parse(bundle_json.begin(), bundle_json.end(), nullptr, /*allow_exceptions=*/false);
  if (j.is_object()) {
    auto it = j.find("version");
    if (it != j.end() && it->is_string()) return it->get<std::string>();
  }
  return "0.0.0";
}

std::string built_in_bundle_version() {
  auto text = builtin_asset("bundle.json");
  return bundle_version_from_text(text ? *text : std::string_view{});
}

std::string start_page_url() { return "zep://localhost/index.html"; }

}  // namespace tressidor::bundle
