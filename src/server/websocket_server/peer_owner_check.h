// Who may connect: only programs of the account that runs the service. Loopback is
// shared by every account of the machine, so the owner of each peer's socket is looked
// up after accept and before any TLS byte; another uid's peer, or one whose socket has
// no owner left to find, is closed unanswered (a peer that cannot be told is not let in).
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>

#include "platform/socket_owners.h"
#include "platform/tcp_socket.h"
#include "util/clock.h"
#include "util/log_throttle.h"

namespace vesk_core::server::websocket_server {

class PeerOwnerCheck {
 public:
  PeerOwnerCheck(const platform::SocketOwners& owners, std::uint32_t own_uid);
  // The kernel's table and this process's effective uid.
  static std::shared_ptr<PeerOwnerCheck> of_this_process();

  // Whether the connection accepted at `local` from `peer` may go on; a refusal is
  // logged, one Warn a minute of each kind with the count of those held back.
  bool admit(const platform::SocketAddress& local, const platform::SocketAddress& peer, util::Instant now);

 private:
  const platform::SocketOwners& owners_;
  const std::uint32_t own_uid_;
  std::mutex mutex_;
  util::LogThrottle strangers_{std::chrono::minutes(1)};
  util::LogThrottle unknown_{std::chrono::minutes(1)};
};

}  // namespace vesk_core::server::websocket_server
