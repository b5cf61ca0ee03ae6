// TCP socket diagnostics over netlink (NETLINK_SOCK_DIAG): what `ss` reads.
#pragma once

#include <optional>
#include <vector>

#include "platform/socket_owners.h"
#include "platform/tcp_socket.h"
#include "util/expected.h"

namespace vesk_core::platform {

// The socket whose own address is `source` and whose peer is `destination`; nothing
// when the kernel has none. An error when netlink cannot be asked.
util::Expected<std::optional<TcpSocketEntry>, SocketError> diag_find_socket(const SocketAddress& source,
                                                                            const SocketAddress& destination);

// Every listening TCP socket of `family` (AF_INET or AF_INET6).
util::Expected<std::vector<TcpSocketEntry>, SocketError> diag_listening_sockets(int family);

}  // namespace vesk_core::platform
