/*
 * Takes the lock by binding a new socket to the name and moving that socket into the returned
 * object.
 */
#include "platform/instance_lock.h"

#include <cerrno>
#include <cstring>

#include "platform/abstract_socket.h"

namespace vesk_core::platform {

void fmt_debug(util::DebugWriter& w, const InstanceLockError& error) {
  w.record("Os").field("code", error.errnum).field("message", std::string(std::strerror(error.errnum))).finish();
}

util::Expected<InstanceLock, InstanceLockError> InstanceLock::try_acquire(std::string_view name) {
  auto socket = open_local_socket(SocketKind::Stream);
  if (!socket) return util::unexpected(InstanceLockError{InstanceLockError::Kind::CannotCreate, socket.error()});
  if (auto bound = bind_abstract(*socket, name); !bound) {
    // Only EADDRINUSE means that the name is taken; other codes say nothing about another holder.
    const auto kind = bound.error() == EADDRINUSE ? InstanceLockError::Kind::Held : InstanceLockError::Kind::Other;
    return util::unexpected(InstanceLockError{kind, bound.error()});
  }
  // The name stays bound while this descriptor is open.
  return InstanceLock(std::move(*socket));
}

}  // namespace vesk_core::platform
