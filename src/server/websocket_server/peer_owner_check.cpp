/*
 * Admits a peer only when the lookup of its socket's owner succeeds and gives the uid set at
 * construction; a failed lookup refuses as well. The mutex guards the two log throttles, which
 * calls on one object share.
 */
#include "server/websocket_server/peer_owner_check.h"

#include <unistd.h>

#include <fmt/format.h>

#include "log/log.h"
#include "log/throttled_lines.h"

namespace vesk_core::server::websocket_server {

namespace {
constexpr std::string_view log_target = "vesk_core::server::websocket_server";
}  // namespace

// Keeps a reference to `owners`, which must outlive this object.
PeerOwnerCheck::PeerOwnerCheck(const platform::SocketOwners& owners, std::uint32_t own_uid)
    : owners_(owners), own_uid_(own_uid) {}

std::shared_ptr<PeerOwnerCheck> PeerOwnerCheck::of_this_process() {
  return std::make_shared<PeerOwnerCheck>(platform::kernel_socket_owners(), ::geteuid());
}

bool PeerOwnerCheck::admit(const platform::SocketAddress& local, const platform::SocketAddress& peer,
                           util::Instant now) {
  // Looked up before the mutex is taken, so a slow lookup does not hold up other callers.
  const auto owner = owners_.connection_owner(local, peer);
  std::lock_guard lock(mutex_);
  logger::write_closed(strangers_, logger::Level::Warn, log_target, now);
  logger::write_closed(unknown_, logger::Level::Warn, log_target, now);
  if (owner && *owner == own_uid_) return true;
  if (owner) {
    logger::write_throttled(strangers_, logger::Level::Warn, log_target, now, [&] {
      return fmt::format("Refused the connection from {}: its socket belongs to uid {}, not to this service's uid {}",
                         peer, *owner, own_uid_);
    });
  } else {
    // With a throttle of its own, this kind of refusal is not held back by a run of the other.
    logger::write_throttled(unknown_, logger::Level::Warn, log_target, now, [&] {
      return fmt::format("Refused the connection from {}: the owner of its socket is unknown ({})", peer,
                         owner.error());
    });
  }
  return false;
}

}  // namespace vesk_core::server::websocket_server
