// Which web origins may open a client connection. A request without an Origin header
// comes from a native client and is accepted; a browser always names the page's origin,
// so a page from anywhere else cannot drive the sensors.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace vesk_core::server::websocket_server {

class OriginPolicy {
 public:
  // https and http origins of these hosts, on any port.
  explicit OriginPolicy(std::vector<std::string> hosts);
  // LOCAL_HOST_NAME, 127.0.0.1 and [::1].
  static OriginPolicy local_pages();

  bool allows(std::string_view origin) const;

 private:
  std::vector<std::string> hosts_;  // lower case
};

}  // namespace vesk_core::server::websocket_server
