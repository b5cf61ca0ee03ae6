// The client of the local Pryx data service: its app information at start-up, and the
// request to its controller to restart the data service.
#pragma once

#include <optional>
#include <string>

#include "pryx/pryx_app_info.h"
#include "util/expected.h"
#include "platform/http_client.h"

namespace vesk_core::pryx {

// The host name under which the companion serves HTTPS on this machine.
inline constexpr std::string_view kPryxHostName = "localhost";
inline constexpr std::uint16_t kPryxAppInfoPort = 65492;
inline constexpr std::uint16_t kPryxControllerPort = 65493;

struct PryxEndpoints {
  std::string app_info_url;
  std::string restart_url;
  // The app-information request holds up start-up, so it is bounded tightly.
  platform::HttpClientOptions app_info_client;
  platform::HttpClientOptions restart_client;
};

// The companion's two endpoints on kPryxHostName, with the service's time-outs.
PryxEndpoints pryx_endpoints();

// Nothing when the companion cannot be reached, answers other than 200 (Info line),
// or answers with something that is not a PryxAppInfo.
std::optional<PryxAppInfo> get_pryx_app_info(const PryxEndpoints& endpoints = pryx_endpoints());

// The error is a text: the transport's, or the status the controller answered.
util::Expected<void, std::string> restart_pryx_dataservice(const PryxEndpoints& endpoints = pryx_endpoints());

}  // namespace vesk_core::pryx
