/*
 * Builds abstract-namespace Unix addresses from names and opens, binds, listens on or connects
 * sockets with them, handing errno back as the error. Binding and connecting share one address
 * builder, so both sides shorten an overlong name to the same address. Receiving takes one message
 * per call under a timeout, and the event counter relies on its descriptor being non-blocking.
 */
#include "platform/abstract_socket.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "util/try.h"

namespace vesk_core::platform {

static_assert(sizeof(sockaddr_un::sun_path) - 1 == kAbstractNameMax);

namespace {

// FNV-1a: a fixed hash, so every process shortens a name alike.
std::uint64_t stable_hash(std::string_view text) {
  std::uint64_t hash = 0xcbf29ce484222325ull;
  // Unsigned, since a negative char would be sign-extended and flip the hash's upper bits too.
  for (const unsigned char c : text) {
    hash ^= c;
    hash *= 0x100000001b3ull;
  }
  return hash;
}

// The address of an abstract name: a leading NUL, then the name without terminator.
socklen_t abstract_address(std::string_view name, sockaddr_un& address) {
  const std::string fitted = abstract_socket_name(name);
  std::memset(&address, 0, sizeof address);
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path + 1, fitted.data(), fitted.size());
  // The length marks where the name ends: "vesk" gives 2 + 1 + 4 = 7. Passing the whole struct's
  // size would make the zero padding part of the name.
  return static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + fitted.size());
}

int socket_type(SocketKind kind) { return kind == SocketKind::Stream ? SOCK_STREAM : SOCK_SEQPACKET; }

}  // namespace

std::string abstract_socket_name(std::string_view name) {
  if (name.size() <= kAbstractNameMax) return std::string(name);
  const std::string suffix = fmt::format("~{:016x}", stable_hash(name));
  // The suffix takes 17 bytes, so a 120-byte name keeps its first 90 and comes out at exactly 107.
  return std::string(name.substr(0, kAbstractNameMax - suffix.size())) + suffix;
}

util::Expected<UniqueFd, int> open_local_socket(SocketKind kind) {
  const int fd = ::socket(AF_UNIX, socket_type(kind) | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return util::unexpected(errno);
  return UniqueFd(fd);
}

util::Expected<void, int> bind_abstract(const UniqueFd& socket, std::string_view name) {
  sockaddr_un address;
  const socklen_t length = abstract_address(name, address);
  if (::bind(socket.get(), reinterpret_cast<const sockaddr*>(&address), length) != 0) {
    return util::unexpected(errno);
  }
  return {};
}

util::Expected<UniqueFd, int> listen_abstract(std::string_view name, int backlog) {
  auto socket = open_local_socket(SocketKind::SeqPacket);
  if (!socket) return socket;
  VESK_TRY(bind_abstract(*socket, name));
  if (::listen(socket->get(), backlog) != 0) return util::unexpected(errno);
  return socket;
}

util::Expected<UniqueFd, int> connect_abstract(std::string_view name) {
  // Without SOCK_NONBLOCK, unlike open_local_socket, so connect waits while the listener's backlog
  // is full.
  const int fd = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
  if (fd < 0) return util::unexpected(errno);
  UniqueFd socket(fd);
  sockaddr_un address;
  const socklen_t length = abstract_address(name, address);
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), length) != 0) {
    return util::unexpected(errno);
  }
  return socket;
}

std::optional<std::vector<std::uint8_t>> receive_message(const UniqueFd& socket, util::Duration timeout) {
  pollfd entry{socket.get(), POLLIN, 0};
  const auto millis = std::chrono::duration_cast<std::chrono::milliseconds>(timeout).count();
  // Part milliseconds are dropped, so a timeout under 1 ms only polls. A hang-up with nothing left
  // to read gives no POLLIN.
  if (::poll(&entry, 1, static_cast<int>(millis)) <= 0 || !(entry.revents & POLLIN)) return std::nullopt;
  std::vector<std::uint8_t> buffer(65536);
  // MSG_DONTWAIT keeps a blocking socket from stalling here if another reader took the message
  // after poll.
  const ssize_t n = ::recv(socket.get(), buffer.data(), buffer.size(), MSG_DONTWAIT);
  if (n <= 0) return std::nullopt;
  buffer.resize(static_cast<std::size_t>(n));
  return buffer;
}

util::Expected<EventFd, int> EventFd::create() {
  const int fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (fd < 0) return util::unexpected(errno);
  return EventFd(UniqueFd(fd));
}

util::Expected<void, int> EventFd::signal() const {
  const std::uint64_t one = 1;
  if (::write(fd_.get(), &one, sizeof one) != static_cast<ssize_t>(sizeof one)) {
    return util::unexpected(errno);
  }
  return {};
}

void EventFd::reset() const {
  std::uint64_t count = 0;
  // One read takes the whole count: after three signals it yields 3, and the next fails with
  // EAGAIN, ending the loop.
  while (::read(fd_.get(), &count, sizeof count) == static_cast<ssize_t>(sizeof count)) {
  }
}

}  // namespace vesk_core::platform
