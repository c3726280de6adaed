#include "main/bundle_update.h"

#include "main/app_config.h"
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

// Writes bytes whole to path, creating or replacing it; the system's description on failure.
std::string write_whole(const std::filesystem::path& path, std::string_view bytes) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return std::strerror(errno);
  size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      std::string why = std::strerror(errno);
      ::close(fd);
      return why;
    }
    done += static_cast<size_t>(n);
  }
  if (::close(fd) != 0) return std::strerror(errno);
  return {};
}

// `current` is replaced in one step, so a reader never finds it half-written.
std::string write_current(const std::filesystem::path& bundles_dir, const std::string& version) {
  auto tmp = bundles_dir / ".current.tmp";
  if (auto why = write_whole(tmp, version); !why.empty()) return why;
  std::error_code ec;
  std::filesystem::rename(tmp, bundles_dir / "current", ec);
  if (ec) {
    std::filesystem::remove(tmp, ec);
    return ec.message();
  }
  return {};
}

// Removes the download folder when the check stops part-way, so no half-written bundle stays.
struct PartFolder {
  std::filesystem::path path;
  bool keep = false;
  ~PartFolder() {
    if (keep || path.empty()) return;
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
  }
};

UpdateOutcome download_and_install(bundle::BundleState& state, UpdateClient& client, const std::string& base,
                                   const std::string& ua, const bundle::Manifest& manifest,
                                   const std::string& manifest_bytes, const std::string& signature,
                                   const std::string& baseline) {
  const std::string& version = manifest.version;
  PartFolder part{state.bundles_dir / (version + ".part")};
  std::error_code ec;
  std::filesystem::remove_all(part.path, ec);  // a failure to remove is found by what follows
  std::filesystem::create_directories(part.path, ec);
  if (ec) return UpdateOutcome::fail(ec.message());

  for (const auto& [path, hash] : manifest.files) {
    if (!bundle::is_safe_bundle_file_name(path)) return UpdateOutcome::fail(unsafe_name(path));
    Fetched file = fetch_update_file(client, base + version + "/" + path, ua);
    if (!file.ok()) return UpdateOutcome::fail(file.error);
    if (bundle::sha256_hex(file.bytes) != hash) return UpdateOutcome::fail(damaged(path));
    std::filesystem::path target = part.path / path;
    std::filesystem::create_directories(target.parent_path(), ec);
    if (ec) return UpdateOutcome::fail(ec.message());
    if (auto why = write_whole(target, file.bytes); !why.empty()) return UpdateOutcome::fail(why);
  }
  if (auto why = write_whole(part.path / "manifest.json", manifest_bytes); !why.empty())
    return UpdateOutcome::fail(why);
  if (auto why = write_whole(part.path / "manifest.sig", signature); !why.empty()) return UpdateOutcome::fail(why);

  std::filesystem::path final_dir = state.bundles_dir / version;
  std::filesystem::remove_all(final_dir, ec);
  std::filesystem::rename(part.path, final_dir, ec);
  if (ec) return UpdateOutcome::fail(ec.message());
  part.keep = true;

  if (auto why = write_current(state.bundles_dir, version); !why.empty()) return UpdateOutcome::fail(why);
  std::string running = state.running_version();
  prune_bundle_folders(state.bundles_dir, {version, baseline, running});
  return UpdateOutcome::found(version);
}

// The newest version the store has recorded: the one `current` names (even if its folder has
// since been damaged) or any folder that passes load-and-verify. Nothing at or below it is
// installed again, whichever bundle runs, so a replayed older release cannot roll the store back.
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

UpdateOutcome run_check(bundle::BundleState& state, const UpdateSettings& settings) {
  std::string baseline = state.pending().value_or("");
  if (baseline.empty()) baseline = state.running_version();

  BaseUrl base = update_base_url(settings.base_url);
  if (!base.error.empty()) return UpdateOutcome::fail(base.error);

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
  if (!bundle::version_is_newer(manifest->version, baseline)) return UpdateOutcome::nothing_new();
  const bool installed = bundle::load_installed_bundle(state.bundles_dir, manifest->version, settings.public_key_b64)
                             .has_value();
  // An installed version may be announced again, but none below the store's newest; nothing at
  // or below it is downloaded.
  if (const auto recorded = newest_recorded_version(state.bundles_dir, settings.public_key_b64);
      recorded && (installed ? bundle::version_is_newer(*recorded, manifest->version)
                             : !bundle::version_is_newer(manifest->version, *recorded)))
    return UpdateOutcome::nothing_new();
  if (manifest->min_loader && bundle::version_is_newer(*manifest->min_loader, LOADER_VERSION))
    return UpdateOutcome::fail(needs_newer_loader(manifest->version));

  UpdateOutcome outcome;
  if (installed) {
    if (auto why = write_current(state.bundles_dir, manifest->version); !why.empty())
      return UpdateOutcome::fail(why);
    outcome = UpdateOutcome::found(manifest->version);
  } else {
    outcome = download_and_install(state, client, base.url, ua, *manifest, manifest_bytes.bytes, signature.bytes,
                                   baseline);
    if (outcome.failed()) return outcome;
  }
  state.set_pending(*outcome.version);
  if (settings.announce) settings.announce(*outcome.version);
  return outcome;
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
  for (const auto& dir : doomed) std::filesystem::remove_all(dir, ec);
}

UpdateOutcome check_for_update(bundle::BundleState& state, const UpdateSettings& settings) {
  std::unique_lock one_at_a_time(check_lock(), std::try_to_lock);
  if (!one_at_a_time) {
    ++checks_waiting;
    one_at_a_time.lock();
    --checks_waiting;
  }
  return run_check(state, settings);
}

int update_checks_waiting() { return checks_waiting.load(); }

}  // namespace tressidor
