#pragma once
// A real HTTP server on 127.0.0.1 for the update check: it publishes signed bundles as the update
// server does (manifest.json, manifest.sig, <version>/<path>), answers every other path 404 and
// records each request it got.
#include "bundle_fixture.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace tressidor::testing {

struct ServedRequest {
  std::string path;
  std::string user_agent;
  std::string accept_encoding;
};

// How one path is answered.
struct Route {
  int status = 200;
  std::string body;
  bool gzip = false;         // sent gzip-compressed with Content-Encoding: gzip
  size_t cut_after = SIZE_MAX;  // promise the whole length, then hang up after this many bytes
  std::vector<std::pair<std::string, std::string>> headers = {};  // more headers (a Location, ...)
};

class UpdateServer {
 public:
  UpdateServer();
  ~UpdateServer();
  UpdateServer(const UpdateServer&) = delete;
  UpdateServer& operator=(const UpdateServer&) = delete;

  // "http://127.0.0.1:<port>/channel/stable/"
  std::string base_url() const;
  int port() const { return port_; }

  // Publishes a bundle: its manifest, signature and files under the channel folder.
  void publish(const SignedBundle& bundle, std::string_view version);
  // Sets the answer to one path below the channel folder ("manifest.json", "1.8.0/js/app.js").
  void route(const std::string& path, Route r);

  std::vector<ServedRequest> requests() const;
  std::vector<std::string> paths() const;

  // While held, every request that arrives waits (as on a slow network) until release().
  void hold();
  // Only the next request of one path below the channel folder waits, until release().
  void hold_next(const std::string& path);
  void release();
  // Waits until `count` requests have arrived (false if `limit` passes first).
  bool wait_for_requests(std::size_t count, std::chrono::milliseconds limit = std::chrono::seconds(10)) const;
  // Requests that have arrived and are not yet answered, and the most there ever were at once.
  int in_flight() const;
  int most_in_flight() const;

 private:
  void serve();
  void answer(int fd);

  int listen_fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  bool held_ = false;
  std::string hold_next_;      // the path whose next request is to wait
  bool holding_one_ = false;  // that request is waiting
  int in_flight_ = 0, most_in_flight_ = 0;
  std::map<std::string, Route> routes_;
  std::vector<ServedRequest> requests_;
  std::vector<std::thread> connections_;  // one per connection, so requests can overlap
  std::thread thread_;
};

// GLib's gzip of the bytes.
std::string gzip(std::string_view bytes);

}  // namespace tressidor::testing
