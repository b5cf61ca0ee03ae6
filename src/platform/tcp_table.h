// The kernel's TCP tables as text: /proc/net/tcp (IPv4) and /proc/net/tcp6 (IPv6).
#pragma once

#include <string_view>
#include <vector>

#include "platform/socket_owners.h"
#include "platform/tcp_socket.h"
#include "util/expected.h"

namespace vesk_core::platform {

// The rows of a table's text; `family` (AF_INET or AF_INET6) says which table. A row
// that does not read as one (the heading among them) is left out.
std::vector<TcpSocketEntry> parse_tcp_table(std::string_view text, int family);

// The table of `family` as this process's network namespace has it.
util::Expected<std::vector<TcpSocketEntry>, SocketError> read_tcp_table(int family);

}  // namespace vesk_core::platform
