#include "main/bundle_update.h"

#include "main/app_config.h"
#include "main/disk_write.h"
#include "main/url_rules.h"

#include <curl/curl.h>
#include <fcntl.h>
#include <glib.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <system_error>

namespace tressidor {

namespace {

// The check's own sentences; the signature check's come from the bundle store.
constexpr std::string_view NOT_HTTPS = "Updates must come over https.";
constexpr std::string_view USER_IN_URL = "The update address must not hold a user name or password.";
constexpr std::string_view UNREADABLE_LIST = "The update list couldn't be read.";
constexpr std::string_view BAD_VERSION = "The update has an invalid version number.";
std::string unreachable(const std::string& why) { return "Couldn't reach the update server (" + why + ")"; }
std::string needs_newer_loader(const std::string& v) {
  return "Version " + v + " needs a newer Tressidor Diagnostics download.";
}
std::string unsafe_name(const std::string& path) { return "The update contains an unsafe file name: " + path; }
std::string damaged(const std::string& path) { return path + " was damaged in download. Will try again later."; }
std::string in_use_elsewhere(const std::string& v) {
  return "Version " + v + " is damaged on the disk and another copy of the program is using it, so it can't be "
         "replaced yet. It will be downloaded again once that copy has closed.";
}

constexpr long REQUEST_LIMIT_SECONDS = 20;
constexpr size_t MAX_BODY_BYTES = 25'000'000;

std::mutex& check_lock() {
  static std::mutex m;
  return m;
}
std::atomic<int> checks_waiting{0};

struct Transfer {
  CURL* curl;
  std::string body;
  // The header block of the answer itself has arrived: not of a redirect the client goes on
  // from, so a failure after it is one of reading the body.
  bool answer_begun = false;
  bool location = false;  // the header block so far names a Location
  bool refused_status = false;  // a status of 400 or more: nothing of the body is read
  bool cut = false;             // the body reached the limit and the rest was not read
};

size_t on_header(char* line, size_t size, size_t count, void* data) {
  auto* t = static_cast<Transfer*>(data);
  const std::string_view text(line, size * count);
  if (text.starts_with("HTTP/")) t->location = false;
  if (text.size() > 9 && g_ascii_strncasecmp(text.data(), "location:", 9) == 0) t->location = true;
  // A blank line ends a header block; its status tells a redirect that is followed from the answer.
  if (text == "\r\n" || text == "\n") {
    long status = 0;
    curl_easy_getinfo(t->curl, CURLINFO_RESPONSE_CODE, &status);
    t->answer_begun = status >= 200 && !(status < 400 && status >= 300 && t->location);
  }
  return size * count;
}

size_t on_body(char* bytes, size_t size, size_t count, void* data) {
  auto* t = static_cast<Transfer*>(data);
  size_t n = size * count;
  long status = 0;
  curl_easy_getinfo(t->curl, CURLINFO_RESPONSE_CODE, &status);
  if (status >= 400) {
    t->refused_status = true;
    return 0;  // stops the transfer
  }
  size_t room = MAX_BODY_BYTES - t->body.size();
  if (n > room) {
    t->body.append(bytes, room);
    t->cut = true;
    return 0;
  }
  t->body.append(bytes, n);
  return n;
}

// Writes bytes whole to path, creating or replacing it, and flushes them to the disk; the
// system's description on failure.
std::string write_flushed(const std::filesystem::path& path, std::string_view bytes) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return std::strerror(errno);
  if (!disk::write_all(fd, bytes) || !disk::flush(fd)) {
    std::string why = std::strerror(errno);
    ::close(fd);
    return why;
  }
  if (::close(fd) != 0) return std::strerror(errno);
  return {};
}

std::string flush_folder(const std::filesystem::path& dir) {
  if (const int err = disk::flush_folder(dir)) return std::strerror(err);
  return {};
}

// `current` is written to a file of its own, flushed and renamed over the old one, and the
// store's folder is flushed after it: a reader, or a start after a power cut, finds the old text
// or the new one, never a half-written or empty one.
std::string write_current(const std::filesystem::path& bundles_dir, const std::string& version) {
  auto tmp = bundles_dir / ".current.tmp";
  if (auto why = write_flushed(tmp, version); !why.empty()) return why;
  if (const int err = disk::rename_entry(tmp, bundles_dir / "current")) {
    std::error_code ec;
    std::filesystem::remove(tmp, ec);
    return std::strerror(err);
  }
  return flush_folder(bundles_dir);
}

// Removes the download folder when the install stops part-way, so no half-written bundle stays.
struct PartFolder {
  std::filesystem::path path;
  bool keep = false;
  ~PartFolder() {
    if (keep || path.empty()) return;
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
  }
};

// The server's manifest as it came, and what it says.
struct Published {
  bundle::Manifest manifest;
  std::string manifest_bytes;
  std::string signature;
};

// Every file of the version from the server, in path order, each matching its hash. They are
// held in memory and written only under the store's lock, so no copy of the program waits on
// another's download, and two copies never share a half-written folder.
struct FetchedFiles {
  std::vector<std::pair<std::string, std::string>> files;
  std::string error;
};

FetchedFiles fetch_bundle_files(UpdateClient& client, const std::string& base, const std::string& ua,
                                const bundle::Manifest& manifest) {
  FetchedFiles out;
  for (const auto& [path, hash] : manifest.files) {
    if (!bundle::is_safe_bundle_file_name(path)) return FetchedFiles{{}, unsafe_name(path)};
    Fetched file = fetch_update_file(client, base + manifest.version + "/" + path, ua);
    if (!file.ok()) return FetchedFiles{{}, file.error};
    if (bundle::sha256_hex(file.bytes) != hash) return FetchedFiles{{}, damaged(path)};
    out.files.emplace_back(path, std::move(file.bytes));
  }
  return out;
}

// With the store's lock held: writes the files, the manifest and its signature into a fresh
// `<version>.part`, flushes every file and then every folder in it, renames it to `<version>`
// and flushes the store's folder, so the installed folder is whole on the disk once it has its
// name. A folder of that name that another copy leases is not replaced.
//
// Without the store's lock (`own_part`), copies may install at the same time: each writes a
// download folder that only it has made, and a folder another copy has meanwhile installed
// under the name is as good as its own.
std::string install_bundle(const std::filesystem::path& bundles_dir, const Published& published,
                           const FetchedFiles& fetched, bool own_part, std::string_view public_key_b64) {
  const std::string& version = published.manifest.version;
  PartFolder part;
  std::error_code ec;
  if (own_part) {
    std::string pattern = (bundles_dir / (version + ".part-XXXXXX")).string();
    if (!::mkdtemp(pattern.data())) return std::strerror(errno);
    part.path = pattern;
  } else {
    part.path = bundles_dir / (version + ".part");
    std::filesystem::remove_all(part.path, ec);  // a copy cut off in the middle left it; a failure shows below
    std::filesystem::create_directories(part.path, ec);
    if (ec) return ec.message();
  }

  std::vector<std::filesystem::path> folders{part.path};
  for (const auto& [path, bytes] : fetched.files) {
    std::filesystem::path target = part.path / path;
    std::filesystem::create_directories(target.parent_path(), ec);
    if (ec) return ec.message();
    for (auto f = target.parent_path(); f != part.path; f = f.parent_path()) folders.push_back(f);
    if (auto why = write_flushed(target, bytes); !why.empty()) return why;
  }
  if (auto why = write_flushed(part.path / "manifest.json", published.manifest_bytes); !why.empty()) return why;
  if (auto why = write_flushed(part.path / "manifest.sig", published.signature); !why.empty()) return why;
  // Deepest first, each after every entry in it.
  std::sort(folders.begin(), folders.end(), [](const auto& a, const auto& b) { return a.string() > b.string(); });
  folders.erase(std::unique(folders.begin(), folders.end()), folders.end());
  for (const auto& f : folders)
    if (auto why = flush_folder(f); !why.empty()) return why;

  std::filesystem::path final_dir = bundles_dir / version;
  const bundle::HeldLock old = bundle::claim_folder(final_dir);
  if (!old.held() && old.error() == EWOULDBLOCK) return std::strerror(EWOULDBLOCK);
  if (own_part && bundle::load_installed_bundle(bundles_dir, version, public_key_b64)) return {};
  std::filesystem::remove_all(final_dir, ec);
  if (const int err = disk::rename_entry(part.path, final_dir)) {
    if (own_part && bundle::load_installed_bundle(bundles_dir, version, public_key_b64)) return {};
    return std::strerror(err);
  }
  part.keep = true;
  return flush_folder(bundles_dir);
}

// The newest version the store has recorded: the one `current` names (even if its folder has
// since been damaged) or any folder that passes load-and-verify. Nothing below it is installed,
// whichever bundle runs, so a replayed older release cannot roll the store back.
std::optional<std::string> newest_recorded_version(const std::filesystem::path& bundles_dir,
                                                   std::string_view public_key_b64) {
  std::optional<std::string> newest;
  if (auto text = bundle::read_whole_file(bundles_dir / "current")) {
    const std::string named(bundle::trim_unicode_white_space(*text));
    if (bundle::is_valid_version_folder_name(named)) newest = named;
  }
  std::vector<std::string> folders;
  std::error_code ec;
  for (std::filesystem::directory_iterator it(bundles_dir, ec), end; !ec && it != end; it.increment(ec)) {
    std::string name = it->path().filename().string();
    if (bundle::is_valid_version_folder_name(name) && (!newest || bundle::version_is_newer(name, *newest)))
      folders.push_back(std::move(name));
  }
  // Newest first: the first folder that verifies is the answer.
  std::sort(folders.begin(), folders.end(), [](const auto& a, const auto& b) { return bundle::version_is_newer(a, b); });
  for (const auto& name : folders)
    if (bundle::load_installed_bundle(bundles_dir, name, public_key_b64)) return name;
  return newest;
}

// With the store's lock held: what the check makes of the server's version as the store stands.
// Nothing at or below the newest recorded version is taken, but the recorded version itself is,
// when its folder does not verify: it is downloaded again (once `fetched` holds its files) and
// announced as usual. A version is found only once its folder verifies where it lies and is
// leased for this copy, so no copy's pruning removes it before it is applied.
struct Settled {
  UpdateOutcome outcome;
  bundle::HeldLock lease;
  bool needs_files = false;
};
Settled ended(UpdateOutcome outcome) { return Settled{std::move(outcome), {}, false}; }

using Deadline = std::chrono::steady_clock::time_point;

// What is left of the check's wait for the store (nothing once it is over: one try, no wait).
std::chrono::milliseconds left_until(Deadline until) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
  return std::max(left, std::chrono::milliseconds(0));
}

// The store's lock within what is left of the wait; a copy that keeps it longer (one stopped in
// the middle of its install holds it for good) makes the check say the store is busy.
bundle::HeldLock take_store(const std::filesystem::path& bundles_dir, Deadline until, std::string& error) {
  bundle::HeldLock store = bundle::lock_store_within(bundles_dir, left_until(until));
  if (!store.lets_through())
    error = store.error() == EWOULDBLOCK ? std::string(STORE_BUSY) : std::string(std::strerror(store.error()));
  return store;
}

Settled settle(bundle::BundleState& state, const UpdateSettings& settings, const Published& published,
               const FetchedFiles* fetched, const std::string& baseline, Deadline until) {
  const std::string& version = published.manifest.version;
  std::string busy;
  bundle::HeldLock store = take_store(state.bundles_dir, until, busy);
  if (!store.lets_through()) return ended(UpdateOutcome::fail(busy));
  if (store.held()) prune_part_folders(state.bundles_dir);
  if (const auto recorded = newest_recorded_version(state.bundles_dir, settings.public_key_b64);
      recorded && bundle::version_is_newer(*recorded, version))
    return ended(UpdateOutcome::nothing_new());
  if (published.manifest.min_loader && bundle::version_is_newer(*published.manifest.min_loader, LOADER_VERSION))
    return ended(UpdateOutcome::fail(needs_newer_loader(version)));

  auto leased = bundle::lease_installed_bundle(store, state.bundles_dir, version, settings.public_key_b64);
  const bool downloaded = !leased;
  if (downloaded) {
    // A damaged folder that another copy leases cannot be replaced: nothing is downloaded that
    // could not be installed.
    if (const bundle::HeldLock old = bundle::claim_folder(state.bundles_dir / version);
        !old.held() && old.error() == EWOULDBLOCK)
      return ended(UpdateOutcome::fail(in_use_elsewhere(version)));
    if (!fetched) return Settled{UpdateOutcome::nothing_new(), {}, true};
    if (auto why = install_bundle(state.bundles_dir, published, *fetched, !store.held(), settings.public_key_b64);
        !why.empty())
      return ended(UpdateOutcome::fail(why));
    leased = bundle::lease_installed_bundle(store, state.bundles_dir, version, settings.public_key_b64);
    if (!leased) return ended(UpdateOutcome::fail(FAILED_CHECK));
  }
  if (auto why = write_current(state.bundles_dir, version); !why.empty()) return ended(UpdateOutcome::fail(why));
  // An installed version found again prunes too: an install cut off after its rename left the
  // folders it would have pruned.
  prune_bundle_folders(state.bundles_dir, {version, baseline, state.running_version()});
  return Settled{UpdateOutcome::found(version), std::move(leased->lease), false};
}

// With nothing to install, the download folders left behind are removed all the same, when the
// store is free this moment.
void tidy_store(const std::filesystem::path& bundles_dir) {
  if (const bundle::HeldLock store = bundle::try_lock_store(bundles_dir); store.held()) prune_part_folders(bundles_dir);
}

UpdateOutcome run_check(bundle::BundleState& state, const UpdateSettings& settings, Deadline until) {
  std::string baseline = state.pending().value_or("");
  if (baseline.empty()) baseline = state.running_version();

  BaseUrl base = update_base_url(settings.base_url);
  if (!base.error.empty()) return UpdateOutcome::fail(base.error);
  // Made here too, not only at the start: a store that could not be made then (a full disk, a
  // file in its way) gets its updates once it can be.
  std::error_code made;
  std::filesystem::create_directories(state.bundles_dir, made);
  if (made) return UpdateOutcome::fail(made.message());

  UpdateClient client;
  const std::string ua = update_user_agent();

  Fetched manifest_bytes = fetch_update_file(client, base.url + "manifest.json", ua);
  if (!manifest_bytes.ok()) return UpdateOutcome::fail(manifest_bytes.error);
  Fetched signature = fetch_update_file(client, base.url + "manifest.sig", ua);
  if (!signature.ok()) return UpdateOutcome::fail(signature.error);
  if (auto c = bundle::check_signature_file(signature.bytes); !c.ok()) return UpdateOutcome::fail(c.error);
  // The manifest is not read before its signature has passed.
  if (auto c = bundle::verify_manifest_signature(manifest_bytes.bytes, signature.bytes, settings.public_key_b64);
      !c.ok())
    return UpdateOutcome::fail(c.error);
  auto manifest = bundle::parse_manifest(manifest_bytes.bytes);
  if (!manifest) return UpdateOutcome::fail(std::string(UNREADABLE_LIST));
  // A folder name as well: "." and ".." would name the store or its parent.
  if (!bundle::is_valid_version_folder_name(manifest->version)) return UpdateOutcome::fail(std::string(BAD_VERSION));
  if (!bundle::version_is_newer(manifest->version, baseline)) {
    tidy_store(state.bundles_dir);
    return UpdateOutcome::nothing_new();
  }
  const Published published{std::move(*manifest), std::move(manifest_bytes.bytes), std::move(signature.bytes)};

  // The store is looked at under its lock; when the version has to be downloaded, the files are
  // fetched with the lock let go and the store is looked at again before anything is written,
  // since another copy may have installed this version, or a newer one, meanwhile.
  Settled settled = settle(state, settings, published, nullptr, baseline, until);
  if (settled.needs_files) {
    FetchedFiles fetched = fetch_bundle_files(client, base.url, ua, published.manifest);
    if (!fetched.error.empty()) return UpdateOutcome::fail(fetched.error);
    settled = settle(state, settings, published, &fetched, baseline, until);
  }
  if (!settled.outcome.version) return settled.outcome;
  state.set_pending(*settled.outcome.version, std::move(settled.lease));
  if (settings.announce) settings.announce(*settled.outcome.version);
  return settled.outcome;
}

}  // namespace

std::optional<std::string> update_url_from_env() {
  const char* value = std::getenv(ZEP_UPDATE_URL);
  if (!value || !g_utf8_validate(value, -1, nullptr)) return std::nullopt;
  return std::string(value);
}

BaseUrl update_base_url(const std::optional<std::string>& configured) {
  std::string url = configured ? *configured : std::string(DEFAULT_UPDATE_URL);
  // https, or plain http to this machine only; a URL that is no URL at all is left to the client.
  if (url.starts_with("https://")) {
    if (auto parsed = parse_url(url); parsed && parsed->has_userinfo) return BaseUrl{{}, std::string(USER_IN_URL)};
  } else if (!is_local_http_url(url)) {
    return BaseUrl{{}, std::string(NOT_HTTPS)};
  }
  if (!url.ends_with('/')) url += '/';
  return BaseUrl{std::move(url), {}};
}

std::string update_user_agent() { return "TressidorDiagnostics/" + std::string(LOADER_VERSION); }

UpdateClient::UpdateClient() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  handle_ = curl_easy_init();
}

UpdateClient::~UpdateClient() {
  if (handle_) curl_easy_cleanup(static_cast<CURL*>(handle_));
}

Fetched fetch_update_file(UpdateClient& client, const std::string& url, const std::string& user_agent) {
  CURL* curl = static_cast<CURL*>(client.handle());
  if (!curl) return Fetched{{}, unreachable("the HTTP client could not be started")};
  Transfer t{curl, {}};
  char error_text[CURL_ERROR_SIZE] = "";
  curl_easy_reset(curl);  // keeps the connection cache: one client for the whole check
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_HTTPGET, 1L);
  curl_easy_setopt(curl, CURLOPT_USERAGENT, user_agent.c_str());
  curl_easy_setopt(curl, CURLOPT_ACCEPT_ENCODING, "gzip");
  curl_easy_setopt(curl, CURLOPT_TIMEOUT, REQUEST_LIMIT_SECONDS);
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "https,http");
  // Redirects are followed, but never from https down to plain http.
  curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(curl, CURLOPT_MAXREDIRS, 10L);
  curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, "https");
  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, error_text);
  curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(curl, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &t);

  CURLcode rc = curl_easy_perform(curl);
  long status = 0;
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
  if (t.refused_status || (rc == CURLE_OK && status >= 400))
    return Fetched{{}, unreachable("HTTP status " + std::to_string(status))};
  if (rc == CURLE_OK || (rc == CURLE_WRITE_ERROR && t.cut)) return Fetched{std::move(t.body), {}};
  std::string why = error_text[0] ? error_text : curl_easy_strerror(rc);
  // Once the answer has begun, a failure is one of reading its body; a redirect that leads
  // nowhere is a server not reached.
  if (t.answer_begun) return Fetched{{}, why};
  return Fetched{{}, unreachable(why)};
}

void prune_bundle_folders(const std::filesystem::path& bundles_dir, const std::vector<std::string>& keep) {
  std::error_code ec;
  std::filesystem::directory_iterator it(bundles_dir, ec);
  if (ec) return;
  std::vector<std::filesystem::path> doomed;
  for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    std::error_code type_ec;
    // Symbolic links are not followed: only real folders of the store are removed.
    if (!it->is_directory(type_ec) || it->is_symlink(type_ec)) continue;
    std::string name = it->path().filename().string();
    bool kept = false;
    for (const auto& k : keep) kept = kept || k == name;
    if (!kept) doomed.push_back(it->path());
  }
  // A folder that another copy serves, or has waiting, is leased: it is left alone.
  for (const auto& dir : doomed)
    if (bundle::HeldLock claimed = bundle::claim_folder(dir); claimed.held()) std::filesystem::remove_all(dir, ec);
}

void prune_part_folders(const std::filesystem::path& bundles_dir) {
  std::error_code ec;
  std::vector<std::filesystem::path> doomed;
  for (std::filesystem::directory_iterator it(bundles_dir, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code type_ec;
    if (!it->is_directory(type_ec) || it->is_symlink(type_ec)) continue;
    const std::string name = it->path().filename().string();
    const size_t at = name.find(".part");
    if (at != std::string::npos && bundle::is_valid_version_folder_name(name.substr(0, at))) doomed.push_back(it->path());
  }
  for (const auto& dir : doomed)
    if (bundle::HeldLock claimed = bundle::claim_folder(dir); claimed.held()) std::filesystem::remove_all(dir, ec);
}

UpdateOutcome check_for_update(bundle::BundleState& state, const UpdateSettings& settings) {
  // A check that waited for this copy's own check waits that much less for the store.
  const Deadline until = std::chrono::steady_clock::now() + settings.store_wait;
  std::unique_lock one_at_a_time(check_lock(), std::try_to_lock);
  if (!one_at_a_time) {
    ++checks_waiting;
    one_at_a_time.lock();
    --checks_waiting;
  }
  return run_check(state, settings, until);
}

int update_checks_waiting() { return checks_waiting.load(); }

}  // namespace tressidor
