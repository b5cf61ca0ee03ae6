/*
 * Tries the ports in list order and stops at the first that binds, so a later port is touched only
 * after each earlier one has failed. The errors gathered on the way live for one call and are
 * boiled down to a single kind for the UI event once the list runs out.
 */
#include "server/websocket_server/listener.h"

#include <algorithm>

#include "log/log.h"

namespace vesk_core::server::websocket_server {

namespace {
constexpr std::string_view log_target = "vesk_core::server::websocket_server";
}  // namespace

UiErrorKind listener_failure_kind(const std::vector<platform::SocketError>& failures) {
  const auto host_not_found = [](const platform::SocketError& e) { return e.is_host_not_found(); };
  const auto in_use = [](const platform::SocketError& e) { return e.is_address_in_use(); };
  // One unresolved host outweighs the rest: {in use, host not found} gives DNSLookup, while {in
  // use, some other error} falls through to Other.
  if (std::any_of(failures.begin(), failures.end(), host_not_found)) return UiErrorKind::DNSLookup;
  // all_of is true for an empty range, so without the empty test a call with no ports would report
  // PortsInUse.
  if (!failures.empty() && std::all_of(failures.begin(), failures.end(), in_use)) return UiErrorKind::PortsInUse;
  return UiErrorKind::Other;
}

std::optional<platform::TcpListener> bind_server_listener(std::span<const std::uint16_t> ports,
                                                          std::string_view host, const ListenerFactory& bind,
                                                          const UiEventProxy& ui_events,
                                                          const platform::SocketOwners& owners) {
  std::vector<platform::SocketError> failures;
  for (const std::uint16_t port : ports) {
    auto listener = bind(host, port);
    if (!listener) {
      VLOG_WARN("Unable to start TCP listener (port = {}): '{}'", port, listener.error());
      failures.push_back(listener.error());
      if (listener.error().is_address_in_use()) {
        for (const platform::TcpSocketEntry& holder : owners.listeners_on(port)) {
          VLOG_WARN("Port {} is held at {} by uid {}", port, holder.local, holder.uid);
        }
      }
      continue;
    }
    VLOG_INFO("Server listening on addr {}:{}", host, port);
    return std::move(*listener);
  }
  VLOG_ERROR("Unable to start TCP listener");
  (void)ui_events.post(UiEvent::HandlerError(listener_failure_kind(failures)));
  return std::nullopt;
}

}  // namespace vesk_core::server::websocket_server
