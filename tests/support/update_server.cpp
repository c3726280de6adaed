#include "update_server.h"

#include <arpa/inet.h>
#include <gio/gio.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <stdexcept>

namespace tressidor::testing {

namespace {
constexpr const char* CHANNEL = "/channel/stable/";

void send_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n <= 0) return;
    bytes.remove_prefix(static_cast<size_t>(n));
  }
}

std::string header_value(const std::string& head, const std::string& name) {
  std::string lower = head;
  std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
  std::string key = "\r\n" + name + ":";
  size_t at = lower.find(key);
  if (at == std::string::npos) return {};
  size_t start = at + key.size();
  size_t end = head.find("\r\n", start);
  std::string v = head.substr(start, end - start);
  v.erase(0, v.find_first_not_of(' '));
  return v;
}
}  // namespace

std::string gzip(std::string_view bytes) {
  GZlibCompressor* z = g_zlib_compressor_new(G_ZLIB_COMPRESSOR_FORMAT_GZIP, -1);
  std::string out(bytes.size() + 1024, '\0');
  gsize read = 0, written = 0;
  GError* error = nullptr;
  GConverterResult r = g_converter_convert(G_CONVERTER(z), bytes.data(), bytes.size(), out.data(), out.size(),
                                           G_CONVERTER_INPUT_AT_END, &read, &written, &error);
  g_object_unref(z);
  if (r != G_CONVERTER_FINISHED) throw std::runtime_error("gzip failed");
  out.resize(written);
  return out;
}

UpdateServer::UpdateServer() {
  listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int one = 1;
  setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(listen_fd_, 16) != 0)
    throw std::runtime_error("the test update server could not listen");
  socklen_t len = sizeof addr;
  getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
  port_ = ntohs(addr.sin_port);
  thread_ = std::thread([this] { serve(); });
}

UpdateServer::~UpdateServer() {
  stopping_ = true;
  release();
  ::shutdown(listen_fd_, SHUT_RDWR);
  thread_.join();
  for (auto& t : connections_) t.join();
  ::close(listen_fd_);
}

void UpdateServer::hold() {
  std::lock_guard lock(mutex_);
  held_ = true;
}

void UpdateServer::hold_next(const std::string& path) {
  std::lock_guard lock(mutex_);
  hold_next_ = CHANNEL + path;
}

void UpdateServer::release() {
  {
    std::lock_guard lock(mutex_);
    held_ = false;
    holding_one_ = false;
  }
  changed_.notify_all();
}

bool UpdateServer::wait_for_requests(std::size_t count, std::chrono::milliseconds limit) const {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, limit, [&] { return requests_.size() >= count; });
}

int UpdateServer::in_flight() const {
  std::lock_guard lock(mutex_);
  return in_flight_;
}

int UpdateServer::most_in_flight() const {
  std::lock_guard lock(mutex_);
  return most_in_flight_;
}

std::string UpdateServer::base_url() const { return "http://127.0.0.1:" + std::to_string(port_) + CHANNEL; }

void UpdateServer::publish(const SignedBundle& bundle, std::string_view version) {
  route("manifest.json", Route{200, bundle.manifest});
  route("manifest.sig", Route{200, bundle.signature});
  for (const auto& [path, bytes] : bundle.files) route(std::string(version) + "/" + path, Route{200, bytes});
}

void UpdateServer::route(const std::string& path, Route r) {
  std::lock_guard lock(mutex_);
  routes_[CHANNEL + path] = std::move(r);
}

std::vector<ServedRequest> UpdateServer::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

std::vector<std::string> UpdateServer::paths() const {
  std::vector<std::string> out;
  for (const auto& r : requests()) out.push_back(r.path);
  return out;
}

void UpdateServer::serve() {
  while (!stopping_) {
    pollfd p{listen_fd_, POLLIN, 0};
    if (::poll(&p, 1, 100) <= 0) continue;
    int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    connections_.emplace_back([this, fd] {
      answer(fd);
      ::close(fd);
    });
  }
}

// One request per connection: the answer says Connection: close.
void UpdateServer::answer(int fd) {
  std::string head;
  char buf[4096];
  while (head.find("\r\n\r\n") == std::string::npos) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return;
    head.append(buf, static_cast<size_t>(n));
  }
  size_t sp1 = head.find(' '), sp2 = head.find(' ', sp1 + 1);
  std::string path = head.substr(sp1 + 1, sp2 - sp1 - 1);
  Route r{404, ""};
  {
    std::unique_lock lock(mutex_);
    requests_.push_back({path, header_value(head, "user-agent"), header_value(head, "accept-encoding")});
    most_in_flight_ = std::max(most_in_flight_, ++in_flight_);
    changed_.notify_all();
    const bool this_one = !hold_next_.empty() && path == hold_next_;
    if (this_one) {
      hold_next_.clear();
      holding_one_ = true;
    }
    changed_.wait(lock, [&] { return !held_ && !(this_one && holding_one_); });
    if (auto it = routes_.find(path); it != routes_.end()) r = it->second;
    --in_flight_;  // before the answer leaves, so the client's next request never overlaps it
  }
  std::string body = r.gzip ? gzip(r.body) : r.body;
  std::string reply = "HTTP/1.1 " + std::to_string(r.status) + (r.status < 400 ? " OK" : " Not Found") +
                      "\r\nContent-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n";
  if (r.gzip) reply += "Content-Encoding: gzip\r\n";
  for (const auto& [name, value] : r.headers) reply += name + ": " + value + "\r\n";
  reply += "\r\n";
  send_all(fd, reply);
  send_all(fd, std::string_view(body).substr(0, std::min(r.cut_after, body.size())));
}

}  // namespace tressidor::testing
