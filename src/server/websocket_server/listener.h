// The client server's listening sockets: the first port of a list that can be bound at
// every address of the local host name, or, when none can, the kind of problem for the tray.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "platform/socket_owners.h"
#include "platform/tcp_socket.h"
#include "platform/ui_event.h"

namespace vesk_core::server::websocket_server {

// The client server's ports, in the order they are tried.
inline constexpr std::array<std::uint16_t, 2> kServerPorts{65495, 60243};

using ListenerFactory = std::function<util::Expected<platform::TcpListener, platform::SocketError>(
    std::string_view host, std::uint16_t port)>;

// Any host-not-found: DNSLookup; all address-in-use: PortsInUse; else Other.
UiErrorKind listener_failure_kind(const std::vector<platform::SocketError>& failures);

// Binds the first port of `ports` that `bind` can bind on `host`; of a port in use, logs
// who listens on it where `owners` can tell. When none can, logs, posts HandlerError
// with the kind of problem, and returns nothing.
std::optional<platform::TcpListener> bind_server_listener(
    std::span<const std::uint16_t> ports, std::string_view host, const ListenerFactory& bind,
    const UiEventProxy& ui_events, const platform::SocketOwners& owners = platform::kernel_socket_owners());

}  // namespace vesk_core::server::websocket_server
