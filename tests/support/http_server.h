#pragma once
// A small HTTP/1.1 server on loopback for tests: each connection carries one request, answered
// by the test's handler and then closed. Everything it received stays readable.
#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace tressidor::test {

struct HttpRequest {
  std::string method;
  std::string target;  // as on the request line: path and query
  std::vector<std::pair<std::string, std::string>> headers;  // in arrival order
  std::string body;

  // The first header of that name, any case.
  std::optional<std::string> header(std::string_view name) const;
  // Where the header of that name stands among the headers; -1 when absent.
  int header_index(std::string_view name) const;
};

struct HttpReply {
  HttpReply() = default;
  HttpReply(int status, std::vector<std::pair<std::string, std::string>> headers, std::string body,
            std::optional<std::size_t> content_length = std::nullopt)
      : status(status), headers(std::move(headers)), body(std::move(body)), content_length(content_length) {}

  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  // Content-Length to announce instead of the body's size (a larger one cuts the body short).
  std::optional<std::size_t> content_length;
  // Read the request, then never answer (keep the connection open until the server stops).
  bool silent = false;
  // Send the status line and headers, then nothing more.
  bool stall_after_headers = false;
};

using HttpHandler = std::function<HttpReply(const HttpRequest&)>;

class HttpServer {
 public:
  explicit HttpServer(HttpHandler handler);
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  // "http://127.0.0.1:PORT", no trailing slash.
  std::string base_url() const;
  std::uint16_t port() const { return port_; }
  std::vector<HttpRequest> requests() const;

 private:
  void accept_loop();
  void serve(int fd);

  HttpHandler handler_;
  int listen_fd_ = -1;
  int stop_fds_[2] = {-1, -1};
  std::uint16_t port_ = 0;
  mutable std::mutex mutex_;
  std::vector<HttpRequest> requests_;
  std::vector<int> open_fds_;
  std::vector<std::thread> workers_;
  std::thread acceptor_;
};

// A loopback port where nothing listens at the moment.
std::uint16_t closed_port();

// The bytes gzip-compressed.
std::string gzip(std::string_view bytes);

}  // namespace tressidor::test
