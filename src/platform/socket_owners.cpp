/*
 * Answers who owns the far end of an accepted TCP connection and who listens on a port. Both
 * questions go to netlink first and to the /proc table when that fails. Rows are then filtered
 * here, so an answer does not rest on how narrowly the source searched.
 */
#include "platform/socket_owners.h"

#include <netinet/in.h>
#include <sys/socket.h>

#include <fmt/format.h>

#include "platform/socket_diag.h"
#include "platform/tcp_table.h"

namespace vesk_core::platform {

namespace {

// The socket table through netlink first; /proc where netlink cannot be asked.
class KernelSocketOwners final : public SocketOwners {
 public:
  util::Expected<std::uint32_t, std::string> connection_owner(const SocketAddress& local,
                                                             const SocketAddress& peer) const override {
    // The order is swapped: the far end's own address is our `peer`. For a client on port 50000
    // and our server on 8080, the source is 50000 and the destination 8080.
    auto found = diag_find_socket(peer, local);
    std::optional<TcpSocketEntry> entry;
    if (found) {
      entry = *found;
    } else {
      auto table = read_tcp_table(peer.family());
      if (!table) {
        return util::unexpected(fmt::format("the socket table cannot be read (netlink: {}; /proc: {})",
                                            found.error(), table.error()));
      }
      for (const TcpSocketEntry& row : *table) {
        if (row.local == peer && row.remote == local && has_own_owner(row)) entry = row;
      }
    }
    // A lookup that finds no connection may give a listener at the peer's address: only
    // the very connection counts.
    if (!entry || !(entry->local == peer && entry->remote == local) || !has_own_owner(*entry)) {
      return util::unexpected(std::string("its socket is gone"));
    }
    return entry->uid;
  }

  std::vector<TcpSocketEntry> listeners_on(std::uint16_t port) const override {
    std::vector<TcpSocketEntry> found;
    for (const int family : {AF_INET, AF_INET6}) {
      auto entries = diag_listening_sockets(family);
      if (!entries) entries = read_tcp_table(family);
      // A family that neither source can read is skipped, so listeners of the other one are still
      // returned.
      if (!entries) continue;  // no IPv6 here
      for (const TcpSocketEntry& entry : *entries) {
        if (entry.state == kTcpListenState && entry.local.port() == port) found.push_back(entry);
      }
    }
    return found;
  }
};

}  // namespace

bool has_own_owner(const TcpSocketEntry& entry) { return entry.inode != 0 && entry.state != kTcpListenState; }

const SocketOwners& kernel_socket_owners() {
  // Built on first use, and only once even when threads race here.
  static const KernelSocketOwners owners;
  return owners;
}

}  // namespace vesk_core::platform
