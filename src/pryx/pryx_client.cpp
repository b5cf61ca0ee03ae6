/*
 * Sends a GET for the app information and an empty POST for the restart to the local services.
 * Each call builds its own HTTP client from the options in PryxEndpoints, so a caller can pass
 * other addresses and limits. The query folds its failures into an empty result, while the restart
 * returns a text saying what went wrong.
 */
#include "pryx/pryx_client.h"

#include <chrono>

#include <fmt/format.h>

#include "log/log.h"
#include "util/try.h"

namespace vesk_core::pryx {

namespace {
constexpr std::string_view log_target = "vesk_core::pryx";
}  // namespace

PryxEndpoints pryx_endpoints() {
  using namespace std::chrono_literals;
  PryxEndpoints endpoints;
  endpoints.app_info_url = fmt::format("https://{}:{}/v/1/api/app-info", kPryxHostName, kPryxAppInfoPort);
  endpoints.restart_url =
      fmt::format("https://{}:{}/v/1/api/restart-dataservice", kPryxHostName, kPryxControllerPort);
  // Only the app-information client is limited here; `restart_client` keeps the defaults of
  // HttpClientOptions.
  endpoints.app_info_client.connect_timeout = 2s;
  endpoints.app_info_client.total_timeout = 3s;
  endpoints.app_info_client.max_body_bytes = 64 * 1024;
  return endpoints;
}

std::optional<PryxAppInfo> get_pryx_app_info(const PryxEndpoints& endpoints) {
  auto client = platform::create_http_client(endpoints.app_info_client);
  if (!client) return std::nullopt;
  auto response = client->get(endpoints.app_info_url);
  if (!response) return std::nullopt;
  if (response->status != 200) {
    VLOG_INFO("PRYX dataservice not running: {}", response->status);
    return std::nullopt;
  }
  auto info = deserialize_pryx_app_info(response->body);
  // The parse error's text is dropped without a log line, so a malformed answer looks like an
  // absent service to the caller.
  if (!info) return std::nullopt;
  return std::move(*info);
}

util::Expected<void, std::string> restart_pryx_dataservice(const PryxEndpoints& endpoints) {
  auto client = platform::create_http_client(endpoints.restart_client);
  if (!client) return util::unexpected(std::string("Failed to create http client"));
  VESK_TRY_BIND(auto response, client->post_empty(endpoints.restart_url));
  // Only 200 counts as done; another success status such as 204 is reported as an error.
  if (response.status != 200) {
    return util::unexpected(fmt::format(
        "PRYX controller service not running or errored, unable to restart PRYX, Status: {}", response.status));
  }
  VLOG_INFO("Restarted PRYX dataservice");
  return {};
}

}  // namespace vesk_core::pryx
