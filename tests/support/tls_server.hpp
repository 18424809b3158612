#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace tvl::test {

// One canned answer of the TLS server.
struct TlsRoute {
  int status = 200;
  std::string content_type = "application/json";
  std::string body;
  std::chrono::milliseconds head_delay{0};  // before anything is sent
  // After the head and the first `stall_after` bytes, nothing more for this long.
  std::optional<std::size_t> stall_after;
  std::chrono::milliseconds stall{0};
  std::optional<std::string> location;  // sent as the Location header
  bool chunked = false;                 // no Content-Length; the body goes out in chunks
};

struct TlsRequest {
  std::string path;
  std::string user_agent;
};

// An HTTPS server on 127.0.0.1 with a self-signed certificate made for it (EC P-256, names
// 127.0.0.1 and localhost). Clients trust it through the PEM file at ca_file().
class TlsTestServer {
 public:
  TlsTestServer();
  ~TlsTestServer();
  TlsTestServer(const TlsTestServer&) = delete;
  TlsTestServer& operator=(const TlsTestServer&) = delete;

  void route(const std::string& path, TlsRoute route);
  std::string url(std::string_view path) const;  // https://127.0.0.1:port/...
  const std::filesystem::path& ca_file() const { return ca_file_; }
  std::vector<TlsRequest> requests() const;
  void stop();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
  std::filesystem::path ca_file_;
};

}  // namespace tvl::test
