// The service's blocking HTTPS client: certificate verification always on, bounded in
// time and in the size of what it accepts, HTTPS only.
#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "util/clock.h"
#include "util/expected.h"

namespace vesk_core::platform {

struct HttpResponse {
  long status = 0;
  std::string body;
};

struct HttpClientOptions {
  util::Duration connect_timeout = std::chrono::seconds(5);
  util::Duration total_timeout = std::chrono::seconds(20);
  std::size_t max_body_bytes = 16 * 1024 * 1024;
  // Trust these certificates instead of the system's store (tests of loopback servers).
  std::optional<std::filesystem::path> ca_file;
};

class HttpClient {
 public:
  HttpClient(HttpClient&&) noexcept;
  HttpClient& operator=(HttpClient&&) noexcept;
  ~HttpClient();

  // Errors are the client's own texts ("Couldn't connect to server: ...").
  util::Expected<HttpResponse, std::string> get(const std::string& url);
  util::Expected<HttpResponse, std::string> post(const std::string& url, std::string_view body,
                                           std::string_view content_type = "application/json");
  // A POST without a body: no Content-Type, nothing beyond the client's own headers.
  util::Expected<HttpResponse, std::string> post_empty(const std::string& url);

 private:
  struct Impl;
  explicit HttpClient(std::unique_ptr<Impl> impl);
  friend std::optional<HttpClient> create_http_client(HttpClientOptions options);
  std::unique_ptr<Impl> impl_;
};

// Nothing, after an Error log line, when the client cannot be built.
std::optional<HttpClient> create_http_client(HttpClientOptions options = {});

}  // namespace vesk_core::platform
