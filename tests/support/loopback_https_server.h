// A small HTTPS server on 127.0.0.1 with canned answers, for tests of the service's
// HTTPS calls (certificate download, companion service).
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "support/test_pki.h"

namespace vesk_test {

struct CannedResponse {
  int status = 200;
  std::string body;
  // Accept the request and never answer (for time-out tests).
  bool silent = false;
};

struct ReceivedRequest {
  std::string method;
  std::string path;
  // Header names in lower case, in the order sent.
  std::vector<std::string> header_names;
  std::string body;
};

class LoopbackHttpsServer {
 public:
  // Serves with `server` (certificate and key PEM) on an ephemeral port.
  explicit LoopbackHttpsServer(PemPair server);
  ~LoopbackHttpsServer();
  LoopbackHttpsServer(const LoopbackHttpsServer&) = delete;
  LoopbackHttpsServer& operator=(const LoopbackHttpsServer&) = delete;

  // Answer for "METHOD /path"; unknown routes get 404.
  void route(const std::string& method, const std::string& path, CannedResponse response);
  std::uint16_t port() const { return port_; }
  std::string url(const std::string& path) const;
  std::vector<ReceivedRequest> requests() const;

 private:
  void serve();
  void handle(int fd);

  struct State;
  std::unique_ptr<State> state_;
  int listen_fd_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<bool> stopping_{false};
  std::thread thread_;
};

}  // namespace vesk_test
