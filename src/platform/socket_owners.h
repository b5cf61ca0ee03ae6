// Who owns a TCP socket on this machine, as the kernel's socket table tells: the other
// end of a loopback connection, or a socket listening on a port. Loopback is shared by
// every account, and for TCP the kernel gives no peer credentials on the socket itself.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/tcp_socket.h"
#include "util/expected.h"

namespace vesk_core::platform {

// A socket of the kernel's TCP table.
struct TcpSocketEntry {
  SocketAddress local;
  SocketAddress remote;
  std::uint8_t state = 0;  // the kernel's TCP state number
  std::uint32_t uid = 0;
  std::uint64_t inode = 0;  // 0: no open file holds the socket
};

inline constexpr std::uint8_t kTcpListenState = 10;

// Whether the entry's uid names a program that holds it: a connection's end that some
// process still has open. A socket closed by its program (in TIME_WAIT, or closing
// alone) and a connection request not yet accepted keep no owner (the kernel reports
// uid 0 for most of them).
bool has_own_owner(const TcpSocketEntry& entry);

class SocketOwners {
 public:
  virtual ~SocketOwners() = default;
  // The uid owning the socket whose own address is `peer` and whose peer is `local`:
  // the other end of a connection we accepted at `local` from `peer`. An error (its
  // text says why) when there is no such socket any more or the table cannot be read.
  virtual util::Expected<std::uint32_t, std::string> connection_owner(const SocketAddress& local,
                                                                     const SocketAddress& peer) const = 0;
  // Every TCP socket listening on `port`, at any address; empty when none or unknown.
  virtual std::vector<TcpSocketEntry> listeners_on(std::uint16_t port) const = 0;
};

// The kernel's answer through socket diagnostics (netlink), or through /proc/net/tcp
// and /proc/net/tcp6 where netlink cannot be used.
const SocketOwners& kernel_socket_owners();

}  // namespace vesk_core::platform
