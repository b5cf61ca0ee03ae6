/*
 * Opens listening TCP sockets on loopback addresses and accepts connections from them through the
 * POSIX socket calls. bind_loopback_listener turns a host name into loopback addresses,
 * listen_at_all opens a socket per address through listen_at, and the resulting TcpListener
 * returns an accepted connection as a TcpStream. New descriptors go straight into a TcpStream, so
 * an early return on an error closes what was opened so far. Failures travel back as SocketError
 * values made from errno or the resolver's code, so errno has to be read before another call
 * changes it.
 */
#include "platform/tcp_socket.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <optional>

#include "util/os_error.h"
#include "util/try.h"

namespace vesk_core::platform {

namespace {
// An errno's symbolic name, written without quotes.
struct ErrnoName {
  // Null when the number has no symbolic name; it is then written as Unknown.
  const char* name;
};
void fmt_debug(util::DebugWriter& w, ErrnoName n) { w.raw(n.name ? n.name : "Unknown"); }
}  // namespace

SocketError SocketError::os(int errnum) { return {Source::Os, errnum, util::os_error_text(errnum)}; }

// EAI_SYSTEM means that the cause is in errno, so call this before anything else can overwrite it.
// The result is then an Os error, for which from_resolver() is false.
SocketError SocketError::resolver(int eai_code) {
  if (eai_code == EAI_SYSTEM) return os(errno);
  return {Source::Resolver, eai_code,
          fmt::format("failed to lookup address information: {}", ::gai_strerror(eai_code))};
}

SocketError SocketError::no_addresses(std::string text) { return {Source::Empty, 0, std::move(text)}; }

// A name that exists but has no address (EAI_NODATA) counts as not found too; a temporary failure
// such as EAI_AGAIN does not.
bool SocketError::is_host_not_found() const {
  return source_ == Source::Resolver && (code_ == EAI_NONAME || code_ == EAI_NODATA);
}

bool SocketError::is_address_in_use() const { return source_ == Source::Os && code_ == EADDRINUSE; }

void fmt_debug(util::DebugWriter& w, const SocketError& error) {
  switch (error.source_) {
    case SocketError::Source::Os: {
      // The message is looked up from the code again, because text_ also carries the number, as in
      // "(os error 98)".
      w.record("Os")
          .field("code", error.code_)
          .field("kind", ErrnoName{::strerrorname_np(error.code_)})
          .field("message", std::string(std::strerror(error.code_)))
          .finish();
      return;
    }
    case SocketError::Source::Resolver:
      w.record("Resolver").field("code", error.code_).field("message", error.text_).finish();
      return;
    case SocketError::Source::Empty:
      w.tuple("Custom").field(error.text_).finish();
      return;
  }
}

// Copies at most the size of the storage, whatever length the caller or the kernel gives; bytes
// beyond a shorter address stay zero from the member's initialiser.
SocketAddress::SocketAddress(const sockaddr* address, socklen_t length) {
  std::memcpy(&storage_, address, std::min<std::size_t>(length, sizeof storage_));
}

// Expects a well-formed dotted address, since a failed parse is not reported to the caller.
SocketAddress SocketAddress::ipv4(std::string_view dotted, std::uint16_t port) {
  sockaddr_in in{};
  in.sin_family = AF_INET;
  in.sin_port = htons(port);
  ::inet_pton(AF_INET, std::string(dotted).c_str(), &in.sin_addr);
  return SocketAddress(reinterpret_cast<const sockaddr*>(&in), sizeof in);
}

SocketAddress SocketAddress::ipv6(std::string_view text, std::uint16_t port) {
  sockaddr_in6 in6{};
  in6.sin6_family = AF_INET6;
  in6.sin6_port = htons(port);
  ::inet_pton(AF_INET6, std::string(text).c_str(), &in6.sin6_addr);
  return SocketAddress(reinterpret_cast<const sockaddr*>(&in6), sizeof in6);
}

// Works on a copy; an address that is neither IPv4 nor IPv6 comes back unchanged.
SocketAddress SocketAddress::with_port(std::uint16_t port) const {
  SocketAddress out = *this;
  if (storage_.ss_family == AF_INET) reinterpret_cast<sockaddr_in*>(&out.storage_)->sin_port = htons(port);
  if (storage_.ss_family == AF_INET6) reinterpret_cast<sockaddr_in6*>(&out.storage_)->sin6_port = htons(port);
  return out;
}

// The size of the family's own structure, passed to bind together with raw(). Another family gets
// the size of the whole storage.
socklen_t SocketAddress::length() const {
  if (storage_.ss_family == AF_INET) return sizeof(sockaddr_in);
  if (storage_.ss_family == AF_INET6) return sizeof(sockaddr_in6);
  return sizeof storage_;
}

std::uint16_t SocketAddress::port() const {
  if (storage_.ss_family == AF_INET) return ntohs(reinterpret_cast<const sockaddr_in*>(&storage_)->sin_port);
  if (storage_.ss_family == AF_INET6) return ntohs(reinterpret_cast<const sockaddr_in6*>(&storage_)->sin6_port);
  return 0;
}

bool SocketAddress::is_loopback() const {
  if (storage_.ss_family == AF_INET) {
    const auto* in = reinterpret_cast<const sockaddr_in*>(&storage_);
    return (ntohl(in->sin_addr.s_addr) >> 24) == 127;
  }
  if (storage_.ss_family == AF_INET6) {
    const auto* in6 = reinterpret_cast<const sockaddr_in6*>(&storage_);
    if (IN6_IS_ADDR_LOOPBACK(&in6->sin6_addr)) return true;
    return IN6_IS_ADDR_V4MAPPED(&in6->sin6_addr) && in6->sin6_addr.s6_addr[12] == 127;
  }
  return false;
}

std::string SocketAddress::to_string() const {
  char text[INET6_ADDRSTRLEN] = {};
  if (storage_.ss_family == AF_INET) {
    ::inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(&storage_)->sin_addr, text, sizeof text);
    return fmt::format("{}:{}", text, port());
  }
  if (storage_.ss_family == AF_INET6) {
    ::inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6*>(&storage_)->sin6_addr, text, sizeof text);
    // The brackets keep the port's colon apart from those of the address.
    return fmt::format("[{}]:{}", text, port());
  }
  return "unknown address";
}

// Compares the meaningful fields rather than the raw storage, so padding has no influence. Two
// addresses of one other family, such as two default-constructed ones, count as equal.
bool SocketAddress::operator==(const SocketAddress& other) const {
  if (storage_.ss_family != other.storage_.ss_family) return false;
  if (storage_.ss_family == AF_INET) {
    const auto* a = reinterpret_cast<const sockaddr_in*>(&storage_);
    const auto* b = reinterpret_cast<const sockaddr_in*>(&other.storage_);
    return a->sin_port == b->sin_port && a->sin_addr.s_addr == b->sin_addr.s_addr;
  }
  if (storage_.ss_family == AF_INET6) {
    const auto* a = reinterpret_cast<const sockaddr_in6*>(&storage_);
    const auto* b = reinterpret_cast<const sockaddr_in6*>(&other.storage_);
    return a->sin6_port == b->sin6_port && a->sin6_flowinfo == b->sin6_flowinfo &&
           a->sin6_scope_id == b->sin6_scope_id &&
           std::memcmp(&a->sin6_addr, &b->sin6_addr, sizeof a->sin6_addr) == 0;
  }
  return true;
}

void fmt_debug(util::DebugWriter& w, const SocketAddress& address) { w.raw(address.to_string()); }

// Closes the descriptor held so far before taking over the other's. The self-check matters:
// without it a self-move would close the descriptor and then keep its number.
TcpStream& TcpStream::operator=(TcpStream&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

// A negative descriptor means there is nothing to close: the stream was moved from or released, or
// it wraps a failed socket call.
TcpStream::~TcpStream() {
  if (fd_ >= 0) ::close(fd_);
}

// Fails when the socket is not connected, as a listening one never is.
util::Expected<SocketAddress, SocketError> TcpStream::peer_address() const {
  sockaddr_storage storage{};
  socklen_t length = sizeof storage;
  if (::getpeername(fd_, reinterpret_cast<sockaddr*>(&storage), &length) != 0) {
    return util::unexpected(SocketError::os(errno));
  }
  return SocketAddress(reinterpret_cast<const sockaddr*>(&storage), length);
}

util::Expected<void, SocketError> TcpStream::set_nodelay(bool on) {
  const int value = on ? 1 : 0;
  if (::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &value, sizeof value) != 0) {
    return util::unexpected(SocketError::os(errno));
  }
  return {};
}

// push_back, because an initialiser list would have to copy and TcpStream can only be moved.
TcpListener::TcpListener(TcpStream socket) { sockets_.push_back(std::move(socket)); }

TcpListener::TcpListener(std::vector<TcpStream> sockets) : sockets_(std::move(sockets)) {}

// With several sockets this takes turns: the search starts at next_, which is then set just past
// the socket served. If both of two sockets stay ready, the first call serves index 0 and sets
// next_ to 1, the second serves index 1 and sets it to 2, which wraps to 0. next_ changes here
// without a lock although the method is const, so calls on one listener must not overlap.
util::Expected<TcpStream, SocketError> TcpListener::accept() const {
  if (sockets_.size() == 1) {
    for (;;) {
      const int fd = ::accept4(sockets_[0].fd(), nullptr, nullptr, SOCK_CLOEXEC);
      if (fd >= 0) return TcpStream(fd);
      if (errno != EINTR) return util::unexpected(SocketError::os(errno));
    }
  }
  // Several addresses: their sockets are non-blocking, so that a connection that went
  // between the poll and its accept leaves the others served.
  std::vector<pollfd> watched;
  for (const TcpStream& socket : sockets_) watched.push_back({socket.fd(), POLLIN, 0});
  for (;;) {
    // No timeout: this blocks until a socket is ready. Each successful poll rewrites every
    // revents, so nothing has to be reset between rounds.
    if (::poll(watched.data(), watched.size(), -1) < 0) {
      if (errno == EINTR) continue;
      return util::unexpected(SocketError::os(errno));
    }
    for (std::size_t i = 0; i < watched.size(); ++i) {
      const std::size_t at = (next_ + i) % watched.size();
      if (watched[at].revents == 0) continue;
      const int fd = ::accept4(watched[at].fd, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd >= 0) {
        next_ = at + 1;
        return TcpStream(fd);
      }
      // These errors mean that the waiting connection is gone or the call was interrupted, so the
      // search goes on with the next socket and then polls again. Another error is returned, but
      // next_ moves on first, so a failing address does not hold up the others at the next call.
      if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR && errno != ECONNABORTED) {
        next_ = at + 1;
        return util::unexpected(SocketError::os(errno));
      }
    }
  }
}

namespace {

// Also how the port is learnt that the kernel picked for a bind to port 0.
util::Expected<SocketAddress, SocketError> socket_name(int fd) {
  sockaddr_storage storage{};
  socklen_t length = sizeof storage;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&storage), &length) != 0) {
    return util::unexpected(SocketError::os(errno));
  }
  return SocketAddress(reinterpret_cast<const sockaddr*>(&storage), length);
}

}  // namespace

util::Expected<SocketAddress, SocketError> TcpStream::local_address() const { return socket_name(fd_); }

util::Expected<SocketAddress, SocketError> TcpListener::local_address() const {
  // Needs at least one socket; listen_at_all never builds a listener without one.
  return socket_name(sockets_.front().fd());
}

// A socket whose name cannot be read is left out, so the result may be shorter than the list of
// sockets.
std::vector<SocketAddress> TcpListener::local_addresses() const {
  std::vector<SocketAddress> addresses;
  for (const TcpStream& socket : sockets_) {
    if (auto address = socket_name(socket.fd())) addresses.push_back(*address);
  }
  return addresses;
}

namespace {

// The loopback addresses `host` stands for, in the order they are bound.
util::Expected<std::vector<SocketAddress>, SocketError> loopback_addresses_of(std::string_view host,
                                                                              std::uint16_t port) {
  if (host == "localhost") return std::vector{SocketAddress::ipv4("127.0.0.1", port), SocketAddress::ipv6("::1", port)};
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_protocol = IPPROTO_TCP;
  addrinfo* found = nullptr;
  const std::string service = std::to_string(port);
  if (const int rc = ::getaddrinfo(std::string(host).c_str(), service.c_str(), &hints, &found); rc != 0) {
    return util::unexpected(SocketError::resolver(rc));
  }
  // Owns the whole list, so it is freed on every return below.
  std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> resolved(found, &::freeaddrinfo);
  if (found == nullptr) return util::unexpected(SocketError::no_addresses("could not resolve to any addresses"));
  std::vector<SocketAddress> addresses;
  for (const addrinfo* ai = resolved.get(); ai != nullptr; ai = ai->ai_next) {
    const SocketAddress address(ai->ai_addr, ai->ai_addrlen);
    if (!address.is_loopback()) continue;
    // A resolver may list an address twice. Binding it a second time would fail with EADDRINUSE
    // against our own socket and so fail the whole attempt.
    if (std::find(addresses.begin(), addresses.end(), address) == addresses.end()) addresses.push_back(address);
  }
  if (addresses.empty()) return util::unexpected(SocketError::no_addresses("could not resolve to any loopback addresses"));
  return addresses;
}

// An IPv6 address the kernel cannot have: no IPv6 at all, or none on loopback.
bool is_missing_ipv6(const SocketAddress& address, int errnum) {
  return address.is_ipv6() && (errnum == EAFNOSUPPORT || errnum == EADDRNOTAVAIL);
}

util::Expected<TcpStream, SocketError> listen_at(const SocketAddress& address, bool non_blocking) {
  const int flags = SOCK_STREAM | SOCK_CLOEXEC | (non_blocking ? SOCK_NONBLOCK : 0);
  // Wrapped before the check, so every later return closes it; a failed call's -1 is never closed.
  TcpStream socket(::socket(address.family(), flags, IPPROTO_TCP));
  if (socket.fd() < 0) return util::unexpected(SocketError::os(errno));
  // Lets a restarted service bind while connections of the last run linger in
  // TIME_WAIT; a port another socket listens on still refuses.
  const int on = 1;
  ::setsockopt(socket.fd(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  // ::1 alone: the IPv4 side is a socket of its own, never reached through mapped addresses.
  if (address.is_ipv6() && ::setsockopt(socket.fd(), IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof on) != 0) {
    return util::unexpected(SocketError::os(errno));
  }
  if (::bind(socket.fd(), address.raw(), address.length()) != 0 || ::listen(socket.fd(), 128) != 0) {
    // The error is built from errno before the socket's destructor runs close, which could change
    // errno.
    return util::unexpected(SocketError::os(errno));
  }
  return socket;
}

// One try at every address; with port 0 the first one's port is taken for the others.
util::Expected<TcpListener, SocketError> listen_at_all(const std::vector<SocketAddress>& addresses,
                                                      std::uint16_t port) {
  // When a later address fails, returning destroys these streams and closes their sockets, which
  // gives the port back at the addresses already bound.
  std::vector<TcpStream> sockets;
  // The error of the last IPv6 address skipped; reported only if no address could be opened at
  // all.
  std::optional<SocketError> missing;
  for (const SocketAddress& address : addresses) {
    auto socket = listen_at(address.with_port(port), addresses.size() > 1);
    if (!socket) {
      if (is_missing_ipv6(address, socket.error().code())) {
        missing = socket.error();
        continue;
      }
      return util::unexpected(socket.error());
    }
    // From here on the remaining addresses are asked for this port: if the first socket is given
    // 40001, the next one must bind 40001 as well. If the first address is skipped, port stays 0
    // and the next address picks.
    if (port == 0) {
      VESK_TRY_BIND(auto bound, socket_name(socket->fd()));
      port = bound.port();
    }
    sockets.push_back(std::move(*socket));
  }
  if (sockets.empty()) {
    return util::unexpected(missing.value_or(SocketError::no_addresses("could not resolve to any addresses")));
  }
  return TcpListener(std::move(sockets));
}

}  // namespace

util::Expected<TcpListener, SocketError> bind_loopback_listener(std::string_view host, std::uint16_t port) {
  VESK_TRY_BIND(auto addresses, loopback_addresses_of(host, port));
  // A free port at the first address may be taken at another: another free port then.
  constexpr int kEphemeralTries = 16;
  for (int attempt = 1;; ++attempt) {
    auto listener = listen_at_all(addresses, port);
    if (listener || port != 0 || !listener.error().is_address_in_use() || attempt == kEphemeralTries) {
      return listener;
    }
  }
}

}  // namespace vesk_core::platform
