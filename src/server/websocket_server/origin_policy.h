// Which web origins may open a client connection. A request without an Origin header
// comes from a native client and is accepted; a browser always names the page's origin,
// so a page from anywhere else cannot drive the sensors. Beside the local pages a build
// may allow a few sites by their exact origin (-DVESK_ALLOWED_ORIGINS).
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace vesk_core::server::websocket_server {

class OriginPolicy {
 public:
  // https and http origins of these hosts, on any port; and these origins
  // ("scheme://host[:port]"), exactly as written but for case.
  explicit OriginPolicy(std::vector<std::string> hosts, std::vector<std::string> origins = {});
  // kLocalHostName, 127.0.0.1 and [::1].
  static OriginPolicy local_pages();
  // The local pages and the origins built in.
  static OriginPolicy built_in();

  bool allows(std::string_view origin) const;
  // For the log: "local pages (localhost, 127.0.0.1, [::1]) and https://app.example.org".
  std::string describe() const;

 private:
  std::vector<std::string> hosts_;    // lower case
  std::vector<std::string> origins_;  // lower case
};

// The origins a build allows beside the local pages, from its comma-separated list.
std::vector<std::string> split_origins(std::string_view list);

}  // namespace vesk_core::server::websocket_server
